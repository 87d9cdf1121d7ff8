// The HTTPS POST and its response handle against the loopback TLS test server.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "TestTls.h"
#include "dbapi.h"

using namespace velmo::testtls;
using Clock = std::chrono::steady_clock;

namespace {

// Deleter for Handle, so a response is freed through dbapi_response_free when its Handle leaves
// scope; tests call release() when a handle is passed on as the previous one of a chain, because
// from then on that call decides what happens to it.
struct HandleFree {
    void operator()(dbapi_response* r) const { dbapi_response_free(r); }
};
using Handle = std::unique_ptr<dbapi_response, HandleFree>;

// Sizes the string from the reported error length, then trims it to the count the copy returns, so
// a copy shorter than the length leaves no trailing zero bytes in the result.
std::string errorOf(const dbapi_response* r) {
    std::string s(dbapi_response_error_length(r), '\0');
    s.resize(dbapi_response_error_copy(r, s.data(), s.size()));
    return s;
}

// Same two-step read for the body, which the API copies as raw bytes; with no body the length is 0
// and the result is an empty string.
std::string bodyOf(const dbapi_response* r) {
    std::string s(dbapi_response_body_length(r), '\0');
    s.resize(dbapi_response_body_copy(r, reinterpret_cast<uint8_t*>(s.data()), s.size()));
    return s;
}

// Every byte is zero, so any member of the union read afterwards has zero fields; tests pass it
// where the URL's host and port alone are to lead to the server.
dbapi_sockaddr_union noAddress() {
    dbapi_sockaddr_union a;
    std::memset(&a, 0, sizeof a);
    return a;
}

// Starts from noAddress so the unused bytes of the union stay zero, then fills the IPv4 or the
// IPv6 member with the loopback address; port and address are stored in network byte order, as
// connect and the peer checks expect.
dbapi_sockaddr_union loopback(uint16_t port, bool v6 = false) {
    dbapi_sockaddr_union a = noAddress();
    if (v6) {
        a.sin6.sin6_family = AF_INET6;
        a.sin6.sin6_port = htons(port);
        a.sin6.sin6_addr = in6addr_loopback;
    } else {
        a.sin.sin_family = AF_INET;
        a.sin.sin_port = htons(port);
        a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return a;
}

// Passes null settings, so the request runs with the config file written by the fixture's
// ScopedConfig; body, address and limit have defaults, so most tests give only a URL.
dbapi_response* post(dbapi_response* previous, const std::string& url, const std::string& body = "{}",
                     const dbapi_sockaddr_union& address = noAddress(), uint64_t limit = 0x3200000) {
    return dbapi_post_request(previous, nullptr, &address, url.c_str(), body.c_str(), limit);
}

// A handle made for a failure: ok 0, status 0, no body, peer 0.0.0.0:0.
void expectFailureHandle(const dbapi_response* r) {
    EXPECT_EQ(dbapi_response_ok(r), 0);
    EXPECT_EQ(dbapi_response_status(r), 0);
    EXPECT_EQ(dbapi_response_body_length(r), 0u);
    dbapi_sockaddr_union peer;
    // Filling the output with 0xCC first means any byte that dbapi_response_peer_address leaves
    // unwritten shows up as a mismatch against the zeroed expectation below.
    std::memset(&peer, 0xCC, sizeof peer);
    dbapi_response_peer_address(&peer, r);
    dbapi_sockaddr_union zero = noAddress();
    zero.sin.sin_family = AF_INET;
    EXPECT_EQ(std::memcmp(&peer, &zero, sizeof peer), 0);
}

// Prefixes the request body with "echo:", so a test can see its body reached the server byte for
// byte: a body of {"n":2} comes back as echo:{"n":2}.
HttpResponse echo(const HttpRequest& r) { return HttpResponse::json(200, "echo:" + r.body); }

}  // namespace

// Members are built in declaration order, and caPem depends on that: it writes the CA's PEM file
// into dir, so dir and ca must exist first. config is a pointer so useConfig can replace the
// settings file partway through a test.
class Https : public ::testing::Test {
protected:
    TempDir dir;
    TestCa ca;
    std::string caPem = ca.writePemFile(dir.path());
    std::unique_ptr<ScopedConfig> config;

