/*
 * Simulates the board's service engine on a dual-ported memory window. The host's commands arrive
 * through Command: a request is read from the request area, checked against injected refusals and
 * limits, and run later through Later by the DP master or DP-slave part, whose answers come back
 * through Confirm. Confirmations wait in queue_, and Present writes one at a time into the
 * confirmation area, the next only after the host reports the last one taken. A shared Inbox
 * collects data exchange telegrams and connection aborts from the bus on other threads, and Tick
 * hands them to the two parts. FaultPlan and RequestLog are shared with tests under their own
 * mutexes.
 */
#include "Simulation/Boards/ServiceEngine.h"

#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Simulation/Boards/ClassicLayout.h"

#include <algorithm>
#include <cstring>

namespace sim::boards {

namespace {

using svc::Block;
using svc::Bytes;

// Bounds of what the bus may leave in the inbox between two ticks.
constexpr size_t kMaxArrivals = 4096;
constexpr size_t kMaxAborts = 256;

// Lists the services each layer accepts; any other layer yields false, although Check refuses
// other layers before it calls this.
bool KnownService(uint8_t layer, uint8_t service)
{
    switch (layer) {
    case LAYER_FMB:
        return service == FMB_SERVICE_20 || service == FMB_EXIT || service == FMB_SET_BUSPARAMETER ||
               service == svc::fmb::FMB_READ_BUSPARAMETER || service == svc::fmb::FMB_SERVICE_25 ||
               service == svc::fmb::FMB_LIVE_LIST || service == FMB_SET_CONFIGURATION;
    case LAYER_DP:
        switch (service) {
        case DP_SLAVE_DIAG:
        case DP_SET_SLAVE_ADD:
        case DP_INITIATE:
        case DP_ABORT:
        case DP_READ:
        case DP_WRITE:
        case DP_INIT_MASTER:
        case DP_ACT_PARAM_LOC:
        case DP_EXIT_MASTER:
        case svc::dp::DP_DOWNLOAD_PIECE:
        case svc::dp::DP_DOWNLOAD_BEGIN:
        case svc::dp::DP_DOWNLOAD_END: return true;
        default: return false;
        }
    case LAYER_DPS:
        return service == DPS_START || service == DPS_STOP;
    default:
        return false;
    }
}

} // namespace

// ---- Request log ----------------------------------------------------------------------

void RequestLog::Add(const svc::Block& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps at most kCapacity entries: the 257th Add drops the oldest, so Taken returns the latest
    // 256, oldest first.
    if (taken_.size() == kCapacity)
        taken_.pop_front();
    taken_.push_back(request);
}

std::vector<svc::Block> RequestLog::Taken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, so the caller gets a snapshot that later Adds don't change.
    return {taken_.begin(), taken_.end()};
}

void RequestLog::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    taken_.clear();
}

// ---- Fault plan ---------------------------------------------------------------------

void FaultPlan::Update(const std::function<void(EngineFaults&)>& change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The change runs under the lock, so it must not call back into this FaultPlan; std::mutex is
    // not recursive.
    change(faults_);
}

EngineFaults FaultPlan::Get() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

bool FaultPlan::Silent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.silent;
}

plat::clock::Ticks FaultPlan::FreeDelay() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.freeDelay;
}

uint8_t FaultPlan::TakeRefusal(uint8_t layer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // There is no refusal when the count is used up or a layer filter names another layer. For
    // example, refuseTimes 2 with refuseLayer DP refuses the next two DP requests and lets FMB
    // requests through without using up a count.
    if (faults_.refuseTimes == 0 || (faults_.refuseLayer && *faults_.refuseLayer != layer))
        return 0;
    --faults_.refuseTimes;
    return faults_.refuseCode;
}

