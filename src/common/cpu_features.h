// Which vector instructions the processor has; code compiled for them runs
// only where the answer is yes. (The compiler's run-time library finds out
// once; asking again is a load and a test.)
#pragma once

namespace harlune {

#if defined(__x86_64__) || defined(__i386__)
inline bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
#else
inline bool cpu_has_avx2() { return false; }
#endif

}  // namespace harlune
