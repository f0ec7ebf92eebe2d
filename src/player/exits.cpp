// The player's two ways out: the usage screen and the fatal exit.
#include <cstdio>
#include <cstdlib>

#include "common/device.h"
#include "common/exits.h"
#include "host/terminal.h"

void show_usage() {
    std::printf("  Device: %s\n", pcm_name());
    std::printf("  Usage : HARLUNE <in.file> [<-option>]\n");
    std::printf("  Option:  -H       half-rate decode\n");
    std::printf("           -Vnum    sound volume(0-100%%)\n");
    std::printf("           -Lnum    convert level(1-999%%)\n");
    std::printf("           -Snum    start frame\n");
    std::printf("           -SSnum   start sec.\n");
    std::printf("           -D       display errors\n");
    std::fputs(pcm_usage(), stdout);
    std::fflush(stdout);
    host_cursor_show();
    std::exit(1);
}

void fatal_exit(const char* message) {
    std::printf("%s\n", message);
    std::fflush(stdout);
    host_cursor_show();
    std::exit(1);
}
