#include "SystemBus.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <memory>

namespace SystemBus {

namespace {

struct BusCloser {
    // No flush: it would wait for a bus that never answers.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};

struct Answer {
    bool done = false;
    std::optional<bool> owned;
};

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    Answer& answer = *static_cast<Answer*>(userdata);
    answer.done = true;
    int owned = 0;
    if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "b", &owned) > 0)
        answer.owned = owned != 0;
    return 0;
}

}  // namespace

std::optional<bool> nameHasOwner(const std::string& name, int abortFd, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    sd_bus* raw = nullptr;
    int opened = sd_bus_open_system(&raw);
    std::unique_ptr<sd_bus, BusCloser> bus(raw);
    // No socket, or nobody listening on it: no daemon can own a name there.
    if (opened == -ENOENT || opened == -ECONNREFUSED) return false;
    if (opened < 0) return std::nullopt;
    Answer answer;
    // Connecting, the bus's Hello and the question all go without blocking:
    // the wait below is bounded by the deadline and the abort fd.
    if (sd_bus_call_method_async(bus.get(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner", onReply, &answer, "s", name.c_str()) < 0)
        return std::nullopt;
    while (!answer.done) {
        int processed = sd_bus_process(bus.get(), nullptr);
        if (processed == -ENOENT || processed == -ECONNREFUSED) return false;
        if (processed < 0) return std::nullopt;
        if (processed > 0) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        int fd = sd_bus_get_fd(bus.get()), events = sd_bus_get_events(bus.get());
        if (fd < 0 || events < 0) return std::nullopt;
        pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {abortFd, POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (abortFd >= 0 && fds[1].revents != 0) return std::nullopt;
    }
    return answer.owned;
}

}  // namespace SystemBus
