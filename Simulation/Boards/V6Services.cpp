/*
 * Bridges V6 requests to the DP master, which takes V5-form blocks. Execute converts a request
 * with V5Form, runs it on the master and keeps the request in current_ meanwhile, so that Confirm
 * can turn the master's confirmation back into V6 form with V6Confirmation and pass it to
 * deliver_. DP 19 (write parameters) is answered here without the master. Connection aborts
 * reported by the segment wait in a mutex-guarded Inbox until a Tick, scheduled every cyclePeriod_
 * through the port, hands them to the master. Scheduled work checks alive_, so none of it runs
 * once the services are destroyed.
 */
#include "Simulation/Boards/V6Services.h"

#include "Include/BusParameters.h"
#include "Simulation/Boards/Controller.h"
#include "Simulation/Segment/DpConfig.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>

namespace sim::boards {

namespace {

using svc::Block;
using svc::Bytes;
namespace dp = svc::dp;

// Bounds of what the bus may leave in the inbox between two ticks.
constexpr size_t kMaxAborts = 256;

// Reading past the end yields 0, so a short request reads as if zero-filled instead of indexing
// out of range.
uint8_t At(const Bytes& b, size_t i) { return i < b.size() ? b[i] : 0; }
// Two bytes, high byte first: {0x12, 0x34} at i gives 0x1234; a missing byte counts as 0.
uint16_t Be16(const Bytes& b, size_t i) { return static_cast<uint16_t>(At(b, i) << 8 | At(b, i + 1)); }
uint32_t Be32(const Bytes& b, size_t i) { return uint32_t{Be16(b, i)} << 16 | Be16(b, i + 2); }
// Unlike At, the writers do no bounds check: i + 1 (i + 3 for PutBe32) must lie inside b, which
// the fixed-length buffers built below ensure.
void PutBe16(Bytes& b, size_t i, uint16_t v)
{
    b[i] = static_cast<uint8_t>(v >> 8);
    b[i + 1] = static_cast<uint8_t>(v);
}
void PutBe32(Bytes& b, size_t i, uint32_t v)
{
    PutBe16(b, i, static_cast<uint16_t>(v >> 16));
    PutBe16(b, i + 2, static_cast<uint16_t>(v));
}

uint8_t ClientOf(const V6Entry& e) { return static_cast<uint8_t>(e.client); }

// Empty data is never a master record; otherwise the first byte decides.
bool IsMasterRecord(const V6Entry& e) { return !e.data.empty() && e.data[0] == v6::kMasterRecord; }

// The V5 form of a request: header and data the DP master takes.
Block Request(const V6Entry& e, UCHAR layer, UCHAR service, Bytes data)
{
    // Only these header fields are set; the rest keep their default values.
    Block b;
    b.header.comm_ref = e.commRef;
    b.header.layer = layer;
    b.header.service = service;
    b.header.primitive = PRIMITIVE_REQ;
    b.data = std::move(data);
    return b;
}

// ---- V6 requests in the DP master's form ----

// FMB 19, the master's record (443 bytes, numbers big-endian): station 2,
// baud rate 3, slot time 4, min and max TSDR 6 and 8, quiet time 11, setup
// time 13, target rotation time 14, gap factor 18, highest address 19,
// retry limit 20.
Block BusParameters(const V6Entry& e)
{
    const Bytes& v = e.data;
    // Bytes the request lacks read as 0. The filled struct is copied raw, in host layout, as the
    // data of the FMB request.
    fdl_bus_param f{};
    f.station = At(v, 2);
    f.reserved_ff = 0xFF;
    f.baud_rate = At(v, 3);
    f.tsl = Be16(v, 4);
    f.min_tsdr = Be16(v, 6);
    f.max_tsdr = Be16(v, 8);
    f.tqui = At(v, 11);
    f.tset = At(v, 13);
    f.ttr = Be32(v, 14);
    f.g = At(v, 18);
    f.hsa = At(v, 19);
    f.retry_limit = At(v, 20);
    Bytes data(sizeof f);
    std::memcpy(data.data(), &f, sizeof f);
    return Request(e, LAYER_FMB, FMB_SET_BUSPARAMETER, std::move(data));
}

// DP 7: remote 0, send time-out 1..2 (big-endian), features 4..7, profile
// ident 8..9 (big-endian), then types, lengths and address data from 10.
Block Initiate(const V6Entry& e)
{
    const Bytes& v = e.data;
    Bytes d(dp::kInitAddressData, 0);
    d[dp::kInitRemote] = At(v, 0);
    // Time-out and profile ident swap their two bytes: v[1] = 0x01 and v[2] = 0x2C become d[4] =
    // 0x2C and d[5] = 0x01. Bytes 3 and 10..13 are skipped or moved, and anything from byte 14 on
    // follows the fixed part.
    d[4] = At(v, 2);
    d[5] = At(v, 1);
    for (size_t i = 0; i < 4; ++i)
        d[dp::kInitFeatures + i] = At(v, 4 + i);
    d[10] = At(v, 9);
    d[11] = At(v, 8);
    for (size_t i = 0; i < 4; ++i)
        d[dp::kInitTypes + i] = At(v, 10 + i);
    if (v.size() > 14)
        d.insert(d.end(), v.begin() + 14, v.end());
    return Request(e, LAYER_DP, DP_INITIATE, std::move(d));
}

// DP 4 and 5: remote 0, length 1, slot 2, index 3, write data from 4.
Block ReadWrite(const V6Entry& e, UCHAR service)
{
    const Bytes& v = e.data;
    // The DP form puts slot, index, then length, in that order, and its first byte is 0 whatever
    // the request's remote byte holds; write data is appended only for DP_WRITE.
    Bytes d{0, At(v, 2), At(v, 3), At(v, 1)};
    if (service == DP_WRITE && v.size() > 4)
        d.insert(d.end(), v.begin() + 4, v.end());
    return Request(e, LAYER_DP, service, std::move(d));
}

// DP 35: old address 0, new address 1, ident 2..3, no-change 4.
Block SetSlaveAddress(const V6Entry& e)
{
    const Bytes& v = e.data;
    Bytes d(dp::kSsaRequestLength, 0);
    d[dp::kSsaOld] = At(v, 0);
    d[dp::kSsaNew] = At(v, 1);
    d[dp::kSsaIdent] = At(v, 2);
    d[dp::kSsaIdent + 1] = At(v, 3);
    d[dp::kSsaNoChange] = At(v, 4);
    return Request(e, LAYER_DP, DP_SET_SLAVE_ADD, std::move(d));
}

// Requests of the FMB client are dispatched by service, and every other client is read as DP.
// Unknown services give nullopt, which Execute drops without any confirmation. Both live-list
// services map to the same FMB request.
std::optional<Block> V5Form(const V6Entry& e)
{
    if (ClientOf(e) == v6::kClientFmb) {
        switch (e.service) {
        case v6::kFmbBusParameters: return BusParameters(e);
        case v6::kFmbReadBusParameters: return Request(e, LAYER_FMB, svc::fmb::FMB_READ_BUSPARAMETER, {});
        case v6::kFmbLiveList:
        case v6::kFmbLiveListInstance2: return Request(e, LAYER_FMB, svc::fmb::FMB_LIVE_LIST, {});
        case v6::kFmb48: return Request(e, LAYER_FMB, svc::fmb::FMB_SERVICE_25, {});
        default: return std::nullopt;
        }
    }
    switch (e.service) {
    case v6::kDpSlaveDiagnosis: return Request(e, LAYER_DP, DP_SLAVE_DIAG, {At(e.data, 0), 0});
    case v6::kDpSetSlaveAddress: return SetSlaveAddress(e);
    case v6::kDpInitiate: return Initiate(e);
    case v6::kDpAbort: return Request(e, LAYER_DP, DP_ABORT, {At(e.data, 0), At(e.data, 1)});
    case v6::kDpRead: return ReadWrite(e, DP_READ);
    case v6::kDpWrite: return ReadWrite(e, DP_WRITE);
    default: return std::nullopt;
    }
}

// ---- The DP master's confirmations in the V6 form ----

V6Entry ConfirmationOf(const V6Entry& request, bool negative, Bytes data)
{
    // The copy keeps commRef, service, client and instance of the request; only primitive, result
    // (1 when negative) and data change.
    V6Entry c = request;
    c.primitive = v6::kPrimitiveConfirmation;
    c.result = negative ? 1 : 0;
    c.data = std::move(data);
    return c;
}

// FMB 18: the master's record as FMB 19 writes it.
Bytes MasterRecord(const Bytes& r)
{
    fdl_bus_param f{};
    // At most sizeof f bytes are copied, so a short confirmation leaves the remaining fields 0;
    // the layout matches the one BusParameters reads.
    std::memcpy(&f, r.data(), std::min(r.size(), sizeof f));
    Bytes v(v6::kMasterRecordLength, 0);
    v[0] = v6::kMasterRecord;
    v[2] = f.station;
    v[3] = f.baud_rate;
    PutBe16(v, 4, f.tsl);
    PutBe16(v, 6, f.min_tsdr);
    PutBe16(v, 8, f.max_tsdr);
    v[11] = f.tqui;
    v[13] = f.tset;
    PutBe32(v, 14, f.ttr);
    v[18] = f.g;
    v[19] = f.hsa;
    v[20] = f.retry_limit;
    v[21] = 1;
    return v;
}

// FMB 39: one byte per station 0..126: 1 passive, 2 in the ring, 3 ready.
Bytes LiveList(const Bytes& r)
{
    Bytes v(v6::kLiveListLength, 0);
    // Pairs of station and state follow the count. A pair {5, Passive} sets v[5] = 1, any state
    // other than passive or in the ring gives 3, stations beyond the list are skipped, and
    // unlisted stations stay 0.
    const size_t count = At(r, svc::fmb::kLiveCount);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t station = At(r, svc::fmb::kLivePairs + 2 * i);
        const auto state = static_cast<segment::FdlState>(At(r, svc::fmb::kLivePairs + 2 * i + 1));
        if (station >= v.size())
            continue;
        v[station] = state == segment::FdlState::Passive ? 1 : state == segment::FdlState::ActiveInRing ? 2 : 3;
    }
    return v;
}

// DP 7: remote, max data unit, features 2..5, profile ident 6..7
// (big-endian), then types, lengths and address data.
Bytes InitiateConfirmation(const Bytes& r)
{
    Bytes v;
    // Bytes 0..1 of the master's confirmation are dropped; bytes 8..9 are swapped, as in Initiate,
    // before the rest from 10 is copied.
    for (size_t i = 2; i < 8; ++i)
        v.push_back(At(r, i));
    v.push_back(At(r, 9));
    v.push_back(At(r, 8));
    if (r.size() > 10)
        v.insert(v.end(), r.begin() + 10, r.end());
    return v;
}

// DP 4 and 5: remote, length, slot, index, read data.
Bytes ReadWriteConfirmation(const Bytes& r)
{
    Bytes v{At(r, dp::kRwConRemote), At(r, dp::kRwConLength), At(r, dp::kRwConSlot), At(r, dp::kRwConIndex)};
    if (r.size() > dp::kRwConData)
        v.insert(v.end(), r.begin() + dp::kRwConData, r.end());
    return v;
}

// Negative DPV1 confirmations: remote, decode, code 1, code 2.
Bytes Dpv1Error(const Bytes& r)
{
    return {At(r, dp::kInitConRemote), At(r, dp::kDpv1ConDecode), At(r, dp::kDpv1ConCode1), At(r, dp::kDpv1ConCode2)};
}

V6Entry V6Confirmation(const V6Entry& request, const Block& con)
{
    const Bytes& r = con.data;
    // Negativity comes from the header's result; status is the first data byte, used in negative
    // DP answers.
    const bool negative = con.header.result != 0;
    const uint8_t status = At(r, 0);
    if (ClientOf(request) == v6::kClientFmb) {
        if (negative)
            return ConfirmationOf(request, true, {At(request.data, 0), 0, 0, 3});
        switch (request.service) {
        case v6::kFmbReadBusParameters: return ConfirmationOf(request, false, MasterRecord(r));
        case v6::kFmbLiveList:
        case v6::kFmbLiveListInstance2: return ConfirmationOf(request, false, LiveList(r));
        default: return ConfirmationOf(request, false, {});
        }
    }
    switch (request.service) {
    case v6::kDpSlaveDiagnosis: {
        if (negative)
            return ConfirmationOf(request, true, {At(r, dp::kDiagConStation), 0, status});
        // The diagnosis length is cut to its low byte by the cast.
        Bytes v{At(r, dp::kDiagConStation), static_cast<uint8_t>(svc::Get16(r, dp::kDiagConLength))};
        if (r.size() > dp::kDiagConData)
            v.insert(v.end(), r.begin() + dp::kDiagConData, r.end());
        return ConfirmationOf(request, false, std::move(v));
    }
    case v6::kDpSetSlaveAddress:
        return ConfirmationOf(request, negative, {At(r, dp::kSsaConAddress), 0, negative ? status : uint8_t{0}});
    case v6::kDpInitiate:
        return ConfirmationOf(request, negative, negative ? Dpv1Error(r) : InitiateConfirmation(r));
    default:
        // Besides read and write, DP abort confirmations also take this path, since V5Form yields
        // no other DP services.
        return ConfirmationOf(request, negative, negative ? Dpv1Error(r) : ReadWriteConfirmation(r));
    }
}

// The DP master's abort indication: locally generated, subnet, reason, u16 detail.
V6Entry AbortIndication(const Block& ind)
{
    // A fresh entry: fields not set here keep V6Entry's defaults, and no request is needed to
    // match it.
    V6Entry e;
    e.commRef = ind.header.comm_ref;
    e.service = v6::kDpAbortIndication;
    e.primitive = v6::kPrimitiveIndication;
    e.client = v6::kClientDp;
    const Bytes& r = ind.data;
    e.data = {At(r, dp::kAbortLocal), At(r, dp::kAbortSubnet), At(r, dp::kAbortReason), At(r, dp::kAbortDetail),
              At(r, dp::kAbortDetail + 1)};
    return e;
}

} // namespace

