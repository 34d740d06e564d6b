// The bus-analyzer firmware of PC Card and PCI boards: after the ready
// handshake it reports every telegram it sees as a record in DPRAM, one at a
// time, and answers the host's requests. Records come from the segment's
// traffic (every telegram a request record and an answer record), from a
// script played after each start, or from Emit.
//
// Exchange with the host, all through two toggle words (events are the bits
// in which they differ):
//   bit 8   a record waits at 12 (header) and its data area; the host takes
//           it, toggles bits 1 and 8 of its word and clears 16 and 22. The
//           next record is placed only after all three, so a host whose ring
//           is full holds the analyzer on the record it has not taken.
//   bit 0   the host wrote a request header at 0 (data at its offset) and
//           toggled its bit; the firmware takes it and toggles its own.
//   bit 9   the answer header waits at 0; the host toggles bit 9.
// Each record and answer interrupts the host: PC Card through the flag byte
// 0x3E02, the others with 0xFF in the low byte of the controller-to-host word.
#pragma once

#include "Platform/Base/Clock.h"
#include "Simulation/Boards/Firmware.h"
#include "Simulation/Segment/SegmentTypes.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace sim::segment {
class Segment;
}

namespace sim::boards {

namespace analyzer {
inline constexpr size_t kHeader = 0;            // request in, answer out (12 bytes)
inline constexpr size_t kRecordHeader = 12;     // u16 data offset, u16 length, u32 word, u32 kind
inline constexpr size_t kRecordWord = 16;       // cleared by the host after it took a record
inline constexpr size_t kRecordKindHigh = 22;   // likewise
inline constexpr size_t kHostToggle = 24;
inline constexpr size_t kControllerToggle = 26;
inline constexpr size_t kMinDataOffset = 28;
inline constexpr size_t kHeaderSize = 12;

inline constexpr uint16_t kRequestBit = 1u << 0;
inline constexpr uint16_t kRecordTakenBit = 1u << 1;
inline constexpr uint16_t kRecordBit = 1u << 8;
inline constexpr uint16_t kAnswerBit = 1u << 9;

// The firmware's own data areas, inside the usable DPRAM of both families.
inline constexpr size_t kRecordData = 0x2000;
inline constexpr size_t kAnswerData = 0x2800;
inline constexpr size_t kAreaSize = 0x0800;

// Record kinds; all four carry data: u8 destination, u8 source, u8 service
// (sim::segment::Service), u8 link status, then the telegram's bytes.
inline constexpr uint32_t kRecordRequest = 110;
inline constexpr uint32_t kRecordResponse = 111;     // an answer with data
inline constexpr uint32_t kRecordAcknowledge = 112;  // an answer without data (or refused)
inline constexpr uint32_t kRecordNoAnswer = 113;     // the station did not answer
inline constexpr size_t kRecordPrefix = 4;

// Requests the built-in responder serves, and its answers (50 to 52 carry data).
inline constexpr uint16_t kCommandStatus = 1;   // answer 50: u32 placed, u32 lost, u32 queued
inline constexpr uint16_t kCommandEcho = 2;     // answer 51: the request's data
inline constexpr uint32_t kAnswerStatus = 50;
inline constexpr uint32_t kAnswerEcho = 51;
inline constexpr uint32_t kAnswerRefused = 60;  // unknown command, no data
} // namespace analyzer

struct AnalyzerRecord {
    uint32_t kind = analyzer::kRecordRequest;
    std::vector<uint8_t> data;
    std::optional<uint32_t> word{};       // default: time stamp, microseconds since the start
    // Header fields other than where the data went (malformed records).
    std::optional<uint16_t> dataOffset{};
    std::optional<uint16_t> dataLength{};
};

struct ScriptedRecord {
    plat::clock::Ticks at = 0;            // after the start (the ready answer)
    AnalyzerRecord record;
};

struct AnalyzerRequest {
    uint32_t word = 0;                    // header bytes 4..7, returned in the answer
    uint16_t command = 0;
    uint16_t passed = 0;
    std::vector<uint8_t> data;            // empty when the header's area lies outside the DPRAM
};

struct AnalyzerAnswer {
    uint32_t kind = analyzer::kAnswerRefused;
    std::vector<uint8_t> data;
};

struct AnalyzerSpec {
    std::shared_ptr<sim::segment::Segment> segment;   // traffic to report; none: script and Emit only
    std::vector<ScriptedRecord> script;
    size_t queueLimit = 4096;             // records waiting on the board; more are lost (counted)
    plat::clock::Ticks readyDelay = 0;
    plat::clock::Ticks recordGap = 0;     // from the host taking a record to the next one
    plat::clock::Ticks answerDelay = 0;
    std::function<AnalyzerAnswer(const AnalyzerRequest&)> responder;  // none: the built-in one
};

// Whether a firmware version text names the analyzer firmware (as the driver
// tells the operation mode from it).
bool NamesAnalyzer(std::string_view firmwareText);

// The records the analyzer makes of one telegram, time stamps left to it.
std::vector<AnalyzerRecord> TelegramRecords(const sim::segment::Telegram& telegram);

class AnalyzerFirmware : public Firmware {
public:
    explicit AnalyzerFirmware(AnalyzerSpec spec = {});
    ~AnalyzerFirmware() override;
    AnalyzerFirmware(const AnalyzerFirmware&) = delete;
    AnalyzerFirmware& operator=(const AnalyzerFirmware&) = delete;

    // A record seen now; from any thread. Dropped unless the analyzer runs.
    void Emit(AnalyzerRecord record);

    bool Running() const;
    size_t Queued() const;                // waiting behind the record in DPRAM
    uint64_t Placed() const;              // records written to DPRAM so far
    uint64_t Lost() const;                // dropped because the queue was full
    unsigned Starts() const;
    std::vector<AnalyzerRequest> Requests() const;

    void Start(Controller& controller) override;
    void Reset(Controller& controller) override;
    void HostWrite(Controller& controller, size_t offset, unsigned width) override;
    void Command(Controller& controller, uint16_t command) override;

private:
    struct Link;
    class Tap;

    void Answered(Controller& controller);
    void Enqueue(Controller& controller, AnalyzerRecord record);
    void Pump(Controller& controller);
    void PlaceRecord(Controller& controller, const AnalyzerRecord& record);
    void TakeRequest(Controller& controller);
    void WriteAnswer(Controller& controller, const AnalyzerRequest& request);
    void SchedulePump(Controller& controller);
    void ScheduleAnswer(Controller& controller);
    AnalyzerAnswer Respond(const AnalyzerRequest& request) const;
    void Toggle(Controller& controller, uint16_t bits);
    void InterruptHost(Controller& controller);
    uint32_t TimeStamp() const;
    void UpdateStats();

    const AnalyzerSpec spec_;
    std::shared_ptr<Link> link_;
    std::shared_ptr<Tap> tap_;

    // Board lock.
    bool running_ = false;
    plat::clock::Ticks startTime_ = 0;
    std::deque<AnalyzerRecord> queue_;
    bool recordOut_ = false;              // placed and not yet taken
    bool cleared16_ = false;
    bool cleared22_ = false;
    bool answerOut_ = false;              // answer toggled and not yet acknowledged
    std::deque<AnalyzerRequest> requests_;  // taken, answer not yet written

    // For other threads.
    mutable std::mutex statsMutex_;
    bool runningSeen_ = false;
    size_t queued_ = 0;
    uint64_t placed_ = 0;
    uint64_t lost_ = 0;
    unsigned starts_ = 0;
    std::vector<AnalyzerRequest> seen_;
};

} // namespace sim::boards
