/*
 * Simulates the firmware side of a shared-memory protocol board. It answers the host's signal
 * word, reads service requests out of the shared window, passes accepted ones to V6Services, and
 * writes confirmations and indications back in batches. Host signals enter through Command or
 * Signal and are split bit by bit in Take. Signals to the host go through Raise and RaiseNext,
 * which keep one interrupt open at a time until the host acknowledges it. All per-start state
 * lives in a Run that Begin builds and Stop drops. Event reports and data-register reports each
 * wait for their own acknowledge, and a cyclic timer exchanges process data with bus slaves under
 * per-station semaphore halves.
 */
#include "Simulation/Boards/ProtocolFirmware.h"

#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/SharedMemoryLayout.h"
#include "Simulation/Boards/Board.h"
#include "Simulation/Boards/Controller.h"
#include "Simulation/Boards/ControllerPort.h"

#include <algorithm>
#include <cstddef>
#include <set>

namespace sim::boards {

namespace {

namespace pm = protocolmem;

// True when the half-open ranges [offset, offset+width) and [at, at+size) overlap. Example: a
// write at 2 of width 4 and the range at 4 of size 4 give 2 < 8 and 4 < 6, so true; a write at 8
// of width 2 fails 8 < 8, so false.
bool Touches(size_t offset, unsigned width, size_t at, size_t size)
{
    return offset < at + size && at < offset + width;
}

// Where the firmware writes entries of one kind, and how far they reach.
struct AreaPlace {
    // Offset of the 16-bit word holding how many entries the current batch has.
    size_t count;
    // Offset of the table of 16-bit entry offsets, one per entry at 2-byte steps, relative to
    // entries.
    size_t offsets;
    // Base offset of the entry bytes; each entry is written at entries plus its table offset.
    size_t entries;
    size_t end;            // offset + 12 + length at most this
    size_t limitByte;      // the host's most per block
    // Upper bound for the host's limit byte, which Present clamps into 1..maxPerBlock.
    size_t maxPerBlock;
    // Firmware signal bit raised once a batch is written.
    uint16_t signal;
};
// Both areas run through the same Present and InjectRawArea code; only these places differ.
constexpr AreaPlace kConfirmationArea{pm::CONFIRMATION_COUNT,    pm::CONFIRMATION_OFFSETS, pm::CONFIRMATION_ENTRIES,
                                      pm::CONFIRMATION_AREA_END, pm::MAX_CONFIRMATIONS,    pm::MAX_CONFIRMATIONS_PER_BLOCK,
                                      pm::SIGNAL_SERVICE_CON};
constexpr AreaPlace kIndicationArea{pm::INDICATION_COUNT,    pm::INDICATION_OFFSETS, pm::INDICATION_ENTRIES,
                                    pm::INDICATION_AREA_END, pm::MAX_INDICATIONS,    pm::MAX_INDICATIONS_PER_BLOCK,
                                    pm::SIGNAL_SERVICE_IND};

// Writes each header field at its ENTRY_HEADER offset, then the data right after the header; no
// bounds are checked here, so callers choose where the entry fits.
void WriteEntry(plat::kernel::sim::MemoryWindow& m, size_t at, const V6Entry& e)
{
    // Word fields in the memory's byte order (big-endian on a classic USB adapter).
    m.Write16(at + offsetof(pm::ENTRY_HEADER, CommReference), e.commRef);
    m.Write8(at + offsetof(pm::ENTRY_HEADER, Instance), e.instance);
    m.Write8(at + offsetof(pm::ENTRY_HEADER, Service), e.service);
    m.Write8(at + offsetof(pm::ENTRY_HEADER, Primitive), e.primitive);
    m.Write8(at + offsetof(pm::ENTRY_HEADER, Result), e.result);
    m.Write16(at + offsetof(pm::ENTRY_HEADER, ClientId), e.client);
    m.Write16(at + offsetof(pm::ENTRY_HEADER, UserTag), e.tag);
    // The length is the data size cut to 16 bits.
    m.Write16(at + offsetof(pm::ENTRY_HEADER, DataLength), static_cast<uint16_t>(e.data.size()));
    if (!e.data.empty())
        m.WriteBytes(at + pm::ENTRY_HEADER_SIZE, e.data.data(), e.data.size());
}

// room caps the data length so a header claiming more than the area holds is read only up to the
// area's end. Example: DataLength 300 with room 100 gives 100 data bytes.
V6Entry ReadEntry(const plat::kernel::sim::MemoryWindow& m, size_t at, size_t room)
{
    V6Entry e;
    e.commRef = m.Read16(at + offsetof(pm::ENTRY_HEADER, CommReference));
    e.instance = m.Read8(at + offsetof(pm::ENTRY_HEADER, Instance));
    e.service = m.Read8(at + offsetof(pm::ENTRY_HEADER, Service));
    e.primitive = m.Read8(at + offsetof(pm::ENTRY_HEADER, Primitive));
    e.result = m.Read8(at + offsetof(pm::ENTRY_HEADER, Result));
    e.client = m.Read16(at + offsetof(pm::ENTRY_HEADER, ClientId));
    e.tag = m.Read16(at + offsetof(pm::ENTRY_HEADER, UserTag));
    // Read16 returns the stored length; the min keeps the resize and the ReadBytes inside room.
    e.data.resize(std::min<size_t>(m.Read16(at + offsetof(pm::ENTRY_HEADER, DataLength)), room));
    if (!e.data.empty())
        m.ReadBytes(at + pm::ENTRY_HEADER_SIZE, e.data.data(), e.data.size());
    return e;
}

} // namespace

// One run of the firmware, from the start marker to the next reset.
struct ProtocolFirmware::Run {
    // memory is bound to the port's Dpram, so the port must outlive the Run.
    explicit Run(ProtocolPort& port) : port(port), memory(port.Dpram()) {}