svc::Bytes V6MasterBusParameters(uint8_t station, uint8_t baudCode)
{
    const segment::BusParameters d;
    Bytes v(v6::kMasterRecordLength, 0);
    v[0] = v6::kMasterRecord;
    v[2] = station;
    v[3] = baudCode;
    PutBe16(v, 4, d.slotTime);
    PutBe16(v, 6, d.minTsdr);
    PutBe16(v, 8, d.maxTsdr);
    v[11] = d.quietTime;
    v[13] = d.setupTime;
    PutBe32(v, 14, d.targetRotationTime);
    v[18] = d.gapFactor;
    v[19] = d.highestAddress;
    v[20] = d.maxRetry;
    v[21] = 1;
    return v;
}

// Connection aborts the segment reports, taken at the next tick. Called on
// whichever thread drives the bus; outlives the services while a call runs.
struct V6Services::Inbox : segment::SegmentObserver {
    std::mutex mutex;
    std::vector<segment::ConnectionAbort> aborts;

    // Runs on the bus's thread, so it takes only the inbox's own mutex; once kMaxAborts are
    // waiting, further aborts are dropped until the next tick drains them.
    void OnConnectionAborted(const segment::ConnectionAbort& a) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (aborts.size() < kMaxAborts)
            aborts.push_back(a);
    }
};

