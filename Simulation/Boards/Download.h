// The classic bootblock's firmware download (PC Card, PCI): once the host
// wrote "PROG" it serves a command block in DPRAM record by record. Each data
// record is taken into the new firmware and acknowledged with 1 at 2032 and
// the 16-bit sum of the bytes received at 2034; the start command ends the
// download. The loaded firmware then reports its version text (found in the
// code as the host finds it in the file) at 192 after every boot, and the
// controller runs the analyzer firmware when that text names it, else the
// classic one. A download that never reaches its start changes nothing.
// The boot and update-loader images the host writes straight into DPRAM
// beforehand are plain memory here.
#pragma once

#include "Platform/Base/Clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim::boards {

class Controller;
class Firmware;

namespace download {
inline constexpr size_t kData = 256;             // data of the current record
inline constexpr size_t kMaxData = 1760;
inline constexpr size_t kCommand = 2016;         // u8
inline constexpr size_t kWord = 2018;            // u32: data 0x00120100, start: the start address
inline constexpr size_t kAddress = 2022;         // u32: load address; start: u8 1
inline constexpr size_t kLength = 2026;          // u16
inline constexpr size_t kDataFlag = 2028;        // u8, 1 with a data record
inline constexpr size_t kAck = 2032;             // u8
inline constexpr size_t kSum = 2034;             // u16
inline constexpr uint8_t kCommandData = 1;
inline constexpr uint8_t kCommandStart = 3;
inline constexpr uint32_t kDataRecordWord = 0x00120100;
inline constexpr uint8_t kAckGood = 1;
inline constexpr uint8_t kAckBad = 2;
// Where the host looks for the version text, and how much of it the board shows.
inline constexpr size_t kVersionSearch = 2816;
inline constexpr size_t kVersionTextSize = 64;
} // namespace download

struct ClassicDownloadSpec {
    plat::clock::Ticks ackDelay = 0;      // from a command to its acknowledgement
    std::optional<unsigned> wrongSumAt;   // data record (0 = first) whose sum is reported one off
    std::optional<unsigned> badAckAt;     // data record answered with 2
    std::optional<unsigned> silentAt;     // data record never acknowledged
    bool refuseStart = false;             // the start command is answered with 2
};

struct LoadedRecord {
    uint32_t address = 0;
    std::vector<uint8_t> data;
};

class ClassicDownload {
public:
    explicit ClassicDownload(const ClassicDownloadSpec& spec = {}) : spec_(spec) {}
    ~ClassicDownload();

    ClassicDownloadSpec Settings() const;
    void Update(const std::function<void(ClassicDownloadSpec&)>& change);
    // Data records taken in the current (or last) download, in order.
    std::vector<LoadedRecord> Records() const;
    // Downloads that ended with an accepted start command.
    unsigned Completed() const;
    std::optional<uint32_t> StartAddress() const;

    // ---- For the controller, with the board's lock held ----
    // "PROG" was written: ready for the first record.
    void BeginLocked(Controller& controller);
    void HostWriteLocked(Controller& controller, size_t offset, unsigned width);

private:
    void DataRecord(Controller& controller);
    void StartCommand(Controller& controller);
    void Acknowledge(Controller& controller, uint8_t ack, uint16_t sum);
    void RunLoadedFirmware(Controller& controller, uint32_t start);
    std::string VersionText() const;
    void SelectFirmware(Controller& controller, bool analyzer);

    mutable std::mutex mutex_;            // spec and what tests read
    ClassicDownloadSpec spec_;
    std::vector<LoadedRecord> records_;
    unsigned completed_ = 0;
    std::optional<uint32_t> start_;
    // Board lock.
    bool active_ = false;
    unsigned dataRecords_ = 0;
    std::unique_ptr<Firmware> parked_;    // the other kind, kept for a download back to it
};

} // namespace sim::boards