    ProtocolPort& port;
    plat::kernel::sim::MemoryWindow& memory;
    std::unique_ptr<V6Services> services;
    bool closed = false;                 // the host closed the channel (0x4000)
    // Set by InjectFatal; from then on signals, injections, deliveries and raises are ignored
    // until the next Begin.
    bool fatal = false;
    uint16_t pending = 0;                // bits to raise
    uint16_t raised = 0;                 // bits raised and not yet acknowledged
    bool interruptOpen = false;          // raised, the host's acknowledge not yet seen
    // Entries queued for the host but not yet written into their area; Present takes them from the
    // front.
    std::deque<V6Entry> confirmations;
    std::deque<V6Entry> indications;
    // True while a written batch is still out; the host's SERVICE_CON or SERVICE_IND signal clears
    // it so the next batch can be written.
    bool confirmationsPresented = false;
    bool indicationsPresented = false;
    // Events and process data.
    std::vector<ProtocolSlave> slaves;
    std::map<std::pair<uint8_t, unsigned>, unsigned> holds;   // (station, half shift): attempts left, 0 until released
    // Copied from EVENT_MASK when the host signals it; reported kinds whose bits are all set here
    // are written but raise no signal.
    uint32_t eventMask = 0;
    // Last accepted operation mode; 0 at start, which is not a cyclic mode, so no data cycle runs
    // until the host asks for one.
    uint16_t mode = 0;
    // Keeps at most one cycle timer scheduled.
    bool cycleArmed = false;
    // Written to DATA_CYCLE_COUNTER after each cycle; it wraps at 16 bits.
    uint16_t counter = 0;
    // Stations that passed SetParameters and CheckConfig; a station leaves the set on a failed
    // exchange, a table republish, or a change to a non-cyclic mode.
    std::set<uint8_t> parameterised;
    std::map<uint8_t, std::vector<uint8_t>> outputs;   // last sent per slave
    // Set when an event request arrives while the spec holds event requests; AnswerEventRequest
    // takes it later.
    bool eventRequestHeld = false;
    // Reports waiting for the host's acknowledge of the last data (0x08)
    // and event (0x01) signal.
    bool dataUnacknowledged = false;
    // Data register bits collected while the last data signal is unacknowledged.
    uint16_t dataBitsWaiting = 0;
    // One bit per station, byte station / 8 and bit station % 8.
    std::array<uint8_t, pm::STATION_LIST_SIZE> newInputsWaiting{};
    bool eventsUnacknowledged = false;
    // Reports that arrived while eventsUnacknowledged, merged into one.
    std::optional<ProtocolEvents> eventsWaiting;
    // Inputs to write once the host lets go of the station's input half.
    std::map<uint8_t, std::vector<uint8_t>> deliveries;
};

// Only stores the spec; nothing runs until Start or Begin.
ProtocolFirmware::ProtocolFirmware(const ProtocolFirmwareSpec& spec) : spec_(spec) {}

ProtocolFirmware::~ProtocolFirmware() = default;

ProtocolFirmwareSpec ProtocolFirmware::Settings() const
{
    // Returns a copy under mutex_, so callers work on one consistent snapshot while Update may
    // change the spec from another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    return spec_;
}

void ProtocolFirmware::Update(const std::function<void(ProtocolFirmwareSpec&)>& change)
{
    // change runs while mutex_ is held, so it must not call Settings or anything else that locks
    // mutex_, which is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    change(spec_);
}

ProtocolStatus ProtocolFirmware::Status() const
{
    // Counters are copied under mutex_, then run state under the board's mutex; the two locks are
    // taken one after the other, not nested, so the two parts may come from slightly different
    // moments.
    ProtocolStatus s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s.starts = starts_;
        s.signals = signals_;
        s.requests = requests_;
        s.refused = refused_;
        s.eventRequests = eventRequests_;
        s.dataCycles = dataCycles_;
    }
    ProtocolPort* port = port_;
    // Without a port only the counters are filled in.
    if (!port)
        return s;
    // The board's mutex guards run_ and its contents.
    std::lock_guard<std::recursive_mutex> board(port->Mutex());
    if (run_) {
        s.running = !run_->closed;
        s.confirmationsWaiting = run_->confirmations.size();
        s.indicationsWaiting = run_->indications.size();
        s.confirmationsPresented = run_->confirmationsPresented;
        s.indicationsPresented = run_->indicationsPresented;
        s.operationMode = run_->mode;
        s.eventMask = run_->eventMask;
    }
    return s;
}

// Runs f under the board's mutex only while a run exists and is neither closed nor fatal, then
// tells the port the board changed. Returns whether f ran; every Inject, Raise, Report and Publish
// entry point goes through here.
template <class F>
bool ProtocolFirmware::WithRun(F&& f)
{
    ProtocolPort* port = port_;
    if (!port)
        return false;
    std::lock_guard<std::recursive_mutex> board(port->Mutex());
    if (!run_ || run_->closed || run_->fatal)
        return false;
    // f may call Raise, Report or Present, which use run_ directly.
    f(*run_);
    port->Changed();
    return true;
}

// ---- Start, reset, host writes ----

void ProtocolFirmware::Start(Controller& controller)
{
    // The ControllerPort is created on the first start and reused by later ones.
    if (!controllerPort_)
        controllerPort_ = std::make_unique<ControllerPort>(controller);
    Begin(*controllerPort_);
}

void ProtocolFirmware::Begin(ProtocolPort& port)
{
    // Stop shuts down the previous run's services before the Run is replaced.
    Stop();
    port_ = &port;
    const ProtocolFirmwareSpec spec = Settings();
    run_ = std::make_unique<Run>(port);
    // The callbacks capture this, so services deliver entries through Deliver and slave records
    // through TakeSlave of whichever run is current.
    run_->services = std::make_unique<V6Services>(port, spec.segment, spec.cyclePeriod,
                                                  [this](V6Entry e) { Deliver(std::move(e)); },
                                                  [this](const V6SlaveParameters& p) { TakeSlave(p); });
    plat::kernel::sim::MemoryWindow& m = run_->memory;
    // The bootblock's identity lies under these fields: the firmware's own
    // areas start clear.
    for (size_t at = pm::FATAL_MODULE; at < pm::CHANNEL_MODE; ++at)
        m.Write8(at, 0);
    // Version words go at 2-byte steps from VERSIONS.
    for (size_t i = 0; i < pm::VERSION_COUNT; ++i)
        m.Write16(pm::VERSIONS + 2 * i, spec.versions[i]);
    m.Write16(pm::FIRMWARE_SIGNAL, 0);
    m.Write16(pm::HOST_SIGNAL, 0);
    m.Write16(kConfirmationArea.count, 0);
    m.Write16(kIndicationArea.count, 0);
    m.Write16(pm::DATA_IMAGE_SIZE, spec.imageSize);
    m.Write32(pm::EVENT_REGISTER, 0);
    m.Write16(pm::DATA_REGISTER, 0);
    // Every station starts outside data exchange, with zero sizes and offsets.
    for (size_t station = 0; station < pm::SLAVE_STATIONS; ++station) {
        const pm::SLAVE_ENTRY empty{0, 0, pm::NOT_IN_DATA_EXCHANGE, 0, 0, 0};
        m.WriteBytes(pm::SLAVE_TABLE + station * pm::SLAVE_ENTRY_SIZE, &empty, sizeof empty);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++starts_;
    }
    // Treated as if the host had just written the start word, so the echo appears at once when the
    // marker is already there.
    HostWritten(pm::START, 4);
}

// Reset and End both only stop; a new run needs Start or Begin.
void ProtocolFirmware::Reset(Controller&) { Stop(); }

void ProtocolFirmware::End() { Stop(); }

void ProtocolFirmware::Stop()
{
    // Services are shut down before the Run is destroyed; scheduled callbacks re-check run_ when
    // they fire.
    if (run_ && run_->services)
        run_->services->Shutdown();
    run_.reset();
}

