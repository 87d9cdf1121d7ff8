#pragma once
// Threads made on a start path. std::thread's constructor throws
// std::system_error when the system has no room for another thread; every
// caller of make catches it and fails its own start. Tests make a named start
// fail the same way through ThreadTesting.h.

#include <thread>
#include <utility>

namespace ThreadStart {

// Throws std::system_error (EAGAIN) while a test refuses threads of this site.
void checkAllowed(const char* site);

template <class... Args>
std::thread make(const char* site, Args&&... args) {
    checkAllowed(site);
    return std::thread(std::forward<Args>(args)...);
}

}  // namespace ThreadStart
