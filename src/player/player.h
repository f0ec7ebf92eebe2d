#pragma once

// The program's entry: banner, command line, device, the frame loop, totals.
int player_main(int argc, const char* const* argv);