std::vector<std::pair<size_t, size_t>> ProtocolFirmware::HostActingWords()
{
    // One (offset, width 1) pair per station: the host semaphore byte of each slave entry, the
    // bytes HostWritten routes to HostSemaphoreWritten.
    std::vector<std::pair<size_t, size_t>> words;
    for (size_t station = 0; station < pm::SLAVE_STATIONS; ++station)
        words.emplace_back(pm::SLAVE_TABLE + station * pm::SLAVE_ENTRY_SIZE + pm::SLAVE_HOST_SEMAPHORE, 1);
    return words;
}

void ProtocolFirmware::HostWrite(Controller&, size_t offset, unsigned width) { HostWritten(offset, width); }

void ProtocolFirmware::HostWritten(size_t offset, unsigned width)
{
    // Host writes before the first Begin or after Stop are ignored.
    if (!run_)
        return;
    // Matches only a station's host semaphore byte: offset SLAVE_TABLE + 3 * SLAVE_ENTRY_SIZE +
    // SLAVE_HOST_SEMAPHORE leaves remainder SLAVE_HOST_SEMAPHORE and is station 3's.
    if (offset >= pm::SLAVE_TABLE && offset < pm::SLAVE_TABLE + pm::SLAVE_STATIONS * pm::SLAVE_ENTRY_SIZE &&
        (offset - pm::SLAVE_TABLE) % pm::SLAVE_ENTRY_SIZE == pm::SLAVE_HOST_SEMAPHORE) {
        HostSemaphoreWritten(offset);
        return;
    }
    // Any write overlapping the four START bytes, such as a 2-byte write at START + 2, re-checks
    // the marker.
    if (!Touches(offset, width, pm::START, 4))
        return;
    // The echo is written only when the whole 32-bit word equals the marker and the spec enables
    // it.
    if (run_->memory.Read32(pm::START) == pm::START_MARKER && Settings().echo)
        run_->memory.Write32(pm::ECHO, pm::START_MARKER);
}

// ---- Host signals ----

void ProtocolFirmware::Command(Controller&, uint16_t command) { Signal(command); }

void ProtocolFirmware::Signal(uint16_t command)
{
    if (!run_ || run_->fatal)
        return;
    // One settings snapshot decides whether and when the signal is taken.
    const ProtocolFirmwareSpec spec = Settings();
    if (!spec.takesSignals)
        return;
    // A zero or negative delay takes the signal at once, on the caller's thread.
    if (spec.takeDelay <= 0) {
        Take(command);
        return;
    }
    // The deferred take re-reads HOST_SIGNAL and drops the command if the host has written
    // something else meanwhile.
    run_->port.Schedule(spec.takeDelay, [this, command] {
        if (run_ && !run_->fatal && run_->memory.Read16(pm::HOST_SIGNAL) == command)
            Take(command);
    });
}

void ProtocolFirmware::Take(uint16_t signal)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signals_.push_back(signal);
    }
    // An acknowledge must be the exact word; it does not clear HOST_SIGNAL, since Acknowledged may
    // write its answer there.
    if (signal == pm::SIGNAL_ACKNOWLEDGE) {
        Acknowledged();
        return;
    }
    // Other signals are cleared before being acted on, so the host sees them consumed.
    run_->memory.Write16(pm::HOST_SIGNAL, 0);
    if (run_->closed)
        return;
    // Close wins over any other bits in the same word: queues are dropped and later signals
    // ignored.
    if (signal & pm::SIGNAL_CLOSE) {
        run_->closed = true;
        run_->services->Shutdown();
        run_->confirmations.clear();
        run_->indications.clear();
        return;
    }
    // Acknowledges are handled before new work, so waiting event and data reports are written
    // before this signal's own answers are raised.
    if (signal & pm::SIGNAL_EVENT_CON_IND)
        EventsAcknowledged();
    if (signal & pm::SIGNAL_DATA_IND)
        DataAcknowledged();
    // When the spec holds event requests, EVENT_REQUEST stays unread until AnswerEventRequest.
    if ((signal & pm::SIGNAL_EVENT_REQ_RES) && Settings().holdsEventRequests)
        run_->eventRequestHeld = true;
    else if (signal & pm::SIGNAL_EVENT_REQ_RES)
        TakeEventRequest();
    // The new mask is stored and the same bit is raised back as the answer.
    if (signal & pm::SIGNAL_EVENT_MASK) {
        run_->eventMask = run_->memory.Read32(pm::EVENT_MASK);
        Raise(pm::SIGNAL_EVENT_MASK);
    }
    // The host has taken the last batch; clearing the flag lets Present write the next one at
    // once.
    if (signal & pm::SIGNAL_SERVICE_CON) {
        run_->confirmationsPresented = false;
        Present(true);
    }
    if (signal & pm::SIGNAL_SERVICE_IND) {
        run_->indicationsPresented = false;
        Present(false);
    }
    // Requests come last, so their answer bit joins any bits already pending.
    if (signal & pm::SIGNAL_SERVICE_REQ_RES)
        TakeRequests();
}

void ProtocolFirmware::Acknowledged()
{
    // Clears only the bits this firmware raised and leaves others set. Example: FIRMWARE_SIGNAL
    // 0x0009 with raised 0x0001 becomes 0x0008.
    Run& r = *run_;
    r.memory.Write16(pm::FIRMWARE_SIGNAL, r.memory.Read16(pm::FIRMWARE_SIGNAL) & ~r.raised);
    r.raised = 0;
    r.interruptOpen = false;
    // The answer goes into HOST_SIGNAL only when the spec asks for it.
    if (Settings().answersAcknowledge)
        r.memory.Write16(pm::HOST_SIGNAL, pm::ACKNOWLEDGE_ANSWER);
    // Bits collected while the interrupt was open are raised now.
    RaiseNext();
}

// ---- Requests ----

int16_t ProtocolFirmware::ResultFor(const V6Entry& request)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first refusal matching the request's client (low 8 bits) and service decides. A
        // positive times counts down and the rule is erased when it reaches zero; times 0 never
        // runs out. Example: times 2 refuses two requests, and the third falls through to Serves.
        for (auto it = spec_.refusals.begin(); it != spec_.refusals.end(); ++it) {
            if (it->client != static_cast<uint8_t>(request.client) || it->service != request.service)
                continue;
            const int16_t result = it->result;
            if (it->times > 0 && --it->times == 0)
                spec_.refusals.erase(it);
            return result;
        }
    }
    // Without a matching refusal, a request V6Services serves gets 0, and any other gets
    // kServiceNotServed.
    return V6Services::Serves(request) ? 0 : v6::kServiceNotServed;
}

