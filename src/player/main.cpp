// The executable: the player on the emulated PC-98, whose DOS key services
// read the host's terminal (or the pipe or file on standard input).
#include <memory>

#include "common/errors.h"
#include "pc98_output.h"
#include "player.h"

int main(int argc, char** argv) {
    // Outside the handlers below: the device's name goes into the usage
    // screen, and it outlives the message, as the recording is made final
    // when it goes.
    auto output = std::make_unique<harlune::Pc98Output>();
    try {
        return harlune::player_main(argc, argv, *output, *output);
    } catch (const harlune::UsageError&) {
        harlune::show_usage_screen(*output);
    } catch (const harlune::FatalError& e) {
        harlune::show_fatal_message(e.what());
    }
    return 1;
}