V6Services::V6Services(EnginePort& port, std::shared_ptr<segment::Segment> segment, plat::clock::Ticks cyclePeriod,
                       Deliver deliver, SlaveParameters slaveParameters)
    : port_(port), segment_(segment ? std::move(segment) : std::make_shared<segment::Segment>()),
      cyclePeriod_(cyclePeriod), deliver_(std::move(deliver)), slaveParameters_(std::move(slaveParameters)),
      alive_(std::make_shared<int>(0)),
      inbox_(std::make_shared<Inbox>()), master_(*this)
{
    segment_->AddObserver(inbox_);
}

V6Services::~V6Services()
{
    // Resetting alive_ first turns every pending Later action into a no-op, before the master
    // stops and the observer is removed.
    alive_.reset();
    master_.Shutdown();
    segment_->RemoveObserver(inbox_);
}

bool V6Services::Serves(const V6Entry& request)
{
    // Only requests qualify, and each service is bound to one instance: FMB bus-parameter services
    // also need the master record in their data, and DP read, write, initiate and abort need
    // instance 1.
    if (request.primitive != v6::kPrimitiveRequest)
        return false;
    const uint8_t client = ClientOf(request);
    if (client == v6::kClientFmb) {
        switch (request.service) {
        case v6::kFmbBusParameters:
        case v6::kFmbReadBusParameters: return request.instance == 0 && IsMasterRecord(request);
        case v6::kFmbLiveList:
        case v6::kFmb48: return request.instance == 0;
        case v6::kFmbLiveListInstance2: return request.instance == 2;
        default: return false;
        }
    }
    if (client != v6::kClientDp)
        return false;
    switch (request.service) {
    case v6::kDpSlaveDiagnosis:
    case v6::kDpSetSlaveAddress:
    case v6::kDpWriteParameters: return request.instance == 0;
    case v6::kDpInitiate:
    case v6::kDpAbort:
    case v6::kDpRead:
    case v6::kDpWrite: return request.instance == 1;
    default: return false;
    }
}

