#pragma once
// Bytes that may hold a secret, in one block that grows: a block is wiped
// whole when it is freed and when its bytes move to a larger one. The move is
// one memcpy; a vector with a wiping allocator copies byte by byte instead,
// as only std::allocator gets the bulk copy.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

#include "SecretString.h"

namespace Secret {

// Allocator: where the blocks come from (a test counts and inspects them).
template <class Allocator = std::allocator<char>>
class BasicWipedBuffer {
public:
    BasicWipedBuffer() = default;
    BasicWipedBuffer(const BasicWipedBuffer&) = delete;
    BasicWipedBuffer& operator=(const BasicWipedBuffer&) = delete;
    ~BasicWipedBuffer() { release(); }

    char* data() noexcept { return block; }
    const char* data() const noexcept { return block; }
    size_t capacity() const noexcept { return size; }

    // Room for at least `needed` bytes, keeping the first `kept` (at most the
    // capacity). A new block is at least twice the old one, so bytes added in
    // pieces are copied a bounded number of times; the bytes past `kept` are
    // left unset.
    void reserve(size_t needed, size_t kept) {
        if (needed <= size) return;
        const size_t doubled = size > std::numeric_limits<size_t>::max() / 2 ? needed : size * 2;
        const size_t grown = std::max(needed, doubled);
        char* next = allocator.allocate(grown);
        if (kept != 0) std::memcpy(next, block, std::min(kept, size));
        release();
        block = next;
        size = grown;
    }

    // Wipes and frees the block.
    void release() noexcept {
        if (block == nullptr) return;
        wipe(block, size);
        allocator.deallocate(block, size);
        block = nullptr;
        size = 0;
    }

private:
    [[no_unique_address]] Allocator allocator;
    char* block = nullptr;
    size_t size = 0;
};

using WipedBuffer = BasicWipedBuffer<>;

}  // namespace Secret
