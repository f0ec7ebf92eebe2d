// The instruction sets the program's vector code is written for, and which
// of them the processor has. A run chooses one (the widest there is, or a
// narrower one asked for) and hands it to everything that has such code:
// the decoder's readers and synthesis, the driver's ring and the emulated
// board. Every one gives the same bits.
#pragma once

namespace harlune {

enum class InstructionSet { scalar, sse2, avx2, avx512 };

inline bool instruction_set_available(InstructionSet set) {
    switch (set) {
        case InstructionSet::scalar:
            return true;
#if defined(__x86_64__) || defined(__i386__)
        case InstructionSet::sse2:
            return true;
        case InstructionSet::avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
        case InstructionSet::avx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512vl");
#endif
        default:
            return false;
    }
}

// The set that runs when `wanted` is asked for: that one, or the next
// narrower one the processor has.
inline InstructionSet usable_instruction_set(InstructionSet wanted) {
    const InstructionSet order[] = {InstructionSet::avx512, InstructionSet::avx2, InstructionSet::sse2,
                                    InstructionSet::scalar};
    bool reached = false;
    for (InstructionSet s : order) {
        reached = reached || s == wanted;
        if (reached && instruction_set_available(s)) return s;
    }
    return InstructionSet::scalar;
}

// The widest set the processor has.
inline InstructionSet best_instruction_set() { return usable_instruction_set(InstructionSet::avx512); }

inline const char* instruction_set_name(InstructionSet set) {
    switch (set) {
        case InstructionSet::avx512: return "AVX-512";
        case InstructionSet::avx2: return "AVX2";
        case InstructionSet::sse2: return "SSE2";
        default: return "scalar";
    }
}

}  // namespace harlune