std::optional<ServiceFault> FaultPlan::TakeServiceFault(uint8_t layer, uint8_t service)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = faults_.services.begin(); it != faults_.services.end(); ++it) {
        if (it->layer != layer || it->service != service)
            continue;
        // The copy is returned before the count changes. times 0 means every request and is never
        // decremented; times 1 erases the entry after this hit. The erase invalidates it, and the
        // loop returns at once.
        ServiceFault fault = *it;
        if (it->times > 0 && --it->times == 0)
            faults_.services.erase(it);
        return fault;
    }
    return std::nullopt;
}

// ---- What the bus tells the engine ----------------------------------------------------

// Called on whichever thread drives the bus, outside the segment's lock; the
// engine takes what it collected at its next tick. Outlives the engine when a
// call is still under way.
struct ServiceEngine::Inbox : segment::SegmentObserver {
    std::mutex mutex;
    // -1 matches no station, so while nothing is watched no telegram passes the station check.
    int watched = -1;
    std::vector<Bytes> arrivals;
    std::vector<segment::ConnectionAbort> aborts;

    void OnTelegram(const segment::Telegram& t) override
    {
        // Only successful data exchange telegrams are kept, and they are filtered before the lock
        // is taken.
        if (t.service != segment::Service::DataExchange || t.status != segment::LinkStatus::Ok)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        // Once kMaxArrivals telegrams are waiting, further ones are dropped until the next Tick
        // swaps the vector out.
        if (t.station == watched && arrivals.size() < kMaxArrivals)
            arrivals.push_back(t.request);
    }
    void OnConnectionAborted(const segment::ConnectionAbort& a) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (aborts.size() < kMaxAborts)
            aborts.push_back(a);
    }
};

// ---- Engine -----------------------------------------------------------------------------

ServiceEngine::ServiceEngine(EnginePort& port, DataObjects& objects, EngineSettings settings, FaultPlan& faults)
    : port_(port), objects_(objects), settings_(std::move(settings)), faults_(faults),
      alive_(std::make_shared<int>(0)), inbox_(std::make_shared<Inbox>()), master_(*this),
      slave_(*this, settings_.dpsBacklog)
{
    // Without a supplied segment the engine gets a bus of its own, so Bus() always has a segment
    // to dereference.
    if (!settings_.segment)
        settings_.segment = std::make_shared<segment::Segment>();
    settings_.segment->AddObserver(inbox_, false);
    master_.SetBusPace(true);
    // A block of the previous run is gone; the area is free.
    plat::kernel::sim::MemoryWindow& d = port_.Dpram();
    d.Write16(dpram::HDR_CON_DATA_LENGTH, 0);
    d.Write8(dpram::HDR_CON_AVAILABLE, 0);
}

// alive_ is released first, so every action already scheduled through Later finds its weak pointer
// expired and does nothing. The inbox leaves the segment last.
ServiceEngine::~ServiceEngine()
{
    alive_.reset();
    master_.Shutdown();
    slave_.Shutdown();
    settings_.segment->RemoveObserver(inbox_);
}

plat::kernel::sim::MemoryWindow& ServiceEngine::Dpram() { return port_.Dpram(); }

void ServiceEngine::Later(plat::clock::Ticks delay, std::function<void()> action)
{
    // Only a weak reference goes into the scheduled action, so the action doesn't keep the token
    // alive. Once the engine is gone, lock() yields null and the action is skipped.
    std::weak_ptr<int> alive = alive_;
    port_.Schedule(delay, [alive, action = std::move(action)] {
        if (alive.lock())
            action();
    });
}

void ServiceEngine::Interrupt(uint16_t type) { port_.RaiseInterrupt(type); }

void ServiceEngine::Watch(std::optional<uint8_t> station)
{
    {
        std::lock_guard<std::mutex> lock(inbox_->mutex);
        // Arrivals are cleared along with the change, so telegrams of the previous station never
        // reach the slave part at the next tick.
        inbox_->watched = station ? *station : -1;
        inbox_->arrivals.clear();
    }
    // Telegrams are recorded for the inbox only while it watches a station.
    settings_.segment->RemoveObserver(inbox_);
    settings_.segment->AddObserver(inbox_, station.has_value());
}

