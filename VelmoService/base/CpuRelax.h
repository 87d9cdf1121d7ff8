#pragma once
// One step of a short spin-wait: tells the core that this thread is spinning,
// so that it leaves the pipeline (and a sibling thread) room while it waits.

namespace CpuRelax {

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace CpuRelax
