#pragma once
// One way to hold a secret (a credential, a key text, a PIN or its hash): every
// buffer that held it is wiped before it is freed, the short-string buffer
// inside the object included, on destruction, on growth and on clear().

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Secret {

// Wipes n bytes in a way the compiler cannot drop.
inline void wipe(void* p, size_t n) {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

// Wipes the whole buffer of a std::string (up to its capacity), then empties it.
inline void wipe(std::string& text) {
    wipe(text.data(), text.capacity());
    text.clear();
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

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.view() == b; }

private:
    Secret::WipedString value;
};
