// The data answer read as the exchange reads it, its lists element by
// element, gives what reading it as one parsed value gives: the same
// acceptance, the same failure and every field the same, for large networks,
// odd orders of keys, repeated keys and lists of other kinds.

#include <gtest/gtest.h>

#include "network_data_reads.h"

using namespace network_data_reads;

namespace {

// The relay member put into every answer built below. Its token text "1f" is the one the second
// test expects to read back as 31.
const char kRelay[] = R"("relay_data":{"relay_ip":"10.1.2.3","relay_port":5000,"relay_token":"1f"})";

// A peer record with its members in the usual order, or reversed with the
// nested record first.
std::string peerText(size_t i, bool reversed) {
    // Each peer's key and secured texts repeat one letter picked by i modulo 26. For peer 4 that
    // gives 'a' + 4 = 'e', 86 times, the value checked for full.peers[3].
    const std::string key(43, static_cast<char>('A' + i % 26)), secured(86, static_cast<char>('a' + i % 26));
    // Every third peer is a server, every fifth is stopped, and b_os cycles through 0 to 3 by i %
    // 4. Peer 4 therefore has b_os 0.
    const std::string data = R"({"server":)" + std::string(i % 3 == 0 ? "true" : "false") + R"(,"public_key":")" +
                             key + R"(=","secured":")" + secured + R"(","stopped":)" +
                             (i % 5 == 0 ? "true" : "false") + R"(,"b_os":)" + std::to_string(i % 4) + "}";
    const std::string name = R"("peer_name":"node-with-a-long-name-)" + std::to_string(i) + "\"";
    const std::string id = R"("peer_id":)" + std::to_string(i);
    // The reversed form puts the nested record first and the name last, so a reader that depends
    // on key order would disagree with the whole-value reading.
    if (reversed) return R"({"peer_data":)" + data + "," + id + "," + name + "}";
    return "{" + name + "," + id + R"(,"peer_data":)" + data + "}";
}

// Every third peer live, plus ids no peer has.
std::string network(size_t peers, bool reversed) {
    // Each live id is written with a trailing comma. The fixed tail appended after the loop closes
    // the array, so the list never ends in a dangling comma.
    std::string live = "[", list = "[";
    for (size_t i = 1; i <= peers; ++i) {
        list += (i > 1 ? "," : "") + peerText(i, reversed);
        if (i % 3 == 0) live += std::to_string(i) + ",";
    }
    // None of these three ids belongs to a peer built here, since peer ids run from 1 upward. The
    // last one is also past the 32-bit range (2^32 + 3).
    live += "0,-1,4294967299]";
    list += "]";
    // The own record carries peer_id 7, which the second test reads back as ownRecord.peerId.
    const std::string own = R"("peer_data":{"peer_name":"me","peer_id":7,"peer_data":{"server":true}})";
    // In reversed order the peers come first and the relay comes last. Otherwise the relay leads
    // and the own record ends the object.
    if (reversed)
        return R"({"peers":)" + list + "," + own + R"(,"live_peers":)" + live + "," + kRelay + "}";
    return std::string("{") + kRelay + R"(,"live_peers":)" + live + R"(,"peers":)" + list + "," + own + "}";
}

// Builds an n-element array of zeros. With kMaxNetworkPeers + 1 it makes a live list one past the
// bound.
std::string zeros(size_t n) {
    std::string text = "[0";
    for (size_t i = 1; i < n; ++i) text += ",0";
    return text + "]";
}

// Callers pass members without braces; the relay member is put in front so that the answer as a
// whole can be accepted.
std::string answer(const std::string& members) { return std::string("{") + kRelay + "," + members + "}"; }

}  // namespace

