#include "ThreadStart.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "ThreadTesting.h"

namespace {

struct Refusals {
    std::mutex mutex;               // guards bySite
    std::map<std::string, int> bySite;
    std::atomic<int> total{0};      // sum of bySite: 0 in the service, so no lock is taken
};

Refusals& refusals() {
    static auto* r = new Refusals;  // leaked: detached threads may start threads at exit
    return *r;
}

}  // namespace

void ThreadStart::checkAllowed(const char* site) {
    Refusals& r = refusals();
    if (r.total.load(std::memory_order_acquire) == 0) return;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.bySite.find(site);
        if (it == r.bySite.end() || it->second == 0) return;
        --it->second;
        r.total.fetch_sub(1, std::memory_order_release);
    }
    throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
}

void ThreadTesting::refuse(const char* site, int count) {
    Refusals& r = refusals();
    std::lock_guard lock(r.mutex);
    int& left = r.bySite[site];
    r.total.fetch_add(count - left, std::memory_order_release);
    left = count;
}