void ServiceEngine::Command(uint16_t command)
{
    // Only the low byte selects the command, so two words with the same low byte act alike.
    switch (static_cast<uint8_t>(command)) {
    case dpram::CMD_REQUEST: TakeRequest(); break;
    case dpram::CMD_CONFIRMATION_TAKEN: ConfirmationTaken(); break;
    case dpram::CMD_CYCLE_END: master_.CycleEnd(); break;
    case dpram::CMD_DPS_INPUT: slave_.InputWritten(); break;
    case dpram::CMD_DPS_OUTPUT_TAKEN: slave_.OutputTaken(); break;
    default: break;   // 0x0E and 0x0D ask for nothing
    }
}

// ---- Request area -----------------------------------------------------------------------

void ServiceEngine::TakeRequest()
{
    plat::kernel::sim::MemoryWindow& d = port_.Dpram();
    // When nothing is pending the command came without a request: nothing is read, and no counter
    // or interrupt changes.
    if (d.Read8(dpram::HDR_REQ_PENDING) == 0)
        return;
    Block request;
    uint8_t result = 0;
    uint16_t headerLength = d.Read16(dpram::HDR_REQ_HEADER_LENGTH);
    uint16_t dataLength = d.Read16(dpram::HDR_REQ_DATA_LENGTH);
    // The header must be exactly a service descriptor, and the data must fit both the configured
    // limit and the area. Otherwise the request is refused with a size error before any of it is
    // read.
    if (headerLength != SERVICE_DESCR_SIZE || dataLength > settings_.maxRequestLength ||
        dataLength > classic::kAreaSize) {
        result = E_IF_INVALID_DATA_SIZE;
    } else {
        d.ReadBytes(classic::kRequestHeader, &request.header, sizeof request.header);
        request.data.resize(dataLength);
        d.ReadBytes(classic::kRequestData, request.data.data(), dataLength);
        result = Check(request);
    }
    // The result first: the host reads it once byte 24 is clear.
    d.Write8(dpram::HDR_REQ_RESULT, result);
    d.Write8(dpram::HDR_REQ_PENDING, 0);
    // requests_ counts every pending request seen, and refused_ counts those with a nonzero
    // result.
    ++requests_;
    if (result != 0)
        ++refused_;
    // The area is freed for refused requests as well, so the host can send the next one.
    RequestAreaFree();
    if (result != 0)
        return;
    if (settings_.log)
        settings_.log->Add(request);
    // From here until Execute runs, the request counts among those outstanding in Check.
    ++executing_;
    std::optional<ServiceFault> fault = faults_.TakeServiceFault(request.header.layer, request.header.service);
    // Only a Delay fault postpones execution; every other case is scheduled with delay 0.
    plat::clock::Ticks delay = fault && fault->kind == ServiceFault::Kind::Delay ? fault->delay : 0;
    Later(delay, [this, request = std::move(request), fault] { Execute(request, fault); });
}

uint8_t ServiceEngine::Check(const Block& request)
{
    const service_descr& h = request.header;
    // An injected refusal is checked before everything else, even a fatal engine, and uses up one
    // count.
    if (uint8_t code = faults_.TakeRefusal(h.layer))
        return code;
    if (fatal_)
        return dpram::REQUEST_RESULT_FATAL;
    if (h.primitive != PRIMITIVE_REQ)
        return E_IF_INVALID_PRIMITIVE;
    if (h.layer == LAYER_1 || h.layer == LAYER_4 || h.layer == LAYER_FDLIF)
        return E_IF_NOT_SUPPORTED;
    if (h.layer != LAYER_FMB && h.layer != LAYER_DP && h.layer != LAYER_DPS)
        return E_IF_INVALID_LAYER;
    if (!KnownService(h.layer, h.service))
        return E_IF_INVALID_SERVICE;
    // The limit counts executing requests, queued blocks and the presented one. For example, with
    // maxOutstanding 16, 10 executing, 5 queued and 1 presented make 16, and the request is
    // refused.
    if (executing_ + queue_.size() + (presented_ ? 1 : 0) >= settings_.maxOutstanding)
        return E_IF_NO_PARALLEL_SERVICES;
    return 0;
}