    // A one-second stall limit by default keeps the stall tests short.
    void SetUp() override { useConfig(1); }
    void useConfig(int stallSeconds, bool withCa = true, int connectSeconds = 5) {
        config.reset();  // before the next one: it restores the variable as it found it
        // For useConfig(1) this gives the credential, connectTimeoutSeconds 5, stallTimeoutSeconds
        // 1 and the caFile path; with withCa false the caFile entry is left out, and the client
        // then relies on the system store, which does not know the test CA.
        std::string json = R"({"backendCredential":"node:s3cret","connectTimeoutSeconds":)" +
                           std::to_string(connectSeconds) + R"(,"stallTimeoutSeconds":)" + std::to_string(stallSeconds) + (withCa ? R"(,"caFile":")" + caPem + "\"" : "") + "}";
        config = std::make_unique<ScopedConfig>(dir, json);
    }
};

TEST_F(Https, TwoRequestsOfAChainShareOneConnectionAndTheRequestForm) {
    // Proxy variables of the environment are not used.
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    // The three proxy variables point at port 9 on loopback; if the client followed them, the
    // requests would not reach this server and the counts below would not match.
    TlsTestServer server(ca, {}, echo);
    std::string url1 = server.url("/peer/1/auth/net/node?x=1");
    Handle first(post(nullptr, url1, R"({"a_pub":"xyz"})"));
    ASSERT_TRUE(first);
    ASSERT_EQ(dbapi_response_ok(first.get()), 1) << errorOf(first.get());
    EXPECT_EQ(dbapi_response_status(first.get()), 200);
    EXPECT_EQ(bodyOf(first.get()), R"(echo:{"a_pub":"xyz"})");
    EXPECT_EQ(dbapi_response_error_length(first.get()), 0u);
    dbapi_sockaddr_union peer;
    // peer_address returns the pointer it was given and fills it with the address actually
    // connected to, here the server's loopback address and port.
    EXPECT_EQ(dbapi_response_peer_address(&peer, first.get()), &peer);
    EXPECT_EQ(peer.sin.sin_family, AF_INET);
    EXPECT_EQ(ntohs(peer.sin.sin_port), server.port());
    EXPECT_EQ(ntohl(peer.sin.sin_addr.s_addr), INADDR_LOOPBACK);

    // release() hands the first handle to the call, which takes over its connection for the second
    // request of the chain.
    Handle second(post(first.release(), server.url("/peer/1/get/net/node"), "{\"n\":2}"));
    ASSERT_EQ(dbapi_response_ok(second.get()), 1) << errorOf(second.get());
    EXPECT_EQ(bodyOf(second.get()), "echo:{\"n\":2}");
    // The variables are removed so they do not reach later tests in the same process.
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("ALL_PROXY");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Two requests over one accepted connection and one handshake show that the second request
    // reused the first one's TLS session instead of reconnecting.
    EXPECT_EQ(server.connectionsAccepted(), 1u);
    EXPECT_EQ(server.handshakesCompleted(), 1u);
    EXPECT_EQ(reqs[0].connectionId, reqs[1].connectionId);
    const HttpRequest& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    // The request target is the whole URL, scheme, host and query included, not only the path.
    EXPECT_EQ(r.target, url1);  // absolute form
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.body, R"({"a_pub":"xyz"})");
    EXPECT_EQ(r.header("Authorization"), "Basic bm9kZTpzM2NyZXQ=");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Host"), "localhost");
    // Neither Expect nor chunked Transfer-Encoding is sent: the body goes out with a
    // Content-Length in a single exchange.
    EXPECT_FALSE(r.header("Expect"));
    EXPECT_FALSE(r.header("Transfer-Encoding"));
    // curl writes Host first; the others keep their order.
    std::vector<std::string> order;
    for (const auto& [k, v] : r.headers) order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"Host", "Authorization", "Content-Type", "Accept", "Content-Length"}));
}

