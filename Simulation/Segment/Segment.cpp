#include "Simulation/Segment/Segment.h"

#include "Simulation/Segment/Description.h"
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/Station.h"

#include <algorithm>
#include <set>

#include <iterator>

namespace sim::segment {

using plat::clock::Ticks;

namespace {

Dpv1Result LinkFailure(LinkStatus status)
{
    Dpv1Result r;
    r.outcome = status == LinkStatus::NoAnswer ? Dpv1Outcome::NoAnswer : Dpv1Outcome::Refused;
    r.link = status;
    return r;
}

Dpv1Result FaultResult(const Dpv1Fault& fault)
{
    Dpv1Result r;
    switch (fault.kind) {
    case Dpv1FaultKind::Error:
        r.outcome = Dpv1Outcome::Error;
        r.error = fault.error;
        break;
    case Dpv1FaultKind::NoAnswer:
        r.outcome = Dpv1Outcome::NoAnswer;
        r.link = LinkStatus::NoAnswer;
        break;
    case Dpv1FaultKind::Abort:
        r.outcome = Dpv1Outcome::Aborted;
        r.abortReason = fault.abortReason;
        r.abortDetail = fault.abortDetail;
        break;
    }
    return r;
}

LinkStatus Dpv1Status(const Dpv1Result& r)
{
    return r.outcome == Dpv1Outcome::NoAnswer ? LinkStatus::NoAnswer : r.link;
}

void Fail(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
}

} // namespace

Segment::Segment() = default;
Segment::~Segment() = default;

// --- Helpers (called with mutex_ held) ------------------------------------------

Ticks Segment::Prepare()
{
    Ticks now = plat::clock::Now();
    ApplyDueMoves(now);
    return now;
}

// A station whose address change has come due restarts at its new address.
// The target is reserved while the change waits; should it be taken all the
// same, the station comes back at its old address.
void Segment::ApplyDueMoves(Ticks now)
{
    if (now < nextMove_)
        return;
    nextMove_ = plat::clock::kForever;
    for (uint8_t a = 0; a < kStationCount; ++a) {
        Station* s = stations_[a].get();
        if (!s || !s->PendingAddress())
            continue;
        if (s->PendingAddress()->second > now) {
            nextMove_ = std::min(nextMove_, s->PendingAddress()->second);
            continue;
        }
        uint8_t target = s->PendingAddress()->first;
        if (target == a) {
            s->MoveTo(a);
        } else if (stations_[target]) {
            s->CancelAddressChange();
        } else {
            s->MoveTo(target);
            stations_[target] = std::move(stations_[a]);
        }
    }
}

bool Segment::AddressTaken(uint8_t address) const
{
    if (stations_[address])
        return true;
    for (const auto& s : stations_)
        if (s && s->PendingAddress() && s->PendingAddress()->first == address)
            return true;
    return false;
}

Station* Segment::Find(uint8_t address) const
{
    return address < kStationCount ? stations_[address].get() : nullptr;
}

LinkStatus Segment::Reach(const Station* s) const
{
    if (!s || s->PendingAddress() || s->Answer() == AnswerMode::Silent)
        return LinkStatus::NoAnswer;
    if (s->Answer() == AnswerMode::Negative)
        return s->NegativeStatus();
    return LinkStatus::Ok;
}

// The DP slave at `address` when it takes DP requests; otherwise nullptr
// with the link status the requester gets.
Station* Segment::DpStation(uint8_t address, LinkStatus& status, Ticks now)
{
    Station* s = Find(address);
    status = Reach(s);
    if (status != LinkStatus::Ok)
        return nullptr;
    if (!s->IsDp()) {
        status = LinkStatus::NotActivated;
        return nullptr;
    }
    s->Refresh(now);
    return s;
}

FdlStatusReply Segment::FdlStatus(uint8_t address) const
{
    const Station* s = Find(address);
    FdlStatusReply r;
    if (!s || s->PendingAddress() || s->Answer() == AnswerMode::Silent) {
        r.status = LinkStatus::NoAnswer;
        return r;
    }
    r.state = s->Config().type == StationType::Master ? s->Config().fdlState : FdlState::Passive;
    return r;
}

size_t Segment::OpenConnections(uint8_t station) const
{
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                             [station](const auto& c) { return c.second.station == station; }));
}