void ProtocolFirmware::TakeRequests()
{
    plat::kernel::sim::MemoryWindow& m = run_->memory;
    // The host's count is capped at REQUEST_MAX_SERVICES; offsets and results both sit at 4-byte
    // steps per entry.
    const size_t count = std::min<size_t>(m.Read16(pm::REQUEST_COUNT), pm::REQUEST_MAX_SERVICES);
    const ProtocolFirmwareSpec spec = Settings();
    std::vector<V6Entry> accepted;
    for (size_t i = 0; i < count; ++i) {
        const size_t offset = m.Read16(pm::REQUEST_OFFSETS + 4 * i);
        // A non-zero block result refuses every entry with that result, though each entry is still
        // read.
        int16_t result = spec.blockResult;
        V6Entry request;
        // An offset past REQUEST_OFFSET_MAX is refused without being read.
        if (offset > pm::REQUEST_OFFSET_MAX) {
            result = v6::kServiceNotServed;
        } else {
            // room is what is left of the area after the header, so ReadEntry cannot read past
            // REQUEST_AREA_END.
            request = ReadEntry(m, pm::REQUEST_ENTRIES + offset, pm::REQUEST_AREA_END - offset - pm::ENTRY_HEADER_SIZE);
            if (result == 0)
                result = ResultFor(request);
        }
        m.Write16(pm::REQUEST_RESULTS + 4 * i, static_cast<uint16_t>(result));
        // Counters are updated under mutex_ for each entry, so Status sees the progress.
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        if (result != 0)
            ++refused_;
        else
            accepted.push_back(std::move(request));
    }
    // Results are written before the signal, so the host reads them when it sees the answer bit.
    m.Write16(pm::REQUEST_RESULT, static_cast<uint16_t>(spec.blockResult));
    Raise(pm::SIGNAL_SERVICE_REQ_RES);
    // Accepted requests are executed only after the block answer is raised; each one's answer then
    // arrives through Deliver.
    for (V6Entry& request : accepted) {
        auto execute = [this, request] {
            if (run_ && !run_->closed && !run_->fatal)
                run_->services->Execute(request);
        };
        // After the acknowledge is on its way: the answer comes on the board's thread.
        run_->port.Schedule(spec.answerDelay, execute);
    }
}

// ---- Confirmations and indications ----

void ProtocolFirmware::Deliver(V6Entry entry)
{
    // Entries arriving for a closed, fatal or stopped run are dropped.
    if (!run_ || run_->closed || run_->fatal)
        return;
    const bool confirmation = entry.primitive == v6::kPrimitiveConfirmation;
    (confirmation ? run_->confirmations : run_->indications).push_back(std::move(entry));
    Present(confirmation);
}

// Writes the next batch while the host has taken the last one.
void ProtocolFirmware::Present(bool confirmations)
{
    // Writes nothing while a batch is still out or the queue is empty; the host's signal calls
    // this again.
    Run& r = *run_;
    const AreaPlace& area = confirmations ? kConfirmationArea : kIndicationArea;
    std::deque<V6Entry>& queue = confirmations ? r.confirmations : r.indications;
    bool& presented = confirmations ? r.confirmationsPresented : r.indicationsPresented;
    if (presented || queue.empty() || r.closed || r.fatal)
        return;
    // The host's limit byte is clamped: 0 becomes 1, and anything above maxPerBlock becomes
    // maxPerBlock.
    const size_t limit = std::clamp<size_t>(r.memory.Read8(area.limitByte), 1, area.maxPerBlock);
    size_t count = 0;
    size_t offset = 0;
    while (count < limit && !queue.empty()) {
        const V6Entry& e = queue.front();
        // end is where this entry's data stops. With the 12-byte header, an entry at 0 with 5 data
        // bytes ends at 17, and the next starts at 18.
        const size_t end = offset + pm::ENTRY_HEADER_SIZE + e.data.size();
        if (end > area.end && count > 0)
            break;   // the rest go with the next batch
        // Only an entry that fits is written; a lone entry that does not fit is dropped below.
        if (end <= area.end) {
            r.memory.Write16(area.offsets + 2 * count, static_cast<uint16_t>(offset));
            WriteEntry(r.memory, area.entries + offset, e);
            ++count;
            // Rounds up to the next even offset, so every entry starts on a 16-bit boundary.
            offset = (end + 1) & ~size_t{1};
        }
        queue.pop_front();   // an entry that never fits is dropped
    }
    // A batch of nothing raises no signal and leaves presented false.
    if (count == 0)
        return;
    // The count goes in last, after offsets and entries, then the signal.
    r.memory.Write16(area.count, static_cast<uint16_t>(count));
    presented = true;
    Raise(area.signal);
}

// ---- Signals to the host ----

void ProtocolFirmware::Raise(uint16_t bits)
{
    // Bits are collected and sent together once no interrupt is open.
    run_->pending |= bits;
    RaiseNext();
}

void ProtocolFirmware::RaiseNext()
{
    // One interrupt at a time. Example: Raise(A) opens the interrupt; Raise(B) waits in pending;
    // the host's acknowledge clears A, and RaiseNext then writes B.
    Run& r = *run_;
    if (r.interruptOpen || r.pending == 0 || r.closed || r.fatal)
        return;
    r.memory.Write16(pm::FIRMWARE_SIGNAL, r.memory.Read16(pm::FIRMWARE_SIGNAL) | r.pending);
    // raised remembers exactly the bits this interrupt carries, so Acknowledged clears only those.
    r.raised = r.pending;
    r.pending = 0;
    r.interruptOpen = true;
    r.port.RaiseInterrupt(sharedmem::SIGNATURE);
}

// ---- Injected events ----

bool ProtocolFirmware::InjectFatal(uint16_t module, uint16_t file, uint16_t error, uint32_t user,
                                   std::string_view text)
{
    // Writes the fatal block and sets SIGNAL_FATAL directly, outside pending, and interrupts even
    // while another interrupt is open. Once fatal is set, WithRun refuses every later call for
    // this run.
    return WithRun([&](Run& r) {
        r.memory.Write16(pm::FATAL_MODULE, module);
        r.memory.Write16(pm::FATAL_FILE, file);
        r.memory.Write16(pm::FATAL_ERROR, error);
        r.memory.Write32(pm::FATAL_USER, user);
        // The text is cut to FATAL_TEXT_SIZE and padded with zeros. Example: "abc" in a 4-byte
        // field becomes "abc\0".
        std::string field(text.substr(0, pm::FATAL_TEXT_SIZE));
        field.resize(pm::FATAL_TEXT_SIZE, '\0');
        r.memory.WriteBytes(pm::FATAL_TEXT, field.data(), field.size());
        r.memory.Write16(pm::FIRMWARE_SIGNAL, r.memory.Read16(pm::FIRMWARE_SIGNAL) | pm::SIGNAL_FATAL);
        r.fatal = true;
        r.services->Shutdown();
        r.port.RaiseInterrupt(sharedmem::SIGNATURE);
    });
}

bool ProtocolFirmware::InjectEntry(V6Entry entry)
{
    // Goes through Deliver, so the entry is queued and presented like one from the services.
    return WithRun([&](Run&) { Deliver(std::move(entry)); });
}