TEST_F(Https, CachedAddressIsUsedWithoutLookupWhileNameAndHostComeFromTheUrl) {
    struct Case {
        bool v6;
    } cases[] = {{false}, {true}};
    // Runs once over IPv4 and once over IPv6, each case with its own server on a fresh port.
    for (const auto& c : cases) {
        ServerOptions o;
        o.ipv6 = c.v6;
        // A name that no resolver knows, with no port in the URL: only the record leads to the server.
        TlsTestServer server(ca.issue({"backend.velmo.invalid"}), o, echo);
        // The address record points at the server's loopback port, so neither the unresolvable
        // name nor the missing port is ever looked up. The certificate is issued for that name, so
        // verification passes only when it is checked against the URL's host.
        Handle h(post(nullptr, "https://backend.velmo.invalid/peer/1/auth/x", "{}", loopback(server.port(), c.v6)));
        ASSERT_EQ(dbapi_response_ok(h.get()), 1) << errorOf(h.get());
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].target, "https://backend.velmo.invalid/peer/1/auth/x");
        EXPECT_EQ(reqs[0].header("Host"), "backend.velmo.invalid");
        dbapi_sockaddr_union peer;
        dbapi_response_peer_address(&peer, h.get());
        // The peer's family and port follow the record, not the URL.
        EXPECT_EQ(peer.sa.sa_family, c.v6 ? AF_INET6 : AF_INET);
        EXPECT_EQ(ntohs(c.v6 ? peer.sin6.sin6_port : peer.sin.sin_port), server.port());
    }
}

TEST_F(Https, PlainHttpSchemeStillGoesOverTls) {
    TlsTestServer server(ca, {}, echo);
    // An http URL aimed at the same kind of TLS test server as elsewhere; success shows the client
    // uses TLS whatever the scheme says.
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/p";
    Handle h(post(nullptr, url));
    ASSERT_EQ(dbapi_response_ok(h.get()), 1) << errorOf(h.get());
    EXPECT_EQ(server.requests().at(0).target, url);
    // Host carries the literal address without the port, as it does for names.
    EXPECT_EQ(server.requests().at(0).header("Host"), "127.0.0.1");
}

TEST_F(Https, AnyStatusIsAResponseAndRedirectsAreNotFollowed) {
    // The handler picks its reply by path suffix: JSON 404, HTML 500, and for any other path a 302
    // whose Location names another port.
    TlsTestServer server(ca, {}, [](const HttpRequest& r) {
        if (r.target.ends_with("/missing")) return HttpResponse::json(404, R"({"err":"no such net","err_type":"no_url"})");
        if (r.target.ends_with("/broken")) return HttpResponse::html(500, "<html><body>oops</body></html>");
        HttpResponse moved = HttpResponse::json(302, "{}");
        moved.headers.emplace_back("Location", "https://localhost:1/elsewhere");
        return moved;
    });
    struct Case {
        const char* path;
        uint16_t status;
        const char* body;
    } cases[] = {{"/missing", 404, R"({"err":"no such net","err_type":"no_url"})"},
                 {"/broken", 500, "<html><body>oops</body></html>"},
                 {"/moved", 302, "{}"}};
    for (const auto& c : cases) {
        Handle h(post(nullptr, server.url(c.path)));
        // ok is 1 for 404, 500 and 302 alike, because ok reports that a response arrived; the
        // status is read on its own.
        ASSERT_EQ(dbapi_response_ok(h.get()), 1) << c.path << ": " << errorOf(h.get());
        EXPECT_EQ(dbapi_response_status(h.get()), c.status);
        EXPECT_EQ(bodyOf(h.get()), c.body);
    }
    // Besides the 302 and its own body seen in the loop, the count shows each post sent exactly
    // one request.
    EXPECT_EQ(server.requests().size(), 3u) << "the redirect was followed";
}

