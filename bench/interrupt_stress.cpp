// interrupt-stress: the suite's interrupt-model stress run (tests/pcm86),
// longer and with its figures: starts of the 86PCM driver on a new machine
// each, played into a sink that pulls the DAC as fast as it can, under a busy
// loop per core.
//   interrupt-stress [STARTS] [SEED] [-noRT] [-noschedule] [-load=N]
// -noRT: the delivery and sound threads at their usual priority; -noschedule:
// without the seeded yields and sleeps at the threads' meeting points;
// -load=N: N busy loops (default one per core this process may use).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interrupt_stress.h"

int main(int argc, char** argv) {
    harlune::StressOptions o;
    o.starts = 1000;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-noRT") o.realtime = false;
        else if (a == "-noschedule") o.schedule = false;
        else if (a.rfind("-load=", 0) == 0) o.busy_loops = std::atoi(a.c_str() + 6);
        else if (positional == 0 && ++positional) o.starts = std::atoi(a.c_str());
        else if (positional == 1 && ++positional) o.seed = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 10));
        else {
            std::fprintf(stderr, "usage: interrupt-stress [STARTS] [SEED] [-noRT] [-noschedule] [-load=N]\n");
            return 2;
        }
    }
    const harlune::StressResult r = harlune::run_interrupt_stress(o);
    std::printf("starts %d, seed %u, %s, %s schedule: hung %d, wrong %d, underruns %d; %.2f ms a start (at most %.1f)\n",
                r.starts, o.seed, r.realtime_granted ? "real-time priority" : "no real-time priority",
                o.schedule ? "seeded" : "no", r.hangs, r.wrong, r.underruns, r.mean_ms, r.max_ms);
    if (!r.first_problem.empty()) std::printf("first problem: %s\n", r.first_problem.c_str());
    return 0;
}