// Closes the connections to or from `address`, reporting each to observers.
size_t Segment::CloseConnections(uint8_t address, uint8_t reason, uint16_t detail, Events& events)
{
    size_t closed = 0;
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second.station == address || it->second.master == address) {
            events.aborts.push_back({it->first, it->second.master, it->second.station, reason, detail});
            it = connections_.erase(it);
            ++closed;
        } else {
            ++it;
        }
    }
    return closed;
}

template <class F>
bool Segment::WithStation(uint8_t address, F&& f)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Ticks now = Prepare();
    Station* s = Find(address);
    if (!s)
        return false;
    s->Refresh(now);
    return f(*s);
}

void Segment::Record(Events& events, Ticks now, uint8_t master, uint8_t station, Service service,
                     LinkStatus status, Bytes request, Bytes response)
{
    ++telegramCount_;
    if (Station* s = Find(station))
        s->CountTelegram();
    if (telegramObservers_.load())
        events.telegrams.push_back({now, master, station, service, status, std::move(request), std::move(response)});
}

void Segment::Publish(const Events& events)
{
    if (events.telegrams.empty() && events.aborts.empty())
        return;
    std::vector<Observer> observers;
    {
        std::lock_guard<std::mutex> lock(observerMutex_);
        observers = observers_;
    }
    for (const Observer& o : observers) {
        if (o.telegrams) {
            for (const Telegram& t : events.telegrams)
                o.observer->OnTelegram(t);
        }
        for (const ConnectionAbort& a : events.aborts)
            o.observer->OnConnectionAborted(a);
    }
}

// --- Stations ---------------------------------------------------------------

bool Segment::AddStation(const StationConfig& config, std::string* why)
{
    if (!ValidateStation(config, why))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Prepare();
    if (AddressTaken(config.address)) {
        Fail(why, "address " + std::to_string(config.address) + " in use");
        return false;
    }
    stations_[config.address] = std::make_unique<Station>(config);
    return true;
}

bool Segment::Load(std::string_view description, std::string* why)
{
    std::optional<std::vector<StationConfig>> stations = ParseDescription(description, why);
    if (!stations)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Prepare();
    for (const StationConfig& c : *stations) {
        if (AddressTaken(c.address)) {
            Fail(why, "address " + std::to_string(c.address) + " in use");
            return false;
        }
    }
    for (const StationConfig& c : *stations)
        stations_[c.address] = std::make_unique<Station>(c);
    return true;
}

bool Segment::RemoveStation(uint8_t address)
{
    Events events;
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Prepare();
        if (Find(address)) {
            CloseConnections(address, dpv1::kAbortTimeout, 0, events);
            stations_[address].reset();
            removed = true;
        }
    }
    Publish(events);
    return removed;
}

bool Segment::SetAnswerMode(uint8_t address, AnswerMode mode, LinkStatus negative)
{
    return WithStation(address, [&](Station& s) {
        s.SetAnswer(mode, negative);
        return true;
    });
}

bool Segment::HasStation(uint8_t address)
{
    return WithStation(address, [](Station&) { return true; });
}

std::vector<uint8_t> Segment::Addresses()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Prepare();
    std::vector<uint8_t> list;
    for (uint8_t a = 0; a < kStationCount; ++a)
        if (stations_[a])
            list.push_back(a);
    return list;
}

std::optional<StationSnapshot> Segment::Snapshot(uint8_t address)
{
    std::optional<StationSnapshot> snapshot;
    WithStation(address, [&](Station& s) {
        snapshot = s.Snapshot();
        snapshot->openConnections = OpenConnections(address);
        return true;
    });
    return snapshot;
}

// --- What the devices change --------------------------------------------------