void V6Services::Execute(const V6Entry& request)
{
    // DP 19 has no V5 form, so it must be caught before V5Form, which would drop it.
    if (ClientOf(request) == v6::kClientDp && request.service == v6::kDpWriteParameters) {
        WriteParameters(request);
        return;
    }
    std::optional<Block> block = V5Form(request);
    if (!block)
        return;
    // Confirm runs during master_.Execute for the confirmation to reach deliver_; one arriving
    // after current_ is reset has no request to answer and is dropped.
    current_ = request;
    master_.Execute(*block);
    current_.reset();
    WantTick();
}

// DP 19: the master's record is taken as it is; a slave record (station
// 0..125, 760 bytes) needs a configuration whose lengths the bus allows.
// Confirmation: station, 0, then the error class and detail of a refusal.
void V6Services::WriteParameters(const V6Entry& request)
{
    const uint8_t station = At(request.data, 0);
    bool taken = station == v6::kMasterRecord;
    // A slave record needs a station below kMaxStationAddress and the full record length, so the
    // config span read below stays inside the data.
    if (!taken && station < segment::kMaxStationAddress && request.data.size() >= v6::kSlaveRecordLength) {
        // The config length is capped at 244 bytes whatever the record declares.
        const size_t length = std::min<size_t>(Be16(request.data, v6::kSlaveRecordConfigLength), 244);
        const std::span<const uint8_t> config(request.data.data() + v6::kSlaveRecordConfig, length);
        const std::optional<segment::IoLengths> io = segment::ConfigLengths(config);
        taken = io && io->inputs <= segment::kMaxDpLength && io->outputs <= segment::kMaxDpLength;
        if (taken && slaveParameters_)
            slaveParameters_(V6SlaveParameters{station, static_cast<uint8_t>(io->inputs),
                                               static_cast<uint8_t>(io->outputs)});
    }
    // A refusal carries kRecordErrorInvalid in its fourth byte; an accepted record answers 0
    // there.
    deliver_(ConfirmationOf(request, !taken, {station, 0, 0, taken ? uint8_t{0} : v6::kRecordErrorInvalid}));
}