bool ProtocolFirmware::InjectRawArea(bool confirmations, const RawArea& raw)
{
    return WithRun([&](Run& r) {
        const AreaPlace& area = confirmations ? kConfirmationArea : kIndicationArea;
        // Count and offsets are the caller's own; the count need not match the number of offsets
        // or entries.
        r.memory.Write16(area.count, raw.count);
        for (size_t i = 0; i < raw.offsets.size(); ++i) {
            r.memory.Write16(area.offsets + 2 * i, raw.offsets[i]);
            // Entries may reach past the area: that is the fault being shown.
            if (i < raw.entries.size())
                WriteEntry(r.memory, area.entries + raw.offsets[i], raw.entries[i]);
        }
        (confirmations ? r.confirmationsPresented : r.indicationsPresented) = true;
        // Marking the area presented keeps Present from overwriting it until the host signals it
        // took the batch.
        Raise(area.signal);
    });
}

bool ProtocolFirmware::RaiseSignals(uint16_t bits)
{
    // Arbitrary bits go through the same pending queue as the firmware's own.
    return WithRun([&](Run&) { Raise(bits); });
}

// ---- Events ----

namespace {

// Modes 2 to 5 run the data cycle; only 3 and 5 send the host's outputs, while the others send
// zeros.
bool CyclicMode(uint16_t mode) { return mode >= 2 && mode <= 5; }
bool OperateMode(uint16_t mode) { return mode == 3 || mode == 5; }
// Modes above this are answered with state 1 and leave the current mode unchanged.
constexpr uint16_t kHighestMode = 5;
// State bit 0: the operation mode was taken.
constexpr uint16_t kStateTaken = 0;

// Offset of a station's entry in the slave table.
size_t EntryAt(uint8_t station) { return pm::SLAVE_TABLE + size_t{station} * pm::SLAVE_ENTRY_SIZE; }

uint8_t WithHalf(uint8_t byte, unsigned shift, uint8_t value)
{
    // Replaces the HALF_MASK-wide field at shift with value and keeps the other bits. Example:
    // with a mask of 0x3 and shift 2, byte 0xF7 and value 1 become 0xF3, then 0xF7.
    return static_cast<uint8_t>((byte & ~(pm::HALF_MASK << shift)) | (value << shift));
}

// Value the firmware writes into its half while it accesses that half.
constexpr uint8_t kFirmwareBusy = 1;

// Adds a later report to one that waits: kinds and lists add up, the
// areas of a kind reported again are the later ones.
void Merge(ProtocolEvents& into, const ProtocolEvents& e)
{
    // A later mode answer replaces the earlier one, so the host sees only the latest mode and
    // state.
    if (e.kinds & (pm::EVENT_KIND_OPERATION_MODE | pm::EVENT_KIND_OPERATION_MODE_2)) {
        into.mode = e.mode;
        into.state = e.state;
    }
    if (e.kinds & pm::EVENT_KIND_2)
        into.kind2 = e.kind2;
    for (const auto& [kind, list] : e.lists) {
        std::array<uint8_t, 16>& kept = into.lists[kind];
        // List bytes are ORed, so a station flagged in either report stays flagged.
        for (size_t j = 0; j < list.size(); ++j)
            kept[j] |= list[j];
    }
    into.kinds |= e.kinds;
}

} // namespace

void ProtocolFirmware::TakeEventRequest()
{
    // Event request bits are logged, then EVENT_REQUEST is cleared before they are acted on.
    plat::kernel::sim::MemoryWindow& m = run_->memory;
    const uint32_t bits = m.Read32(pm::EVENT_REQUEST);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        eventRequests_.push_back(bits);
    }
    m.Write32(pm::EVENT_REQUEST, 0);
    // The answer bit is raised before the requested actions run.
    Raise(pm::SIGNAL_EVENT_REQ_RES);
    if (bits & pm::EVENT_REQ_GLOBAL_CONTROL) {
        std::optional<uint8_t> me = run_->services->MasterAddress();
        // Global control needs the master's own address; without one every command is skipped.
        // Commands sit in (command, parameter) byte pairs, and a zero command is skipped.
        for (size_t i = 0; me && i < pm::EVENT_GLOBAL_CONTROLS; ++i) {
            const uint8_t command = m.Read8(pm::EVENT_GLOBAL_CONTROL + 2 * i);
            if (command != 0)
                run_->services->BusSegment()->GlobalControl(*me, 127, command, m.Read8(pm::EVENT_GLOBAL_CONTROL + 2 * i + 1));
        }
    }
    if (bits & pm::EVENT_REQ_OPERATION_MODE)
        ApplyOperationMode(m.Read16(pm::EVENT_OPERATION_MODE));
}

void ProtocolFirmware::ApplyOperationMode(uint16_t mode)
{
    // Builds a report with the spec's kind bits, the requested mode and state 0 when taken.
    // Example: asking for mode 7 while in mode 3 reports state 1, and the cycle keeps running in
    // mode 3.
    Run& r = *run_;
    ProtocolEvents e;
    e.kinds = Settings().operationModeKind;
    e.mode = mode;
    // A mode the master does not know is answered with state code 1.
    e.state = mode <= kHighestMode ? kStateTaken : 0x1;
    if (mode <= kHighestMode)
        r.mode = mode;
    // Leaving cyclic modes marks every slave outside data exchange and forgets parameterisation,
    // so the next cyclic mode parameterises the slaves again.
    if (!CyclicMode(r.mode)) {
        for (const ProtocolSlave& slave : r.slaves)
            r.memory.Write8(EntryAt(slave.station) + pm::SLAVE_FIRMWARE_SEMAPHORE, pm::NOT_IN_DATA_EXCHANGE);
        r.parameterised.clear();
    }
    Report(e);
    // Starts the cycle timer when the mode became cyclic; otherwise it returns.
    ScheduleCycle();
}

void ProtocolFirmware::Report(const ProtocolEvents& e)
{
    Run& r = *run_;
    // While the last signalled report is unacknowledged, new reports are merged and wait.
    if (r.eventsUnacknowledged) {
        if (r.eventsWaiting)
            Merge(*r.eventsWaiting, e);
        else
            r.eventsWaiting = e;
        return;
    }
    WriteEvents(e);
    // Masked kinds wait in the register until the host reads them there.
    if (e.kinds & ~r.eventMask) {
        r.eventsUnacknowledged = true;
        Raise(pm::SIGNAL_EVENT_CON_IND);
    }
}

void ProtocolFirmware::EventsAcknowledged()
{
    Run& r = *run_;
    r.eventsUnacknowledged = false;
    // A moved-from optional still holds a value, so the reset is needed before Report may store a
    // new waiting report.
    std::optional<ProtocolEvents> waiting = std::move(r.eventsWaiting);
    r.eventsWaiting.reset();
    if (waiting)
        Report(*waiting);
}

