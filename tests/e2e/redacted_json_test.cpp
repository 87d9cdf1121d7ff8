// The failure messages' view of a reply: which members are redacted, at
// which depth, and what is left as it was.
#include <gtest/gtest.h>

#include "RedactedJson.h"

namespace {

using nlohmann::json;

// Each row pairs an input text with the exact dump expected after redaction. The expected texts
// list object members in sorted key order, as nlohmann::json's default object map prints them, so
// a new row must be written with its keys sorted. "ping" and "spin" stay although they hold the
// letters of "pin". A secret member whose value is an object or array becomes one "<redacted>"
// string. Top-level strings, numbers, null and arrays of strings come back unchanged, so only
// member names decide.
TEST(RedactedJson, Table) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    } cases[] = {
        {"a status reply's credential echo",
         R"({"ok":{"auth":{"dataId":"d1","hashPassword":"aGFzaA==","hashRecordId":"r7","serverName":"net"},"current":"run"},"rpl":100})",
         R"({"ok":{"auth":{"dataId":"d1","hashPassword":"<redacted>","hashRecordId":"<redacted>","serverName":"net"},"current":"run"},"rpl":100})"},
        {"every secret-like name, in any case",
         R"({"password":"p","PIN":"1","instanceKey":"k","relay_token":"t","backendCredential":"c","Secret":"s","name":"n"})",
         R"({"PIN":"<redacted>","Secret":"<redacted>","backendCredential":"<redacted>","instanceKey":"<redacted>","name":"n","password":"<redacted>","relay_token":"<redacted>"})"},
        {"a name that merely holds the letters of pin", R"({"ping":1,"spin":"x"})", R"({"ping":1,"spin":"x"})"},
        {"objects inside arrays", R"({"nodes":[{"name":"c1","key":"k"},{"name":"c2"}]})",
         R"({"nodes":[{"key":"<redacted>","name":"c1"},{"name":"c2"}]})"},
        {"a secret member whose value is an object goes whole", R"({"auth":1,"keys":{"a":"x","b":["y"]}})",
         R"({"auth":1,"keys":"<redacted>"})"},
        {"non-secret values of every kind", R"({"n":null,"b":true,"i":-3,"f":1.5,"s":"hash"})",
         R"({"b":true,"f":1.5,"i":-3,"n":null,"s":"hash"})"},
        {"null, as a failed call returns", "null", "null"},
        {"a string alone", R"("password")", R"("password")"},
        {"a number alone", "42", "42"},
        {"an array of texts", R"(["key","pin"])", R"(["key","pin"])"},
        {"an empty object", "{}", "{}"},
    };
    for (const Case& c : cases) {
        // Tags any failure with the row's name; otherwise a failure inside the loop would not say
        // which row it came from.
        SCOPED_TRACE(c.name);
        // json::parse throws on a malformed row, which aborts the whole test rather than failing
        // only that row.
        EXPECT_EQ(e2e::redactedDump(json::parse(c.in)), c.out);
    }
}

}  // namespace
