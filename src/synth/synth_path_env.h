// The synthesis path named in the environment, for measuring or checking one
// instruction set on a processor that has wider ones. Only the code that
// chooses the kernels includes this; the files compiled for an instruction
// set must not, or the linker could pick their copy of this inline function.
#pragma once

#include <cstdlib>
#include <cstring>

#include "synth/synth.h"

namespace harlune::synth_kernels {

// The path HARLUNE_SYNTH names (scalar, sse2, avx2 or avx512); the widest
// path the processor has when the variable is unset or names none of them.
// A named path the processor lacks is left to the caller, whose choice of
// kernels falls back to the next narrower one.
inline SynthPath path_from_environment() {
    const char* name = std::getenv("HARLUNE_SYNTH");
    if (name != nullptr) {
        struct Named {
            const char* name;
            SynthPath path;
        };
        constexpr Named kNamed[] = {{"scalar", SynthPath::scalar},
                                    {"sse2", SynthPath::sse2},
                                    {"avx2", SynthPath::avx2},
                                    {"avx512", SynthPath::avx512}};
        for (const Named& n : kNamed)
            if (std::strcmp(name, n.name) == 0) return n.path;
    }
    return synth_best_path();
}

}  // namespace harlune::synth_kernels
