/*
 * Drives PcapCapture against real files in a fresh temporary folder per test. Opening writes or
 * keeps a 24-byte pcap global header, and each WritePacket appends a 16-byte record header plus at
 * most 2048 bytes of data. A write that takes the file past rotateSize shifts VPN.N.pcap up one
 * slot through 9 and starts VPN.0.pcap anew. The records helper parses a file back, checking each
 * header field and the framing, so tests compare what a reader would see. Tests also cover folder
 * and file modes, refusal of symlinks and FIFOs, whole-or-nothing records under a file size limit,
 * and the capture turning itself off when a reopen fails.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "PcapCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian read. The top byte is widened to uint32_t before the 24-bit shift because a
// uint8_t promotes to int, and a byte of 0x80 or more shifted into the sign bit would overflow.
uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Byte i is i*13+5 mod 256, so a shifted, cut or reordered copy differs from the original; for
// example bytes 0..2 are 5, 18, 31.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
    return b;
}

// One parsed record: the timestamp's seconds and microseconds, the count of stored bytes, the
// packet's full length, and the stored bytes.
struct Record {
    uint32_t seconds, microseconds, stored, full;
    Bytes data;
};

// Reads a capture file the way a capture tool would; fails the test on a bad layout.
std::vector<Record> records(const Bytes& file) {
    std::vector<Record> out;
    // Too short for a global header: the failed EXPECT reports it, and the empty result keeps the
    // reads below inside the file.
    EXPECT_GE(file.size(), 24u);
    if (file.size() < 24) return out;
    // The global header as the capture writes it: magic, version 2.4, two zero fields, snap length
    // 2048 and the link type field 101, all little-endian.
    EXPECT_EQ(le32(file, 0), 0xa1b2c3d4u);
    EXPECT_EQ(le16(file, 4), 2);
    EXPECT_EQ(le16(file, 6), 4);
    EXPECT_EQ(le32(file, 8), 0u);
    EXPECT_EQ(le32(file, 12), 0u);
    EXPECT_EQ(le32(file, 16), 2048u);
    EXPECT_EQ(le32(file, 20), 101u);
    size_t at = 24;
    while (at < file.size()) {
        // Each break after a failed EXPECT stops at the first cut record instead of reading past
        // the end, so the whole records before a torn tail are still returned.
        EXPECT_GE(file.size() - at, 16u) << "cut record header at " << at;
        if (file.size() - at < 16) break;
        Record r{le32(file, at), le32(file, at + 4), le32(file, at + 8), le32(file, at + 12), {}};
        at += 16;
        EXPECT_LE(r.stored, file.size() - at) << "cut record data";
        if (r.stored > file.size() - at) break;
        r.data.assign(file.begin() + at, file.begin() + at + r.stored);
        at += r.stored;
        out.push_back(std::move(r));
    }
    return out;
}

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; TearDown
        // removes the folder with everything in it.
        char pattern[] = "/tmp/velmo-capture-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Slot n of the rotation, e.g. file(3) is dir/VPN.3.pcap; slot 0 is the one being written.
    std::string file(int n) const { return dir + "/VPN." + std::to_string(n) + ".pcap"; }
    std::string dir;
};

}  // namespace

TEST_F(Capture, IdleWithoutDirectory) {
    PcapCapture capture;
    EXPECT_FALSE(capture.FileOpen());
    capture.WritePacket(pattern(40).data(), 40);  // nothing to write to: no effect, no crash
    EXPECT_FALSE(capture.OpenFile("").ok());
    EXPECT_FALSE(capture.FileOpen());
    VelmoSettings settings;
    EXPECT_TRUE(capture.OpenConfigured(settings).ok()) << "no directory configured is no failure";
    EXPECT_FALSE(capture.FileOpen());
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(Capture, ConfiguredDirectoryIsMade) {
    VelmoSettings settings;
    settings.captureDirectory = dir + "/pcap";
    PcapCapture capture;
    ASSERT_TRUE(capture.OpenConfigured(settings).ok());
    EXPECT_TRUE(capture.FileOpen());
    struct stat st;
    ASSERT_EQ(stat(settings.captureDirectory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(readFile(settings.captureDirectory + "/VPN.0.pcap").size(), 24u);

    // A failed open in a missing folder reports ENOENT, and the file opened above is no longer
    // open afterwards.
    const OperationResult missingParent = capture.OpenFile(dir + "/no/such");
    EXPECT_FALSE(missingParent.ok());
    EXPECT_EQ(missingParent.systemError, static_cast<uint32_t>(ENOENT));
    EXPECT_FALSE(capture.FileOpen());
}

TEST_F(Capture, RecordsWithSnapLength) {
    PcapCapture capture;
    ASSERT_TRUE(capture.OpenFile(dir).ok());
    struct stat st;
    ASSERT_EQ(stat(file(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // 60 bytes fit under the snap length; 3000 are cut to 2048 stored bytes while the record still
    // gives 3000 as the full length.
    const Bytes small = pattern(60), big = pattern(3000);
    const auto before = std::chrono::system_clock::now();
    capture.WritePacket(small.data(), small.size());
    capture.WritePacket(big.data(), big.size());
    capture.WritePacket(nullptr, 0);
    const auto after = std::chrono::system_clock::now();

    // Each write is flushed: the file is readable while the capture is open.
    const std::vector<Record> got = records(readFile(file(0)));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].stored, 60u);
    EXPECT_EQ(got[0].full, 60u);
    EXPECT_EQ(got[0].data, small);
    EXPECT_EQ(got[1].stored, 2048u);
    EXPECT_EQ(got[1].full, 3000u);
    EXPECT_EQ(got[1].data, Bytes(big.begin(), big.begin() + 2048));
    EXPECT_EQ(got[2].stored, 0u);
    EXPECT_EQ(got[2].full, 0u);
    for (const Record& r : got) {
        // Microseconds stay below one second, and each timestamp lies between the clock readings
        // taken around the writes; the 1e-6 slack covers cutting to whole microseconds.
        EXPECT_LT(r.microseconds, 1000000u);
        const double t = r.seconds + r.microseconds / 1e6;
        EXPECT_GE(t + 1e-6, std::chrono::duration<double>(before.time_since_epoch()).count());
        EXPECT_LE(t, std::chrono::duration<double>(after.time_since_epoch()).count() + 1e-6);
    }
}

TEST_F(Capture, ReopenedFileGetsNoSecondHeader) {
    const Bytes packet = pattern(100);
    {
        PcapCapture capture;
        ASSERT_TRUE(capture.OpenFile(dir).ok());
        capture.WritePacket(packet.data(), packet.size());
    }
    {
        PcapCapture capture;
        ASSERT_TRUE(capture.OpenFile(dir).ok());
        capture.WritePacket(packet.data(), packet.size());
    }
    const Bytes content = readFile(file(0));
    // One header and two records of 16 + 100 bytes, 256 bytes in all: the second open appends
    // without writing the header again.
    EXPECT_EQ(content.size(), 24u + 2 * (16 + 100));
    EXPECT_EQ(records(content).size(), 2u);
}

TEST_F(Capture, RotatesThroughTenFiles) {
    PcapCapture capture;
    ASSERT_TRUE(capture.OpenFile(dir).ok());
    // The default rotation size, 10 MiB.
    EXPECT_EQ(capture.rotateSize, 0xa00000u);
    // Mark the oldest slot to see it dropped, and fill the others.
    for (int n = 1; n <= 9; ++n) std::ofstream(file(n)) << "old " << n;

    const Bytes packet = pattern(2048);
    const size_t perRecord = 16 + packet.size();
    // Each record is 16 + 2048 = 2064 bytes; (10485760 - 24) / 2064 = 5080, so after 5080 writes
    // the file is 10485144 bytes, still under, and write 5081 brings it to 10487208.
    const size_t toPass = (capture.rotateSize - 24) / perRecord + 1;  // the write that passes 10 MiB
    for (size_t i = 0; i < toPass; ++i) {
        capture.WritePacket(packet.data(), packet.size());
        // After toPass - 1 writes the file is still under the limit, so slot 1 must still hold its
        // old text.
        if (i + 2 == toPass) {
            const Bytes notYet = readFile(file(1));
            ASSERT_EQ(std::string(notYet.begin(), notYet.end()), "old 1") << "rotated before passing 10 MiB";
        }
    }
    // file 1 now holds the full capture, file 0 only its header, 2..9 the old ones shifted by one.
    const Bytes rotated = readFile(file(1));
    // Rotation follows the write that passed the limit, so the rotated file is larger than
    // rotateSize and holds all toPass records.
    EXPECT_GT(rotated.size(), capture.rotateSize);
    EXPECT_EQ(records(rotated).size(), toPass);
    const Bytes fresh = readFile(file(0));
    EXPECT_EQ(fresh.size(), 24u);
    EXPECT_EQ(le32(fresh, 0), 0xa1b2c3d4u);
    for (int n = 2; n <= 9; ++n) {
        const Bytes old = readFile(file(n));
        EXPECT_EQ(std::string(old.begin(), old.end()), "old " + std::to_string(n - 1));
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/VPN.10.pcap"));
    struct stat st;
    ASSERT_EQ(stat(file(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Writes go on into the new slot 0, here a 10-byte record after its header.
    capture.WritePacket(packet.data(), 10);
    EXPECT_EQ(records(readFile(file(0))).size(), 1u);
}

TEST_F(Capture, RotationUsesTheFileSizeNotTheStreamPosition) {
    // A file that was already big when opened rotates on the next write.
    {
        PcapCapture capture;
        capture.rotateSize = 1000;
        ASSERT_TRUE(capture.OpenFile(dir).ok());
        const Bytes packet = pattern(400);
        capture.WritePacket(packet.data(), packet.size());
        capture.WritePacket(packet.data(), packet.size());
        EXPECT_FALSE(std::filesystem::exists(file(1)));
    }
    // The first run wrote 24 + 2 × 416 = 856 bytes, under 1000. This run opens that file, and its
    // 216-byte record brings it to 1072, so all three records move to slot 1 though this capture
    // wrote only one.
    PcapCapture capture;
    capture.rotateSize = 1000;
    ASSERT_TRUE(capture.OpenFile(dir).ok());
    capture.WritePacket(pattern(200).data(), 200);
    EXPECT_EQ(records(readFile(file(1))).size(), 3u);
    EXPECT_EQ(readFile(file(0)).size(), 24u);
}

TEST_F(Capture, RefusesSymbolicLinks) {
    const std::string target = dir + "/elsewhere";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), file(0).c_str()), 0);
    PcapCapture capture;
    const OperationResult result = capture.OpenFile(dir);
    EXPECT_FALSE(result.ok());
    // The refusal reports ELOOP and leaves the link's target with its text.
    EXPECT_EQ(result.systemError, static_cast<uint32_t>(ELOOP));
    EXPECT_FALSE(capture.FileOpen());
    const Bytes kept = readFile(target);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
}

TEST_F(Capture, TightensAnOldFilesMode) {
    {
        // The block closes the stream, so the file exists and is empty before its mode is widened.
        std::ofstream(file(0));
    }
    ASSERT_EQ(chmod(file(0).c_str(), 0644), 0);
    PcapCapture capture;
    ASSERT_TRUE(capture.OpenFile(dir).ok());
    struct stat st;
    ASSERT_EQ(stat(file(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(file(0)).size(), 24u) << "an empty existing file gets the header";
}

TEST_F(Capture, FailedReopenTurnsTheCaptureOff) {
    PcapCapture capture;
    // A 100-byte limit makes the 200-byte write rotate, and the rotation's reopen of VPN.0.pcap
    // fails in the removed folder.
    capture.rotateSize = 100;
    ASSERT_TRUE(capture.OpenFile(dir).ok());
    // The open file lives on without its folder; the reopen after rotation fails.
    std::filesystem::remove_all(dir);
    capture.WritePacket(pattern(200).data(), 200);
    EXPECT_FALSE(capture.FileOpen());
    capture.WritePacket(pattern(20).data(), 20);  // ignored
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// A record whose data cannot be written leaves nothing behind: a record header
// without its data would misframe every record after it. The file size limit
// lets the header and a few bytes of data in, then refuses the rest.
TEST_F(Capture, RecordIsWrittenWholeOrNotAtAll) {
    PcapCapture capture;
    ASSERT_TRUE(capture.OpenFile(dir).ok());
    capture.WritePacket(pattern(40).data(), 40);
    const Bytes before = readFile(file(0));
    ASSERT_EQ(before.size(), 24u + 16u + 40u);

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
    // process; the old limit and handler are restored before the checks.
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    // 80 bytes now, plus 16 for the new record header and 4 data bytes makes 100, so the write is
    // refused partway through the packet's data.
    tight.rlim_cur = before.size() + 16 + 4;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    capture.WritePacket(pattern(100).data(), 100);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, oldHandler);

    // The file is back to its 80 bytes, and the next record follows the first with correct
    // framing.
    EXPECT_EQ(readFile(file(0)), before);
    capture.WritePacket(pattern(30).data(), 30);  // and the capture goes on
    const std::vector<Record> got = records(readFile(file(0)));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, pattern(30));
}

// Both files of the service share one opener: an older file with wider rights
// is narrowed to 0600, and a FIFO planted in place of a file is refused at
// once instead of stalling the open.
TEST_F(Capture, OlderFileIsNarrowedAndAFifoRefused) {
    std::ofstream(file(0)) << "";
    ASSERT_EQ(chmod(file(0).c_str(), 0644), 0);
    {
        PcapCapture capture;
        ASSERT_TRUE(capture.OpenFile(dir).ok());
    }
    struct stat st;
    ASSERT_EQ(stat(file(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(unlink(file(0).c_str()), 0);
    // The FIFO has mode 0600, so only its kind, not its rights, can be the reason it is refused.
    ASSERT_EQ(mkfifo(file(0).c_str(), 0600), 0);
    PcapCapture capture;
    EXPECT_FALSE(capture.OpenFile(dir).ok());
    EXPECT_FALSE(capture.FileOpen());
}