bool Segment::SetInputs(uint8_t address, const Bytes& inputs)
{
    return WithStation(address, [&](Station& s) { return s.IsDp() && s.SetInputs(inputs); });
}

bool Segment::SetExtendedDiagnosis(uint8_t address, const Bytes& ext)
{
    return WithStation(address, [&](Station& s) {
        if (!s.IsDp())
            return false;
        s.SetExtendedDiagnosis(ext);
        return true;
    });
}

bool Segment::SetStaticDiagnosis(uint8_t address, bool on)
{
    return WithStation(address, [&](Station& s) {
        if (!s.IsDp())
            return false;
        s.SetStaticDiagnosis(on);
        return true;
    });
}

bool Segment::SetObject(uint8_t address, const Dpv1Object& object)
{
    if (object.data.size() > kMaxDpv1Length)
        return false;
    return WithStation(address, [&](Station& s) {
        if (!s.IsDp())
            return false;
        s.SetObject(object);
        return true;
    });
}

std::optional<Dpv1Object> Segment::Object(uint8_t address, uint8_t slot, uint8_t index)
{
    std::optional<Dpv1Object> object;
    WithStation(address, [&](Station& s) {
        object = s.Object(slot, index);
        return true;
    });
    return object;
}

bool Segment::InjectDpv1Fault(uint8_t address, const Dpv1Fault& fault)
{
    return WithStation(address, [&](Station& s) {
        if (!s.IsDp())
            return false;
        s.AddFault(fault);
        return true;
    });
}

bool Segment::ClearDpv1Faults(uint8_t address)
{
    return WithStation(address, [](Station& s) {
        s.ClearFaults();
        return true;
    });
}

bool Segment::SetAddressChangeDelay(uint8_t address, Ticks delay)
{
    return WithStation(address, [&](Station& s) {
        s.SetAddressChangeDelay(delay);
        return true;
    });
}

size_t Segment::AbortConnections(uint8_t address, uint8_t reason, uint16_t detail)
{
    Events events;
    size_t closed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Prepare();
        closed = CloseConnections(address, reason, detail, events);
    }
    Publish(events);
    return closed;
}

// --- FDL ---------------------------------------------------------------------

bool Segment::AttachMaster(const BusParameters& bus, std::string* why)
{
    if (bus.ownAddress > kMaxStationAddress) {
        Fail(why, "master address " + std::to_string(bus.ownAddress) + " out of range 0..126");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Prepare();
    Station* s = Find(bus.ownAddress);
    if (s && s->Bus()) {
        s->SetBus(bus);
        return true;
    }
    if (AddressTaken(bus.ownAddress)) {
        Fail(why, "address " + std::to_string(bus.ownAddress) + " in use");
        return false;
    }
    auto master = std::make_unique<Station>(MakeMaster(bus.ownAddress));
    master->SetBus(bus);
    stations_[bus.ownAddress] = std::move(master);
    return true;
}

bool Segment::DetachMaster(uint8_t address)
{
    Events events;
    bool detached = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Prepare();
        Station* s = Find(address);
        if (s && s->Bus()) {
            CloseConnections(address, dpv1::kAbortTimeout, 0, events);
            stations_[address].reset();
            detached = true;
        }
    }
    Publish(events);
    return detached;
}

std::optional<BusParameters> Segment::MasterParameters(uint8_t address)
{
    std::optional<BusParameters> bus;
    WithStation(address, [&](Station& s) {
        bus = s.Bus();
        return true;
    });
    return bus;
}

FdlStatusReply Segment::RequestFdlStatus(uint8_t master, uint8_t station)
{
    Events events;
    FdlStatusReply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Ticks now = Prepare();
        reply = FdlStatus(station);
        Record(events, now, master, station, Service::FdlStatus, reply.status, {},
               {static_cast<uint8_t>(reply.state)});
    }
    Publish(events);
    return reply;
}

