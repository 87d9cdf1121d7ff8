// Parsers of what the kernel and nft hand back: netlink acks with their
// extack text, and rule listings.

#include <gtest/gtest.h>

#include <cstring>
#include <linux/netlink.h>
#include <vector>

#include "NftablesFirewall.h"
#include "Netlink.h"

using AdapterNetlink::parseReply;
using AdapterNetlink::ReplyState;

namespace {

constexpr uint32_t kSeq = 7, kPort = 4242;

// One NLMSG_ERROR message, capped, with an optional extack text attribute.
std::vector<uint8_t> ack(int error, const std::string& text, uint32_t seq = kSeq, uint32_t port = kPort) {
    std::vector<uint8_t> attr;
    if (!text.empty()) {
        nlattr a{static_cast<uint16_t>(NLA_HDRLEN + text.size() + 1), NLMSGERR_ATTR_MSG};
        attr.resize(NLA_ALIGN(a.nla_len));
        memcpy(attr.data(), &a, sizeof a);
        memcpy(attr.data() + NLA_HDRLEN, text.c_str(), text.size() + 1);
    }
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + sizeof(nlmsgerr) + attr.size());
    h.nlmsg_type = NLMSG_ERROR;
    h.nlmsg_flags = NLM_F_CAPPED | (text.empty() ? 0 : NLM_F_ACK_TLVS);
    h.nlmsg_seq = seq;
    h.nlmsg_pid = port;
    nlmsgerr e{};
    e.error = -error;
    e.msg.nlmsg_len = 40;  // the request's header only (capped)
    e.msg.nlmsg_seq = seq;
    std::vector<uint8_t> out(h.nlmsg_len);
    memcpy(out.data(), &h, sizeof h);
    memcpy(out.data() + NLMSG_HDRLEN, &e, sizeof e);
    if (!attr.empty()) memcpy(out.data() + NLMSG_HDRLEN + sizeof e, attr.data(), attr.size());
    return out;
}

TEST(AdapterNetlinkReply, AckErrorAndText) {
    auto plain = ack(0, "");
    ReplyState s = parseReply(plain.data(), plain.size(), kSeq, kPort);
    EXPECT_EQ(s.kind, ReplyState::Acked);
    EXPECT_EQ(s.error, 0);
    auto failed = ack(22, "Invalid prefix for given prefix length");
    s = parseReply(failed.data(), failed.size(), kSeq, kPort);
    EXPECT_EQ(s.kind, ReplyState::Acked);
    EXPECT_EQ(s.error, 22);
    EXPECT_EQ(s.extack, "Invalid prefix for given prefix length");
}

TEST(AdapterNetlinkReply, OtherSequenceOrPortIsSkipped) {
    auto stale = ack(17, "", kSeq - 1);
    auto foreign = ack(17, "", kSeq, kPort + 1);
    auto mine = ack(0, "");
    std::vector<uint8_t> both = stale;
    both.insert(both.end(), foreign.begin(), foreign.end());
    EXPECT_EQ(parseReply(both.data(), both.size(), kSeq, kPort).kind, ReplyState::Pending);
    both.insert(both.end(), mine.begin(), mine.end());
    ReplyState s = parseReply(both.data(), both.size(), kSeq, kPort);
    EXPECT_EQ(s.kind, ReplyState::Acked);
    EXPECT_EQ(s.error, 0);
}

TEST(AdapterNetlinkReply, LengthsBeyondTheDatagramAreMalformed) {
    auto message = ack(1, "text");
    // Header longer than what arrived; error record cut short.
    EXPECT_EQ(parseReply(message.data(), message.size() - 4, kSeq, kPort).kind, ReplyState::Malformed);
    auto shortError = message;
    uint32_t len = NLMSG_HDRLEN + 8;
    memcpy(shortError.data(), &len, sizeof len);
    EXPECT_EQ(parseReply(shortError.data(), len, kSeq, kPort).kind, ReplyState::Malformed);
    // An attribute running past the message is dropped, the ack stays.
    auto badAttr = message;
    uint16_t attrLen = 200;
    memcpy(badAttr.data() + NLMSG_HDRLEN + sizeof(nlmsgerr), &attrLen, sizeof attrLen);
    ReplyState s = parseReply(badAttr.data(), badAttr.size(), kSeq, kPort);
    EXPECT_EQ(s.kind, ReplyState::Acked);
    EXPECT_EQ(s.error, 1);
    EXPECT_EQ(s.extack, "");
}

