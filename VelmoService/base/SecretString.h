#pragma once
// One way to hold a secret (a credential, a key text, a PIN or its hash): every
// buffer that held it is wiped before it is freed, the short-string buffer
// inside the object included, on destruction, on growth and on clear().

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Secret {

// Wipes n bytes in a way the compiler cannot drop.
inline void wipe(void* p, size_t n) {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

// Every wipe of a container covers its whole buffer (up to its capacity, so a
// shorter value that replaced a longer one leaves nothing behind), then
// empties it.
template <class A>
void wipe(std::basic_string<char, std::char_traits<char>, A>& text) {
    wipe(text.data(), text.capacity());
    text.clear();
}

template <class T, class A>
void wipe(std::vector<T, A>& items) {
    static_assert(std::is_trivially_copyable_v<T>, "only plain bytes are wiped in place");
    wipe(items.data(), items.capacity() * sizeof(T));
    items.clear();
}

// Compares two secrets in time that depends on the length only.
inline bool equal(const void* a, const void* b, size_t n) { return n == 0 || CRYPTO_memcmp(a, b, n) == 0; }
inline bool equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && equal(a.data(), b.data(), a.size());
}

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace Secret

// A text that is a secret. Heap buffers are wiped by the allocator; the inline
// buffer of a short text is wiped by the destructor and by clear().
class SecretString {
public:
    SecretString() = default;
    SecretString(std::string_view text) : value(text) {}
    SecretString(const char* text) : value(text) {}
    SecretString(const SecretString&) = default;
    SecretString(SecretString&& other) noexcept : value(std::move(other.value)) { other.clear(); }
    SecretString& operator=(const SecretString&) = default;
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            clear();
            value = std::move(other.value);
            other.clear();
        }
        return *this;
    }
    SecretString& operator=(std::string_view text) {
        clear();
        value.assign(text.data(), text.size());
        return *this;
    }
    SecretString& operator=(const char* text) { return *this = std::string_view(text); }
    ~SecretString() { clear(); }

    void clear() noexcept {
        Secret::wipe(value.data(), value.capacity());
        value.clear();
    }

    const char* c_str() const noexcept { return value.c_str(); }
    const char* data() const noexcept { return value.data(); }
    char* data() noexcept { return value.data(); }
    size_t size() const noexcept { return value.size(); }
    bool empty() const noexcept { return value.empty(); }
    std::string_view view() const noexcept { return {value.data(), value.size()}; }
    operator std::string_view() const noexcept { return view(); }
    void append(std::string_view text) { value.append(text.data(), text.size()); }
    void push_back(char c) { value.push_back(c); }
    void resize(size_t n) { value.resize(n); }
    // Grows the buffer before appending, so that no growth leaves a copy to wipe.
    void reserve(size_t n) {
        if (n <= value.capacity()) return;
        Secret::WipedString larger;
        larger.reserve(n);
        larger.assign(value.data(), value.size());
        clear();
        value.swap(larger);
    }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SecretString& a, const char* b) noexcept { return a.view() == std::string_view(b); }

private:
    Secret::WipedString value;
};
