// The executable: the player on the emulated PC-98, whose DOS key services
// read the host's terminal (or the key file given with -XK).
#include <memory>

#include "host/console.h"
#include "player/pc98_output.h"
#include "player/player.h"

int main(int argc, char** argv) {
    // Before anything is opened: closed standard descriptors on /dev/null,
    // SIGPIPE ignored, line-buffered console.
    harlune::host_console_start();
    // The output outlives the run: a fatal message or the usage screen (which
    // names the device) is printed first, and the recording is made final
    // when the output goes.
    auto output = std::make_unique<harlune::Pc98Output>();
    return harlune::player_main(argc, argv, *output, *output);
}
