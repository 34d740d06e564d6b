// The protocol firmware of a board in operation mode 1, behind the shared
// memory the V6 driver's protocol layer speaks (the numbers are the
// driver's Drivers/Ristel/ProtocolLayout.h): it starts when the host writes
// the start marker (interface versions in place, fatal-error fields zero,
// then the echo), acts on the host's doorbell by the host signal word (an
// interrupt acknowledge is answered with 0xFFFF after the raised bits were
// cleared; any other signal is taken by clearing the word), takes request
// blocks (results per service and for the block, then signal 0x40), and
// presents confirmations and indications a batch at a time (the next batch
// only after the host's 0x20 or 0x10), as many per batch as the host allows
// at 116 and 117. Signals to the host are ORed into the firmware word and
// raised with the signature interrupt, the next only after the host's
// acknowledge. The services themselves are V6Services.h.
//
// Events and process data: the firmware takes the host's settings from the
// event request register (an operation-mode setting is answered with an
// operation-mode event, state 0) and the event mask, and reports event
// kinds through the event register (kinds the host masked raise no
// signal; the host reads them from the register). It keeps a slave table
// (set by the tests, or grown by each slave record DP 19 takes) and the
// process image (its size is ProtocolFirmwareSpec::imageSize, which the
// firmware writes at DATA_IMAGE_SIZE, 3036, when it starts); while the
// operation mode is 2 to 5 a DP master cycle exchanges each table slave's
// data with the segment: outputs from the image (zeros in the clear modes 2 and 4),
// inputs into it, under the two-party semaphore per slave and direction
// (own half busy, then the host half re-read: the host requesting or
// holding makes it back off; released to "yielding" when the host waits,
// and an output half so released reports event kind 0x100). Each cycle sets
// data register bits 0x1 (and 0x4 with the stations whose inputs changed)
// and raises 0x08. The host reads and clears the data register and list
// (event register) until it acknowledges the data signal 0x08 (event
// signal 0x01) after processing it: reports made meanwhile wait for that
// acknowledge, so that none is lost in the host's clearing.
//
// Faults for tests: a semaphore half held busy for a number of host
// attempts or until released, slave table entries pointing anywhere,
// injected events, inputs and data register bits; no echo, other interface versions, signals never or
// late taken, an acknowledge never answered, a whole block or single
// services refused, answers late, and injected fatal errors, entries and
// raw signals. Every call from the controller runs with the board's lock
// held, in the host's writing thread or on the board's sim thread.
#pragma once

#include "Platform/Base/Clock.h"
#include "Simulation/Boards/EnginePort.h"
#include "Simulation/Boards/Firmware.h"
#include "Simulation/Boards/V6Services.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::boards {

// A per-service result the firmware gives requests of one client and service.
struct ServiceRefusal {
    uint8_t client = v6::kClientDp;
    uint8_t service = 0;
    int16_t result = 1;
    unsigned times = 0;   // requests it hits; 0 = every one
};

// One slave of the firmware's slave table.
struct ProtocolSlave {
    ProtocolSlave() = default;
    ProtocolSlave(uint8_t station, uint8_t inputs, uint8_t outputs, std::optional<uint16_t> inputOffset = {},
                  std::optional<uint16_t> outputOffset = {})
        : station(station), inputs(inputs), outputs(outputs), inputOffset(inputOffset), outputOffset(outputOffset)
    {
    }
    uint8_t station = 0;
    uint8_t inputs = 0;
    uint8_t outputs = 0;
    // Offsets into the image; laid out one after another when not given
    // (inputs first). Given ones are written as they are, even outside the image.
    std::optional<uint16_t> inputOffset;
    std::optional<uint16_t> outputOffset;
};

enum class SemaphoreHalf { Inputs, Outputs };