void V6Services::Shutdown() { master_.Shutdown(); }

void V6Services::Confirm(Block block)
{
    // Of the indications, only DP abort is passed on; the rest are ignored.
    if (block.header.primitive == PRIMITIVE_IND) {
        if (block.header.service == DP_ABORT)
            deliver_(AbortIndication(block));
        return;
    }
    if (current_)
        deliver_(V6Confirmation(*current_, block));
}

void V6Services::Later(plat::clock::Ticks delay, std::function<void()> action)
{
    // The weak pointer lets a pending action see that the services were destroyed and skip
    // running.
    std::weak_ptr<int> alive = alive_;
    port_.Schedule(delay, [alive, action = std::move(action)] {
        if (alive.lock())
            action();
    });
}

DataObjects& V6Services::Objects()
{
    // The protocol firmware keeps no classic data objects; nothing it serves reaches them.
    throw std::logic_error("the protocol firmware has no classic data objects");
}

plat::kernel::sim::MemoryWindow& V6Services::Dpram() { return port_.Dpram(); }

void V6Services::WantTick()
{
    // At most one tick is pending, and only while the master asks for one.
    if (tickArmed_ || !master_.WantsTick())
        return;
    tickArmed_ = true;
    Later(cyclePeriod_, [this] { Tick(); });
}

void V6Services::Tick()
{
    tickArmed_ = false;
    std::vector<segment::ConnectionAbort> aborts;
    {
        std::lock_guard<std::mutex> lock(inbox_->mutex);
        // Swapping under the lock empties the inbox, so OnAborts runs without holding the mutex
        // while the segment may append again.
        aborts.swap(inbox_->aborts);
    }
    master_.OnAborts(aborts);
    WantTick();
}

} // namespace sim::boards
