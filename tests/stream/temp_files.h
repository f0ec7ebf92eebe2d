// A temporary directory per test (the tests' common TempDir), removed with
// everything in it afterwards.
#pragma once

#include "temp_dir.h"
