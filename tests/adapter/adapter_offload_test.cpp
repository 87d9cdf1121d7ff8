// The TUN device's offloads in a namespace of its own: real superpackets,
// made by a TCP flow and a UDP_SEGMENT flow into a TUN device, cut by our
// segmenter and by the kernel's own GSO (injected with their virtio_net_hdr
// through a packet socket into a second TUN device without offloads, whose
// reads are the kernel's segments), compared packet by packet; the adapter's
// read loop handing on segments; and the path without offloads when the
// kernel refuses them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <mutex>
#include <thread>

#include "AdapterTesting.h"
#include "TaskProcessor.h"
#include "Log.h"
#include "MemoryFirewall.h"
#include "VnetSegment.h"
#include "WintunVpn.h"
#include "adapter_lab.h"

using namespace adapterlab;
using VnetSegment::VnetHeaderLayout;

static ::testing::Environment* const namespaceEnvironment =
    ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

namespace {

using Bytes = std::vector<uint8_t>;

constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN | 0x20 | 0x40;  // USO4/6

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A TUN device of the test's own (not the adapter's code).
struct Tun {
    int fd = -1;
    std::string name;
    int ifindex = 0;
    bool vnet = false;
    Tun(const std::string& n, bool offload, const char* address) : name(n), vnet(offload) {
        fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ifreq request{};
        std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
        request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
        EXPECT_EQ(::ioctl(fd, TUNSETIFF, &request), 0) << strerror(errno);
        if (offload) {
            EXPECT_EQ(::ioctl(fd, TUNSETOFFLOAD, kOffloads), 0) << strerror(errno);
        }
        ifindex = static_cast<int>(if_nametoindex(name.c_str()));
        if (address) {
            EXPECT_EQ(run(std::string("ip addr add ") + address + " dev " + name), 0);
        }
        EXPECT_EQ(run("ip link set " + name + " mtu 1300 up"), 0);
    }
    ~Tun() {
        if (fd >= 0) ::close(fd);
    }
    // The next read within the deadline, empty when none came.
    Bytes read(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
        Bytes b(70000);
        ssize_t n = ::read(fd, b.data(), b.size());
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    // The next read that carries an IPv4 packet of `protocol` (the kernel's
    // own IPv6 chatter is skipped).
    Bytes readIpv4(uint8_t protocol) const {
        const size_t skip = vnet ? VnetHeaderLayout::size : 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            Bytes b = read();
            if (b.size() > skip + 20 && (b[skip] >> 4) == 4 && b[skip + 9] == protocol) return b;
        }
        return {};
    }
    void write(const Bytes& packet) const {
        Bytes out;
        if (vnet) out.assign(VnetHeaderLayout::size, 0);
        out.insert(out.end(), packet.begin(), packet.end());
        EXPECT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    }
};

std::vector<Bytes> ourCut(const Bytes& read) {
    Bytes copy = read;
    Bytes scratch(65535);
    std::vector<Bytes> out;
    const char* why = VnetSegment::Cut(
        copy.data(), copy.data() + VnetHeaderLayout::size, copy.size() - VnetHeaderLayout::size, scratch.data(),
        scratch.size(), [](void* c, uint8_t* d, size_t n) { static_cast<std::vector<Bytes>*>(c)->emplace_back(d, d + n); },
        &out);
    EXPECT_EQ(why, nullptr) << why;
    return out;
}

// The kernel's segments of the same read: the superpacket with its header
// goes through a packet socket into `plain`, a device without offloads, so
// the kernel segments (and completes the checksums) in software before the
// device hands the packets to its fd.
std::vector<Bytes> kernelCut(const Bytes& read, const Tun& plain, size_t count, uint8_t protocol) {
    // Raw: the device has no link header, so the frame is the IP packet.
    int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
    EXPECT_GE(s, 0);
    int one = 1;
    EXPECT_EQ(::setsockopt(s, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one), 0) << strerror(errno);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = plain.ifindex;
    EXPECT_EQ(::sendto(s, read.data(), read.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(read.size()))
        << strerror(errno);
    ::close(s);
    std::vector<Bytes> out;
    while (out.size() < count) {
        Bytes b = plain.readIpv4(protocol);
        if (b.empty()) break;
        out.push_back(b);
    }
    return out;
}

void expectSameSegments(const std::vector<Bytes>& ours, const std::vector<Bytes>& kernel) {
    ASSERT_EQ(ours.size(), kernel.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        // Addresses, lengths, ids, sequence numbers, flags, checksums and
        // payload: every byte.
        EXPECT_EQ(ours[i], kernel[i]) << "segment " << i << " of " << ours.size();
    }
}

struct Offload : ::testing::Test {
    void SetUp() override { ADAPTER_NEEDS_NAMESPACE(); }
};

std::string tunName(const char* tag) { return std::string(tag) + std::to_string(::getpid() % 100000); }

}  // namespace