TEST(AdapterNetlinkReply, ErrorOutsideTheErrnoRangeIsMalformed) {
    for (int32_t raw : {1, -4096, INT32_MIN}) {
        auto message = ack(0, "");
        memcpy(message.data() + NLMSG_HDRLEN, &raw, sizeof raw);
        EXPECT_EQ(parseReply(message.data(), message.size(), kSeq, kPort).kind, ReplyState::Malformed) << raw;
    }
}

TEST(AdapterNetlinkReply, ExtackTextIsBoundedAndStopsAtNul) {
    std::string longText(1000, 'k');
    auto message = ack(22, longText);
    EXPECT_EQ(parseReply(message.data(), message.size(), kSeq, kPort).extack.size(), AdapterNetlink::kMaxExtackText);
    // Without a terminator inside the attribute the text ends with it.
    auto unterminated = ack(22, "abcd");
    unterminated[NLMSG_HDRLEN + sizeof(nlmsgerr) + NLA_HDRLEN + 4] = 'e';
    EXPECT_EQ(parseReply(unterminated.data(), unterminated.size(), kSeq, kPort).extack.substr(0, 5), "abcde");
}

TEST(FirewallNftListing, RulesWithAndWithoutReadableParts) {
    const char* listing = R"({"nftables":[{"metainfo":{"version":"1.0.6"}},
      {"table":{"family":"inet","name":"velmo","handle":1}},
      {"rule":{"family":"inet","table":"velmo","chain":"input","handle":4,"comment":"velmoservice: d",
        "expr":[{"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"daddr"}},"right":{"prefix":{"addr":"10.0.0.0","len":8}}}},{"drop":null}]}},
      {"rule":{"family":"inet","table":"velmo","chain":"input","handle":5,"comment":"velmoservice: d",
        "expr":[{"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"daddr"}},"right":"10.1.1.1"}},{"counter":{"packets":1,"bytes":2}}]}},
      {"rule":{"family":"inet","table":"velmo","chain":"input","handle":6,"comment":"x",
        "expr":[{"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"daddr"}},"right":{"set":["10.0.0.1"]}}},{"accept":null}]}},
      {"rule":{"family":"inet","table":"velmo","chain":"input","handle":"7","comment":"velmoservice: d","expr":[]}},
      {"rule":{"family":"inet","table":"velmo","chain":"input","handle":8,"expr":[{"accept":null}]}},
      {"rule":[1,2]}]})";
    auto rules = parseNftRuleListing(listing);
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 3u) << "a handle that is no number and a rule without comment are not ours";
    EXPECT_EQ((*rules)[0].record.handle, 4u);
    EXPECT_EQ((*rules)[0].record.allow, false);
    EXPECT_EQ((*rules)[0].record.localAddresses, "10.0.0.0/8");
    EXPECT_EQ((*rules)[1].record.allow, std::nullopt);
    EXPECT_EQ((*rules)[1].record.localAddresses, "10.1.1.1");
    EXPECT_EQ((*rules)[2].record.allow, true);
    EXPECT_EQ((*rules)[2].record.localAddresses, std::nullopt);
}

TEST(FirewallNftListing, UnreadableListings) {
    for (const char* text : {"", "not json", "[]", "{}", R"({"nftables":{}})", R"({"nftables":[)"})
        EXPECT_FALSE(parseNftRuleListing(text)) << text;
    auto empty = parseNftRuleListing(R"({"nftables":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