std::vector<LiveListEntry> Segment::LiveList(uint8_t master)
{
    Events events;
    std::vector<LiveListEntry> list;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Ticks now = Prepare();
        const Station* self = Find(master);
        if (self && self->Bus()) {
            uint8_t hsa = std::min(self->Bus()->highestAddress, kMaxStationAddress);
            for (uint8_t a = 0; a <= hsa; ++a) {
                if (a == master) {
                    list.push_back({a, self->Config().fdlState});
                    continue;
                }
                FdlStatusReply r = FdlStatus(a);
                Record(events, now, master, a, Service::FdlStatus, r.status, {}, {static_cast<uint8_t>(r.state)});
                if (r.status == LinkStatus::Ok)
                    list.push_back({a, r.state});
            }
        }
    }
    Publish(events);
    return list;
}

// --- DP master services --------------------------------------------------------

template <class Body>
DpReply Segment::DpRequest(uint8_t master, uint8_t station, Service service, const Bytes& request, Body&& body)
{
    Events events;
    DpReply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Ticks now = Prepare();
        if (Station* s = DpStation(station, reply.status, now))
            body(*s, now, reply);
        Record(events, now, master, station, service, reply.status, request, reply.data);
    }
    Publish(events);
    return reply;
}

DpReply Segment::ReadDiagnosis(uint8_t master, uint8_t station)
{
    return DpRequest(master, station, Service::SlaveDiag, {}, [&](Station& s, Ticks now, DpReply& reply) {
        s.NoteContact(master, now);
        reply.data = s.Diagnosis(master);
    });
}

LinkStatus Segment::SetParameters(uint8_t master, uint8_t station, const Bytes& prm)
{
    return DpRequest(master, station, Service::SetPrm, prm,
                     [&](Station& s, Ticks now, DpReply&) { s.SetParameters(master, prm, now); })
        .status;
}

LinkStatus Segment::CheckConfig(uint8_t master, uint8_t station, const Bytes& cfg)
{
    return DpRequest(master, station, Service::ChkCfg, cfg,
                     [&](Station& s, Ticks now, DpReply&) { s.CheckConfig(master, cfg, now); })
        .status;
}

DpReply Segment::GetConfig(uint8_t master, uint8_t station)
{
    return DpRequest(master, station, Service::GetCfg, {}, [&](Station& s, Ticks now, DpReply& reply) {
        s.NoteContact(master, now);
        reply.data = s.Config().config;
    });
}

DpReply Segment::DataExchange(uint8_t master, uint8_t station, const Bytes& outputs)
{
    return DpRequest(master, station, Service::DataExchange, outputs,
                     [&](Station& s, Ticks now, DpReply& reply) { reply = s.DataExchange(master, outputs, now); });
}

DpReply Segment::ReadInputs(uint8_t master, uint8_t station)
{
    return DpRequest(master, station, Service::ReadInputs, {},
                     [](Station& s, Ticks, DpReply& reply) { reply.data = s.Inputs(); });
}

DpReply Segment::ReadOutputs(uint8_t master, uint8_t station)
{
    return DpRequest(master, station, Service::ReadOutputs, {},
                     [](Station& s, Ticks, DpReply& reply) { reply.data = s.Outputs(); });
}

LinkStatus Segment::GlobalControl(uint8_t master, uint8_t station, uint8_t command, uint8_t group)
{
    Events events;
    LinkStatus status = LinkStatus::Ok;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Ticks now = Prepare();
        if (station == kBroadcastAddress) {
            for (const auto& s : stations_) {
                if (s && s->IsDp() && Reach(s.get()) == LinkStatus::Ok) {
                    s->Refresh(now);
                    s->GlobalControl(master, command, group, now);
                }
            }
        } else if (Station* s = DpStation(station, status, now)) {
            s->GlobalControl(master, command, group, now);
        }
        Record(events, now, master, station, Service::GlobalControl, status, {command, group}, {});
    }
    Publish(events);
    return status;
}

