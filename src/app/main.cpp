// The executable: the player on the emulated PC-98 at the host's terminal.
// Here the parts meet: the machine with the 86PCM driver over it and the sink
// its DAC plays into (Pc98Output), the machine's DOS reading the host's
// terminal (or the key file given with -XK), and the player's terminal.
#include <memory>

#include "app/host_terminal.h"
#include "app/pc98_output.h"
#include "host/console.h"
#include "player/player.h"

int main(int argc, char** argv) {
    // Before anything is opened: closed standard descriptors on /dev/null,
    // SIGPIPE ignored, line-buffered console.
    harlune::host_console_start();
    // The output outlives the run: a fatal message or the usage screen (which
    // names the device) is printed first, and the recording is made final
    // when the output goes.
    auto output = std::make_unique<harlune::Pc98Output>();
    harlune::HostTerminal terminal;
    return harlune::player_main(argc, argv, *output, *output, terminal);
}
