#include "Simulation/Boards/ProtocolFirmware.h"

#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/SharedMemoryLayout.h"
#include "Simulation/Boards/Board.h"
#include "Simulation/Boards/Controller.h"

#include <algorithm>

namespace sim::boards {

namespace {

namespace pm = protocolmem;

bool Touches(size_t offset, unsigned width, size_t at, size_t size)
{
    return offset < at + size && at < offset + width;
}

// Where the firmware writes entries of one kind, and how far they reach.
struct AreaPlace {
    size_t count;
    size_t offsets;
    size_t entries;
    size_t end;            // offset + 12 + length at most this
    size_t limitByte;      // the host's most per block
    size_t maxPerBlock;
    uint16_t signal;
};
constexpr AreaPlace kConfirmationArea{pm::CONFIRMATION_COUNT,    pm::CONFIRMATION_OFFSETS, pm::CONFIRMATION_ENTRIES,
                                      pm::CONFIRMATION_AREA_END, pm::MAX_CONFIRMATIONS,    pm::MAX_CONFIRMATIONS_PER_BLOCK,
                                      pm::SIGNAL_SERVICE_CON};
constexpr AreaPlace kIndicationArea{pm::INDICATION_COUNT,    pm::INDICATION_OFFSETS, pm::INDICATION_ENTRIES,
                                    pm::INDICATION_AREA_END, pm::MAX_INDICATIONS,    pm::MAX_INDICATIONS_PER_BLOCK,
                                    pm::SIGNAL_SERVICE_IND};

void WriteEntry(plat::kernel::sim::MemoryWindow& m, size_t at, const V6Entry& e)
{
    pm::ENTRY_HEADER h{};
    h.CommReference = e.commRef;
    h.Instance = e.instance;
    h.Service = e.service;
    h.Primitive = e.primitive;
    h.Result = e.result;
    h.ClientId = e.client;
    h.UserTag = e.tag;
    h.DataLength = static_cast<uint16_t>(e.data.size());
    m.WriteBytes(at, &h, sizeof h);
    if (!e.data.empty())
        m.WriteBytes(at + sizeof h, e.data.data(), e.data.size());
}

V6Entry ReadEntry(const plat::kernel::sim::MemoryWindow& m, size_t at, size_t room)
{
    pm::ENTRY_HEADER h{};
    m.ReadBytes(at, &h, sizeof h);
    V6Entry e;
    e.commRef = h.CommReference;
    e.instance = h.Instance;
    e.service = h.Service;
    e.primitive = h.Primitive;
    e.result = h.Result;
    e.client = h.ClientId;
    e.tag = h.UserTag;
    e.data.resize(std::min<size_t>(h.DataLength, room));
    if (!e.data.empty())
        m.ReadBytes(at + sizeof h, e.data.data(), e.data.size());
    return e;
}

} // namespace

// One run of the firmware, from the start marker to the next reset.
struct ProtocolFirmware::Run {
    explicit Run(Controller& controller) : controller(controller), memory(controller.Dpram()) {}

    Controller& controller;
    plat::kernel::sim::MemoryWindow& memory;
    std::unique_ptr<V6Services> services;
    bool closed = false;                 // the host closed the channel (0x4000)
    bool fatal = false;
    uint16_t pending = 0;                // bits to raise
    uint16_t raised = 0;                 // bits raised and not yet acknowledged
    bool interruptOpen = false;          // raised, the host's acknowledge not yet seen
    std::deque<V6Entry> confirmations;
    std::deque<V6Entry> indications;
    bool confirmationsPresented = false;
    bool indicationsPresented = false;
};

ProtocolFirmware::ProtocolFirmware(const ProtocolFirmwareSpec& spec) : spec_(spec) {}

ProtocolFirmware::~ProtocolFirmware() = default;

ProtocolFirmwareSpec ProtocolFirmware::Settings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return spec_;
}

void ProtocolFirmware::Update(const std::function<void(ProtocolFirmwareSpec&)>& change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change(spec_);
}

ProtocolStatus ProtocolFirmware::Status() const
{
    ProtocolStatus s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s.starts = starts_;
        s.signals = signals_;
        s.requests = requests_;
        s.refused = refused_;
    }
    Controller* controller = controller_;
    if (!controller)
        return s;
    std::lock_guard<std::recursive_mutex> board(controller->Mutex());
    if (run_) {
        s.running = !run_->closed;
        s.confirmationsWaiting = run_->confirmations.size();
        s.indicationsWaiting = run_->indications.size();
        s.confirmationsPresented = run_->confirmationsPresented;
        s.indicationsPresented = run_->indicationsPresented;
    }
    return s;
}

template <class F>
bool ProtocolFirmware::WithRun(F&& f)
{
    Controller* controller = controller_;
    if (!controller)
        return false;
    std::lock_guard<std::recursive_mutex> board(controller->Mutex());
    if (!run_ || run_->closed || run_->fatal)
        return false;
    f(*run_);
    controller->Owner().UpdateLineLocked();
    return true;
}

// ---- Start, reset, host writes ----