void ProtocolFirmware::WriteEvents(const ProtocolEvents& e)
{
    Run& r = *run_;
    plat::kernel::sim::MemoryWindow& m = r.memory;
    // Mode and state are written for either operation-mode kind.
    if (e.kinds & (pm::EVENT_KIND_OPERATION_MODE | pm::EVENT_KIND_OPERATION_MODE_2)) {
        m.Write16(pm::EVENT_IND_MODE, e.mode);
        m.Write16(pm::EVENT_IND_STATE, e.state);
    }
    if (e.kinds & pm::EVENT_KIND_2)
        m.WriteBytes(pm::EVENT_IND_KIND2, e.kind2.data(), e.kind2.size());
    for (const auto& [kind, list] : e.lists) {
        // Kinds 0x4, 0x8, 0x10, 0x20 and 0x40 map to consecutive STATION_LIST_SIZE areas from
        // EVENT_IND_LISTS. Example: 0x10 is i = 2, at EVENT_IND_LISTS + 2 * STATION_LIST_SIZE.
        // EVENT_KIND_1024 has its own list, and other kinds are skipped.
        size_t area = kind == pm::EVENT_KIND_1024 ? pm::EVENT_IND_LIST_1024 : 0;
        for (unsigned i = 0; i < 5; ++i)
            if (kind == (0x4u << i))
                area = pm::EVENT_IND_LISTS + i * pm::STATION_LIST_SIZE;
        // A list is written only when its kind is also set in kinds.
        if (area == 0 || !(e.kinds & kind))
            continue;
        // Bytes are ORed into what the host has not yet cleared.
        for (size_t j = 0; j < list.size(); ++j)
            m.Write8(area + j, static_cast<uint8_t>(m.Read8(area + j) | list[j]));
    }
    // Kind bits accumulate in the register until the host clears them.
    m.Write32(pm::EVENT_REGISTER, m.Read32(pm::EVENT_REGISTER) | e.kinds);
}

bool ProtocolFirmware::AnswerEventRequest()
{
    // Returns true whenever the run is live, even with no request held.
    return WithRun([&](Run& r) {
        if (!r.eventRequestHeld)
            return;
        r.eventRequestHeld = false;
        TakeEventRequest();
    });
}

bool ProtocolFirmware::ReportEvents(const ProtocolEvents& events)
{
    return WithRun([&](Run&) { Report(events); });
}

// ---- Process data ----

bool ProtocolFirmware::PublishSlaves(std::vector<ProtocolSlave> slaves)
{
    return WithRun([&](Run&) { Publish(std::move(slaves)); });
}

// A slave record the master took joins the table (replacing the station's
// entry), laid out again one after another by station.
void ProtocolFirmware::TakeSlave(const V6SlaveParameters& p)
{
    // Every other slave is rebuilt from its station and sizes, and the new record replaces the
    // station's old one; sorting by station fixes the layout order.
    std::vector<ProtocolSlave> slaves;
    for (const ProtocolSlave& s : run_->slaves)
        if (s.station != p.station)
            slaves.emplace_back(s.station, s.inputs, s.outputs);
    slaves.emplace_back(p.station, p.inputs, p.outputs);
    std::sort(slaves.begin(), slaves.end(),
              [](const ProtocolSlave& a, const ProtocolSlave& b) { return a.station < b.station; });
    Publish(std::move(slaves));
}

void ProtocolFirmware::Publish(std::vector<ProtocolSlave> slaves)
{
    // Slaves without given offsets get consecutive input areas first, then output areas after all
    // inputs. Example: A (in 2, out 1) and B (in 3, out 4) give A.in 0, B.in 2, A.out 5, B.out 6.
    // Given offsets are kept and do not advance next; sums wrap at 16 bits.
    Run& r = *run_;
    plat::kernel::sim::MemoryWindow& m = r.memory;
    uint16_t next = 0;
    for (ProtocolSlave& s : slaves)
        if (!s.inputOffset) {
            s.inputOffset = next;
            next = static_cast<uint16_t>(next + s.inputs);
        }
    for (ProtocolSlave& s : slaves)
        if (!s.outputOffset) {
            s.outputOffset = next;
            next = static_cast<uint16_t>(next + s.outputs);
        }
    // Every station's sizes are cleared and it is marked outside data exchange; the offset words
    // of stations not listed keep their old values.
    for (size_t station = 0; station < pm::SLAVE_STATIONS; ++station) {
        m.Write8(EntryAt(static_cast<uint8_t>(station)) + 1, 0);
        m.Write8(EntryAt(static_cast<uint8_t>(station)) + pm::SLAVE_FIRMWARE_SEMAPHORE, pm::NOT_IN_DATA_EXCHANGE);
        m.Write8(EntryAt(static_cast<uint8_t>(station)) + 3, 0);
    }
    for (const ProtocolSlave& s : slaves) {
        const size_t e = EntryAt(s.station);
        m.Write8(e + 1, s.inputs);
        m.Write8(e + 3, s.outputs);
        m.Write16(e + 4, *s.inputOffset);
        m.Write16(e + 6, *s.outputOffset);
    }
    // Publish gives every slave in r.slaves both offsets, which DataCycle relies on.
    r.slaves = std::move(slaves);
    // A new table forgets parameterisation and last outputs, reports DATA_TABLE_CHANGED, and
    // starts the cycle when the mode is cyclic.
    r.parameterised.clear();
    r.outputs.clear();
    PostData(pm::DATA_TABLE_CHANGED);
    ScheduleCycle();
}

std::vector<ProtocolSlave> ProtocolFirmware::Slaves() const
{
    ProtocolPort* port = port_;
    if (!port)
        return {};
    // Returns a copy taken under the board's mutex.
    std::lock_guard<std::recursive_mutex> board(port->Mutex());
    return run_ ? run_->slaves : std::vector<ProtocolSlave>{};
}

bool ProtocolFirmware::DeliverInputs(uint8_t station, const std::vector<uint8_t>& inputs)
{
    return WithRun([&](Run& r) {
        plat::kernel::sim::MemoryWindow& m = r.memory;
        const size_t e = EntryAt(station);
        // Delivered inputs put a station outside exchange into exchange, with both halves at 0.
        if (m.Read8(e + pm::SLAVE_FIRMWARE_SEMAPHORE) == pm::NOT_IN_DATA_EXCHANGE)
            m.Write8(e + pm::SLAVE_FIRMWARE_SEMAPHORE, 0);
        // Newer inputs replace any still waiting for the station.
        r.deliveries[station] = inputs;
        TryDelivery(station);
    });
}

