// The blocking HTTPS POST of a JSON text, on libcurl. One easy handle per
// handle chain keeps the TCP connection and TLS channel from the first request
// of a backend exchange to the next.
//
// Fixed for every request: HTTP/1.1 only, TLS 1.3 only, peer and host name
// verified (system store, or the caller's CA file in its place), no redirects,
// no proxy (not even from the environment), request target in absolute form,
// no "Expect: 100-continue". A connect time-out and a stall limit come from the
// caller's settings. Nothing is retried: a chain never opens a second connection.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "SecretString.h"
#include "Settings.h"
#include "lib/Response.h"

namespace dbapi_internal {

class HttpConnection {
public:
    CURL* easy = nullptr;
    std::string origin;     // "https://host:port/": what curl connects to and reuses
    std::string connectTo;  // CURLOPT_CONNECT_TO entry for a cached address, or empty
    SecretString credential;
    std::string caFile;
    long connectTimeout = 30;
    long stallTime = 60;

    ~HttpConnection() {
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
};

void HttpConnectionDelete::operator()(HttpConnection* c) const { delete c; }

namespace {

struct ParsedUrl {
    std::string scheme, host, port, path, query;
    bool hasPort = false;
};

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string urlPart(CURLU* u, CURLUPart part, CURLUcode* rc = nullptr) {
    char* text = nullptr;
    CURLUcode r = curl_url_get(u, part, &text, 0);
    if (rc) *rc = r;
    std::string out = (r == CURLUE_OK && text) ? text : "";
    curl_free(text);
    return out;
}

// Empty on success, else the parser's description.
std::string parseUrl(const std::string& url, ParsedUrl& out) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return "out of memory";
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return curl_url_strerror(rc);
    out.scheme = urlPart(u.get(), CURLUPART_SCHEME);
    out.host = urlPart(u.get(), CURLUPART_HOST);
    CURLUcode portRc;
    out.port = urlPart(u.get(), CURLUPART_PORT, &portRc);
    out.hasPort = portRc == CURLUE_OK && !out.port.empty();
    if (!out.hasPort) out.port = "443";  // every request goes over TLS, whatever the scheme says
    out.path = urlPart(u.get(), CURLUPART_PATH);
    if (out.path.empty()) out.path = "/";
    CURLUcode queryRc;
    out.query = urlPart(u.get(), CURLUPART_QUERY, &queryRc);
    if (queryRc == CURLUE_OK) out.query = "?" + out.query;
    return {};
}

// A host usable as a TLS server name: an IP literal or a DNS name.
bool validServerName(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        std::string inner = host.substr(1, host.size() - 2);
        in6_addr a6;
        return inet_pton(AF_INET6, inner.c_str(), &a6) == 1;
    }
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        size_t len = end - start;
        if (len == 0 || len > 63) return false;
        if (name[start] == '-' || name[end - 1] == '-') return false;
        for (size_t i = start; i < end; ++i) {
            unsigned char c = static_cast<unsigned char>(name[i]);
            if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
        }
        start = end + 1;
    }
    return true;
}

// "::<address>:<port>" sends every host and port to the cached address, with
// no name lookup; empty when the record's family is 0.
std::string connectToEntry(const TaskProcessor::sockaddr_union& record) {
    if (record.sa.sa_family == 0) return {};
    char text[INET6_ADDRSTRLEN] = "0.0.0.0";
    unsigned port = 0;
    bool v6 = false;
    // A family that the conversion does not know goes to 0.0.0.0 port 0.
    if (auto address = socket_record_to_address(record)) {
        if (address->storage.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&address->storage);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&address->storage);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
            v6 = true;
        }
    }
    return std::string("::") + (v6 ? "[" : "") + text + (v6 ? "]" : "") + ":" + std::to_string(port);
}

struct Transfer {
    CURL* easy;
    std::string* body;
    uint64_t limit;
    bool overLimit = false;
    bool requestStarted = false;  // the connection stood (TCP and TLS) and the request went out
    bool reconnectRefused = false;  // a later request of the chain wanted a second connection
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->body->size() + n > t->limit) {
        t->overLimit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // A body of announced length is held once, at its size: grown by
    // appending, it would take up to twice that, and three halves more while
    // it moves.
    curl_off_t announced = -1;
    if (t->body->empty() && curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<uint64_t>(announced) <= t->limit)
        t->body->reserve(static_cast<size_t>(announced));
    t->body->append(data, n);
    return n;
}

int requestStarting(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->requestStarted = true;
    return CURL_PREREQFUNC_OK;
}