TEST_F(Https, BodyLimitIsInclusive) {
    // 1000 bytes against limits of 1000 and 999, once with a Content-Length and once
    // close-delimited, where the size is only known as bytes arrive; in both forms 1000 passes and
    // 999 fails.
    const std::string body(1000, 'x');
    struct Case {
        bool closeDelimited;
        uint64_t limit;
        bool ok;
    } cases[] = {{false, 1000, true}, {false, 999, false}, {true, 1000, true}, {true, 999, false}};
    for (const auto& c : cases) {
        // A new server for each case, because the handler captures the case to set closeDelimited.
        TlsTestServer server(ca, {}, [&](const HttpRequest&) {
            HttpResponse r = HttpResponse::json(200, body);
            r.closeDelimited = c.closeDelimited;
            return r;
        });
        Handle h(post(nullptr, server.url("/"), "{}", noAddress(), c.limit));
        SCOPED_TRACE(testing::Message() << "close-delimited " << c.closeDelimited << " limit " << c.limit);
        if (c.ok) {
            ASSERT_EQ(dbapi_response_ok(h.get()), 1) << errorOf(h.get());
            EXPECT_EQ(bodyOf(h.get()), body);
        } else {
            // Going over the limit fails the whole response rather than truncating the body: fixed
            // error text and the zeroed fields of a failure handle.
            EXPECT_EQ(errorOf(h.get()), "length limit exceeded");
            expectFailureHandle(h.get());
        }
    }
}

TEST_F(Https, TlsFaultsFailWithTheTlsPrefix) {
    struct Case {
        const char* name;
        ServerOptions::Certificate cert;
        bool tls12;
        bool systemStore;
    } cases[] = {{"untrusted", ServerOptions::Certificate::Untrusted, false, false},
                 {"wrong host", ServerOptions::Certificate::WrongHostName, false, false},
                 {"TLS 1.2 only", ServerOptions::Certificate::Trusted, true, false},
                 {"test CA not in the system store", ServerOptions::Certificate::Trusted, false, true}};
    for (const auto& c : cases) {
        // The config is rebuilt for each case; only the system-store case leaves out the CA file,
        // so the otherwise trusted certificate is unknown to the client there.
        useConfig(1, !c.systemStore);
        ServerOptions o;
        o.certificate = c.cert;
        o.tls12Only = c.tls12;
        TlsTestServer server(ca, o, echo);
        Handle h(post(nullptr, server.url("/")));
        // Every case must fail during the handshake, so each error starts with the TLS prefix.
        EXPECT_EQ(errorOf(h.get()).rfind("Tls connection failed: ", 0), 0u) << c.name << ": " << errorOf(h.get());
        expectFailureHandle(h.get());
        // No request reaches the handler when TLS fails.
        EXPECT_TRUE(server.requests().empty()) << c.name;
    }
}

TEST_F(Https, CloseWithoutReplyFailsWithTheClientsText) {
    TlsTestServer server(ca, {}, echo);
    server.setFault(Fault::CloseWithoutReply);
    Handle h(post(nullptr, server.url("/")));
    std::string error = errorOf(h.get());
    EXPECT_FALSE(error.empty());
    // Neither connect prefix applies: socket and TLS both succeeded, so the error is the HTTP
    // client's own text.
    EXPECT_NE(error.rfind("Tls connection failed: ", 0), 0u) << error;
    EXPECT_NE(error.rfind("Socket connect failed: ", 0), 0u) << error;
    expectFailureHandle(h.get());
}

TEST_F(Https, StallsEndWithinTheStallLimit) {
    // For both faults the one-second stall limit from SetUp must end the request; the ten-second
    // bound leaves room for connection setup on a slow machine.
    for (Fault fault : {Fault::Stall, Fault::StallMidBody}) {
        TlsTestServer server(ca, {}, echo);
        server.setFault(fault);
        auto start = Clock::now();
        Handle h(post(nullptr, server.url("/")));
        auto took = Clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_FALSE(errorOf(h.get()).empty());
        expectFailureHandle(h.get());
    }
}

TEST_F(Https, SilentHandshakeEndsWithTheConnectTimeout) {
    // A one-second connect limit, with the stall limit still one second.
    useConfig(1, true, 1);
    ServerOptions o;
    o.stallHandshake = true;
    TlsTestServer server(ca, o, echo);
    auto start = Clock::now();
    Handle h(post(nullptr, server.url("/")));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // A handshake that never completes counts as a TLS failure, not a socket failure, because the
    // TCP connect itself succeeded.
    EXPECT_EQ(errorOf(h.get()).rfind("Tls connection failed: ", 0), 0u) << errorOf(h.get());
    expectFailureHandle(h.get());
}

