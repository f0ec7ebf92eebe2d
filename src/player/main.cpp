// The executable: the player on the emulated PC-98, whose DOS key services
// read the host's terminal (or the pipe or file on standard input).
#include "host/terminal.h"
#include "machine/machine.h"
#include "player.h"

int main(int argc, char** argv) {
    machine_set_key_source(host_key_ready, host_key_read);
    return player_main(argc, argv);
}