// Called for every new socket: a reconnect starts the phases over.
int socketOpened(void* user, curl_socket_t, curlsocktype) {
    static_cast<Transfer*>(user)->requestStarted = false;
    return CURL_SOCKOPT_OK;
}

// Installed for every request after the first of a chain. curl opens a new
// socket there only to replace the kept connection: silently before sending
// when it sees the connection closed, or by sending the POST again when the
// connection closed without a reply. The chain has one connection and a POST
// is never sent twice, so either way the request fails.
curl_socket_t refuseReconnect(void* user, curlsocktype, curl_sockaddr*) {
    static_cast<Transfer*>(user)->reconnectRefused = true;
    return CURL_SOCKET_BAD;
}

size_t dropHeaders(char*, size_t size, size_t count, void*) { return size * count; }

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string osText(int code) {
    const char* text = code ? strerrordesc_np(code) : nullptr;
    return text ? text : "";
}

// The fixed connection settings of every request on this easy handle.
bool configure(HttpConnection& c) {
    CURL* e = c.easy;
    bool ok = true;
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3)));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    // An empty proxy turns off the proxy variables of the environment too.
    set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
    if (!c.caFile.empty()) {
        // The file replaces the trust anchors: no system folder beside it.
        set(curl_easy_setopt(e, CURLOPT_CAINFO, c.caFile.c_str()));
        set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
    }
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, c.connectTimeout));
    // Under 1 byte/s for stallTime seconds ends the request.
    set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, c.stallTime));
    set(curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 1L));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collectBody));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, dropHeaders));
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, requestStarting));
    set(curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, socketOpened));
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    return ok;
}

// Takes the connection settings of a new chain from the caller's record, or
// from the settings file when there is none; an error text, empty on success.
std::string takeSettings(const dbapi_connection_settings* given, HttpConnection& c) {
    if (given != nullptr) {
        if (given->credential != nullptr && given->credential_len != 0)
            c.credential = std::string_view(given->credential, static_cast<size_t>(given->credential_len));
        if (given->ca_file != nullptr) c.caFile = given->ca_file;
        if (given->connect_timeout_seconds != 0) c.connectTimeout = static_cast<long>(given->connect_timeout_seconds);
        if (given->stall_timeout_seconds != 0) c.stallTime = static_cast<long>(given->stall_timeout_seconds);
        return {};
    }
    VelmoSettings settings;
    OperationResult loaded = VelmoSettings::Load(settings);
    if (!loaded.ok()) return loaded.message;
    c.credential = settings.backendCredential;
    c.caFile = settings.caFile;
    c.connectTimeout = settings.connectTimeoutSeconds;
    c.stallTime = settings.stallTimeoutSeconds;
    return {};
}

// "Authorization: Basic " and the standard base64 of the credential, built in
// a wiping buffer of its final size so that no copy of the secret is left.
SecretString authorizationHeader(const SecretString& credential) {
    static constexpr std::string_view kPrefix = "Authorization: Basic ";
    std::string encoded = base64StdEncode(view(credential.view()));
    SecretString header;
    header.reserve(kPrefix.size() + encoded.size());
    header.append(kPrefix);
    header.append(encoded);
    wipe(encoded);
    return header;
}

void freeHeaders(curl_slist* list) {
    for (curl_slist* p = list; p != nullptr; p = p->next) wipe(p->data, std::strlen(p->data));
    curl_slist_free_all(list);
}

// The server end of the connection: the active socket, or, when curl has
// already closed it (a "Connection: close" reply), the address it connected to.
TaskProcessor::sockaddr_union peerOf(CURL* easy) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            return socket_address_to_record(reinterpret_cast<sockaddr*>(&ss), len);
    }
    TaskProcessor::sockaddr_union record;
    std::memset(&record, 0, sizeof record);
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip != nullptr && inet_pton(AF_INET6, ip, &record.sin6.sin6_addr) == 1) {
        record.sin6.sin6_family = AF_INET6;
        record.sin6.sin6_port = htons(static_cast<uint16_t>(port));
    } else if (ip != nullptr && inet_pton(AF_INET, ip, &record.sin.sin_addr) == 1) {
        record.sin.sin_family = AF_INET;
        record.sin.sin_port = htons(static_cast<uint16_t>(port));
    } else {
        record.sin.sin_family = AF_INET;
    }
    return record;
}