// Event kinds the firmware reports at once, with their areas.
struct ProtocolEvents {
    uint32_t kinds = 0;
    uint16_t mode = 0;                    // kinds 0x1 and 0x200
    uint16_t state = 0;                   // one bit per state code
    std::array<uint8_t, 10> kind2{};      // as written (big-endian numbers)
    std::map<uint32_t, std::array<uint8_t, 16>> lists;   // kinds 0x4..0x40 and 0x400
};

struct ProtocolFirmwareSpec {
    // The PROFIBUS segment the board is wired to; null: an empty bus of its own.
    std::shared_ptr<segment::Segment> segment;
    bool echo = true;                      // false: the start marker is never echoed
    std::array<uint16_t, 8> versions{0x0201, 0x0201, 0x0201, 0x0201, 0x0201, 0x0201, 0x0201, 0x0201};
    bool takesSignals = true;              // false: host signals stay in the word
    plat::clock::Ticks takeDelay = 0;      // a host signal is taken this long after its doorbell
    bool answersAcknowledge = true;        // false: no 0xFFFF after an interrupt acknowledge
    int16_t blockResult = 0;               // non-zero: every request block is refused as a whole
    std::vector<ServiceRefusal> refusals;
    plat::clock::Ticks answerDelay = 0;    // from taking a request to carrying it out
    plat::clock::Ticks cyclePeriod = plat::clock::Milliseconds(10);   // periodic work (connections, DP cycle)
    uint16_t imageSize = 1024;             // process image size at 3036, read at the start
    // The kind that reports an operation-mode change (0x1, or 0x200 for the second source).
    uint32_t operationModeKind = 0x1;
    // True: an event request is taken (host word cleared) but answered only
    // at AnswerEventRequest.
    bool holdsEventRequests = false;
};

struct ProtocolStatus {
    unsigned starts = 0;                   // start markers that began a run
    bool running = false;                  // started and not closed by the host
    std::vector<uint16_t> signals;         // host signals taken (acknowledges included), oldest first
    uint64_t requests = 0;                 // services taken
    uint64_t refused = 0;                  // services refused at the request
    size_t confirmationsWaiting = 0;       // not yet presented
    size_t indicationsWaiting = 0;
    bool confirmationsPresented = false;   // a batch waits for the host's 0x20
    bool indicationsPresented = false;
    uint16_t operationMode = 0;            // the last one set by the host
    uint32_t eventMask = 0;                // the last one the firmware took
    std::vector<uint32_t> eventRequests;   // request registers taken, oldest first
    uint64_t dataCycles = 0;               // DP master cycles run
};

// Bytes a faulty firmware leaves in a confirmation or indication area.
struct RawArea {
    uint16_t count = 0;
    std::vector<uint16_t> offsets;
    // Entries placed at the offset of the same index: header fields and data.
    std::vector<V6Entry> entries;
};

class ProtocolFirmware : public Firmware {
public:
    explicit ProtocolFirmware(const ProtocolFirmwareSpec& spec = {});
    ~ProtocolFirmware() override;

    ProtocolFirmwareSpec Settings() const;
    // The host's writes the firmware acts on beyond the board's own words:
    // the host semaphore of every slave entry (offset, length).
    static std::vector<std::pair<size_t, size_t>> HostActingWords();
    // Takes effect for what comes next (the segment at the next start).
    void Update(const std::function<void(ProtocolFirmwareSpec&)>& change);
    ProtocolStatus Status() const;

    // Injected events, from any thread; each is false while the firmware
    // does not run.
    // The fatal-error record at 78..109, then 0x8000 in the firmware word and
    // an interrupt; the firmware is silent from then on.
    bool InjectFatal(uint16_t module, uint16_t file, uint16_t error, uint32_t user, std::string_view text);
    // An entry for the host, queued as a confirmation or an indication by its primitive.
    bool InjectEntry(V6Entry entry);
    // Writes the area as given and raises its signal (0x20 or 0x10).
    bool InjectRawArea(bool confirmations, const RawArea& area);
    // ORs the bits into the firmware word and interrupts, as a firmware that
    // sends anything would.
    bool RaiseSignals(uint16_t bits);

