#include "PcapCapture.h"

#include <algorithm>
#include <ctime>

#include "ByteOrder.h"

// The format is read in the writer's byte order, told by the magic; we write
// little-endian on every host so that files look the same everywhere.
using ByteOrder::store16le;
using ByteOrder::store32le;

PcapCapture::~PcapCapture() { CloseFile(); }

OperationResult PcapCapture::OpenFile(const std::string& captureDirectory) {
    CloseFile();
    OperationResult opened = file.Open(captureDirectory, rotateSize, "Capture");
    if (!opened.ok()) return opened;
    // The size, not a stream position: a file that has records gets no second header.
    if (file.Size() == 0) WriteHeader();
    return OperationResult::Success();
}

OperationResult PcapCapture::OpenConfigured(const VelmoSettings& settings) {
    if (settings.captureDirectory.empty()) return OperationResult::Success();
    return OpenFile(settings.captureDirectory);
}

void PcapCapture::CloseFile() { file.Close(); }

void PcapCapture::WriteHeader() {
    if (!file.IsOpen()) return;
    uint8_t header[kGlobalHeaderSize];
    store32le(header, kMagic);
    store16le(header + 4, 2);   // version major
    store16le(header + 6, 4);   // version minor
    store32le(header + 8, 0);   // time zone offset
    store32le(header + 12, 0);  // timestamp accuracy
    store32le(header + 16, snapLength);
    store32le(header + 20, kLinkTypeRaw);
    (void)file.Append({{reinterpret_cast<const char*>(header), sizeof header}});
}

void PcapCapture::WritePacket(const uint8_t* data, size_t length) {
    if (!file.IsOpen()) return;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // 100-nanosecond units since 1970, cut into seconds and microseconds.
    const uint64_t t = static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100;
    const uint64_t seconds = t / 10000000u;
    const uint64_t microseconds = t / 10 - seconds * 1000000u;
    const size_t stored = (data == nullptr) ? 0 : std::min<size_t>(length, snapLength);

    uint8_t record[kRecordHeaderSize];
    store32le(record, static_cast<uint32_t>(seconds));
    store32le(record + 4, static_cast<uint32_t>(microseconds));
    store32le(record + 8, static_cast<uint32_t>(stored));
    store32le(record + 12, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)));
    // A record whose data cannot be written is dropped whole: a header
    // without its data would misframe every record after it.
    (void)file.Append({{reinterpret_cast<const char*>(record), sizeof record},
                       {reinterpret_cast<const char*>(data), stored}});
    Rotate();
}

void PcapCapture::Rotate() {
    file.SetMaxSize(rotateSize);  // the limit may have changed since the file was opened
    std::string failure;
    switch (file.RotateIfLarge(&failure)) {
    case CRotatingFile::Rotation::Rotated:
        WriteHeader();
        break;
    case CRotatingFile::Rotation::Failed:
        if (log) CLogLine(log, kLogContextEngine, LogLevel::Error) << failure;
        break;
    case CRotatingFile::Rotation::Kept:
        break;
    }
}