std::string failureText(CURL* easy, CURLcode rc, const Transfer& t, const char* errbuf) {
    if (t.overLimit || rc == CURLE_FILESIZE_EXCEEDED) return "length limit exceeded";
    if (t.reconnectRefused) return "Connection closed by the server before a response arrived";
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (t.requestStarted) return detail;  // the HTTP client's text alone
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    // curl records the peer's address once the TCP connection stands; its
    // connect timer runs until the TLS handshake is done, so it cannot tell.
    char* peerIp = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peerIp);
    bool tcpConnected = peerIp != nullptr && peerIp[0] != '\0';
    bool tcpFailed = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
                     (rc == CURLE_OPERATION_TIMEDOUT && !tcpConnected);
    if (tcpFailed) {
        std::string os = rc == CURLE_COULDNT_CONNECT ? osText(static_cast<int>(osErrno)) : "";
        return "Socket connect failed: " + (os.empty() ? detail : os);
    }
    return "Tls connection failed: " + detail;
}

}  // namespace

dbapi_response* post_json_request(dbapi_response* previous, const dbapi_connection_settings* settings,
                                  const TaskProcessor::sockaddr_union& address, const std::string& url,
                                  const std::string& body, uint64_t bodyLimit) {
    globalInit();
    ParsedUrl parsed;
    std::string parseError = parseUrl(url, parsed);
    // The previous handle stays with the caller in this one case.
    if (!parseError.empty()) {
        dbapi_response* failed = dbapi_response::failure("URL parsing failed: " + parseError);
        failed->previousKept = previous != nullptr ? 1 : 0;
        return failed;
    }

    HttpConnectionPtr connection;
    const bool chained = previous != nullptr;
    if (chained) {
        connection = std::move(previous->connection);
        dbapi_response_free(previous);
        if (!connection) return dbapi_response::failure("Provided HTTP client is not initialised");
    } else {
        if (!validServerName(parsed.host)) return dbapi_response::failure("invalid dns name");
        connection.reset(new HttpConnection());
        if (std::string error = takeSettings(settings, *connection); !error.empty())
            return dbapi_response::failure(std::move(error));
        connection->origin = "https://" + parsed.host + ":" + parsed.port + "/";
        connection->connectTo = connectToEntry(address);
        connection->easy = curl_easy_init();
        if (connection->easy == nullptr || !configure(*connection))
            return dbapi_response::failure("HTTP client cannot be created");
    }
    HttpConnection& c = *connection;

    // The chain's connection serves whatever host the new URL names: curl
    // keeps connecting to the origin of the first request, while the target
    // and the Host header come from this URL.
    std::string target = parsed.scheme + "://" + parsed.host + (parsed.hasPort ? ":" + parsed.port : "") +
                         parsed.path + parsed.query;
    curl_slist* headers = nullptr;
    {
        // Appended on its own: a copy in a list of temporaries would be freed unwiped.
        const SecretString authorization = authorizationHeader(c.credential);
        headers = curl_slist_append(headers, authorization.c_str());
    }
    const std::string host = "Host: " + parsed.host;
    for (const char* h : {"Content-Type: application/json", "Accept: application/json", host.c_str(), "Expect:"}) {
        if (headers == nullptr) break;
        curl_slist* longer = curl_slist_append(headers, h);
        if (longer == nullptr) {
            freeHeaders(headers);  // the list is not lost (nor the credential in it left unwiped)
            headers = nullptr;
        }
        headers = longer;
    }
    curl_slist* connectTo = c.connectTo.empty() ? nullptr : curl_slist_append(nullptr, c.connectTo.c_str());

    auto* response = new dbapi_response();
    Transfer transfer{c.easy, &response->body, bodyLimit};
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* e = c.easy;
    bool ok = headers != nullptr && (c.connectTo.empty() || connectTo != nullptr);
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_URL, c.origin.c_str()));
    set(curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, target.c_str()));
    set(curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo));
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str()));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    if (bodyLimit <= static_cast<uint64_t>(INT64_MAX))
        set(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bodyLimit)));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer));
    set(curl_easy_setopt(e, CURLOPT_PREREQDATA, &transfer));
    set(curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &transfer));
    if (chained) {
        set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, refuseReconnect));
        set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &transfer));
    }
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf));

    CURLcode rc = ok ? curl_easy_perform(e) : CURLE_FAILED_INIT;
    // Nothing of this call may stay referenced by the handle that lives on.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, nullptr);
    freeHeaders(headers);
    curl_slist_free_all(connectTo);

    if (rc != CURLE_OK) {
        // The failure's handle holds no connection: closing the easy handle closes it.
        std::string text = ok ? failureText(e, rc, transfer, errbuf) : "HTTP client cannot be set up";
        delete response;
        return dbapi_response::failure(std::move(text));
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    response->status = static_cast<uint16_t>(status);
    response->peer = peerOf(e);
    response->ok = 1;
    response->connection = std::move(connection);
    return response;
}

}  // namespace dbapi_internal