// Each case is read by readWhole and by readByElement, for each credential kind. The readings must
// be equal as a whole, and also in acceptance, throwing and peer count, so that a failure shows
// which of these parts differ.
TEST(DataAnswer, ReadsAsTheWholeValueDoes) {
    struct Case {
        const char* title;
        std::string body;
        bool everyKind = true;  // else the hash kind only: the kind matters for the url members alone
    } cases[] = {
        {"full network", network(65534, false), false},
        {"keys in reverse order", network(3000, true)},
        {"no lists", answer(R"("network_name":"n")")},
        {"empty lists", answer(R"("live_peers":[],"peers":[])")},
        {"a repeated list: the last array wins", answer(R"("peers":[{"peer_id":1}],"x":0,"peers":[{"peer_id":2},{}])")},
        {"a list array repeated as an object", answer(R"("peers":[{"peer_id":1}],"peers":{"b":{"peer_id":3},"a":{"peer_id":4}})")},
        {"a list object repeated as an array", answer(R"("peers":{"a":{"peer_id":4}},"peers":[{"peer_id":5}])")},
        {"live ids repeated as null", answer(R"("live_peers":[1],"peers":[{"peer_id":1}],"live_peers":null)")},
        {"live ids as null repeated as an array", answer(R"("live_peers":null,"live_peers":[2],"peers":[{"peer_id":2}])")},
        {"live ids as an object", answer(R"("live_peers":{"z":1,"a":2},"peers":[{"peer_id":1},{"peer_id":2}])")},
        {"live ids as one number", answer(R"("live_peers":3,"peers":[{"peer_id":3}])")},
        {"live ids of every number kind", answer(R"("live_peers":[true,2.9,-1,4294967299,1e3],"peers":[{"peer_id":1},{"peer_id":2},{"peer_id":4294967295},{"peer_id":3},{"peer_id":1000}])")},
        {"a live id that is a text fails after the relay", answer(R"("peers":[{"peer_id":1}],"live_peers":[1,"2"],"url_data_id":"u")")},
        {"a live id that is an array fails", answer(R"("live_peers":[[1]])")},
        {"a bad live id superseded by a later list", answer(R"("live_peers":["x"],"live_peers":[1],"peers":[{"peer_id":1}])")},
        {"peers as one value", answer(R"("peers":5)")},
        {"peers as null", answer(R"("peers":null)")},
        {"peers of other kinds", answer(R"("peers":[1,"a",null,[{"peer_id":1}],{"peer_data":7}])")},
        {"repeated keys inside a record", answer(R"("peers":[{"peer_id":1,"peer_name":"a","peer_id":2,"peer_name":"b","peer_data":{"server":true},"peer_data":{"stopped":true}}])")},
        {"lists inside other members are not lists", answer(R"("x":{"peers":[{"peer_id":9}]},"peer_data":{"peers":[1],"peer_name":"me"})")},
        {"a list nested deep in an element", answer(R"("peers":[{"peer_id":1,"extra":[[[{"peers":[]}]]]}])")},
        {"url mode without a network name", answer(R"("peers":[{"peer_id":1}])")},
        {"url mode with a network name", answer(R"("network_name":"net","url_data_id":"id2","peers":[{"peer_id":1}])")},
        {"a relay that does not read", R"({"relay_data":{"relay_ip":"x","relay_port":"1","relay_token":"1"},"peers":[{}]})"},
        {"no relay", R"({"peers":[{"peer_id":1}],"live_peers":[1]})"},
        {"not an object", R"([{"relay_data":{}},{"peers":[]}])"},
        {"a bare number", "42"},
        {"not JSON", answer(R"("peers":[{"peer_id":1},)")},
        {"text after the value", answer(R"("peers":[])") + " x"},
        {"past the bounds", answer(R"("live_peers":)" + zeros(kMaxNetworkPeers + 1))},
    };
    for (const auto& c : cases) {
        for (int kind : {authParameters::Password, authParameters::Hash, authParameters::Url}) {
            // The 65534-peer network is marked everyKind false, so each reader reads it once, with
            // the hash kind only.
            if (!c.everyKind && kind != authParameters::Hash) continue;
            // Labels any failure with the case title and the numeric kind.
            SCOPED_TRACE(std::string(c.title) + ", kind " + std::to_string(kind));
            const Read whole = readWhole(c.body, kind);
            const Read byElement = readByElement(c.body, kind);
            EXPECT_TRUE(byElement == whole);
            EXPECT_EQ(byElement.accepted, whole.accepted);
            EXPECT_EQ(byElement.threw, whole.threw);
            EXPECT_EQ(byElement.peers.size(), whole.peers.size());
        }
    }
}

// What the table's readings come to, so that agreeing is not agreeing on
// nothing.
TEST(DataAnswer, ReadsTheListsItTakesApart) {
    // With 3000 peers, index 2 holds id 3, the first live one (every third id is live). Index 3
    // holds id 4, which is not live.
    const Read full = readByElement(network(3000, false), authParameters::Hash);
    ASSERT_TRUE(full.accepted);
    ASSERT_FALSE(full.threw);
    ASSERT_EQ(full.peers.size(), 3000u);
    EXPECT_EQ(full.peers[2].peerId, 3u);
    EXPECT_TRUE(full.peers[2].live);
    EXPECT_FALSE(full.peers[3].live);
    // Peer 4's secured text is 'e' repeated, and its os code is 4 % 4 = 0.
    EXPECT_EQ(full.peers[3].data.secured, std::string(86, 'e'));
    EXPECT_EQ(full.peers[3].data.osCode, 0);
    EXPECT_EQ(full.peers.back().peerName, "node-with-a-long-name-3000");
    EXPECT_EQ(full.ownRecord.peerId, 7u);
    // The relay token text "1f" is read as hexadecimal: 31.
    EXPECT_EQ(full.relayToken, 31u);

    // The second "peers" value, an object, replaces the array. Its members come out in key order,
    // so "a" (id 4) precedes "b" (id 3).
    const Read repeated = readByElement(answer(R"("peers":[{"peer_id":1}],"peers":{"b":{"peer_id":3},"a":{"peer_id":4}})"),
                                        authParameters::Hash);
    ASSERT_EQ(repeated.peers.size(), 2u);
    EXPECT_EQ(repeated.peers[0].peerId, 4u);  // an object yields its members by key
    EXPECT_EQ(repeated.peers[1].peerId, 3u);

    // Inside one record the last peer_id wins, and the second peer_data replaces the first whole.
    // That is why isServer is false even though the first nested record had it true.
    const Read inRecord = readByElement(
        answer(R"("peers":[{"peer_id":1,"peer_id":2,"peer_data":{"server":true},"peer_data":{"stopped":true}}])"),
        authParameters::Hash);
    ASSERT_EQ(inRecord.peers.size(), 1u);
    EXPECT_EQ(inRecord.peers[0].peerId, 2u);
    EXPECT_FALSE(inRecord.peers[0].data.isServer);
    EXPECT_TRUE(inRecord.peers[0].data.isStopped);

    // The text puts url_data_id last, yet it is already written when the text live id throws. The
    // members are therefore not handled in text order: relay and url data id come first, then live
    // ids, and peers come last.
    const Read badLive = readByElement(answer(R"("peers":[{"peer_id":1}],"live_peers":[1,"2"],"url_data_id":"u")"),
                                       authParameters::Password);
    EXPECT_TRUE(badLive.threw);
    EXPECT_EQ(badLive.relayToken, 31u);          // written before the live ids
    EXPECT_EQ(badLive.authParams.dataId, "u");   // and so was the url data id
    EXPECT_TRUE(badLive.peers.empty());          // the peers come after them
}
