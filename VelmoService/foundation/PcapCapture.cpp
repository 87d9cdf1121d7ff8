#include "PcapCapture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// The format is read in the writer's byte order, told by the magic; we write
// little-endian on every host so that files look the same everywhere.
void put32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

void put16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

PcapCapture::~PcapCapture() { CloseFile(); }

std::string PcapCapture::fileName(int index) const { return directory + "/VPN." + std::to_string(index) + ".pcap"; }

OperationResult PcapCapture::OpenFile(const std::string& captureDirectory) {
    CloseFile();
    if (captureDirectory.empty()) return OperationResult::Failure("Capture directory is empty");
    if (::mkdir(captureDirectory.c_str(), 0700) != 0 && errno != EEXIST) {
        return OperationResult::SystemFailure("Capture directory " + captureDirectory + " cannot be made ", errno);
    }
    directory = captureDirectory;
    if (const int error = openCurrent(); error != 0) {
        return OperationResult::SystemFailure("Capture file " + fileName(0) + " cannot be opened ", error);
    }
    return OperationResult::Success();
}

OperationResult PcapCapture::OpenConfigured(const VelmoSettings& settings) {
    if (settings.captureDirectory.empty()) return OperationResult::Success();
    return OpenFile(settings.captureDirectory);
}

void PcapCapture::CloseFile() {
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
}

int PcapCapture::openCurrent() {
    const std::string path = fileName(0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    // A file left by an older run may have wider rights than the traffic deserves.
    if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
    file = ::fdopen(fd, "ab+");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // The size, not ftell: right after opening an append stream ftell says 0
    // even for a file that has records, and a second header would land inside it.
    if (st.st_size == 0) WriteHeader();
    return 0;
}

void PcapCapture::WriteHeader() {
    if (file == nullptr) return;
    uint8_t header[kGlobalHeaderSize];
    put32(header, kMagic);
    put16(header + 4, 2);   // version major
    put16(header + 6, 4);   // version minor
    put32(header + 8, 0);   // time zone offset
    put32(header + 12, 0);  // timestamp accuracy
    put32(header + 16, snapLength);
    put32(header + 20, kLinkTypeRaw);
    if (std::fwrite(header, sizeof(header), 1, file) == 1) std::fflush(file);
}

void PcapCapture::WritePacket(const uint8_t* data, size_t length) {
    if (file == nullptr) return;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // 100-nanosecond units since 1970, cut into seconds and microseconds.
    const uint64_t t = static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100;
    const uint64_t seconds = t / 10000000u;
    const uint64_t microseconds = t / 10 - seconds * 1000000u;
    const size_t stored = (data == nullptr) ? 0 : std::min<size_t>(length, snapLength);

    uint8_t record[kRecordHeaderSize];
    put32(record, static_cast<uint32_t>(seconds));
    put32(record + 4, static_cast<uint32_t>(microseconds));
    put32(record + 8, static_cast<uint32_t>(stored));
    put32(record + 12, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)));
    if (std::fwrite(record, sizeof(record), 1, file) == 1) std::fflush(file);
    if (stored != 0 && std::fwrite(data, stored, 1, file) == 1) std::fflush(file);
    Rotate();
}

void PcapCapture::Rotate() {
    if (file == nullptr) return;
    struct stat st;
    if (::fstat(::fileno(file), &st) != 0 || static_cast<uint64_t>(st.st_size) <= rotateSize) return;
    CloseFile();
    std::remove(fileName(9).c_str());
    for (int n = 9; n >= 1; --n) std::rename(fileName(n - 1).c_str(), fileName(n).c_str());
    openCurrent();
}
