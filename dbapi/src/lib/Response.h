#pragma once
// The response handle behind the opaque dbapi_response, shared by the
// accessors in src/lib and the request in src/http_client.

#include <memory>
#include <string>

#include "Toolkit.h"
#include "dbapi.h"

namespace dbapi_internal {

// One kept-alive HTTPS connection with what it was opened with; it travels
// from handle to handle along one chain (defined in src/http_client).
class HttpConnection;
struct HttpConnectionDelete {
    void operator()(HttpConnection* c) const;
};
using HttpConnectionPtr = std::unique_ptr<HttpConnection, HttpConnectionDelete>;

}  // namespace dbapi_internal

struct dbapi_response {
    std::string error;                   // empty on success
    TaskProcessor::sockaddr_union peer;  // server end; IPv4 0.0.0.0:0 for a failure
    dbapi_internal::HttpConnectionPtr connection;  // only in a handle made for a success
    std::string body;
    uint16_t status = 0;
    uint8_t ok = 0;
    uint8_t previousKept = 0;  // the previous handle of the call stays with the caller

    dbapi_response();
    // A handle made for a failure: ok 0, status 0, no body, no connection.
    static dbapi_response* failure(std::string text);
};

namespace dbapi_internal {

// The request behind dbapi_post_request. previous, when given, is taken over
// (moved on or freed) except when the URL does not parse. settings (or null
// for the settings file) is read only when there is no previous handle.
dbapi_response* post_json_request(dbapi_response* previous, const dbapi_connection_settings* settings,
                                  const TaskProcessor::sockaddr_union& address, const std::string& url,
                                  const std::string& body, uint64_t bodyLimit);

}  // namespace dbapi_internal
