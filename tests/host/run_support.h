#pragma once
// What the tests of real runs share: the test backend's state and the
// service's settings for a run against it on one loopback (network "net"
// with PIN "1234", the relay on 127.0.0.1), and commands on the socket.
#include <nlohmann/json.hpp>
#include <string>

#include "host_test_support.h"

namespace hosttest {

constexpr char kTestCredential[] = "velmo-test:s3cret";
constexpr char kTestPin[] = "1234";

inline nlohmann::json testBackendState(int relayPort) {
    return {{"credential", kTestCredential},
            {"relay_data", {{"relay_ip", "127.0.0.1"}, {"relay_port", relayPort}, {"relay_token", "5eed"}}},
            {"networks", nlohmann::json::array({{{"name", "net"},
                                                 {"salt_pin", "c2FsdHBpbnNhbHRwaW4x"},
                                                 {"salt_srp", "c2FsdHNycHNhbHRzcnAx"},
                                                 {"pin", kTestPin}}})}};
}

inline nlohmann::json testServiceSettings(int backendPort, const std::string& caFile) {
    return {{"backendHost", "127.0.0.1:" + std::to_string(backendPort)},
            {"backendCredential", kTestCredential},
            {"caFile", caFile},
            {"connectTimeoutSeconds", 5}};
}

// The service's reply to one request (null without one).
inline nlohmann::json serviceCommand(int fd, const std::string& request) {
    auto reply = roundTrip(fd, request);
    return reply ? nlohmann::json::parse(*reply, nullptr, false) : nlohmann::json();
}

// Polls "status" until "current" is `state` or the limit passes; the last
// status object ("ok").
inline nlohmann::json waitForRunState(int fd, const std::string& state, std::chrono::seconds limit) {
    nlohmann::json status;
    waitUntil(
        [&] {
            status = serviceCommand(fd, R"({"req":100,"status":1})")["ok"];
            return status.is_object() && status.value("current", "") == state;
        },
        limit);
    return status;
}

}  // namespace hosttest