void ServiceEngine::RequestAreaFree()
{
    // Without a free delay the host is told at once. With one, freePending_ keeps
    // ConfirmationTaken from sending the same interrupt early.
    plat::clock::Ticks delay = faults_.FreeDelay();
    if (delay <= 0) {
        Interrupt(dpram::IRQ_REQUEST_FREE);
        return;
    }
    freePending_ = true;
    Later(delay, [this] {
        freePending_ = false;
        // A controller that failed meanwhile frees nothing: the host fails what waits.
        if (!fatal_)
            Interrupt(dpram::IRQ_REQUEST_FREE);
    });
}

void ServiceEngine::Execute(const Block& request, const std::optional<ServiceFault>& fault)
{
    // The count drops even when nothing follows, so a fatal or unanswered request no longer blocks
    // new ones.
    --executing_;
    if (fatal_)
        return;
    if (fault && fault->kind == ServiceFault::Kind::NoAnswer)
        return;
    if (fault && fault->kind == ServiceFault::Kind::Negative) {
        // A negative confirmation carries the fault's status and the request's first data byte,
        // and is queued like any answer.
        Confirm(StatusConfirmation(request.header, fault->status, svc::Get8(request.data, 0), svc::dp::kDpv1ConLength));
        return;
    }
    if (request.header.layer == LAYER_DPS)
        slave_.Execute(request);
    else
        master_.Execute(request);
    // After the part has executed the request, it may now need periodic work.
    WantTick();
}

// ---- Confirmation area ---------------------------------------------------------------------

void ServiceEngine::Confirm(Block block)
{
    // Every block is queued first; Present shows it only if the area is free, otherwise
    // ConfirmationTaken presents it later.
    queue_.push_back(std::move(block));
    Present(dpram::IRQ_CONFIRMATION);
}

void ServiceEngine::Present(uint16_t interrupt)
{
    plat::kernel::sim::MemoryWindow& d = port_.Dpram();
    // Nothing is shown while a block is presented, the queue is empty, the controller is silent,
    // or the host has not yet cleared the available flag.
    if (presented_ || queue_.empty() || faults_.Silent() || d.Read8(dpram::HDR_CON_AVAILABLE) != 0)
        return;
    Block b = std::move(queue_.front());
    queue_.pop_front();
    // Data longer than the area is cut to classic::kAreaSize, and the written length is that of
    // the cut data.
    size_t n = std::min(b.data.size(), classic::kAreaSize);
    d.WriteBytes(classic::kConfirmationHeader, &b.header, sizeof b.header);
    d.WriteBytes(classic::kConfirmationData, b.data.data(), n);
    d.Write16(dpram::HDR_CON_DATA_LENGTH, static_cast<uint16_t>(n));
    d.Write8(dpram::HDR_CONTROLLER_ERROR, b.error);
    // The header, data, length and error byte are written before the available flag, so the host
    // never sees the flag over a partial block.
    d.Write8(dpram::HDR_CON_AVAILABLE, 1);
    presented_ = true;
    // The exception indication always comes with 0xB0, also when it had to
    // wait behind another block: the host takes it anyway and starts again.
    Interrupt(b.error == dpram::REQUEST_RESULT_FATAL ? dpram::IRQ_FATAL : interrupt);
}

void ServiceEngine::ConfirmationTaken()
{
    // A take without a presented block is ignored, so a repeated command changes nothing.
    if (!presented_)
        return;
    presented_ = false;
    // The area takes the next request again (unless it is kept busy on purpose).
    if (!freePending_)
        Interrupt(dpram::IRQ_REQUEST_FREE);
    Present(dpram::IRQ_CONFIRMATION);
}

// ---- Periodic work -----------------------------------------------------------------------

