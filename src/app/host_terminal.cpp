/*
 * Forwards the player's cursor, key and standard-output calls to the host's free functions,
 * keeping no state here.
 */
#include "app/host_terminal.h"

#include <unistd.h>

#include "host/console.h"
#include "host/terminal.h"

namespace harlune {

void HostTerminal::hide_cursor() { host_cursor_hide(); }
void HostTerminal::show_cursor() { host_cursor_show(); }
void HostTerminal::open_keys() { host_keys_open(); }
void HostTerminal::close_keys() { host_keys_close(); }
void HostTerminal::give_standard_output_to_data() { host_console_take_stdout(); }
int HostTerminal::standard_output_fd() {
    // A negative data descriptor falls back to descriptor 1; zero counts as valid.
    return host_stdout_data_fd() >= 0 ? host_stdout_data_fd() : STDOUT_FILENO;
}

}  // namespace harlune
