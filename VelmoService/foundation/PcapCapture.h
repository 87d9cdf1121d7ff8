#pragma once
// Packet capture in the classic pcap format (link type 101, raw IP), for
// diagnosis with common capture tools. Off until OpenFile() is given a
// directory; nothing in the service turns it on except the captureDirectory
// setting (OpenConfigured). The
// files rotate through directory + "/VPN.0.pcap" (being written) to
// "/VPN.9.pcap" (the oldest) once the open one passes rotateSize.
//
// Captured traffic is private: the folder and files must be ours alone
// (CRotatingFile), files are created mode 0600 and a symbolic link in place of
// a capture file is refused (O_NOFOLLOW).
//
// Callers run on the task processor's worker thread, so there is no lock.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "Log.h"
#include "OperationResult.h"
#include "RotatingFile.h"
#include "Settings.h"

class PcapCapture {
public:
    static constexpr uint32_t kMagic = 0xa1b2c3d4;
    static constexpr uint32_t kLinkTypeRaw = 101;
    static constexpr size_t kGlobalHeaderSize = 24;
    static constexpr size_t kRecordHeaderSize = 16;

    PcapCapture() = default;
    // A capture whose refused or failed reopen after a rotation is written
    // to this log (an Error line of context -2).
    explicit PcapCapture(std::shared_ptr<CLogTransfer> log) : log(std::move(log)) {}
    ~PcapCapture();
    PcapCapture(const PcapCapture&) = delete;
    PcapCapture& operator=(const PcapCapture&) = delete;

    // Turns the capture on: opens directory + "/VPN.0.pcap" for appending
    // (the directory is made, mode 0700, when missing) and writes the global
    // header when that file is empty. On failure the capture is off.
    OperationResult OpenFile(const std::string& directory);
    // OpenFile in the settings' captureDirectory; an empty one leaves the
    // capture off and is no failure.
    OperationResult OpenConfigured(const VelmoSettings& settings);
    // Turns the capture off.
    void CloseFile();
    bool FileOpen() const { return file.IsOpen(); }

    // Writes the global header when a file is open; straight to the file.
    void WriteHeader();
    // One record for the packet (at most snapLength bytes of it), then Rotate.
    // The record header and its data are written as one: never a header
    // without its data. Nothing happens without an open file.
    void WritePacket(const uint8_t* data, size_t length);
    // Rotates the files when the open one has grown beyond rotateSize. A failed
    // reopen turns the capture off.
    void Rotate();

    const std::string& directory() const { return file.Directory(); }
    uint32_t snapLength = 2048;
    uint32_t rotateSize = 0xa00000;  // 10 MiB

private:
    std::shared_ptr<CLogTransfer> log;
    CRotatingFile file{"VPN", ".pcap"};
};
