// A URL without a port goes to 443. The test server listens on 127.0.0.1:443
// inside a network namespace of its own, made by one thread for itself and the
// threads it starts, so nothing outside can collide or see it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "TestTls.h"
#include "dbapi.h"

using namespace velmo::testtls;

namespace {

bool loopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

}  // namespace

TEST(HttpsDefaultPort, UrlWithoutPortConnectsTo443) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    TempDir dir;
    TestCa ca;
    ScopedConfig config(dir, R"({"caFile":")" + ca.writePemFile(dir.path()) + R"(","connectTimeoutSeconds":5})");
    std::string failure, target;
    bool ok = false;
    std::thread inNamespace([&] {
        // The namespace lives as long as this thread and the server's threads.
        if (unshare(CLONE_NEWNET) != 0 || !loopbackUp()) {
            failure = "no network namespace";
            return;
        }
        ServerOptions o;
        o.port = 443;
        TlsTestServer server(ca, o, [](const HttpRequest& r) { return HttpResponse::json(200, r.target); });
        dbapi_sockaddr_union none;
        std::memset(&none, 0, sizeof none);
        dbapi_response* h = dbapi_post_request(nullptr, nullptr, &none, "https://localhost/peer/1/x", "{}", 100);
        ok = h != nullptr && dbapi_response_ok(h) == 1;
        if (h != nullptr) {
            target.resize(dbapi_response_body_length(h));
            dbapi_response_body_copy(h, reinterpret_cast<uint8_t*>(target.data()), target.size());
            failure.resize(dbapi_response_error_length(h));
            dbapi_response_error_copy(h, failure.data(), failure.size());
        }
        dbapi_response_free(h);
    });
    inNamespace.join();
    if (failure == "no network namespace") GTEST_SKIP() << failure;
    EXPECT_TRUE(ok) << failure;
    EXPECT_EQ(target, "https://localhost/peer/1/x");  // no port in the target when the URL gives none
}