LinkStatus Segment::SetSlaveAddress(uint8_t master, uint8_t station, uint8_t newAddress, uint16_t ident,
                                    bool noAddressChange)
{
    Events events;
    LinkStatus status;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Ticks now = Prepare();
        if (Station* s = DpStation(station, status, now)) {
            if (!s->AcceptsAddressChange(ident)) {
                status = LinkStatus::NotActivated;
            } else if (newAddress > kMaxStationAddress || (newAddress != station && AddressTaken(newAddress))) {
                status = LinkStatus::UserError;
            } else {
                CloseConnections(station, dpv1::kAbortTimeout, 0, events);
                s->BeginAddressChange(newAddress, noAddressChange, now + s->Config().ssaDelay);
                nextMove_ = std::min(nextMove_, now + s->Config().ssaDelay);
                ApplyDueMoves(now);
            }
        }
        Record(events, now, master, station, Service::SetSlaveAddress, status,
               {newAddress, static_cast<uint8_t>(ident >> 8), static_cast<uint8_t>(ident & 0xFF),
                static_cast<uint8_t>(noAddressChange ? 1 : 0)},
               {});
    }
    Publish(events);
    return status;
}

// --- DPV1 ----------------------------------------------------------------------

// A read or write of one object, after an injected fault if one matches.
Dpv1Result Segment::ObjectRequest(Station& s, Dpv1Operation op, uint8_t slot, uint8_t index, uint8_t length,
                                  const Bytes& data)
{
    if (std::optional<Dpv1Fault> fault = s.TakeFault(op, slot, index))
        return FaultResult(*fault);
    if (op == Dpv1Operation::Read)
        return s.ReadObject(slot, index, static_cast<uint8_t>(std::min<size_t>(length, kMaxDpv1Length)));
    return s.WriteObject(slot, index, data);
}

Dpv1Result Segment::C1Request(uint8_t master, uint8_t station, Dpv1Operation op, uint8_t slot, uint8_t index,
                              uint8_t length, const Bytes& data)
{
    const bool read = op == Dpv1Operation::Read;
    Events events;
    Dpv1Result r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Ticks now = Prepare();
        LinkStatus status;
        Station* s = DpStation(station, status, now);
        if (!s)
            r = LinkFailure(status);
        else if (!s->Config().dpv1 || !s->InDataExchangeWith(master))
            r = LinkFailure(LinkStatus::NotActivated);
        else {
            s->NoteContact(master, now);
            r = ObjectRequest(*s, op, slot, index, length, data);
        }
        Bytes request{slot, index};
        if (read)
            request.push_back(length);
        else
            request.insert(request.end(), data.begin(), data.end());
        Record(events, now, master, station, read ? Service::Dpv1Read : Service::Dpv1Write, Dpv1Status(r),
               std::move(request), read ? r.data : Bytes{});
    }
    Publish(events);
    return r;
}

Dpv1Result Segment::ReadC1(uint8_t master, uint8_t station, uint8_t slot, uint8_t index, uint8_t length)
{
    return C1Request(master, station, Dpv1Operation::Read, slot, index, length, {});
}

Dpv1Result Segment::WriteC1(uint8_t master, uint8_t station, uint8_t slot, uint8_t index, const Bytes& data)
{
    return C1Request(master, station, Dpv1Operation::Write, slot, index, 0, data);
}

Dpv1Result Segment::Initiate(uint8_t master, uint8_t station)
{
    Events events;
    Dpv1Result r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Ticks now = Prepare();
        LinkStatus status;
        Station* s = DpStation(station, status, now);
        if (!s) {
            r = LinkFailure(status);
        } else if (!s->Config().dpv1) {
            r = LinkFailure(LinkStatus::NotActivated);
        } else if (std::optional<Dpv1Fault> fault = s->TakeFault(Dpv1Operation::Initiate, 0, 0)) {
            r = FaultResult(*fault);
        } else if (OpenConnections(station) >= s->Config().c2Connections) {
            r = LinkFailure(LinkStatus::NoResource);
        } else {
            r.connection = nextConnection_++;
            r.maxLenDataUnit = s->Config().maxLenDataUnit;
            connections_[r.connection] = {master, station};
        }
        Record(events, now, master, station, Service::Dpv1Initiate, Dpv1Status(r), {},
               {r.maxLenDataUnit});
    }
    Publish(events);
    return r;
}