TEST_F(Https, ConnectFailuresCarryTheSocketPrefix) {
    // A port with no listener: bind one, learn its number, close it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in a lets the kernel choose a free port, which getsockname then reads back.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    uint16_t port = ntohs(a.sin_port);

    Handle viaUrl(post(nullptr, "https://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_EQ(errorOf(viaUrl.get()), "Socket connect failed: Connection refused");
    // The URL names port 1 while the record names the closed port; both requests end in the same
    // refusal text.
    Handle viaRecord(post(nullptr, "https://localhost:1/", "{}", loopback(port)));
    EXPECT_EQ(errorOf(viaRecord.get()), "Socket connect failed: Connection refused");
    expectFailureHandle(viaRecord.get());
    dbapi_sockaddr_union odd = noAddress();
    // A family the client cannot connect with still fails under the socket prefix.
    odd.sa.sa_family = AF_UNIX;
    Handle unknownFamily(post(nullptr, "https://localhost/", "{}", odd));
    EXPECT_EQ(errorOf(unknownFamily.get()).rfind("Socket connect failed: ", 0), 0u) << errorOf(unknownFamily.get());
}

TEST_F(Https, UnusableHostsAndUrls) {
    // The label starts and ends with a hyphen, so the name is refused with fixed text before any
    // connection is made.
    Handle badName(post(nullptr, "https://-bad-.example/"));
    EXPECT_EQ(errorOf(badName.get()), "invalid dns name");
    expectFailureHandle(badName.get());
    // A string with no scheme, a scheme with no host, and an empty string all fail during URL
    // parsing.
    for (const char* url : {"no scheme here", "https://", ""}) {
        Handle h(post(nullptr, url));
        EXPECT_EQ(errorOf(h.get()).rfind("URL parsing failed: ", 0), 0u) << url << " -> " << errorOf(h.get());
        expectFailureHandle(h.get());
    }
}

TEST_F(Https, PreviousHandleOwnership) {
    TlsTestServer server(ca, {}, echo);
    Handle first(post(nullptr, server.url("/1")));
    ASSERT_EQ(dbapi_response_ok(first.get()), 1) << errorOf(first.get());

    // Not UTF-8: null, and the previous handle stays usable.
    EXPECT_EQ(post(first.get(), server.url("/\xC3"), "{}"), nullptr);
    EXPECT_EQ(post(first.get(), server.url("/2"), "{\"n\":\"\xED\xA0\x80\"}"), nullptr);  // a surrogate
    EXPECT_EQ(post(first.get(), server.url("/2"), "\xC0\xAF"), nullptr);                  // overlong
    // A URL that does not parse: a new handle, the previous one still with the caller.
    Handle parseFailure(post(first.get(), "https://", "{}"));
    EXPECT_EQ(errorOf(parseFailure.get()).rfind("URL parsing failed: ", 0), 0u);
    // previous_kept on the new handle reports that the previous one was not taken over; first
    // reports 0, being a handle made without a previous one.
    EXPECT_EQ(dbapi_response_previous_kept(parseFailure.get()), 1);
    EXPECT_EQ(dbapi_response_previous_kept(first.get()), 0);
    EXPECT_EQ(bodyOf(first.get()), "echo:{}");
    // Without a previous handle there is nothing to keep, whatever the failure.
    Handle parseAlone(post(nullptr, "https://", "{}"));
    EXPECT_EQ(dbapi_response_previous_kept(parseAlone.get()), 0);

    // A valid two-byte UTF-8 character in the body passes and is echoed unchanged.
    Handle second(post(first.release(), server.url("/2"), "{\"n\":\"é\"}"));
    ASSERT_EQ(dbapi_response_ok(second.get()), 1) << errorOf(second.get());
    EXPECT_EQ(bodyOf(second.get()), "echo:{\"n\":\"é\"}");
    // Still one connection: the null and parse-failure calls made none, and /2 reused the
    // connection opened for /1.
    EXPECT_EQ(server.connectionsAccepted(), 1u);

    // A failure's handle as the previous one: no connection attempt, and it is freed.
    server.setFault(Fault::CloseWithoutReply);
    // The chain's request runs into the server's close and comes back as a failure handle.
    Handle failed(post(second.release(), server.url("/3")));
    EXPECT_EQ(dbapi_response_ok(failed.get()), 0);
    // The count is taken here, so the check at the end shows the two later calls opened no
    // connection.
    uint64_t connections = server.connectionsAccepted();
    Handle again(post(failed.release(), server.url("/4")));
    // A failure handle holds no HTTP client, so passing it as previous fails at once with this
    // text.
    EXPECT_EQ(errorOf(again.get()), "Provided HTTP client is not initialised");
    EXPECT_EQ(dbapi_response_previous_kept(again.get()), 0);  // it was taken over and freed
    expectFailureHandle(again.get());
    // A handle made by that failure carries no client either, so chaining it fails the same way.
    Handle andAgain(post(again.release(), server.url("/5")));
    EXPECT_EQ(errorOf(andAgain.get()), "Provided HTTP client is not initialised");
    EXPECT_EQ(server.connectionsAccepted(), connections);
}

// The caller's settings open the chain: their credential and CA file are the
// ones used, and the settings file is not read. A later request of the chain
// keeps what the first opened with.
TEST_F(Https, CallerSettingsOpenTheChainWithoutTheSettingsFile) {
    TlsTestServer server(ca, {}, echo);
    useConfig(1, false);  // the file trusts no test CA and names another credential
    const std::string credential = "caller:given";
    // Zero-initialised so that fields not set here are zero; the credential is given with an
    // explicit length.
    dbapi_connection_settings given{};
    given.credential = credential.data();
    given.credential_len = credential.size();
    given.ca_file = caPem.c_str();
    given.connect_timeout_seconds = 5;
    given.stall_timeout_seconds = 5;
    const dbapi_sockaddr_union none = noAddress();
    const std::string url = server.url("/a");
    // The caller's settings open the chain with their credential and CA file.
    Handle first(dbapi_post_request(nullptr, &given, &none, url.c_str(), "{}", 100));
    ASSERT_EQ(dbapi_response_ok(first.get()), 1) << errorOf(first.get());
    dbapi_connection_settings other{};  // ignored: the chain has its connection
    Handle second(dbapi_post_request(first.release(), &other, &none, url.c_str(), "{}", 100));
    ASSERT_EQ(dbapi_response_ok(second.get()), 1) << errorOf(second.get());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The same value on both requests shows that the second kept the credential the first one
    // opened with.
    for (const HttpRequest& r : reqs) EXPECT_EQ(r.header("Authorization"), "Basic Y2FsbGVyOmdpdmVu");

    // With the file's settings (null) the system store does not know the test CA.
    Handle fromFile(post(nullptr, url));
    EXPECT_EQ(errorOf(fromFile.get()).rfind("Tls connection failed: ", 0), 0u) << errorOf(fromFile.get());
}

TEST_F(Https, ChainKeepsItsConnectionWhateverHostTheNextUrlNames) {
    TlsTestServer server(ca, {}, echo);
    Handle first(post(nullptr, server.url("/a")));
    ASSERT_EQ(dbapi_response_ok(first.get()), 1) << errorOf(first.get());
    // A different host and port in the URL, yet the request still goes out on the chain's
    // connection, as the connection ids show.
    Handle second(post(first.release(), "https://other.velmo.invalid:1/b"));
    ASSERT_EQ(dbapi_response_ok(second.get()), 1) << errorOf(second.get());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].connectionId, reqs[0].connectionId);
    EXPECT_EQ(reqs[1].target, "https://other.velmo.invalid:1/b");
    // Target and Host follow the new URL even though the connection stays the same.
    EXPECT_EQ(reqs[1].header("Host"), "other.velmo.invalid");
}

