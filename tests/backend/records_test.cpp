// Start credentials, backend records, their JSON form, the encodings and the
// url-data sealing. Argon2d runs cost 32 MiB and tens of ms each: only the
// sealing round trip and the PIN-hash test use them.

#include <gtest/gtest.h>

#include "AuthParameters.h"
#include "BackendRecords.h"
#include "StepTrace.h"
#include "TestBackend.h"

using nlohmann::json;

namespace {

// Returns n bytes counting up from start and wrapping at 256: bytesOf(3) is {1,2,3}, and
// bytesOf(64, 200) runs 200..255 and then 0..7. Equal arguments give equal vectors, which the
// tests below compare whole.
std::vector<uint8_t> bytesOf(size_t n, uint8_t start = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

// Letters, digits and -._~ pass unchanged and a space becomes '+'. Every other byte, NUL and bytes
// above 0x7F included, becomes '%' with two uppercase hex digits, so a two-byte UTF-8 character
// turns into two escapes.
TEST(UrlEncode, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a b", "a+b"},
        {"a/b", "a%2Fb"},
        {"\xC3\xA9", "%C3%A9"},  // é
        {"-._~", "-._~"},
        {"AZaz09", "AZaz09"},
        {"%+?#&=", "%25%2B%3F%23%26%3D"},
        {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(urlEncode(c.in), c.out) << c.in;
}

// The sizes show that no padding is written. 64 bytes are 21 groups of three (84 characters) plus
// one byte (2 characters), 86 in all. 80 bytes give 104 + 3 = 107, and 4 bytes give 4 + 2 = 6.
TEST(Base64Wrappers, LengthsAndRoundTrip) {
    EXPECT_EQ(base64Encode(bytesOf(4)).size(), 6u);
    EXPECT_EQ(base64Encode(bytesOf(64)).size(), 86u);
    EXPECT_EQ(base64Encode(bytesOf(80)).size(), 107u);
    EXPECT_EQ(base64Encode(std::vector<uint8_t>{}), "");
    for (size_t n : {1u, 2u, 3u, 4u, 64u, 80u}) {
        // Starting at 200 puts high byte values into the input. The text must still hold no '+',
        // '/' or '=', must decode back to the input, and must equal the test backend's own
        // encoder.
        auto v = bytesOf(n, 200);
        std::string text = base64Encode(v);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(base64Decode(text), v) << n;
        // An independent encoder agrees.
        EXPECT_EQ(text, velmo_test::b64Encode(v));
    }
    // Padded text, empty text and a single character (six bits, less than a byte) all decode to
    // nothing. The string variant also yields nothing for characters outside the alphabet, while
    // two characters carry exactly one byte, here 0.
    EXPECT_TRUE(base64Decode("AA==").empty());
    EXPECT_TRUE(base64Decode("").empty());
    EXPECT_TRUE(base64Decode("A").empty());
    EXPECT_TRUE(base64DecodeString("not base64!").empty());
    EXPECT_EQ(base64DecodeString("AA"), std::vector<uint8_t>{0});
}

// Prefilling with 0xEE shows that the three-byte copy zero-fills the other 61 bytes instead of
// leaving them. The 70-byte source is cut at 64, so the last slot holds source byte 64 (value 64).
TEST(CopyToFixed64, ShortAndLong) {
    uint8_t out[64];
    memset(out, 0xEE, sizeof out);
    copyToFixed64(out, bytesOf(3));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    for (int i = 3; i < 64; ++i) ASSERT_EQ(out[i], 0) << i;
    copyToFixed64(out, bytesOf(70));
    EXPECT_EQ(out[63], 64);
}

TEST(JsonReaders, Table) {
    struct Case {
        const char* value;
        uint32_t peerId;  // from 77
        uint8_t os;       // from 9
        std::string name; // from "old"
        bool server;      // from true
    } cases[] = {
        {R"({"peer_id":7.9,"b_os":3.7,"peer_name":"n","server":false})", 7, 3, "n", false},
        {R"({"peer_id":true,"b_os":false})", 1, 0, "old", true},
        {R"({"peer_id":"5","b_os":"1","peer_name":5,"server":1})", 77, 9, "old", true},
        {R"({"peer_id":4294967297,"b_os":257})", 1, 1, "old", true},
        {R"({"peer_id":-1})", 4294967295u, 9, "old", true},
        {R"({"peer_id":null,"b_os":[1]})", 77, 9, "old", true},
        {R"([1,2])", 77, 9, "old", true},
        {R"("text")", 77, 9, "old", true},
        {R"({"peer_id":1e300})", 77, 9, "old", true},
    };
    // Each target starts at a sentinel, so a row that expects the sentinel shows the reader left
    // the target untouched. Wrong types, null, arrays, non-object roots and 1e300 change nothing,
    // and fractions are cut (7.9 to 7). Booleans read as 1 or 0 for numbers, but the number 1 is
    // not read as a bool. Out-of-range integers wrap to the field width: 4294967297 to 1, 257 to
    // 1, -1 to 4294967295.
    for (const auto& c : cases) {
        json v = json::parse(c.value);
        uint32_t id = 77;
        uint8_t os = 9;
        std::string name = "old";
        bool server = true;
        jsonGetPeerId(v, id);
        jsonGetOsCode(v, os);
        jsonGetString(v, "peer_name", name);
        jsonGetBool(v, "server", server);
        EXPECT_EQ(id, c.peerId) << c.value;
        EXPECT_EQ(os, c.os) << c.value;
        EXPECT_EQ(name, c.name) << c.value;
        EXPECT_EQ(server, c.server) << c.value;
    }
}

// The writer puts b_os as 0 although osCode is 3, writes stopped though it was never set, leaves
// pinText out and omits peer_id while it is 0. The UTF-8 name stays as raw bytes, and the keys
// come out sorted because the default json object orders them.
TEST(PeerRecordJson, WritesOsZeroAndOmitsZeroId) {
    peerRecord r;
    r.peerName = "Caf\xC3\xA9";
    r.data.osCode = 3;
    r.data.isServer = true;
    r.data.publicKey = "pk";
    r.data.secured = "sec";
    r.data.pinText = "1234";
    json j = json::object();
    peerRecordToJson(r, j);
    EXPECT_EQ(j.dump(),
              "{\"peer_data\":{\"b_os\":0,\"public_key\":\"pk\",\"secured\":\"sec\",\"server\":true,\"stopped\":false},"
              "\"peer_name\":\"Caf\xC3\xA9\"}");
    r.peerId = 12;
    json k = json::object();
    peerRecordToJson(r, k);
    EXPECT_EQ(k["peer_id"], 12);
}

// Only fields whose JSON value has the right type are overwritten: the number 5 under peer_name
// leaves "keep", and 7.9 becomes id 7. live and pinText, which the JSON never carries, keep their
// values.
TEST(PeerRecordJson, ReadKeepsWhatIsAbsentOrWrong) {
    peerRecord r;
    r.peerName = "keep";
    r.live = true;
    r.data.pinText = "pin";
    peerRecordFromJson(r, json::parse(R"({"peer_name":5,"peer_id":7.9,
        "peer_data":{"server":true,"public_key":"k","secured":"s","b_os":2,"stopped":true}})"));
    EXPECT_EQ(r.peerName, "keep");
    EXPECT_EQ(r.peerId, 7u);
    EXPECT_TRUE(r.data.isServer);
    EXPECT_EQ(r.data.publicKey, "k");
    EXPECT_EQ(r.data.secured, "s");
    EXPECT_EQ(r.data.osCode, 2);
    EXPECT_TRUE(r.data.isStopped);
    EXPECT_TRUE(r.live);
    EXPECT_EQ(r.data.pinText, "pin");

    // A peer_data that is not an object leaves data as it was, while the top-level fields are
    // still read: true gives id 1.
    peerRecord s;
    s.data.publicKey = "before";
    peerRecordFromJson(s, json::parse(R"({"peer_name":"n","peer_id":true,"peer_data":"string"})"));
    EXPECT_EQ(s.peerName, "n");
    EXPECT_EQ(s.peerId, 1u);
    EXPECT_EQ(s.data.publicKey, "before");
}

// toJson adds to the object it is given: network_name comes from authParams.serverName and
// peer_name from the own record. Existing keys stay, and a zero id is left out.
TEST(DbRequestContext, ToJsonAddsNetworkName) {
    dbRequestContext c;
    c.ownRecord.peerName = "node";
    c.authParams.serverName = "net";
    json j = json::object();
    j["extra"] = 1;
    c.toJson(j);
    EXPECT_EQ(j["network_name"], "net");
    EXPECT_EQ(j["peer_name"], "node");
    EXPECT_EQ(j["extra"], 1);
    EXPECT_FALSE(j.contains("peer_id"));
}

// Until an id is stored, every id matches. The first store is accepted and pins it. After that
// only the identical text matches (the prefix "salt" fails), and a different store is refused,
// leaving "salt1".
TEST(DbRequestContext, RecordIdMatchAndStore) {
    dbRequestContext c;
    EXPECT_TRUE(c.matchesRecordId("anything"));
    EXPECT_TRUE(c.storeRecordId("salt1"));
    EXPECT_TRUE(c.matchesRecordId("salt1"));
    EXPECT_FALSE(c.matchesRecordId("salt2"));
    EXPECT_FALSE(c.matchesRecordId("salt"));
    EXPECT_FALSE(c.storeRecordId("salt2"));
    EXPECT_EQ(c.authParams.hashRecordId, "salt1");
}

// setPinHash keeps the 64-byte hash and derives secured from it and the public key; 86 characters
// is the unpadded encoding of 64 bytes. A copy holding the same key and secured verifies under
// that hash only.
TEST(SecuredValue, BindsKeyToHashAndNeedsAWholeHash) {
    peerData own;
    own.publicKey = "PUBLICKEY=";
    auto hash = bytesOf(64);
    own.setPinHash(hash);
    EXPECT_EQ(own.secured.size(), 86u);
    EXPECT_EQ(own.pinHash, hash);

    peerData received;
    received.publicKey = own.publicKey;
    received.secured = own.secured;
    EXPECT_TRUE(received.isVerifiedWith(hash));
    EXPECT_FALSE(received.isVerifiedWith(bytesOf(64, 2)));

    // With no hash the value is SHA-512 of the public key alone: anyone can make it.
    peerData forged;
    forged.publicKey = "ATTACKER=";
    // makeSecured with an empty hash still gives a full-length value. Yet isVerifiedWith refuses
    // both an empty hash and a 63-byte one, so verification needs a whole 64-byte hash.
    forged.secured = forged.makeSecured({});
    EXPECT_EQ(forged.secured.size(), 86u);
    EXPECT_FALSE(forged.isVerifiedWith({}));
    EXPECT_FALSE(forged.isVerifiedWith(bytesOf(63)));
}

// The test backend's own computation enters stock WireGuard peers: a node
// must accept it, and only under the hash it was made with.
TEST(SecuredValue, FixtureValueVerifiesOnlyUnderItsHash) {
    // The value comes from velmo_test::securedValue, a computation apart from makeSecured, so a
    // match shows the two agree. Changing the public key afterwards fails verification, because
    // the value binds key and hash together.
    peerData received;
    received.publicKey = "c3RvY2sgcGVlciBwdWJsaWMga2V5IHRleHQgMzJi=";
    auto hash = bytesOf(64, 7);
    received.secured = velmo_test::securedValue(hash, received.publicKey);
    EXPECT_TRUE(received.isVerifiedWith(hash));
    EXPECT_FALSE(received.isVerifiedWith(bytesOf(64, 8)));
    received.publicKey = "another key text";
    EXPECT_FALSE(received.isVerifiedWith(hash));
}

TEST(PreparePinHash, HashKindKeepsStoredHashAndNeverHashesAnEmptyPin) {
    // StepTrace::Instance() is one object for the whole process, so it is cleared before this test
    // counts entries.
    StepTrace::Instance().Clear();
    dbRequestContext c;
    c.authParams = authParameters::makeHash("net", bytesOf(64), false, "", "");
    c.ownRecord.data.setPinHash(bytesOf(64));
    c.authParams.hashPassword.clear();
    // For the Hash kind, preparePinHash refills hashPassword, cleared just above, from the hash
    // held in the own record, and it keeps the kind.
    c.preparePinHash("c2FsdHNhbHQ");
    EXPECT_EQ(c.authParams.hashPassword, bytesOf(64));
    EXPECT_EQ(c.authParams.kind, authParameters::Hash);

    // A "hash" start whose text did not decode: nothing is derived from an empty PIN.
    dbRequestContext bad;
    // base64DecodeString("!!") yields an empty vector, so this context is Hash kind with no hash.
    // preparePinHash leaves both hashes empty, and the trace holds no entry after either context.
    bad.authParams = authParameters::makeHash("net", base64DecodeString("!!"), false, "", "");
    bad.ownRecord.data.setPinHash(bad.authParams.hashPassword);
    bad.preparePinHash("c2FsdHNhbHQ");
    EXPECT_TRUE(bad.getPinHash().empty());
    EXPECT_TRUE(bad.authParams.hashPassword.empty());
    EXPECT_EQ(StepTrace::Instance().Size(), 0u);
}

TEST(PreparePinHash, PasswordKindDerivesOnceAndSwitchesToHash) {
    StepTrace::Instance().Clear();
    dbRequestContext c;
    c.authParams = authParameters::makePassword("net", "1234", false, "", "");
    c.ownRecord.data.pinText = "1234";
    c.ownRecord.data.publicKey = "PK";
    const std::string salt = velmo_test::b64Encode(bytesOf(16));
    // The salt arrives as base64 of 16 bytes. preparePinHash decodes it into pinSalt, derives the
    // hash from pinText, copies it into hashPassword, switches the kind to Hash and refreshes
    // secured. Each step is checked below against an Argon2d run done by the test backend.
    c.preparePinHash(salt);
    auto expected = velmo_test::pinHash("1234", bytesOf(16));  // independent Argon2d
    ASSERT_EQ(c.getPinHash(), expected);
    EXPECT_EQ(c.ownRecord.data.pinSalt, bytesOf(16));
    EXPECT_EQ(c.authParams.hashPassword, expected);
    EXPECT_EQ(c.authParams.kind, authParameters::Hash);
    EXPECT_EQ(c.ownRecord.data.secured, c.ownRecord.data.makeSecured(expected));
    // One derivation leaves two trace entries; the repeated call adds none because a hash is
    // already held.
    EXPECT_EQ(StepTrace::Instance().Size(), 2u);
    c.preparePinHash(salt);  // present now: nothing is computed again
    EXPECT_EQ(StepTrace::Instance().Size(), 2u);
}

// sealUrlData returns false and writes nothing while urlRegenerate is false, even with a key, and
// while the key is empty. A urlData already present counts as done: it returns true and keeps the
// text, even with no key.
TEST(UrlData, SealRefusedWithoutRegenerateOrKey) {
    dbRequestContext c;
    c.authParams.dataKey = "key";
    EXPECT_FALSE(c.sealUrlData());
    EXPECT_TRUE(c.urlData.empty());
    c.authParams.urlRegenerate = true;
    c.authParams.dataKey.clear();
    EXPECT_FALSE(c.sealUrlData());
    EXPECT_TRUE(c.urlData.empty());
    c.urlData = "present";
    EXPECT_TRUE(c.sealUrlData());
    EXPECT_EQ(c.urlData, "present");
}

TEST(UrlData, OpenRefusesAnythingButEightyBytes) {
    for (size_t n : {0u, 1u, 79u, 81u}) {
        dbRequestContext c;
        c.authParams.dataKey = "key";
        c.authParams.serverName = "net";
        c.ownRecord.data.pinHash = bytesOf(64, 9);
        // For n = 0 the text contains '*', so it is not base64 at all. The other sizes are valid
        // base64 of the wrong length, since only 80 decoded bytes are accepted.
        std::string text = n == 0 ? "not*base64" : base64Encode(bytesOf(n));
        EXPECT_FALSE(c.setUrlData(text)) << n;
        // A refused text changes nothing: the stored pin hash, the empty hashPassword and the
        // Password kind stay as they were.
        EXPECT_EQ(c.getPinHash(), bytesOf(64, 9)) << n;
        EXPECT_TRUE(c.authParams.hashPassword.empty()) << n;
        EXPECT_EQ(c.authParams.kind, authParameters::Password) << n;
    }
    dbRequestContext empty;
    EXPECT_FALSE(empty.openUrlData());
}

// Three Argon2d runs: seal, open with the key, open with another key, plus one
// independent opening in the test backend.
TEST(UrlData, SealThenOpenRoundTrip) {
    dbRequestContext c;
    c.authParams = authParameters::makePassword("net", "pw", true, "data key", "");
    c.ownRecord.data.pinHash = bytesOf(64, 40);
    c.ownRecord.data.publicKey = "PK";
    // makePassword keeps the data key here because regenerate is true. The sealed text is 107
    // characters, the unpadded encoding of 80 bytes. The test backend opens it with the same key
    // and gets the original hash.
    ASSERT_TRUE(c.sealUrlData());
    ASSERT_EQ(c.getUrlData().size(), 107u);
    EXPECT_EQ(velmo_test::openUrlData(c.getUrlData(), "data key"), bytesOf(64, 40));

    dbRequestContext reader;
    reader.authParams = authParameters::makeUrl("id", "data key", "");
    reader.ownRecord.data.publicKey = "PK";
    // The Url-kind reader puts the opened hash into both hash fields and recomputes secured for
    // its own public key, which matches the sealer's because both keys are "PK".
    ASSERT_TRUE(reader.setUrlData(c.getUrlData()));
    EXPECT_EQ(reader.getPinHash(), bytesOf(64, 40));
    EXPECT_EQ(reader.authParams.hashPassword, bytesOf(64, 40));
    EXPECT_EQ(reader.ownRecord.data.secured, c.ownRecord.data.makeSecured(bytesOf(64, 40)));
    EXPECT_EQ(reader.authParams.kind, authParameters::Url);  // no network name yet
    reader.authParams.setNetworkName("net");
    EXPECT_EQ(reader.authParams.kind, authParameters::Hash);

    dbRequestContext wrong;
    wrong.authParams = authParameters::makeUrl("id", "other key", "");
    // Opening with another key still succeeds and gives 64 bytes, just not the sealed hash. A
    // wrong key is not reported here; it shows only as a different hash.
    ASSERT_TRUE(wrong.setUrlData(c.getUrlData()));
    EXPECT_EQ(wrong.getPinHash().size(), 64u);
    EXPECT_NE(wrong.getPinHash(), bytesOf(64, 40));
}

// kind is 0, 1 and 2 for Password, Hash and Url. Both makePassword and makeHash keep the data key
// only when regenerate is true. A hash text that did not decode leaves hash and password empty.
TEST(AuthParameters, Makers) {
    auto p = authParameters::makePassword("net", "pw", false, "key", "rid");
    EXPECT_EQ(p.kind, 0);
    EXPECT_EQ(p.serverName, "net");
    EXPECT_EQ(p.password, "pw");
    EXPECT_EQ(p.dataKey, "");
    EXPECT_EQ(p.hashRecordId, "rid");
    EXPECT_TRUE(p.hashPassword.empty());
    EXPECT_EQ(authParameters::makePassword("net", "pw", true, "key", "").dataKey, "key");

    auto h = authParameters::makeHash("net", base64DecodeString("not base64"), true, "key", "");
    EXPECT_EQ(h.kind, 1);
    EXPECT_TRUE(h.hashPassword.empty());
    EXPECT_TRUE(h.password.empty());
    EXPECT_EQ(h.dataKey, "key");
    EXPECT_TRUE(h.urlRegenerate);
    EXPECT_EQ(authParameters::makeHash("n", bytesOf(64), false, "key", "r").dataKey, "");
    EXPECT_EQ(authParameters::makeHash("n", bytesOf(64), false, "key", "r").hashRecordId, "r");

    auto u = authParameters::makeUrl("did", "key", "");
    EXPECT_EQ(u.kind, 2);
    EXPECT_EQ(u.dataId, "did");
    EXPECT_EQ(u.dataKey, "key");
    EXPECT_FALSE(u.urlRegenerate);
    EXPECT_TRUE(u.serverName.empty());
    EXPECT_EQ(u.hashRecordId, "");
}

TEST(AuthParameters, CopyIsIndependentAndInvariantHolds) {
    auto src = std::make_unique<authParameters>(authParameters::makeHash("net", bytesOf(64), true, "key", "rid"));
    src->dataId = "d";
    // The copy must own its hash and key: after the source is destroyed they read the same.
    authParameters copy(*src);
    EXPECT_EQ(copy, *src);
    src.reset();
    EXPECT_EQ(copy.hashPassword, bytesOf(64));
    EXPECT_EQ(copy.dataKey, "key");

    authParameters a = authParameters::makeUrl("d", "k", "");
    a.hashPassword = bytesOf(64);
    // With a hash held, setNetworkName moves a Url value to Hash (2 to 1) only for a non-empty
    // name.
    a.setNetworkName("");
    EXPECT_EQ(a.kind, 2);
    a.setNetworkName("net");
    EXPECT_EQ(a.kind, 1);

    authParameters b = authParameters::makePassword("net", "pw", true, "k", "");
    // An empty data id turns regeneration off even though the maker turned it on.
    b.setDataId("");
    EXPECT_FALSE(b.urlRegenerate);
}

TEST(Secrets, WipeClearsTheBuffer) {
    std::string s = "a secret longer than the small-string buffer";
    const char* data = s.data();
    size_t n = s.size();
    // The pointer saved before the wipe is read afterwards: the string is empty and every one of
    // its n former bytes must be zero.
    Secret::wipe(s);
    EXPECT_TRUE(s.empty());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(data[i], 0);
}

}  // namespace