// The inputs waiting for the station, written under its input half; they
// keep waiting while the host holds or asks for the half.
void ProtocolFirmware::TryDelivery(uint8_t station)
{
    // Without waiting inputs this does nothing; HostSemaphoreWritten calls it on each host
    // semaphore write.
    Run& r = *run_;
    plat::kernel::sim::MemoryWindow& m = r.memory;
    auto it = r.deliveries.find(station);
    if (it == r.deliveries.end())
        return;
    // A half held through HoldHalf is already marked busy by the firmware, so it is written
    // without taking it and stays held afterwards.
    const bool held = r.holds.count({station, pm::INPUT_HALF_SHIFT}) != 0;
    // If the host requests or holds the half, the inputs keep waiting for the host's next
    // semaphore write.
    if (!held && !TakeHalf(station, pm::INPUT_HALF_SHIFT))
        return;
    const size_t e = EntryAt(station);
    const size_t at = pm::PROCESS_IMAGE + m.Read16(e + 4);
    // At most the entry's input size is written, and nothing is written past the window.
    const size_t n = std::min<size_t>(it->second.size(), m.Read8(e + 1));
    if (at + n <= m.Size() && n > 0)
        m.WriteBytes(at, it->second.data(), n);
    r.deliveries.erase(it);
    if (!held)
        GiveHalf(station, pm::INPUT_HALF_SHIFT);
    // The station is flagged as having new inputs, even when no bytes were written.
    PostData(pm::DATA_INDICATION, {station});
}

bool ProtocolFirmware::RaiseData(uint16_t registerBits)
{
    return WithRun([&](Run&) { PostData(registerBits); });
}

// Data register bits and stations with new inputs for the host: written and
// signalled (0x08) now, or after the host acknowledged the last data signal.
void ProtocolFirmware::PostData(uint16_t registerBits, const std::vector<uint8_t>& newInputs)
{
    Run& r = *run_;
    // Bits and stations accumulate; they are written now only when the last data signal was
    // acknowledged.
    r.dataBitsWaiting |= registerBits;
    for (uint8_t station : newInputs)
        r.newInputsWaiting[station / 8] |= static_cast<uint8_t>(1u << (station % 8));
    if (!r.dataUnacknowledged)
        WriteData();
}

void ProtocolFirmware::WriteData()
{
    Run& r = *run_;
    plat::kernel::sim::MemoryWindow& m = r.memory;
    // Nothing goes out without register bits; station flags keep waiting with them.
    if (r.dataBitsWaiting == 0)
        return;
    // ORed into what the host has not yet cleared. Example: station 10 sets bit 2 of byte 1.
    for (size_t i = 0; i < r.newInputsWaiting.size(); ++i) {
        const size_t at = pm::DATA_NEW_INPUTS + i;
        m.Write8(at, static_cast<uint8_t>(m.Read8(at) | r.newInputsWaiting[i]));
    }
    m.Write16(pm::DATA_REGISTER, m.Read16(pm::DATA_REGISTER) | r.dataBitsWaiting);
    r.dataBitsWaiting = 0;
    r.newInputsWaiting.fill(0);
    // Further data waits until the host acknowledges with SIGNAL_DATA_IND.
    r.dataUnacknowledged = true;
    Raise(pm::SIGNAL_DATA_IND);
}

void ProtocolFirmware::DataAcknowledged()
{
    // The acknowledge lets anything collected meanwhile go out at once.
    run_->dataUnacknowledged = false;
    WriteData();
}

bool ProtocolFirmware::HoldHalf(uint8_t station, SemaphoreHalf half, unsigned attempts)
{
    // attempts is how many host writes showing HOST_WAITING release the half automatically; 0
    // keeps it until ReleaseHalf. Example: attempts 2 releases on the second such write.
    const unsigned shift = half == SemaphoreHalf::Inputs ? pm::INPUT_HALF_SHIFT : pm::OUTPUT_HALF_SHIFT;
    return WithRun([&](Run& r) {
        const size_t at = EntryAt(station) + pm::SLAVE_FIRMWARE_SEMAPHORE;
        uint8_t byte = r.memory.Read8(at);
        // A station outside exchange is treated as all halves idle.
        if (byte == pm::NOT_IN_DATA_EXCHANGE)
            byte = 0;
        r.memory.Write8(at, WithHalf(byte, shift, kFirmwareBusy));
        r.holds[{station, shift}] = attempts;
    });
}

bool ProtocolFirmware::ReleaseHalf(uint8_t station, SemaphoreHalf half)
{
    const unsigned shift = half == SemaphoreHalf::Inputs ? pm::INPUT_HALF_SHIFT : pm::OUTPUT_HALF_SHIFT;
    return WithRun([&](Run& r) {
        // Only a half held through HoldHalf is given back.
        if (r.holds.erase({station, shift}))
            GiveHalf(station, shift);
    });
}

void ProtocolFirmware::HostSemaphoreWritten(size_t offset)
{
    Run& r = *run_;
    // The station follows from the byte's position in the table.
    const auto station = static_cast<uint8_t>((offset - pm::SLAVE_TABLE) / pm::SLAVE_ENTRY_SIZE);
    const uint8_t host = r.memory.Read8(offset);
    for (unsigned shift : {pm::INPUT_HALF_SHIFT, pm::OUTPUT_HALF_SHIFT}) {
        auto it = r.holds.find({station, shift});
        // Only a countdown hold with the host waiting on that half counts down; holds set with 0
        // are skipped.
        if (it == r.holds.end() || it->second == 0 || ((host >> shift) & pm::HALF_MASK) != pm::HOST_WAITING)
            continue;
        // At zero the half is released, and GiveHalf yields it to the waiting host.
        if (--it->second == 0) {
            r.holds.erase(it);
            GiveHalf(station, shift);
        }
    }
    const uint8_t hostInputs = (host >> pm::INPUT_HALF_SHIFT) & pm::HALF_MASK;
    // Waiting inputs are retried whenever the host is neither requesting nor holding the input
    // half.
    if (hostInputs != pm::HOST_REQUEST && hostInputs != pm::HOST_HOLDING)
        TryDelivery(station);
}

// The firmware's half: busy, then the host half re-read; a host requesting
// or holding makes the firmware back off.
bool ProtocolFirmware::TakeHalf(uint8_t station, unsigned shift)
{
    // A half held through HoldHalf cannot be taken here.
    plat::kernel::sim::MemoryWindow& m = run_->memory;
    if (run_->holds.count({station, shift}))
        return false;
    const size_t at = EntryAt(station) + pm::SLAVE_FIRMWARE_SEMAPHORE;
    uint8_t byte = m.Read8(at);
    if (byte == pm::NOT_IN_DATA_EXCHANGE)
        byte = 0;
    // The firmware marks itself busy first and only then re-reads the host half, so a host request
    // made before the mark is seen.
    m.Write8(at, WithHalf(byte, shift, kFirmwareBusy));
    const uint8_t host = (m.Read8(EntryAt(station)) >> shift) & pm::HALF_MASK;
    // Backing off sets the firmware half to idle and leaves the host's claim in place.
    if (host == pm::HOST_REQUEST || host == pm::HOST_HOLDING) {
        m.Write8(at, WithHalf(m.Read8(at), shift, pm::FIRMWARE_IDLE));
        return false;
    }
    return true;
}