    // ---- Events and process data ----
    // Writes the slave table (others: not in data exchange), reports "slave
    // table changed" (data register 0x8) and starts exchanging with them.
    bool PublishSlaves(std::vector<ProtocolSlave> slaves);
    // The table as published, with the offsets laid out.
    std::vector<ProtocolSlave> Slaves() const;
    // Reports event kinds: register, areas, and signal 0x01 unless every
    // kind is masked.
    bool ReportEvents(const ProtocolEvents& events);
    // Writes a slave's inputs into the image and reports them (data
    // register 0x4, its station in the list), as a cycle would: under the
    // input half, which the firmware takes unless it holds it already;
    // while the host holds or asks for it, the inputs wait for the host's
    // next write of its semaphore.
    bool DeliverInputs(uint8_t station, const std::vector<uint8_t>& inputs);
    // ORs bits into the data register and raises 0x08.
    bool RaiseData(uint16_t registerBits);
    // Answers an event request held back by holdsEventRequests.
    bool AnswerEventRequest();
    // Holds the firmware's half busy for the next `attempts` host attempts
    // (each a host write that leaves the host half waiting); 0 holds it
    // until ReleaseHalf.
    bool HoldHalf(uint8_t station, SemaphoreHalf half, unsigned attempts = 0);
    bool ReleaseHalf(uint8_t station, SemaphoreHalf half);

    // ---- Firmware ----
    void Start(Controller& controller) override;
    void Reset(Controller& controller) override;
    void HostWrite(Controller& controller, size_t offset, unsigned width) override;
    // The host's doorbell; `command` is the host signal word.
    void Command(Controller& controller, uint16_t command) override;

    // ---- The same on any port (a USB adapter), with the port's lock held ----
    // The firmware starts on the port's memory (as at the host's start marker).
    void Begin(ProtocolPort& port);
    void End();
    void HostWritten(size_t offset, unsigned width);
    void Signal(uint16_t command);

private:
    struct Run;

    template <class F>
    bool WithRun(F&& f);
    void Take(uint16_t signal);
    void Acknowledged();
    void TakeRequests();
    int16_t ResultFor(const V6Entry& request);
    void Deliver(V6Entry entry);
    void Present(bool confirmations);
    void Raise(uint16_t bits);
    void RaiseNext();
    void Stop();
    void TakeEventRequest();
    void ApplyOperationMode(uint16_t mode);
    void Report(const ProtocolEvents& events);
    void WriteEvents(const ProtocolEvents& events);
    void EventsAcknowledged();
    void PostData(uint16_t registerBits, const std::vector<uint8_t>& newInputs = {});
    void WriteData();
    void DataAcknowledged();
    void TryDelivery(uint8_t station);
    void ScheduleCycle();
    void TakeSlave(const V6SlaveParameters& p);
    void Publish(std::vector<ProtocolSlave> slaves);
    void DataCycle();
    bool ExchangeWithSlave(const ProtocolSlave& slave, const std::vector<uint8_t>& outputs,
                           std::vector<uint8_t>& inputs);
    bool TakeHalf(uint8_t station, unsigned shift);
    void GiveHalf(uint8_t station, unsigned shift);
    void HostSemaphoreWritten(size_t offset);

    mutable std::mutex mutex_;   // spec_ and the status for other threads
    ProtocolFirmwareSpec spec_;
    unsigned starts_ = 0;
    std::vector<uint16_t> signals_;
    uint64_t requests_ = 0;
    uint64_t refused_ = 0;
    std::vector<uint32_t> eventRequests_;
    uint64_t dataCycles_ = 0;
    std::unique_ptr<ProtocolPort> controllerPort_;   // when it runs on a board's controller
    std::atomic<ProtocolPort*> port_{nullptr};
    // Board lock.
    std::unique_ptr<Run> run_;
};

} // namespace sim::boards
