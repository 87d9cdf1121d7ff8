// The relay wire format read from outside input: classification of every
// datagram shape, the control reader, the beat and stop layouts.

#include <gtest/gtest.h>

#include <vector>

#include "ByteOrder.h"
#include "RelayWire.h"

using RelayWire::DatagramKind;

namespace {

// Builds a test datagram from its leading bytes, zero-filled up to length; a head longer than
// length is cut to length by resize.
std::vector<uint8_t> bytes(std::initializer_list<uint8_t> head, size_t length) {
    std::vector<uint8_t> v(head);
    v.resize(length, 0);
    return v;
}

// The table pins every kind classify can return. Empty input is Empty. The four tag bytes, in the
// order shown or fully reversed, give Control once the datagram reaches 12 bytes. One wrong tag
// byte or a mixed order gives Other. A first byte of 1 or 4 with nonzero bytes 1 to 3 is Wireguard
// at 32 and 148 bytes, but Other at 11 bytes. Zeros in bytes 1 to 3 give ZeroTunnelId. First bytes
// 0 and 5 give Other.
TEST(RelayLinkWire, ClassifiesEveryShape) {
    struct Case {
        std::vector<uint8_t> datagram;
        DatagramKind kind;
    } cases[] = {
        {{}, DatagramKind::Empty},
        {bytes({0x41, 0x15, 0x69, 0x9f, 1}, 11), DatagramKind::Other},  // under 12 bytes
        {bytes({0x41, 0x15, 0x69, 0x9f, 1}, 12), DatagramKind::Control},
        {bytes({0x9f, 0x69, 0x15, 0x41, 1}, 100), DatagramKind::Control},
        {bytes({0x41, 0x15, 0x69, 0x9e}, 100), DatagramKind::Other},  // tag byte wrong
        {bytes({0x9f, 0x15, 0x69, 0x41}, 100), DatagramKind::Other},  // mixed order
        {bytes({4, 0, 0, 9}, 32), DatagramKind::Wireguard},
        {bytes({1, 0xff, 0xff, 0xff}, 148), DatagramKind::Wireguard},
        {bytes({2, 0, 0, 0}, 92), DatagramKind::ZeroTunnelId},
        {bytes({4, 0, 0, 9}, 11), DatagramKind::Other},
        {bytes({5, 0, 0, 9}, 32), DatagramKind::Other},
        {bytes({0, 0, 0, 9}, 32), DatagramKind::Other},
    };
    for (const auto& k : cases) {
        // Labels a failing case by its size; several cases share size 100, so the trace narrows
        // the case down without always naming it.
        SCOPED_TRACE(k.datagram.size());
        // An empty vector's data() need not be null, so null is passed explicitly to pin the Empty
        // case to a null pointer with length zero.
        EXPECT_EQ(RelayWire::classify(k.datagram.empty() ? nullptr : k.datagram.data(), k.datagram.size()), k.kind);
    }
}

// A full answer is 29 bytes: the tag, a type byte at offset 4, then three big-endian 64-bit fields
// at offsets 5, 13 and 21. Type 1 yields the ack and all three fields.
TEST(RelayLinkWire, ControlReaderTakesFieldsOnlyFromFullAnswers) {
    auto answer = bytes({0x41, 0x15, 0x69, 0x9f, 1}, 29);
    ByteOrder::store64be(answer.data() + 5, 3);
    ByteOrder::store64be(answer.data() + 13, 7);
    ByteOrder::store64be(answer.data() + 21, 41);
    auto f = RelayWire::readControl(answer.data(), answer.size());
    EXPECT_TRUE(f.hasAck);
    EXPECT_FALSE(f.tooShort);
    EXPECT_EQ(f.configId, 3u);
    EXPECT_EQ(f.ackedBeat, 7u);
    EXPECT_EQ(f.instanceId, 41u);

    // Type byte 2 still yields the instance id from the same offset.
    auto stop = answer;
    stop[4] = 2;
    EXPECT_EQ(RelayWire::readControl(stop.data(), stop.size()).instanceId, 41u);

    // One byte under 29 sets tooShort, and no field is read, so the instance id stays zero.
    auto shortAnswer = answer;
    shortAnswer.resize(28);
    f = RelayWire::readControl(shortAnswer.data(), shortAnswer.size());
    EXPECT_TRUE(f.tooShort);
    EXPECT_FALSE(f.hasAck);
    EXPECT_EQ(f.instanceId, 0u);

    // Type byte 3 yields no ack and leaves every field zero, even at full length.
    auto other = answer;
    other[4] = 3;
    f = RelayWire::readControl(other.data(), other.size());
    EXPECT_FALSE(f.hasAck);
    EXPECT_EQ(f.configId, 0u);
    EXPECT_EQ(f.instanceId, 0u);
}

// Beat layout: tag, type 3, a big-endian 64-bit value at 5, 32-bit at 13 and 64-bit at 17, then
// zeros to byte 100.
TEST(RelayLinkWire, BeatAndStopLayouts) {
    uint8_t beat[100];
    RelayWire::buildBeat(beat, 0x0102030405060708ULL, 0xA0B0C0D0, 0x1122334455667788ULL);
    const uint8_t head[] = {0x41, 0x15, 0x69, 0x9f, 3, 1, 2, 3, 4, 5, 6, 7, 8, 0xA0, 0xB0, 0xC0, 0xD0,
                            0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(0, memcmp(beat, head, sizeof head));
    // The buffer starts uninitialised, so this proves the builder zeroes everything past the
    // fields itself.
    for (size_t i = sizeof head; i < 100; ++i) EXPECT_EQ(beat[i], 0) << i;

    uint8_t stop[100];
    // The stop has type 2 and carries the same first two fields as the beat. Everything from byte
    // 17 on is zero.
    RelayWire::buildStop(stop, 0x0102030405060708ULL, 0xA0B0C0D0);
    EXPECT_EQ(stop[4], 2);
    EXPECT_EQ(0, memcmp(stop + 5, head + 5, 12));
    for (size_t i = 17; i < 100; ++i) EXPECT_EQ(stop[i], 0) << i;
}

// setTunnelId keeps only the low 24 bits. 0x12345678 writes 34 56 78 into bytes 1 to 3 and drops
// 0x12. Byte 0, the kind byte, is left untouched.
TEST(RelayLinkWire, TunnelIdIsTwentyFourBitsBigEndian) {
    auto d = bytes({4}, 32);
    RelayWire::setTunnelId(d.data(), 0x12345678);
    EXPECT_EQ(d[1], 0x34);
    EXPECT_EQ(d[2], 0x56);
    EXPECT_EQ(d[3], 0x78);
    EXPECT_EQ(RelayWire::tunnelIdOf(d.data()), 0x345678u);
    EXPECT_EQ(d[0], 4);
}

// parseRelayAddress is given the same union for both outputs here. isRelaySender needs family,
// port and address all equal.
TEST(RelayLinkWire, RelaySenderMustMatchFamilyPortAndAddress) {
    TaskProcessor::sockaddr_union relay{}, sender{};
    ASSERT_TRUE(RelayWire::parseRelayAddress("127.0.0.1", 7000, relay, relay));
    ASSERT_TRUE(RelayWire::parseRelayAddress("127.0.0.1", 7000, sender, sender));
    EXPECT_TRUE(RelayWire::isRelaySender(sender, relay));
    TaskProcessor::sockaddr_union otherPort = sender;
    otherPort.sin.sin_port = htons(7001);
    EXPECT_FALSE(RelayWire::isRelaySender(otherPort, relay));
    TaskProcessor::sockaddr_union otherHost{};
    ASSERT_TRUE(RelayWire::parseRelayAddress("127.0.0.2", 7000, otherHost, otherHost));
    EXPECT_FALSE(RelayWire::isRelaySender(otherHost, relay));
    TaskProcessor::sockaddr_union v6{};
    ASSERT_TRUE(RelayWire::parseRelayAddress("::ffff:127.0.0.1", 7000, v6, v6));
    // An IPv4-mapped IPv6 text parses to a plain AF_INET address, so it can match an IPv4 relay.
    EXPECT_EQ(v6.sa.sa_family, AF_INET);  // the mapped form is the IPv4 relay
    TaskProcessor::sockaddr_union six{};
    ASSERT_TRUE(RelayWire::parseRelayAddress("::1", 7000, six, six));
    EXPECT_FALSE(RelayWire::isRelaySender(six, relay));
    // A real IPv6 address matches itself but not the IPv4 relay.
    EXPECT_TRUE(RelayWire::isRelaySender(six, six));
    TaskProcessor::sockaddr_union none{};
    // A zero-filled union has no family and never matches, not even itself.
    EXPECT_FALSE(RelayWire::isRelaySender(none, none));
}

}  // namespace