// Idle again, or yielding to a waiting host; an output half given to a
// waiting host reports "output update possible".
void ProtocolFirmware::GiveHalf(uint8_t station, unsigned shift)
{
    // The host half is re-read at give time, so a host that started waiting during the access gets
    // the yield.
    plat::kernel::sim::MemoryWindow& m = run_->memory;
    const size_t at = EntryAt(station) + pm::SLAVE_FIRMWARE_SEMAPHORE;
    const bool waiting = ((m.Read8(EntryAt(station)) >> shift) & pm::HALF_MASK) == pm::HOST_WAITING;
    m.Write8(at, WithHalf(m.Read8(at), shift, waiting ? pm::FIRMWARE_YIELDING : pm::FIRMWARE_IDLE));
    if (waiting && shift == pm::OUTPUT_HALF_SHIFT) {
        ProtocolEvents e;
        e.kinds = pm::EVENT_KIND_OUTPUT_UPDATE;
        Report(e);
    }
}

void ProtocolFirmware::ScheduleCycle()
{
    Run* r = run_.get();
    // Only one timer per run, and only in a cyclic mode with slaves present.
    if (!r || r->cycleArmed || !CyclicMode(r->mode) || r->slaves.empty())
        return;
    r->cycleArmed = true;
    // The period is read at each arming, so a change made through Update takes effect on the next
    // cycle.
    r->port.Schedule(Settings().cyclePeriod, [this, r] {
        // A timer left from a stopped or replaced run does nothing.
        if (run_.get() != r)
            return;
        // The flag is cleared before the re-check, so a later ScheduleCycle can arm again after
        // the mode returns to cyclic.
        r->cycleArmed = false;
        if (r->closed || r->fatal || !CyclicMode(r->mode))
            return;
        DataCycle();
        // Re-arms after each cycle; it stops once the mode leaves cyclic or the table is empty.
        ScheduleCycle();
    });
}

bool ProtocolFirmware::ExchangeWithSlave(const ProtocolSlave& slave, const std::vector<uint8_t>& outputs,
                                         std::vector<uint8_t>& inputs)
{
    // Fails when the master has no address or the station has no snapshot.
    Run& r = *run_;
    std::optional<uint8_t> me = r.services->MasterAddress();
    std::shared_ptr<segment::Segment> bus = r.services->BusSegment();
    if (!me)
        return false;
    // Parameters and configuration are sent only on the first exchange, or after a failure made
    // the station forget them.
    if (!r.parameterised.count(slave.station)) {
        std::optional<segment::StationSnapshot> snap = bus->Snapshot(slave.station);
        if (!snap)
            return false;
        const uint16_t ident = snap->config.ident;
        // The parameter bytes carry the slave's ident, high byte first.
        const segment::Bytes prm{segment::prm::kLockReq, 1, 1, 11, static_cast<uint8_t>(ident >> 8),
                                 static_cast<uint8_t>(ident), 0};
        if (bus->SetParameters(*me, slave.station, prm) != segment::LinkStatus::Ok ||
            bus->CheckConfig(*me, slave.station, snap->config.config) != segment::LinkStatus::Ok)
            return false;
        r.parameterised.insert(slave.station);
    }
    segment::DpReply reply = bus->DataExchange(*me, slave.station, outputs);
    if (reply.status != segment::LinkStatus::Ok) {
        // A failed exchange forgets parameterisation, so the next cycle sends parameters again.
        r.parameterised.erase(slave.station);
        return false;
    }
    // A pending diagnosis is read right after the exchange; its result is not used here.
    if (reply.diagnosisWaiting)
        bus->ReadDiagnosis(*me, slave.station);
    inputs = std::move(reply.data);
    return true;
}

void ProtocolFirmware::DataCycle()
{
    // For each slave: choose its outputs, exchange them, and write changed inputs under the input
    // half; stations that entered exchange or got new inputs are reported together at the end.
    Run& r = *run_;
    plat::kernel::sim::MemoryWindow& m = r.memory;
    std::vector<uint8_t> newInputs;
    for (const ProtocolSlave& slave : r.slaves) {
        const size_t e = EntryAt(slave.station);
        const size_t inAt = pm::PROCESS_IMAGE + *slave.inputOffset;
        const size_t outAt = pm::PROCESS_IMAGE + *slave.outputOffset;
        // A table entry pointing past the window is not the firmware's to follow.
        if (inAt + slave.inputs > m.Size() || outAt + slave.outputs > m.Size())
            continue;
        // While the host holds the outputs the slave keeps the last ones.
        std::vector<uint8_t>& outputs = r.outputs[slave.station];
        // New stations start with zero outputs; existing ones keep their last outputs unless
        // replaced below.
        outputs.resize(slave.outputs, 0);
        // Outside operate modes the slave gets zeros; in operate modes it gets the host's image
        // only when the firmware takes the output half, and otherwise the last outputs.
        if (!OperateMode(r.mode)) {
            std::fill(outputs.begin(), outputs.end(), 0);
        } else if (TakeHalf(slave.station, pm::OUTPUT_HALF_SHIFT)) {
            if (!outputs.empty())
                m.ReadBytes(outAt, outputs.data(), outputs.size());
            GiveHalf(slave.station, pm::OUTPUT_HALF_SHIFT);
        }
        std::vector<uint8_t> inputs;
        // A failed exchange marks the station outside data exchange, which the host can see in its
        // semaphore byte.
        if (!ExchangeWithSlave(slave, outputs, inputs)) {
            m.Write8(e + pm::SLAVE_FIRMWARE_SEMAPHORE, pm::NOT_IN_DATA_EXCHANGE);
            continue;
        }
        // The first success after being outside exchange clears the mark and flags the station,
        // even if its inputs did not change.
        if (m.Read8(e + pm::SLAVE_FIRMWARE_SEMAPHORE) == pm::NOT_IN_DATA_EXCHANGE) {
            m.Write8(e + pm::SLAVE_FIRMWARE_SEMAPHORE, 0);
            newInputs.push_back(slave.station);
        }
        // The reply is padded with zeros or cut to the configured input size.
        inputs.resize(slave.inputs, 0);
        // If the host holds the input half, this cycle's inputs are dropped, and the next cycle
        // tries again.
        if (inputs.empty() || !TakeHalf(slave.station, pm::INPUT_HALF_SHIFT))
            continue;
        std::vector<uint8_t> old(inputs.size());
        m.ReadBytes(inAt, old.data(), old.size());
        // Only changed inputs are written and flagged; a station may be listed twice, which the OR
        // in PostData absorbs.
        if (old != inputs) {
            m.WriteBytes(inAt, inputs.data(), inputs.size());
            newInputs.push_back(slave.station);
        }
        GiveHalf(slave.station, pm::INPUT_HALF_SHIFT);
    }
    m.Write16(pm::DATA_CYCLE_COUNTER, ++r.counter);
    // Every cycle reports an output cycle, and DATA_INDICATION is added only when some station was
    // flagged.
    PostData(pm::DATA_OUTPUT_CYCLE | (newInputs.empty() ? 0 : pm::DATA_INDICATION), newInputs);
    // The cycle count is kept under mutex_ for Status.
    std::lock_guard<std::mutex> lock(mutex_);
    ++dataCycles_;
}

} // namespace sim::boards
