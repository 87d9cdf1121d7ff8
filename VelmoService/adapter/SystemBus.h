#pragma once
// One question to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set): whether
// a name has an owner, the cheap way to tell whether a daemon runs. Called
// from the start thread and the firewall watch thread; each call has a
// connection of its own.

#include <chrono>
#include <optional>
#include <string>

namespace SystemBus {

// True or false by the bus's answer; false when there is no bus to connect
// to (nothing can own a name there); none when the bus did not answer in
// time, refused, or the abort fd (-1: none) became readable.
std::optional<bool> nameHasOwner(const std::string& name, int abortFd,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace SystemBus