void ProtocolFirmware::Start(Controller& controller)
{
    controller_ = &controller;
    const ProtocolFirmwareSpec spec = Settings();
    run_ = std::make_unique<Run>(controller);
    run_->services = std::make_unique<V6Services>(controller, spec.segment, spec.cyclePeriod,
                                                  [this](V6Entry e) { Deliver(std::move(e)); });
    plat::kernel::sim::MemoryWindow& m = run_->memory;
    // The bootblock's identity lies under these fields: the firmware's own
    // areas start clear.
    for (size_t at = pm::FATAL_MODULE; at < pm::CHANNEL_MODE; ++at)
        m.Write8(at, 0);
    for (size_t i = 0; i < pm::VERSION_COUNT; ++i)
        m.Write16(pm::VERSIONS + 2 * i, spec.versions[i]);
    m.Write16(pm::FIRMWARE_SIGNAL, 0);
    m.Write16(pm::HOST_SIGNAL, 0);
    m.Write16(kConfirmationArea.count, 0);
    m.Write16(kIndicationArea.count, 0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++starts_;
    }
    HostWrite(controller, pm::START, 4);
}

void ProtocolFirmware::Reset(Controller&) { Stop(); }

void ProtocolFirmware::Stop()
{
    if (run_ && run_->services)
        run_->services->Shutdown();
    run_.reset();
}

void ProtocolFirmware::HostWrite(Controller& controller, size_t offset, unsigned width)
{
    if (!run_ || !Touches(offset, width, pm::START, 4))
        return;
    if (run_->memory.Read32(pm::START) == pm::START_MARKER && Settings().echo)
        run_->memory.Write32(pm::ECHO, pm::START_MARKER);
}

// ---- Host signals ----

void ProtocolFirmware::Command(Controller& controller, uint16_t command)
{
    if (!run_ || run_->fatal)
        return;
    const ProtocolFirmwareSpec spec = Settings();
    if (!spec.takesSignals)
        return;
    if (spec.takeDelay <= 0) {
        Take(controller, command);
        return;
    }
    controller.Schedule(spec.takeDelay, [this, command](Controller& c) {
        if (run_ && !run_->fatal && run_->memory.Read16(pm::HOST_SIGNAL) == command)
            Take(c, command);
    });
}

void ProtocolFirmware::Take(Controller& controller, uint16_t signal)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signals_.push_back(signal);
    }
    if (signal == pm::SIGNAL_ACKNOWLEDGE) {
        Acknowledged(controller);
        return;
    }
    run_->memory.Write16(pm::HOST_SIGNAL, 0);
    if (run_->closed)
        return;
    if (signal & pm::SIGNAL_CLOSE) {
        run_->closed = true;
        run_->services->Shutdown();
        run_->confirmations.clear();
        run_->indications.clear();
        return;
    }
    if (signal & pm::SIGNAL_SERVICE_CON) {
        run_->confirmationsPresented = false;
        Present(true);
    }
    if (signal & pm::SIGNAL_SERVICE_IND) {
        run_->indicationsPresented = false;
        Present(false);
    }
    if (signal & pm::SIGNAL_SERVICE_REQ_RES)
        TakeRequests(controller);
}

void ProtocolFirmware::Acknowledged(Controller& controller)
{
    Run& r = *run_;
    r.memory.Write16(pm::FIRMWARE_SIGNAL, r.memory.Read16(pm::FIRMWARE_SIGNAL) & ~r.raised);
    r.raised = 0;
    r.interruptOpen = false;
    if (Settings().answersAcknowledge)
        r.memory.Write16(pm::HOST_SIGNAL, pm::ACKNOWLEDGE_ANSWER);
    RaiseNext();
}

// ---- Requests ----

int16_t ProtocolFirmware::ResultFor(const V6Entry& request)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = spec_.refusals.begin(); it != spec_.refusals.end(); ++it) {
            if (it->client != static_cast<uint8_t>(request.client) || it->service != request.service)
                continue;
            const int16_t result = it->result;
            if (it->times > 0 && --it->times == 0)
                spec_.refusals.erase(it);
            return result;
        }
    }
    return V6Services::Serves(request) ? 0 : v6::kServiceNotServed;
}

void ProtocolFirmware::TakeRequests(Controller& controller)
{
    plat::kernel::sim::MemoryWindow& m = run_->memory;
    const size_t count = std::min<size_t>(m.Read16(pm::REQUEST_COUNT), pm::REQUEST_MAX_SERVICES);
    const ProtocolFirmwareSpec spec = Settings();
    std::vector<V6Entry> accepted;
    for (size_t i = 0; i < count; ++i) {
        const size_t offset = m.Read16(pm::REQUEST_OFFSETS + 4 * i);
        int16_t result = spec.blockResult;
        V6Entry request;
        if (offset > pm::REQUEST_OFFSET_MAX) {
            result = v6::kServiceNotServed;
        } else {
            request = ReadEntry(m, pm::REQUEST_ENTRIES + offset, pm::REQUEST_AREA_END - offset - pm::ENTRY_HEADER_SIZE);
            if (result == 0)
                result = ResultFor(request);
        }
        m.Write16(pm::REQUEST_RESULTS + 4 * i, static_cast<uint16_t>(result));
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        if (result != 0)
            ++refused_;
        else
            accepted.push_back(std::move(request));
    }
    m.Write16(pm::REQUEST_RESULT, static_cast<uint16_t>(spec.blockResult));
    Raise(pm::SIGNAL_SERVICE_REQ_RES);
    for (V6Entry& request : accepted) {
        auto execute = [this, request](Controller&) {
            if (run_ && !run_->closed && !run_->fatal)
                run_->services->Execute(request);
        };
        // After the acknowledge is on its way: the answer comes on the board's thread.
        controller.Schedule(spec.answerDelay, execute);
    }
}

