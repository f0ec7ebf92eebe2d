// The player's two ways out: the usage screen and the fatal exit. Both end
// the program with status 1 from the entry point, after the run's objects
// (the device above all, whose recording is then made final) are gone.
#include <cstdio>

#include "common/errors.h"
#include "common/exits.h"
#include "host/terminal.h"
#include "player.h"

// The stream reader's failures: thrown, and answered by the entry point.
void fatal_exit(const char* message) { throw harlune::FatalError(message); }

void harlune::show_usage_screen(OutputDevice& device) {
    std::printf("  Device: %s\n", device.name());
    std::printf("  Usage : HARLUNE <in.file> [<-option>]\n");
    std::printf("  Option:  -H       half-rate decode\n");
    std::printf("           -Vnum    sound volume(0-100%%)\n");
    std::printf("           -Lnum    convert level(1-999%%)\n");
    std::printf("           -Snum    start frame\n");
    std::printf("           -SSnum   start sec.\n");
    std::printf("           -D       display errors\n");
    std::fputs(device.usage(), stdout);
    std::fflush(stdout);
    host_cursor_show();
}

void harlune::show_fatal_message(const char* message) {
    std::printf("%s\n", message);
    std::fflush(stdout);
    host_cursor_show();
}
