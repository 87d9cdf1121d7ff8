// The frame functions over real stream sockets. Frames are built here from raw
// bytes, independently of the writer under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "PipeFrame.h"

namespace {

// Both ends of a connected AF_UNIX stream socket pair, closed on destruction; closeA and closeB
// let a test end one side early and set that end to -1, so the destructor does not close it again.
struct SocketPair {
    int a = -1;
    int b = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        closeA();
        closeB();
    }
    void closeA() {
        if (a >= 0) ::close(a);
        a = -1;
    }
    void closeB() {
        if (b >= 0) ::close(b);
        b = -1;
    }
};

// Builds an 8-byte frame header by hand, each 32-bit field least significant byte first: magic,
// then length. For example, magic 0xA0B0C0D0 with length 11 gives D0 C0 B0 A0 0B 00 00 00, the
// bytes the header test expects from writeMessage.
std::string rawHeader(uint32_t magic, int32_t length) {
    std::string out(8, '\0');
    // The signed length is reinterpreted as unsigned so a negative length keeps its
    // two's-complement bytes; -1 becomes FF FF FF FF.
    uint32_t len = static_cast<uint32_t>(length);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((magic >> (8 * i)) & 0xFF);
        out[4 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
    }
    return out;
}

// Loops because send may take fewer bytes than asked. On error or zero it stops without reporting,
// so a short frame shows up only on the reader's side. MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE.
void sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Takes only what is already queued: with MSG_DONTWAIT, recv returns -1 once the socket is empty,
// and 0 at end of stream; either ends the loop. An empty result therefore means nothing had
// arrived.
std::string recvAvailable(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

TEST(PipeFrame, HeaderBytesAreLittleEndianMagicThenLength) {
    SocketPair s;
    ASSERT_TRUE(writeMessage(s.a, "{\"req\":100}"));
    std::string got = recvAvailable(s.b);
    // 8 header bytes plus the 11 bytes of {"req":100}.
    ASSERT_EQ(got.size(), 8u + 11u);
    EXPECT_EQ(got.substr(0, 8), std::string("\xD0\xC0\xB0\xA0\x0B\x00\x00\x00", 8));
    EXPECT_EQ(got.substr(8), "{\"req\":100}");
}

struct LengthCase {
    int32_t length;
    bool accepted;
};

class PipeFrameLength : public ::testing::TestWithParam<LengthCase> {};

// The frame is written from its own thread because a 10,000,000-byte payload cannot fit in the
// socket buffer, so sendAll blocks until readMessage drains it. Refused lengths are sent as a
// header alone.
TEST_P(PipeFrameLength, ReaderAcceptsZeroToTenMillionOnly) {
    const LengthCase c = GetParam();
    SocketPair s;
    std::thread writer([&] {
        std::string frame = rawHeader(0xA0B0C0D0, c.length);
        if (c.accepted) frame.append(static_cast<size_t>(c.length), 'x');
        sendAll(s.a, frame);
    });
    // Cleared so that the error checked afterwards can only have come from this read.
    pipeLastError = {};
    // Starting from "old" shows that the read replaces the text; a zero length must leave it
    // empty.
    std::string text = "old";
    bool ok = readMessage(s.b, text);
    writer.join();
    if (c.accepted) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(text.size(), static_cast<size_t>(c.length));
        EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
    } else {
        EXPECT_FALSE(ok);
        // For a refused length, the error code is the declared length itself, for example -1 or
        // INT32_MIN.
        EXPECT_EQ(pipeLastError.code, c.length);
        EXPECT_EQ(pipeLastError.text, "Length error, len=" + std::to_string(c.length));
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, PipeFrameLength,
                         ::testing::Values(LengthCase{0, true}, LengthCase{10'000'000, true},
                                           LengthCase{10'000'001, false}, LengthCase{-1, false},
                                           LengthCase{INT32_MIN, false}));

TEST(PipeFrame, WrongMagicIsRefusedWithCodeZero) {
    SocketPair s;
    sendAll(s.a, rawHeader(0xA0B0C0D1, 2) + "{}");
    // Preset to non-zero values, so a code of 0 proves the reader wrote it.
    pipeLastError = {7, "x"};
    std::string text;
    EXPECT_FALSE(readMessage(s.b, text));
    EXPECT_EQ(pipeLastError.code, 0);
    EXPECT_EQ(pipeLastError.text, "Incorrect header format");
}

TEST(PipeFrame, RequestWrittenByteByByteIsReadWhole) {
    SocketPair s;
    // The payload includes bytes above 0x7F, which must pass through unchanged.
    const std::string payload = "{\"req\":100,\"hello\":1,\"x\":\"\xc3\xa9\"}";
    const std::string frame = rawHeader(0xA0B0C0D0, static_cast<int32_t>(payload.size())) + payload;
    std::thread writer([&] {
        for (char c : frame) {
            // One byte per send, with a yield after each, so readMessage meets many short reads in
            // both the header and the payload. A failing ASSERT here returns only from the lambda.
            ASSERT_EQ(::send(s.a, &c, 1, MSG_NOSIGNAL), 1);
            std::this_thread::yield();
        }
    });
    std::string text;
    EXPECT_TRUE(readMessage(s.b, text));
    writer.join();
    EXPECT_EQ(text, payload);
}

TEST(PipeFrame, FourMegabyteReplyReachesASlowReaderWhole) {
    SocketPair s;
    int small = 4096;
    // Small buffers on both ends (the kernel may round them) make writeMessage block and resume
    // many partial writes across the 4 MiB.
    ASSERT_EQ(::setsockopt(s.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(s.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string reply(4 * 1024 * 1024, '\0');
    // A repeating a-to-z pattern, so a dropped or misordered chunk breaks the final compare.
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 26);
    bool written = false;
    std::thread writer([&] { written = writeMessage(s.a, reply); });
    // Read in small pieces, as a slow client would.
    std::string got;
    char buffer[1000];
    // Reads until the header plus the whole payload have come; ASSERT_GT fails on end of stream or
    // error.
    while (got.size() < reply.size() + 8) {
        ssize_t n = ::read(s.b, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(got.substr(0, 8), rawHeader(0xA0B0C0D0, static_cast<int32_t>(reply.size())));
    EXPECT_TRUE(got.compare(8, std::string::npos, reply) == 0);
}

TEST(PipeFrame, WriterRefusesTextsOverTheLimitAndWritesNothing) {
    SocketPair s;
    // One byte over the limit: it is refused before any byte reaches the socket, which the empty
    // recvAvailable confirms.
    std::string tooLong(10'000'001, 'x');
    pipeLastError = {};
    EXPECT_FALSE(writeMessage(s.a, tooLong));
    EXPECT_EQ(pipeLastError.text, "Length error, len=10000001");
    EXPECT_EQ(pipeLastError.code, 10'000'001);
    EXPECT_EQ(recvAvailable(s.b), "");

    std::string limit(10'000'000, 'y');
    std::string read;
    bool ok = false;
    // A reader thread is needed because the frame at the limit cannot fit in the socket buffer.
    std::thread reader([&] { ok = readMessage(s.b, read); });
    EXPECT_TRUE(writeMessage(s.a, limit));
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(read, limit);
}

TEST(PipeFrame, EmptyTextIsAHeaderAlone) {
    SocketPair s;
    ASSERT_TRUE(writeMessage(s.a, ""));
    EXPECT_EQ(recvAvailable(s.b), rawHeader(0xA0B0C0D0, 0));
}

TEST(PipeFrame, EndOfStreamInHeaderOrPayloadIsZeroByte) {
    // Two truncations: 3 of the 8 header bytes, then a full header declaring 10 bytes followed by
    // only 3. Closing the writer makes the reader hit end of stream, and both cases report code 0.
    for (const std::string& partial : {std::string("\xD0\xC0\xB0", 3), rawHeader(0xA0B0C0D0, 10) + "abc"}) {
        SocketPair s;
        sendAll(s.a, partial);
        s.closeA();
        pipeLastError = {5, "x"};
        std::string text;
        EXPECT_FALSE(readMessage(s.b, text));
        EXPECT_EQ(pipeLastError.code, 0);
        EXPECT_EQ(pipeLastError.text, "ReadFile zero byte");
    }
}

TEST(PipeFrame, SystemErrorsCarryErrnoAndNoSignal) {
    SocketPair s;
    // Closing the reading end first means the write finds its peer gone.
    s.closeB();
    // The peer is gone: EPIPE, and no SIGPIPE ends the test program.
    EXPECT_FALSE(writeMessage(s.a, "{}"));
    EXPECT_EQ(pipeLastError.code, EPIPE);
    EXPECT_EQ(pipeLastError.text, "WriteFile failed with error " + std::to_string(EPIPE));

    std::string text;
    // A descriptor of -1 makes the read fail with EBADF, which is carried as the code.
    EXPECT_FALSE(readMessage(-1, text));
    EXPECT_EQ(pipeLastError.code, EBADF);
    EXPECT_EQ(pipeLastError.text, "ReadFile failed with error " + std::to_string(EBADF));
}

TEST(PipeFrame, ReadExactOfZeroBytesReadsNothing) {
    SocketPair s;
    sendAll(s.a, "z");
    std::string buffer = "old";
    // A count of 0 empties the buffer and takes nothing from the socket, so "z" is still queued.
    EXPECT_TRUE(readExact(s.b, buffer, 0));
    EXPECT_EQ(buffer, "");
    EXPECT_EQ(recvAvailable(s.b), "z");
}

TEST(PipeFrame, LastErrorBelongsToTheFailingThread) {
    pipeLastError = {0, "main"};
    // pipeLastError is per thread: this thread's EBADF failure leaves the main thread's value as
    // it was.
    std::thread other([] {
        std::string text;
        EXPECT_FALSE(readMessage(-1, text));
        EXPECT_EQ(pipeLastError.code, EBADF);
    });
    other.join();
    EXPECT_EQ(pipeLastError.text, "main");
}

TEST(PipeFrame, SuccessLeavesTheLastErrorAlone) {
    SocketPair s;
    // A successful write and read must not reset an earlier error.
    pipeLastError = {3, "earlier"};
    ASSERT_TRUE(writeMessage(s.a, "{}"));
    std::string text;
    ASSERT_TRUE(readMessage(s.b, text));
    EXPECT_EQ(pipeLastError.code, 3);
    EXPECT_EQ(pipeLastError.text, "earlier");
}

// A header alone must not make the reader commit the length it declares: the
// buffer follows the bytes that came, at most doubling them.
TEST(PipeFrame, DeclaredLengthIsNotAllocatedBeforeItsBytesCome) {
    // Each header declares 10,000,000 bytes, but only 0, 1000 or 200,000 come before the close.
    // The allowed capacity is the larger of kFrameReadChunk and twice the bytes sent, plus 64; for
    // 200,000 sent that is at most 400,064 bytes.
    for (size_t sent : {size_t{0}, size_t{1000}, size_t{200'000}}) {
        SocketPair s;
        std::thread writer([&] {
            sendAll(s.a, rawHeader(0xA0B0C0D0, 10'000'000) + std::string(sent, 'b'));
            s.closeA();
        });
        std::string text;
        EXPECT_FALSE(readMessage(s.b, text)) << sent;
        writer.join();
        EXPECT_EQ(pipeLastError.text, "ReadFile zero byte") << sent;
        EXPECT_LE(text.capacity(), std::max(kFrameReadChunk, 2 * sent) + 64) << sent << " bytes sent";
    }
}

TEST(PipeFrame, ALargeFrameBufferIsGivenBackASmallOneKept) {
    std::string large(10'000'000, 'x');
    // A large buffer ends up empty, with its capacity cut to kKeptFrameCapacity or less. A small
    // one keeps both its storage and its contents, as the unchanged data() pointer shows.
    releaseFrameBuffer(large);
    EXPECT_LE(large.capacity(), kKeptFrameCapacity);
    EXPECT_TRUE(large.empty());
    std::string small(100, 'y');
    const char* before = small.data();
    releaseFrameBuffer(small);
    EXPECT_EQ(small.data(), before);
    EXPECT_EQ(small, std::string(100, 'y'));
}