// ---- Confirmations and indications ----

void ProtocolFirmware::Deliver(V6Entry entry)
{
    if (!run_ || run_->closed || run_->fatal)
        return;
    const bool confirmation = entry.primitive == v6::kPrimitiveConfirmation;
    (confirmation ? run_->confirmations : run_->indications).push_back(std::move(entry));
    Present(confirmation);
}

// Writes the next batch while the host has taken the last one.
void ProtocolFirmware::Present(bool confirmations)
{
    Run& r = *run_;
    const AreaPlace& area = confirmations ? kConfirmationArea : kIndicationArea;
    std::deque<V6Entry>& queue = confirmations ? r.confirmations : r.indications;
    bool& presented = confirmations ? r.confirmationsPresented : r.indicationsPresented;
    if (presented || queue.empty() || r.closed || r.fatal)
        return;
    const size_t limit = std::clamp<size_t>(r.memory.Read8(area.limitByte), 1, area.maxPerBlock);
    size_t count = 0;
    size_t offset = 0;
    while (count < limit && !queue.empty()) {
        const V6Entry& e = queue.front();
        const size_t end = offset + pm::ENTRY_HEADER_SIZE + e.data.size();
        if (end > area.end && count > 0)
            break;   // the rest go with the next batch
        if (end <= area.end) {
            r.memory.Write16(area.offsets + 2 * count, static_cast<uint16_t>(offset));
            WriteEntry(r.memory, area.entries + offset, e);
            ++count;
            offset = (end + 1) & ~size_t{1};
        }
        queue.pop_front();   // an entry that never fits is dropped
    }
    if (count == 0)
        return;
    r.memory.Write16(area.count, static_cast<uint16_t>(count));
    presented = true;
    Raise(area.signal);
}

// ---- Signals to the host ----

void ProtocolFirmware::Raise(uint16_t bits)
{
    run_->pending |= bits;
    RaiseNext();
}

void ProtocolFirmware::RaiseNext()
{
    Run& r = *run_;
    if (r.interruptOpen || r.pending == 0 || r.closed || r.fatal)
        return;
    r.memory.Write16(pm::FIRMWARE_SIGNAL, r.memory.Read16(pm::FIRMWARE_SIGNAL) | r.pending);
    r.raised = r.pending;
    r.pending = 0;
    r.interruptOpen = true;
    r.controller.RaiseInterrupt(sharedmem::SIGNATURE);
}

// ---- Injected events ----

bool ProtocolFirmware::InjectFatal(uint16_t module, uint16_t file, uint16_t error, uint32_t user,
                                   std::string_view text)
{
    return WithRun([&](Run& r) {
        r.memory.Write16(pm::FATAL_MODULE, module);
        r.memory.Write16(pm::FATAL_FILE, file);
        r.memory.Write16(pm::FATAL_ERROR, error);
        r.memory.Write32(pm::FATAL_USER, user);
        std::string field(text.substr(0, pm::FATAL_TEXT_SIZE));
        field.resize(pm::FATAL_TEXT_SIZE, '\0');
        r.memory.WriteBytes(pm::FATAL_TEXT, field.data(), field.size());
        r.memory.Write16(pm::FIRMWARE_SIGNAL, r.memory.Read16(pm::FIRMWARE_SIGNAL) | pm::SIGNAL_FATAL);
        r.fatal = true;
        r.services->Shutdown();
        r.controller.RaiseInterrupt(sharedmem::SIGNATURE);
    });
}

bool ProtocolFirmware::InjectEntry(V6Entry entry)
{
    return WithRun([&](Run&) { Deliver(std::move(entry)); });
}

bool ProtocolFirmware::InjectRawArea(bool confirmations, const RawArea& raw)
{
    return WithRun([&](Run& r) {
        const AreaPlace& area = confirmations ? kConfirmationArea : kIndicationArea;
        r.memory.Write16(area.count, raw.count);
        for (size_t i = 0; i < raw.offsets.size(); ++i) {
            r.memory.Write16(area.offsets + 2 * i, raw.offsets[i]);
            // Entries may reach past the area: that is the fault being shown.
            if (i < raw.entries.size())
                WriteEntry(r.memory, area.entries + raw.offsets[i], raw.entries[i]);
        }
        (confirmations ? r.confirmationsPresented : r.indicationsPresented) = true;
        Raise(area.signal);
    });
}

bool ProtocolFirmware::RaiseSignals(uint16_t bits)
{
    return WithRun([&](Run&) { Raise(bits); });
}

} // namespace sim::boards