void ServiceEngine::WantTick()
{
    // At most one tick is scheduled at a time, and none while fatal or while neither part has
    // periodic work.
    if (tickArmed_ || fatal_ || !(master_.WantsTick() || slave_.WantsTick()))
        return;
    tickArmed_ = true;
    // A cycling master ticks at the pace of its bus cycle; the other
    // periodic work (DP slave, connections) at the configured period.
    Later(master_.Cyclic() ? master_.CycleTime() : settings_.cyclePeriod, [this] { Tick(); });
}

void ServiceEngine::Tick()
{
    // Cleared first, so the WantTick at the end can arm the next tick.
    tickArmed_ = false;
    if (fatal_)
        return;
    // A silent controller collects nothing; the inbox keeps filling up to its limits until the
    // silence ends.
    if (!faults_.Silent()) {
        std::vector<Bytes> arrivals;
        std::vector<segment::ConnectionAbort> aborts;
        {
            std::lock_guard<std::mutex> lock(inbox_->mutex);
            // The swap empties the inbox in one short locked step. Aborts reach the master, and
            // arrivals reach the slave, before either part ticks.
            arrivals.swap(inbox_->arrivals);
            aborts.swap(inbox_->aborts);
        }
        master_.OnAborts(aborts);
        slave_.OnArrivals(arrivals);
        master_.Tick();
        slave_.Tick();
    }
    WantTick();
}

// ---- Injected events -----------------------------------------------------------------------

void ServiceEngine::InjectFatal(uint32_t info1, uint16_t info2)
{
    // Set first, so Check refuses new requests, Execute drops those in flight, and Tick stops.
    fatal_ = true;
    master_.Shutdown();
    slave_.Shutdown();
    objects_.SetExceptionInfo(info1, info2);
    plat::kernel::sim::MemoryWindow& d = port_.Dpram();
    d.Write32(dpram::HDR_EXCEPTION_INFO_1, info1);
    d.Write16(dpram::HDR_EXCEPTION_INFO_2, info2);
    // What is queued is lost; the exception indication carries the fatal code.
    queue_.clear();
    Block ind;
    ind.header.layer = LAYER_FMB_USR;
    ind.header.service = FMB_EXCEPTION;
    ind.header.primitive = PRIMITIVE_IND;
    ind.data.assign(svc::fmb::kExceptionLength, 0);
    // The indication data holds info1 in its first 4 bytes and info2 in the next 2, in native byte
    // order.
    std::memcpy(ind.data.data(), &info1, 4);
    std::memcpy(ind.data.data() + 4, &info2, 2);
    ind.error = dpram::REQUEST_RESULT_FATAL;
    queue_.push_back(std::move(ind));
    // If the area is free, the indication is presented with the fatal interrupt. Otherwise only
    // the interrupt is raised, and the indication waits in the queue behind the presented block.
    if (!presented_ && d.Read8(dpram::HDR_CON_AVAILABLE) == 0)
        Present(dpram::IRQ_FATAL);
    else
        Interrupt(dpram::IRQ_FATAL);
}

void ServiceEngine::InjectFallback() { master_.Fallback(); }

void ServiceEngine::InjectBlock(Block block) { Confirm(std::move(block)); }

// A snapshot of the counters and of the parts' states. It takes no lock of its own.
EngineStatus ServiceEngine::Status() const
{
    EngineStatus s;
    s.fatal = fatal_;
    s.masterState = master_.State();
    s.masterAddress = master_.Address();
    s.connections = master_.Connections();
    s.busCycles = master_.BusCycles();
    s.hostCycles = master_.HostCycles();
    s.dpsStarted = slave_.Started();
    s.dpsArrivals = slave_.Arrivals();
    s.dpsLost = slave_.Lost();
    s.dpsWaiting = slave_.Waiting();
    s.requests = requests_;
    s.refused = refused_;
    s.blocksWaiting = queue_.size();
    s.blockPresented = presented_;
    return s;
}

} // namespace sim::boards