TEST_F(Offload, UdpSegmentTrainIsCutAsTheKernelCutsIt) {
    Tun offloaded(tunName("vo"), true, "10.77.0.1/24");
    Tun plain(tunName("vk"), false, nullptr);
    int fd = udpSocket(ip("10.77.0.1"), 40100);
    ASSERT_GE(fd, 0);
    int segment = 1000;
    ASSERT_EQ(::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
    std::string payload;
    for (int i = 0; i < 10 * 1000 + 357; ++i) payload.push_back(static_cast<char>(i * 13 + (i >> 7)));
    ASSERT_TRUE(sendUdp(fd, ip("10.77.0.2"), 9999, payload));
    ::close(fd);

    Bytes read = offloaded.readIpv4(IPPROTO_UDP);
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read[VnetHeaderLayout::gsoType], VnetSegment::kGsoUdpL4) << "the kernel handed over a superpacket";
    std::vector<Bytes> ours = ourCut(read);
    ASSERT_EQ(ours.size(), 11u);
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(std::string(ours[i].begin() + 28, ours[i].end()), payload.substr(i * 1000, 1000)) << i;
    expectSameSegments(ours, kernelCut(read, plain, ours.size(), IPPROTO_UDP));
}

TEST_F(Offload, TcpSuperpacketIsCutAsTheKernelCutsIt) {
    Tun offloaded(tunName("vo"), true, "10.77.0.1/24");
    Tun plain(tunName("vk"), false, nullptr);
    // The far end is played here: SYN in, SYN-ACK out (MSS 1200, a window of
    // 64 KiB), then the flow sends far more than one segment at once.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    to.sin_addr.s_addr = ip("10.77.0.2");
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    Bytes syn = offloaded.readIpv4(IPPROTO_TCP);
    ASSERT_GT(syn.size(), VnetHeaderLayout::size + 40);
    syn.erase(syn.begin(), syn.begin() + VnetHeaderLayout::size);
    const uint32_t theirSeq = (uint32_t{syn[24]} << 24) | (uint32_t{syn[25]} << 16) | (uint32_t{syn[26]} << 8) | syn[27];
    std::vector<uint8_t> t(24);
    put16(&t[0], 8080);
    put16(&t[2], get16(&syn[20]));
    const uint32_t ourSeq = 7000, ack = theirSeq + 1;
    for (int k = 0; k < 4; ++k) {
        t[4 + k] = static_cast<uint8_t>(ourSeq >> (24 - 8 * k));
        t[8 + k] = static_cast<uint8_t>(ack >> (24 - 8 * k));
    }
    t[12] = 6 << 4;
    t[13] = 0x12;  // SYN, ACK
    put16(&t[14], 65535);
    t[20] = 2;  // MSS 1200
    t[21] = 4;
    put16(&t[22], 1200);
    offloaded.write(ipv4Packet(IPPROTO_TCP, ip("10.77.0.2"), ip("10.77.0.1"), t));
    pollfd p{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    std::string data(60000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
    ASSERT_GT(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), 0);

    Bytes read;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        Bytes b = offloaded.readIpv4(IPPROTO_TCP);
        if (!b.empty() && (b[VnetHeaderLayout::gsoType] & ~VnetSegment::kGsoEcn) == VnetSegment::kGsoTcpV4) {
            read = b;
            break;
        }
    }
    ::close(fd);
    ASSERT_FALSE(read.empty()) << "no TCP superpacket";
    std::vector<Bytes> ours = ourCut(read);
    ASSERT_GE(ours.size(), 2u);
    expectSameSegments(ours, kernelCut(read, plain, ours.size(), IPPROTO_TCP));
}

