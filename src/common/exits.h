// The program's two ways out. Each executable provides them: the player prints
// its usage screen; tools and tests supply their own.
#pragma once

[[noreturn]] void fatal_exit(const char* message);
[[noreturn]] void show_usage();