// A class-2 read or write. A time-out or an abort ends the connection.
Dpv1Result Segment::ConnectionRequest(uint32_t connection, Dpv1Operation op, uint8_t slot, uint8_t index,
                                      uint8_t length, const Bytes& data, Events& events)
{
    Ticks now = Prepare();
    auto it = connections_.find(connection);
    if (it == connections_.end()) {
        Dpv1Result r;
        r.outcome = Dpv1Outcome::Aborted;
        return r;
    }
    Connection c = it->second;
    LinkStatus status;
    Station* s = DpStation(c.station, status, now);
    Dpv1Result r = s ? ObjectRequest(*s, op, slot, index, length, data) : LinkFailure(status);
    if (r.outcome == Dpv1Outcome::NoAnswer || r.outcome == Dpv1Outcome::Aborted)
        connections_.erase(connection);
    Bytes request{slot, index};
    if (op == Dpv1Operation::Read)
        request.push_back(length);
    else
        request.insert(request.end(), data.begin(), data.end());
    Record(events, now, c.master, c.station, op == Dpv1Operation::Read ? Service::Dpv1Read : Service::Dpv1Write,
           Dpv1Status(r), std::move(request), r.data);
    return r;
}

Dpv1Result Segment::Read(uint32_t connection, uint8_t slot, uint8_t index, uint8_t length)
{
    Events events;
    Dpv1Result r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        r = ConnectionRequest(connection, Dpv1Operation::Read, slot, index, length, {}, events);
    }
    Publish(events);
    return r;
}

Dpv1Result Segment::Write(uint32_t connection, uint8_t slot, uint8_t index, const Bytes& data)
{
    Events events;
    Dpv1Result r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        r = ConnectionRequest(connection, Dpv1Operation::Write, slot, index, 0, data, events);
    }
    Publish(events);
    return r;
}

void Segment::Abort(uint32_t connection)
{
    Events events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Ticks now = Prepare();
        auto it = connections_.find(connection);
        if (it != connections_.end()) {
            Record(events, now, it->second.master, it->second.station, Service::Dpv1Abort, LinkStatus::Ok, {}, {});
            connections_.erase(it);
        }
    }
    Publish(events);
}

// --- Observers ------------------------------------------------------------------

void Segment::AddObserver(std::shared_ptr<SegmentObserver> observer, bool telegrams)
{
    std::lock_guard<std::mutex> lock(observerMutex_);
    observers_.push_back({std::move(observer), telegrams});
    telegramObservers_ = telegramObservers_ || telegrams;
}

void Segment::RemoveObserver(const std::shared_ptr<SegmentObserver>& observer)
{
    std::lock_guard<std::mutex> lock(observerMutex_);
    std::erase_if(observers_, [&](const Observer& o) { return o.observer == observer; });
    telegramObservers_ = std::any_of(observers_.begin(), observers_.end(), [](const Observer& o) { return o.telegrams; });
}

uint64_t Segment::TelegramCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return telegramCount_;
}

plat::clock::Ticks SlotTimes(const BusParameters& bus, int64_t count)
{
    // Bits per second by FMB baud-rate code.
    constexpr int64_t kBitRates[] = {9600, 19200, 93750, 187500, 500000, 0, 1500000, 3000000, 6000000, 12000000,
                                     0, 45450};
    const int64_t rate = bus.baudCode < std::size(kBitRates) ? kBitRates[bus.baudCode] : 0;
    return rate > 0 ? count * bus.slotTime * plat::clock::kTicksPerSecond / rate : 0;
}

plat::clock::Ticks NoAnswerTime(const BusParameters& bus) { return SlotTimes(bus, int64_t(bus.maxRetry) + 1); }

} // namespace sim::segment