namespace {

const uint32_t kNetwork = ip("172.30.0.0");
const uint32_t kOwn = ip("172.30.0.5");

struct Packets {
    std::mutex mutex;
    std::vector<Bytes> udp;  // IPv4 UDP only
    size_t builtInRoom = 0;  // of those, handed on from the room lent last
};

// Reads the device until it is stopped, keeping each IPv4 UDP packet; with
// `lend`, lends room for each packet (one buffer, asked for again each time).
std::thread readUdpInto(CWintunVpn& vpn, Packets& seen, bool lend = false) {
    return std::thread([&vpn, &seen, lend] {
        Bytes room(65535);
        uint8_t* lent = nullptr;
        auto onPacket = [&](uint8_t* data, size_t length) {
            const bool inRoom = data == lent;
            lent = nullptr;
            if (length < 28 || (data[0] >> 4) != 4 || data[9] != IPPROTO_UDP) return;
            std::lock_guard lock(seen.mutex);
            seen.udp.emplace_back(data, data + length);
            if (inRoom) ++seen.builtInRoom;
        };
        if (!lend) {
            vpn.ReadLoop(onPacket);
            return;
        }
        vpn.ReadLoop(onPacket, {}, [&](size_t length) {
            lent = length <= room.size() ? room.data() : nullptr;
            return lent;
        });
    });
}

TrafficAdapter::VpnResult startServer(CWintunVpn& vpn, const std::shared_ptr<CLogTransfer>& log) {
    TaskProcessor::sockaddr_union relay{};
    return vpn.Start(true, kNetwork, ip("255.255.0.0"), 16, kOwn, relay, {{kNetwork, 16}}, {}, log);
}

}  // namespace

TEST_F(Offload, ReadLoopHandsOnTheSegmentsOfATrainFewerReadsThanPackets) {
    // In the loop's own buffer, and in the room its caller lends.
    for (bool lend : {false, true}) {
        SCOPED_TRACE(lend ? "built in lent room" : "built in the loop's buffer");
        auto log = std::make_shared<CLogTransfer>();
        CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
        ASSERT_EQ(startServer(vpn, log).failed, 0u);
        ASSERT_TRUE(vpn.Offloading());
        Packets seen;
        std::thread reader = readUdpInto(vpn, seen, lend);
        int fd = udpSocket(kOwn, 40200);
        int segment = 1200;
        ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment);
        std::string payload(1200 * 20, 'v');
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i / 1200 + 'a');
        ASSERT_TRUE(sendUdp(fd, ip("172.30.7.7"), 5555, payload));
        ::close(fd);
        bool all = waitFor([&] {
            std::lock_guard lock(seen.mutex);
            return seen.udp.size() >= 20;
        });
        vpn.RequestStop();
        reader.join();
        ASSERT_TRUE(all);
        std::lock_guard lock(seen.mutex);
        for (size_t i = 0; i < 20; ++i) {
            const Bytes& s = seen.udp[i];
            ASSERT_EQ(s.size(), 28u + 1200) << i;
            EXPECT_EQ(std::string(s.begin() + 28, s.end()), std::string(1200, static_cast<char>('a' + i))) << i;
            EXPECT_EQ(checksum(s.data(), 20), 0) << i;
        }
        CWintunVpn::IoCounters counters = vpn.Counters();
        EXPECT_GE(counters.packetsRead, 20u);
        EXPECT_LT(counters.reads, counters.packetsRead);
        // At least one read was a superpacket: its segments, two or more, were
        // built in the room when there was one.
        if (lend) {
            EXPECT_GE(seen.builtInRoom, 2u);
        } else {
            EXPECT_EQ(seen.builtInRoom, 0u);
        }
    }
}

TEST_F(Offload, RefusedOffloadsTakeThePlainPathWithOneLine) {
    auto log = std::make_shared<CLogTransfer>();
    log->SetMemoryLevel(4);
    AdapterTesting::refuseOffloads(true);
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    TrafficAdapter::VpnResult started = startServer(vpn, log);
    AdapterTesting::refuseOffloads(false);
    ASSERT_EQ(started.failed, 0u) << started.message;
    EXPECT_FALSE(vpn.Offloading());
    int refused = 0;
    for (auto& m : log->TakeMessages())
        if (m.text.find("TUN offloads refused") != std::string::npos) {
            ++refused;
            EXPECT_EQ(m.level, 3);
        }
    EXPECT_EQ(refused, 1);

    // Reads and writes are one packet each, without a header.
    Packets seen;
    std::thread reader = readUdpInto(vpn, seen);
    int fd = udpSocket(kOwn, 40300);
    ASSERT_TRUE(sendUdp(fd, ip("172.30.7.7"), 5555, "plain path"));
    bool got = waitFor([&] {
        std::lock_guard lock(seen.mutex);
        return !seen.udp.empty();
    });
    auto packet = udpPacket(ip("172.30.255.253"), 50000, kOwn, 40300, "written back");
    ASSERT_EQ(vpn.WritePacket(packet.data(), packet.size()).failed, 0u);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buffer[64];
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), 12);
    ::close(fd);
    vpn.RequestStop();
    reader.join();
    ASSERT_TRUE(got);
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(std::string(seen.udp[0].begin() + 28, seen.udp[0].end()), "plain path");
}

