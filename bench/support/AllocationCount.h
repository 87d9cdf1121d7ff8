// A counting global operator new for the allocation figures of the
// benchmarks. It replaces the program's operator new, so include it in one
// file of a benchmark only.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// Calls of operator new in the whole process so far.
inline std::atomic<uint64_t> allocations{0};

void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
