// The four message layouts of the protocol, as named views over a datagram.
// Internal to the engine (and its tests). Every view is over a buffer of at
// least its message's size; the caller checks the length first.
#pragma once

#include "WireGuardCrypto.h"

#include "ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace WireGuardMessages {

using WireGuardCrypto::HashSize;
using WireGuardCrypto::KeySize;
using WireGuardCrypto::MacSize;
using WireGuardCrypto::TagSize;

constexpr uint8_t TypeInitiation = 1;
constexpr uint8_t TypeResponse = 2;
constexpr uint8_t TypeCookie = 3;
constexpr uint8_t TypeTransport = 4;

constexpr size_t TimestampSize = 12;

// Where the two MACs of a handshake message of `size` bytes lie: mac1 covers
// everything before it, mac2 (the cookie's) everything before mac2.
constexpr size_t mac1Offset(size_t size) { return size - 2 * MacSize; }
constexpr size_t mac2Offset(size_t size) { return size - MacSize; }

// Every message starts with its type and three reserved zero bytes, then
// the index of the sender (or, for transport and cookie replies, the receiver).
template <typename Byte>
class MessageView {
public:
    static constexpr size_t TypeOffset = 0;
    static constexpr size_t ReservedOffset = 1;
    static constexpr size_t ReservedSize = 3;
    static constexpr size_t IndexOffset = 4;

    explicit MessageView(Byte* m) : m_(m) {}
    Byte* data() const { return m_; }
    uint8_t type() const { return m_[TypeOffset]; }
    uint32_t index() const { return load32(IndexOffset); }
    bool reservedZero() const {
        static const uint8_t zero[ReservedSize] = {};
        return std::memcmp(m_ + ReservedOffset, zero, ReservedSize) == 0;
    }
    void setType(uint8_t type) const {
        m_[TypeOffset] = type;
        std::memset(m_ + ReservedOffset, 0, ReservedSize);
    }

protected:
    uint32_t load32(size_t at) const { return ByteOrder::load32le(m_ + at); }
    void store32(size_t at, uint32_t v) const { ByteOrder::store32le(m_ + at, v); }
    Byte* m_;
};

// The two MACs that close both handshake messages.
template <typename Byte, size_t MessageSize>
class HandshakeView : public MessageView<Byte> {
public:
    static constexpr size_t Size = MessageSize;
    static constexpr size_t Mac1Offset = mac1Offset(Size);
    static constexpr size_t Mac2Offset = mac2Offset(Size);

    using MessageView<Byte>::MessageView;
    Byte* mac1() const { return this->m_ + Mac1Offset; }
    Byte* mac2() const { return this->m_ + Mac2Offset; }
};

// Initiation, 148 bytes.
template <typename Byte>
class InitiationView : public HandshakeView<Byte, 148> {
public:
    static constexpr size_t EphemeralOffset = 8;                         // 32 bytes
    static constexpr size_t StaticOffset = 40;                           // sealed key: 32 + 16
    static constexpr size_t StaticSize = KeySize + TagSize;
    static constexpr size_t TimestampOffset = 88;                        // sealed TAI64N: 12 + 16
    static constexpr size_t SealedTimestampSize = TimestampSize + TagSize;

    using HandshakeView<Byte, 148>::HandshakeView;
    uint32_t sender() const { return this->load32(this->IndexOffset); }
    void setSender(uint32_t index) const { this->store32(this->IndexOffset, index); }
    Byte* ephemeral() const { return this->m_ + EphemeralOffset; }
    Byte* sealedStatic() const { return this->m_ + StaticOffset; }
    Byte* sealedTimestamp() const { return this->m_ + TimestampOffset; }
};
static_assert(InitiationView<uint8_t>::TimestampOffset + InitiationView<uint8_t>::SealedTimestampSize ==
              InitiationView<uint8_t>::Mac1Offset);

// Response, 92 bytes.
template <typename Byte>
class ResponseView : public HandshakeView<Byte, 92> {
public:
    static constexpr size_t ReceiverOffset = 8;
    static constexpr size_t EphemeralOffset = 12; // 32 bytes
    static constexpr size_t EmptyOffset = 44;     // sealed nothing: the 16-byte tag

    using HandshakeView<Byte, 92>::HandshakeView;
    uint32_t sender() const { return this->load32(this->IndexOffset); }
    void setSender(uint32_t index) const { this->store32(this->IndexOffset, index); }
    uint32_t receiver() const { return this->load32(ReceiverOffset); }
    void setReceiver(uint32_t index) const { this->store32(ReceiverOffset, index); }
    Byte* ephemeral() const { return this->m_ + EphemeralOffset; }
    Byte* sealedEmpty() const { return this->m_ + EmptyOffset; }
};
static_assert(ResponseView<uint8_t>::EmptyOffset + TagSize == ResponseView<uint8_t>::Mac1Offset);

// Cookie reply, 64 bytes.
template <typename Byte>
class CookieReplyView : public MessageView<Byte> {
public:
    static constexpr size_t Size = 64;
    static constexpr size_t NonceOffset = 8;   // 24 bytes
    static constexpr size_t NonceSize = 24;
    static constexpr size_t CookieOffset = 32; // sealed cookie: 16 + 16
    static constexpr size_t SealedCookieSize = MacSize + TagSize;

    using MessageView<Byte>::MessageView;
    uint32_t receiver() const { return this->load32(this->IndexOffset); }
    void setReceiver(uint32_t index) const { this->store32(this->IndexOffset, index); }
    Byte* nonce() const { return this->m_ + NonceOffset; }
    Byte* sealedCookie() const { return this->m_ + CookieOffset; }
};
static_assert(CookieReplyView<uint8_t>::CookieOffset + CookieReplyView<uint8_t>::SealedCookieSize ==
              CookieReplyView<uint8_t>::Size);

// Transport data: a 16-byte header, then the sealed, padded packet.
template <typename Byte>
class TransportView : public MessageView<Byte> {
public:
    static constexpr size_t CounterOffset = 8;
    static constexpr size_t HeaderSize = 16;
    static constexpr size_t KeepaliveSize = HeaderSize + TagSize; // the empty packet

    using MessageView<Byte>::MessageView;
    uint32_t receiver() const { return this->load32(this->IndexOffset); }
    void setReceiver(uint32_t index) const { this->store32(this->IndexOffset, index); }
    uint64_t counter() const { return ByteOrder::load64le(this->m_ + CounterOffset); }
    void setCounter(uint64_t counter) const { ByteOrder::store64le(this->m_ + CounterOffset, counter); }
    Byte* body() const { return this->m_ + HeaderSize; }
};

using Initiation = InitiationView<uint8_t>;
using ConstInitiation = InitiationView<const uint8_t>;
using Response = ResponseView<uint8_t>;
using ConstResponse = ResponseView<const uint8_t>;
using CookieReply = CookieReplyView<uint8_t>;
using ConstCookieReply = CookieReplyView<const uint8_t>;
using Transport = TransportView<uint8_t>;
using ConstTransport = TransportView<const uint8_t>;

constexpr size_t InitiationSize = Initiation::Size;
constexpr size_t ResponseSize = Response::Size;
constexpr size_t CookieSize = CookieReply::Size;
constexpr size_t TransportHeaderSize = Transport::HeaderSize;
constexpr size_t KeepaliveSize = Transport::KeepaliveSize;

} // namespace WireGuardMessages