// A chain keeps its one connection: when the server has closed it, the next
// request fails rather than going out again on a fresh connection (a POST that
// may already have been processed is never sent twice).
TEST_F(Https, ClosedKeptAliveConnectionIsNeverReplaced) {
    // The three ways the server can end the kept connection around the first reply.
    enum class Close { NoReplyToSecond, ConnectionCloseHeader, DroppedAfterReply };
    struct Case {
        const char* name;
        Close how;
        size_t requestsSeen;
    } cases[] = {{"closed without a reply to the second request", Close::NoReplyToSecond, 2},
                 {"first reply said Connection: close", Close::ConnectionCloseHeader, 1},
                 {"dropped silently after the first reply", Close::DroppedAfterReply, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(ca, {}, [&](const HttpRequest& r) {
            HttpResponse resp = echo(r);
            // indexOnConnection 0 is the first request on the connection; the close behaviour
            // rides on that reply, or on the second request's reply for NoReplyToSecond.
            if (r.indexOnConnection == 0) {
                resp.closeAfterReply = c.how == Close::ConnectionCloseHeader;
                resp.dropAfterReply = c.how == Close::DroppedAfterReply;
            } else if (c.how == Close::NoReplyToSecond) {
                resp.fault = Fault::CloseWithoutReply;
            }
            return resp;
        });
        Handle first(post(nullptr, server.url("/a")));
        ASSERT_EQ(dbapi_response_ok(first.get()), 1) << errorOf(first.get());
        Handle second(post(first.release(), server.url("/b")));
        // The HTTP client's own text, with neither connect prefix.
        EXPECT_EQ(errorOf(second.get()), "Connection closed by the server before a response arrived");
        expectFailureHandle(second.get());
        // The failure's handle holds no connection either.
        Handle third(post(second.release(), server.url("/c")));
        // The second request's failure handle, passed on as previous, fails without connecting.
        EXPECT_EQ(errorOf(third.get()), "Provided HTTP client is not initialised");
        // Stopping first means the counts below are read after the server is done with the
        // connection.
        server.stop();
        // A single connection across all three posts: nothing reconnected.
        EXPECT_EQ(server.connectionsAccepted(), 1u);
        // The second request reaches the server only in NoReplyToSecond, where the connection was
        // still open to receive it.
        EXPECT_EQ(server.requests().size(), c.requestsSeen);
    }
}

TEST_F(Https, ErrorAndBodyCopiesStopAtTheCapacity) {
    // A failure with the error "invalid dns name" and no body.
    Handle h(post(nullptr, "https://-bad-.example/"));
    char buf[7] = {};
    // A capacity of 7 copies the first 7 characters with no terminator and returns 7.
    EXPECT_EQ(dbapi_response_error_copy(h.get(), buf, 7), 7u);
    EXPECT_EQ(std::string(buf, 7), "invalid");
    // A null buffer or a zero capacity copies nothing and returns 0.
    EXPECT_EQ(dbapi_response_error_copy(h.get(), nullptr, 7), 0u);
    EXPECT_EQ(dbapi_response_error_copy(h.get(), buf, 0), 0u);
    // The failure has no body, so the body copy returns 0 whatever the capacity.
    EXPECT_EQ(dbapi_response_body_copy(h.get(), reinterpret_cast<uint8_t*>(buf), 7), 0u);
}

TEST(HttpsInput, OnlyValidUtf8MakesAHandle) {
    // The host is refused before any connection, so no server is needed.
    const std::string url = "https://-bad-.example/";
    // The valid entries cover the empty string, ASCII up to 0x7F, two-, three- and four-byte
    // sequences and the highest code point; each makes a handle that fails only on the host.
    const char* valid[] = {"", "plain", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\x7F"};
    // Each entry breaks a UTF-8 rule: a stray continuation byte, a cut-off sequence, an overlong
    // form, a surrogate, a value above U+10FFFF, a byte never used in UTF-8, or a bad byte after
    // valid text.
    const char* invalid[] = {"\x80", "\xC3", "\xE2\x82", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                             "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "ok\xC3(", "\xF0\x9F\x98"};
    for (const char* body : valid) {
        Handle h(post(nullptr, url, body));
        ASSERT_TRUE(h) << testing::PrintToString(body);
        EXPECT_EQ(errorOf(h.get()), "invalid dns name");
    }
    for (const char* text : invalid) {
        EXPECT_EQ(post(nullptr, url, text), nullptr) << "body " << testing::PrintToString(text);
        // The same bytes appended to the URL must give null as well.
        EXPECT_EQ(post(nullptr, url + text, "{}"), nullptr) << "url " << testing::PrintToString(text);
    }
    // A null address and a null URL also give null rather than a handle.
    EXPECT_EQ(dbapi_post_request(nullptr, nullptr, nullptr, nullptr, "{}", 1), nullptr);
}
