// Which vector instructions the processor has, asked once; code compiled for
// them runs only where the answer is yes.
#pragma once

namespace harlune {

#if defined(__x86_64__) || defined(__i386__)
inline bool cpu_has_avx2() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}
#else
inline bool cpu_has_avx2() { return false; }
#endif

}  // namespace harlune