namespace {

// A TCP segment of the far end 172.30.7.7:50000 -> own:40400, IPv4 id `id`.
Bytes farSegment(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t id, const std::string& data) {
    std::vector<uint8_t> t(20 + data.size());
    put16(&t[0], 50000);
    put16(&t[2], 40400);
    for (int k = 0; k < 4; ++k) {
        t[4 + k] = static_cast<uint8_t>(seq >> (24 - 8 * k));
        t[8 + k] = static_cast<uint8_t>(ack >> (24 - 8 * k));
    }
    t[12] = 5 << 4;
    t[13] = flags;
    put16(&t[14], 65535);
    std::memcpy(t.data() + 20, data.data(), data.size());
    Bytes p = ipv4Packet(IPPROTO_TCP, ip("172.30.7.7"), kOwn, t);
    put16(&p[4], id);
    put16(&p[10], 0);
    put16(&p[10], checksum(p.data(), 20));
    return p;
}

}  // namespace

TEST_F(Offload, CoalescedWritesReachARealSocketWholeAndInOrder) {
    auto log = std::make_shared<CLogTransfer>();
    auto vpn = std::make_shared<CWintunVpn>(std::make_shared<CMemoryFirewall>());
    ASSERT_EQ(startServer(*vpn, log).failed, 0u);
    ASSERT_TRUE(vpn->Offloading());
    auto worker = std::make_shared<TaskProcessor::CTaskProcessor>();
    ASSERT_TRUE(worker->Init().ok());

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(40400);
    at.sin_addr.s_addr = kOwn;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    std::mutex mutex;
    Bytes synAck;
    std::thread reader([&] {
        vpn->ReadLoop([&](uint8_t* data, size_t length) {
            if (length < 40 || (data[0] >> 4) != 4 || data[9] != IPPROTO_TCP || data[33] != 0x12) return;
            std::lock_guard lock(mutex);
            synAck.assign(data, data + length);
        });
    });
    const uint32_t start = 900000;
    auto write = [&](const Bytes& p) { return vpn->WritePacket(p.data(), p.size()).failed == 0; };
    ASSERT_TRUE(write(farSegment(start, 0, 0x02, 1, "")));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !synAck.empty();
    }));
    uint32_t theirs;
    {
        std::lock_guard lock(mutex);
        theirs = (uint32_t{synAck[24]} << 24) | (uint32_t{synAck[25]} << 16) | (uint32_t{synAck[26]} << 8) | synAck[27];
    }
    ASSERT_TRUE(write(farSegment(start + 1, theirs + 1, 0x10, 2, "")));
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    timeval tv{5, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // Bursts of ten 1000-byte segments, each burst written in one item of
    // the worker, read back before the next (the receiver's window).
    std::string sent, received;
    uint32_t seq = start + 1;
    uint16_t id = 3;
    const CWintunVpn::IoCounters before = vpn->Counters();
    for (int burst = 0; burst < 5; ++burst) {
        std::vector<Bytes> segments;
        for (int i = 0; i < 10; ++i) {
            std::string data(1000, '\0');
            for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(burst * 37 + i * 11 + k);
            segments.push_back(farSegment(seq, theirs + 1, i == 9 ? 0x18 : 0x10, id++, data));
            seq += 1000;
            sent += data;
        }
        bool ok = true;
        worker->RunSync([&] {
            for (const Bytes& s : segments) ok = write(s) && ok;
        });
        ASSERT_TRUE(ok);
        std::string chunk(20000, '\0');
        while (received.size() < sent.size()) {
            ssize_t n = ::recv(accepted, chunk.data(), chunk.size(), 0);
            ASSERT_GT(n, 0) << "burst " << burst << ": " << received.size() << " of " << sent.size();
            received.append(chunk.data(), static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(std::hash<std::string>{}(received), std::hash<std::string>{}(sent));
    EXPECT_TRUE(received == sent);
    // The last burst's data may arrive before its flush has counted it: read
    // the counters in a later item of the worker, after every flush.
    CWintunVpn::IoCounters after;
    worker->RunSync([&] { after = vpn->Counters(); });
    EXPECT_EQ(after.packetsWritten - before.packetsWritten, 50u);
    EXPECT_LE(after.writes - before.writes, 10u) << "the bursts went as superpackets";
    ::close(accepted);
    ::close(listener);
    vpn->RequestStop();
    reader.join();
}
