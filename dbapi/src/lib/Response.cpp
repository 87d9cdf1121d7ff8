// The C-callable request entry and the accessors of the response handle.
#include "Response.h"

#include <cstring>

#include "Utf8.h"

namespace {

// The length is measured with strlen, so the text ends at its first NUL. The function fails at the
// first sequence that scanUtf8 reports incomplete, and it writes length only on success.
bool validUtf8(const char* text, size_t& length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const size_t n = std::strlen(text);
    for (size_t i = 0; i < n;) {
        const Utf8Sequence sequence = scanUtf8(p + i, n - i);
        if (!sequence.complete()) return false;
        i += sequence.length;
    }
    length = n;
    return true;
}

}  // namespace

dbapi_response::dbapi_response() {
    std::memset(&peer, 0, sizeof peer);
    peer.sin.sin_family = AF_INET;
}

// The caller owns the returned handle and releases it with dbapi_response_free.
dbapi_response* dbapi_response::failure(std::string text) {
    auto* r = new dbapi_response();
    r->error = std::move(text);
    return r;
}

extern "C" dbapi_response* dbapi_post_request(dbapi_response* previous, const dbapi_connection_settings* settings,
                                              const dbapi_sockaddr_union* address, const char* url, const char* body,
                                              uint64_t bodyLimit) {
    size_t urlLength = 0, bodyLength = 0;
    // A null or invalid-UTF-8 URL or body gives nullptr rather than a failure handle, and previous
    // is not touched.
    if (url == nullptr || body == nullptr || !validUtf8(url, urlLength) || !validUtf8(body, bodyLength)) return nullptr;
    TaskProcessor::sockaddr_union record;
    // A null address gives an all-zero record, whose family 0 socket_record_to_address turns into
    // no address.
    if (address != nullptr)
        std::memcpy(&record, address, sizeof record);
    else
        std::memset(&record, 0, sizeof record);
    return dbapi_internal::post_json_request(previous, settings, record, std::string(url, urlLength),
                                             std::string(body, bodyLength), bodyLimit);
}

extern "C" void dbapi_response_free(dbapi_response* response) { delete response; }

// Each accessor returns 0, or copies nothing, for a null handle.
extern "C" uint8_t dbapi_response_ok(const dbapi_response* response) { return response ? response->ok : 0; }

extern "C" uint8_t dbapi_response_previous_kept(const dbapi_response* response) {
    return response ? response->previousKept : 0;
}

extern "C" dbapi_sockaddr_union* dbapi_response_peer_address(dbapi_sockaddr_union* record,
                                                             const dbapi_response* response) {
    if (response == nullptr) {
        std::memset(record, 0, sizeof *record);
        return record;
    }
    *record = dbapi_internal::socket_address_to_record(&response->peer.sa, sizeof response->peer);
    return record;
}

extern "C" uint16_t dbapi_response_status(const dbapi_response* response) { return response ? response->status : 0; }

extern "C" uint64_t dbapi_response_body_length(const dbapi_response* response) {
    return response ? response->body.size() : 0;
}

// The copy is cut to capacity and no terminator is written. The *_length accessors give the full
// size, so a caller can allocate before copying.
static uint64_t copyOut(const std::string& from, void* destination, uint64_t capacity) {
    if (destination == nullptr || capacity == 0) return 0;
    uint64_t n = from.size() < capacity ? from.size() : capacity;
    if (n) std::memcpy(destination, from.data(), n);
    return n;
}

extern "C" uint64_t dbapi_response_body_copy(const dbapi_response* response, uint8_t* destination, uint64_t capacity) {
    return response ? copyOut(response->body, destination, capacity) : 0;
}

extern "C" uint64_t dbapi_response_error_length(const dbapi_response* response) {
    return response ? response->error.size() : 0;
}

extern "C" uint64_t dbapi_response_error_copy(const dbapi_response* response, char* destination, uint64_t capacity) {
    return response ? copyOut(response->error, destination, capacity) : 0;
}
