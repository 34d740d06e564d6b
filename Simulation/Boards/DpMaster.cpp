#include "Simulation/Boards/DpMaster.h"

#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Include/BusParameters.h"
#include "Simulation/Boards/ClassicLayout.h"
#include "Simulation/Segment/BusTiming.h"
#include "Simulation/Segment/DpConfig.h"

#include <algorithm>
#include <cstring>

namespace sim::boards {

namespace {

using svc::Block;
using svc::Bytes;
using segment::LinkStatus;
namespace dp = svc::dp;

constexpr plat::clock::Ticks kHostCycleTimeout = plat::clock::Seconds(1);
constexpr plat::clock::Ticks kLayoutRetry = plat::clock::Milliseconds(1);

uint16_t Status(LinkStatus link) { return static_cast<uint16_t>(link); }

uint8_t Mode(uint8_t state) { return state & 0xC0; }

// The header of an indication on the DP user layer.
Block Indication(UCHAR service, uint8_t cr)
{
    Block b;
    b.header.comm_ref = cr;
    b.header.layer = LAYER_DP_USR;
    b.header.service = service;
    b.header.primitive = PRIMITIVE_IND;
    return b;
}

} // namespace

// ---- Dispatch ----------------------------------------------------------------

void DpMaster::Execute(const Block& request)
{
    if (request.header.layer == LAYER_FMB)
        Fmb(request);
    else
        Dp(request);
}

void DpMaster::Fmb(const Block& request)
{
    const service_descr& h = request.header;
    switch (h.service) {
    case FMB_SET_CONFIGURATION:
        if (request.data.size() < svc::fmb::kConfigurationLength) {
            ctx_.Confirm(StatusConfirmation(h, svc::kStatusInvalid));
            return;
        }
        ctx_.Confirm({ConfirmationHeader(h), {}});
        return;
    case FMB_SET_BUSPARAMETER:
        SetBusParameters(request);
        return;
    case FMB_SERVICE_20:
    case FMB_EXIT:
        Shutdown();
        ctx_.Confirm({ConfirmationHeader(h), {}});
        return;
    case svc::fmb::FMB_READ_BUSPARAMETER:
        ReadBusParameters(request);
        return;
    case svc::fmb::FMB_LIVE_LIST:
        LiveList(request);
        return;
    default:   // 25: nothing to report
        ctx_.Confirm({ConfirmationHeader(h), {}});
        return;
    }
}

void DpMaster::Dp(const Block& request)
{
    switch (request.header.service) {
    case DP_INIT_MASTER: InitMaster(request); return;
    case DP_EXIT_MASTER:
        ResetMaster();
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusOk));
        return;
    case DP_ACT_PARAM_LOC: ActParamLoc(request); return;
    case dp::DP_DOWNLOAD_BEGIN: DownloadBegin(request); return;
    case dp::DP_DOWNLOAD_PIECE: DownloadPiece(request); return;
    case dp::DP_DOWNLOAD_END: DownloadEnd(request); return;
    case DP_SLAVE_DIAG: SlaveDiag(request); return;
    case DP_SET_SLAVE_ADD: SetSlaveAddress(request); return;
    case DP_INITIATE: Initiate(request); return;
    case DP_READ:
    case DP_WRITE: ReadWrite(request); return;
    case DP_ABORT: Abort(request); return;
    default: ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusNotPossible)); return;
    }
}

// ---- FMB -----------------------------------------------------------------------

bool DpMaster::Attach(const segment::BusParameters& bus)
{
    if (address_ && *address_ != bus.ownAddress)
        ctx_.Bus().DetachMaster(*address_);
    if (!ctx_.Bus().AttachMaster(bus)) {
        // The old place is given up either way: the master is off the bus.
        if (address_ && *address_ != bus.ownAddress)
            address_.reset();
        return false;
    }
    address_ = bus.ownAddress;
    bus_ = bus;
    return true;
}

void DpMaster::SetBusParameters(const Block& request)
{
    if (request.data.size() < sizeof(fdl_bus_param)) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusInvalid));
        return;
    }
    fdl_bus_param f;
    std::memcpy(&f, request.data.data(), sizeof f);
    segment::BusParameters bus;
    bus.ownAddress = f.station;
    bus.baudCode = f.baud_rate;
    bus.slotTime = f.tsl;
    bus.minTsdr = f.min_tsdr;
    bus.maxTsdr = f.max_tsdr;
    bus.quietTime = f.tqui;
    bus.setupTime = f.tset;
    bus.targetRotationTime = f.ttr;
    bus.gapFactor = f.g;
    bus.highestAddress = f.hsa;
    bus.maxRetry = f.retry_limit;
    if (f.station > segment::kMaxStationAddress || f.hsa > segment::kMaxStationAddress || !Attach(bus)) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusInvalid));
        return;
    }
    ctx_.Confirm({ConfirmationHeader(request.header), {}});
}

void DpMaster::LiveList(const Block& request)
{
    if (!address_) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusNotPossible));
        return;
    }
    Block con{ConfirmationHeader(request.header), Bytes(svc::fmb::kLivePairs, 0)};
    std::vector<segment::LiveListEntry> list = ctx_.Bus().LiveList(*address_);
    con.data[svc::fmb::kLiveCount] = static_cast<uint8_t>(list.size());
    for (const segment::LiveListEntry& e : list) {
        con.data.push_back(e.address);
        con.data.push_back(static_cast<uint8_t>(e.state));
    }
    ctx_.Confirm(std::move(con));
}

void DpMaster::ReadBusParameters(const Block& request)
{
    if (!address_) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusNotPossible));
        return;
    }
    Block con{ConfirmationHeader(request.header), Bytes(svc::fmb::kBusParameterLength, 0)};
    fdl_bus_param f{};
    f.station = bus_.ownAddress;
    f.baud_rate = bus_.baudCode;
    f.tsl = bus_.slotTime;
    f.min_tsdr = bus_.minTsdr;
    f.max_tsdr = bus_.maxTsdr;
    f.tqui = bus_.quietTime;
    f.tset = bus_.setupTime;
    f.ttr = bus_.targetRotationTime;
    f.g = bus_.gapFactor;
    f.flag = 0xFF;
    f.hsa = bus_.highestAddress;
    f.retry_limit = bus_.maxRetry;
    std::memcpy(con.data.data(), &f, sizeof f);
    con.data[1] = 0;   // the read-back form has 0 where the request has 0xFF
    ctx_.Confirm(std::move(con));
}

// ---- Master state ----------------------------------------------------------------

void DpMaster::CloseConnections()
{
    for (const auto& [cr, c] : connections_)
        ctx_.Bus().Abort(c.id);
    connections_.clear();
}

void DpMaster::ResetMaster()
{
    CloseConnections();
    initialised_ = false;
    state_ = dp::kStateOffline;
    slaves_.clear();
    inputLength_ = outputLength_ = 0;
    inputImage_.clear();
    outputImage_.clear();
    downloadStation_.reset();
    download_.clear();
    hostCycleOpen_ = false;
}

void DpMaster::Shutdown()
{
    ResetMaster();
    if (address_)
        ctx_.Bus().DetachMaster(*address_);
    address_.reset();
}

void DpMaster::InitMaster(const Block& request)
{
    if (!address_ || request.data.empty()) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusNotPossible));
        return;
    }
    ResetMaster();
    uint8_t address = request.data[0];
    if (address != *address_) {
        segment::BusParameters bus = bus_;
        bus.ownAddress = address;
        if (address > segment::kMaxStationAddress || !Attach(bus)) {
            ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusInvalid));
            return;
        }
    }
    initialised_ = true;
    ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusOk));
}

void DpMaster::ActParamLoc(const Block& request)
{
    const service_descr& h = request.header;
    uint8_t area = svc::Get8(request.data, dp::kActArea);
    uint8_t value = svc::Get8(request.data, dp::kActValue);
    if (request.data.size() <= dp::kActValue) {
        ctx_.Confirm(StatusConfirmation(h, svc::kStatusInvalid));
        return;
    }
    if (area <= 125) {
        Slave* slave = FindSlave(area);
        if (!slave) {
            ctx_.Confirm(StatusConfirmation(h, svc::kStatusInvalid));
            return;
        }
        slave->active = value == dp::kActivateSlave;
        if (!slave->active) {
            slave->inDataExchange = false;
            slave->flags = 0;
        }
        ctx_.Confirm(StatusConfirmation(h, svc::kStatusOk));
        return;
    }
    if (area != dp::kAreaMaster) {
        ctx_.Confirm(StatusConfirmation(h, svc::kStatusInvalid));
        return;
    }
    if (!initialised_) {
        ctx_.Confirm(StatusConfirmation(h, svc::kStatusNotPossible));
        return;
    }
    switch (value) {
    case dp::kStateOffline:
    case dp::kStateStop:
    case dp::kStateClear:
    case dp::kStateClear | 1:
    case dp::kStateOperate:
    case dp::kStateOperate | 1:
        break;
    default:
        ctx_.Confirm(StatusConfirmation(h, svc::kStatusInvalid));
        return;
    }
    state_ = value;
    if (!Cyclic())
        hostCycleOpen_ = false;
    for (Slave& slave : slaves_) {
        if (!Cyclic()) {
            slave.inDataExchange = false;
            slave.flags = 0;
        }
    }
    ctx_.WantTick();
    if (Mode(value) == dp::kStateOffline) {
        ctx_.Confirm(StatusConfirmation(h, svc::kStatusOk));
        return;
    }
    // The host reads the layout when it sees this confirmation.
    service_descr header = h;
    PublishLayout([this, header] { ctx_.Confirm(StatusConfirmation(header, svc::kStatusOk)); });
}

bool DpMaster::Cyclic() const
{
    uint8_t mode = Mode(state_);
    return mode == dp::kStateClear || mode == dp::kStateOperate;
}

void DpMaster::PublishLayout(std::function<void()> then)
{
    dp_io_config_image image{static_cast<USHORT>(classic::kImageInputs), static_cast<USHORT>(classic::kImageOutputs),
                             static_cast<USHORT>(inputLength_), static_cast<USHORT>(outputLength_)};
    if (!ctx_.Objects().Write(ID_DP_SLAVE_IO_CONFIG_IMAGE, 0, &image, sizeof image)) {
        // The host is reading the object; try again shortly.
        ctx_.Later(kLayoutRetry, [this, then = std::move(then)]() mutable { PublishLayout(std::move(then)); });
        return;
    }
    then();
}

void DpMaster::Fallback()
{
    if (!Cyclic() && Mode(state_) != dp::kStateStop)
        return;
    state_ = dp::kStateStop;
    hostCycleOpen_ = false;
    for (Slave& slave : slaves_) {
        slave.inDataExchange = false;
        slave.flags = 0;
    }
    ctx_.Interrupt(dpram::IRQ_DP_FALLBACK);
}

// ---- Parameter download ---------------------------------------------------------

void DpMaster::DownloadBegin(const Block& request)
{
    uint8_t station = svc::Get8(request.data, dp::kDownloadStation);
    if (request.data.size() <= dp::kDownloadStation || station == 126 || station > dp::kMasterStation) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusInvalid, 0, 4));
        return;
    }
    downloadStation_ = station;
    download_.clear();
    Block con = StatusConfirmation(request.header, svc::kStatusOk, static_cast<uint8_t>(dp::kMaxPiece), 4);
    ctx_.Confirm(std::move(con));
}

void DpMaster::DownloadPiece(const Block& request)
{
    const Bytes& d = request.data;
    size_t n = svc::Get16(d, dp::kPieceLength);
    uint8_t station = svc::Get8(d, dp::kPieceStation);
    size_t offset = svc::Get16(d, dp::kPieceOffset);
    if (d.size() < dp::kPieceData + n || n > dp::kMaxPiece) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusInvalid));
        return;
    }
    Bytes piece(d.begin() + dp::kPieceData, d.begin() + dp::kPieceData + n);
    if (!downloadStation_) {
        // Parameters in one request.
        uint16_t status = offset == 0 ? ApplyBlock(station, piece) : svc::kStatusInvalid;
        ctx_.Confirm(StatusConfirmation(request.header, status));
        return;
    }
    if (station != *downloadStation_ || offset + n > dp::kMaxSlaveBlock) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusInvalid));
        return;
    }
    if (download_.size() < offset + n)
        download_.resize(offset + n, 0);
    std::copy(piece.begin(), piece.end(), download_.begin() + static_cast<ptrdiff_t>(offset));
    ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusOk));
}

void DpMaster::DownloadEnd(const Block& request)
{
    uint8_t station = svc::Get8(request.data, dp::kDownloadStation);
    if (!downloadStation_ || station != *downloadStation_) {
        downloadStation_.reset();
        download_.clear();
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusInvalid));
        return;
    }
    uint16_t status = ApplyBlock(station, download_);
    downloadStation_.reset();
    download_.clear();
    ctx_.Confirm(StatusConfirmation(request.header, status));
}

uint16_t DpMaster::ApplyBlock(uint8_t station, const Bytes& block)
{
    if (station == dp::kMasterStation)
        return ApplyMasterBlock(block);
    if (station > 125)
        return svc::kStatusInvalid;
    return ApplySlaveBlock(station, block);
}

uint16_t DpMaster::ApplyMasterBlock(const Bytes& block)
{
    if (!address_ || block.size() < offsetof(dp_bus_param, flags))
        return svc::kStatusInvalid;
    dp_bus_param p{};
    std::memcpy(&p, block.data(), std::min(block.size(), sizeof p));
    segment::BusParameters bus = bus_;
    bus.ownAddress = p.station;
    bus.baudCode = p.baud_rate;
    bus.slotTime = p.tsl;
    bus.minTsdr = p.min_tsdr;
    bus.maxTsdr = p.max_tsdr;
    bus.quietTime = p.tqui;
    bus.setupTime = p.tset;
    bus.targetRotationTime = p.ttr;
    bus.gapFactor = p.g;
    bus.highestAddress = p.hsa;
    bus.maxRetry = p.retry_limit;
    if (p.station > segment::kMaxStationAddress || p.hsa > segment::kMaxStationAddress || !Attach(bus))
        return svc::kStatusInvalid;
    if (block.size() >= offsetof(dp_bus_param, min_slave_interval) + sizeof p.min_slave_interval)
        minSlaveInterval_ = plat::clock::Ticks{p.min_slave_interval} * 100 * plat::clock::kTicksPerMicrosecond;
    return svc::kStatusOk;
}

uint16_t DpMaster::ApplySlaveBlock(uint8_t station, const Bytes& block)
{
    // Every length comes from the application: each part must lie inside the block.
    size_t total = svc::GetBe16(block, 0);
    if (block.size() < dp::kSlavePrm + 2 || total < dp::kSlavePrm + 2 || total > block.size())
        return svc::kStatusInvalid;
    auto part = [&](size_t& at, Bytes& out) {
        size_t length = svc::GetBe16(block, at);
        if (length < 2 || at + length > total)
            return false;
        out.assign(block.begin() + static_cast<ptrdiff_t>(at + 2), block.begin() + static_cast<ptrdiff_t>(at + length));
        at += length;
        return true;
    };
    Slave slave;
    slave.address = station;
    size_t at = dp::kSlavePrm;
    if (!part(at, slave.prm) || !part(at, slave.cfg))
        return svc::kStatusInvalid;
    std::optional<segment::IoLengths> io = segment::ConfigLengths(slave.cfg);
    if (slave.prm.size() < segment::prm::kMinLength || slave.cfg.empty() || !io ||
        io->inputs > segment::kMaxDpLength || io->outputs > segment::kMaxDpLength)
        return svc::kStatusInvalid;
    slave.inputs = io->inputs;
    slave.outputs = io->outputs;
    slave.active = (block[dp::kSlaveFlags] & dp::kSlaveActive) != 0;
    std::optional<Slave> old;
    if (Slave* present = FindSlave(station)) {
        old = std::move(*present);
        *present = std::move(slave);
    } else {
        slaves_.insert(std::lower_bound(slaves_.begin(), slaves_.end(), station,
                                        [](const Slave& s, uint8_t a) { return s.address < a; }),
                       std::move(slave));
    }
    if (!Relayout()) {
        if (old)
            *FindSlave(station) = std::move(*old);
        else
            std::erase_if(slaves_, [station](const Slave& s) { return s.address == station; });
        Relayout();
        return svc::kStatusInvalid;
    }
    return svc::kStatusOk;
}

DpMaster::Slave* DpMaster::FindSlave(uint8_t address)
{
    auto it = std::lower_bound(slaves_.begin(), slaves_.end(), address,
                               [](const Slave& s, uint8_t a) { return s.address < a; });
    return it != slaves_.end() && it->address == address ? &*it : nullptr;
}

bool DpMaster::Relayout()
{
    size_t in = 0;
    size_t out = 0;
    for (Slave& slave : slaves_) {
        slave.inputOffset = in;
        slave.outputOffset = out;
        in += slave.inputs;
        out += slave.outputs;
    }
    if (in > classic::kImageAreaSize || out > classic::kImageAreaSize)
        return false;
    inputLength_ = in;
    outputLength_ = out;
    inputImage_.resize(in, 0);
    outputImage_.resize(out, 0);
    return true;
}

// ---- Diagnosis and set slave address ---------------------------------------------

void DpMaster::SlaveDiag(const Block& request)
{
    uint8_t station = svc::Get8(request.data, dp::kDiagStation);
    if (!address_ || request.data.empty()) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusNotPossible, station, dp::kDiagConData));
        return;
    }
    segment::DpReply reply = ctx_.Bus().ReadDiagnosis(*address_, station);
    if (reply.status == LinkStatus::NoAnswer) {
        // The master knows only after its tries ran out; a station polled in a
        // loop (after an address change) is thus asked at the bus's pace.
        Block con = StatusConfirmation(request.header, Status(reply.status), station, dp::kDiagConData);
        ConfirmAfter(segment::NoAnswerTime(bus_), std::move(con));
        return;
    }
    if (reply.status != LinkStatus::Ok) {
        ctx_.Confirm(StatusConfirmation(request.header, Status(reply.status), station, dp::kDiagConData));
        return;
    }
    Block con = StatusConfirmation(request.header, svc::kStatusOk, station, dp::kDiagConData);
    svc::Put16(con.data, dp::kDiagConLength, static_cast<uint16_t>(reply.data.size()));
    con.data.insert(con.data.end(), reply.data.begin(), reply.data.end());
    ctx_.Confirm(std::move(con));
}

void DpMaster::SetSlaveAddress(const Block& request)
{
    const Bytes& d = request.data;
    uint8_t old = svc::Get8(d, dp::kSsaOld);
    if (d.size() < dp::kSsaRequestLength) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusInvalid, old, 4));
        return;
    }
    if (!address_) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusNotPossible, old, 4));
        return;
    }
    uint16_t ident = svc::GetBe16(d, dp::kSsaIdent);
    LinkStatus status =
        ctx_.Bus().SetSlaveAddress(*address_, old, d[dp::kSsaNew], ident, d[dp::kSsaNoChange] != 0);
    ctx_.Confirm(StatusConfirmation(request.header, Status(status), old, 4));
}

// ---- DPV1 class 2 ----------------------------------------------------------------

void DpMaster::AbortIndication(uint8_t cr, bool local, uint8_t reason, uint16_t detail)
{
    Block ind = Indication(DP_ABORT, cr);
    ind.data.assign(dp::kAbortLength, 0);
    ind.data[dp::kAbortLocal] = local ? 1 : 0;
    ind.data[dp::kAbortReason] = reason;
    svc::Put16(ind.data, dp::kAbortDetail, detail);
    ctx_.Confirm(std::move(ind));
}

void DpMaster::Dpv1Failure(const Block& request, uint8_t cr, uint8_t remote, const segment::Dpv1Result& result)
{
    switch (result.outcome) {
    case segment::Dpv1Outcome::NoAnswer:
        // The master gives the connection up itself.
        connections_.erase(cr);
        AbortIndication(cr, true, segment::dpv1::kAbortTimeout, 0);
        return;
    case segment::Dpv1Outcome::Aborted:
        connections_.erase(cr);
        AbortIndication(cr, false, result.abortReason, result.abortDetail);
        return;
    case segment::Dpv1Outcome::Refused: {
        // A refusal comes within the slot time; no answer only after every try.
        Block con = StatusConfirmation(request.header, Status(result.link), remote, dp::kDpv1ConLength);
        const plat::clock::Ticks delay =
            result.link == LinkStatus::NoAnswer ? segment::NoAnswerTime(bus_) : segment::SlotTimes(bus_, 1);
        ConfirmAfter(delay, std::move(con));
        return;
    }
    default: {
        Block con = StatusConfirmation(request.header, svc::kStatusNotPossible, remote, dp::kDpv1ConLength);
        con.data[dp::kDpv1ConDecode] = result.error.decode;
        con.data[dp::kDpv1ConCode1] = result.error.code1;
        con.data[dp::kDpv1ConCode2] = result.error.code2;
        ctx_.Confirm(std::move(con));
        return;
    }
    }
}

void DpMaster::ConfirmAfter(plat::clock::Ticks delay, Block con)
{
    if (!busPace_ || delay <= 0) {
        ctx_.Confirm(std::move(con));
        return;
    }
    ctx_.Later(delay, [this, con = std::move(con)] { ctx_.Confirm(con); });
}

void DpMaster::Initiate(const Block& request)
{
    const Bytes& d = request.data;
    uint8_t cr = static_cast<uint8_t>(request.header.comm_ref);
    uint8_t remote = svc::Get8(d, dp::kInitRemote);
    if (!address_ || d.size() < dp::kInitAddressData) {
        uint16_t status = address_ ? svc::kStatusInvalid : svc::kStatusNotPossible;
        ctx_.Confirm(StatusConfirmation(request.header, status, remote, dp::kDpv1ConLength));
        return;
    }
    // A new initiate on a reference replaces its old connection.
    if (auto it = connections_.find(cr); it != connections_.end()) {
        ctx_.Bus().Abort(it->second.id);
        connections_.erase(it);
    }
    segment::Dpv1Result result = ctx_.Bus().Initiate(*address_, remote);
    if (result.outcome != segment::Dpv1Outcome::Ok) {
        Dpv1Failure(request, cr, remote, result);
        return;
    }
    connections_[cr] = Connection{result.connection, remote};
    ctx_.WantTick();
    Block con = StatusConfirmation(request.header, svc::kStatusOk, remote, dp::kInitConAddressData);
    con.data[dp::kInitConMaxLen] = result.maxLenDataUnit;
    std::copy(d.begin() + dp::kInitFeatures, d.begin() + dp::kInitTypes, con.data.begin() + dp::kInitConFeatures);
    std::copy(d.begin() + dp::kInitTypes, d.begin() + dp::kInitAddressData, con.data.begin() + dp::kInitConTypes);
    // The additional address data, as far as the request holds them.
    size_t addressBytes = size_t(d[dp::kInitTypes + 1]) + d[dp::kInitTypes + 3];
    addressBytes = std::min(addressBytes, d.size() - dp::kInitAddressData);
    con.data.insert(con.data.end(), d.begin() + dp::kInitAddressData,
                    d.begin() + static_cast<ptrdiff_t>(dp::kInitAddressData + addressBytes));
    ctx_.Confirm(std::move(con));
}

void DpMaster::ReadWrite(const Block& request)
{
    const Bytes& d = request.data;
    bool write = request.header.service == DP_WRITE;
    uint8_t cr = static_cast<uint8_t>(request.header.comm_ref);
    auto it = connections_.find(cr);
    uint8_t remote = it == connections_.end() ? 0 : it->second.station;
    uint8_t slot = svc::Get8(d, dp::kRwSlot);
    uint8_t index = svc::Get8(d, dp::kRwIndex);
    uint8_t length = svc::Get8(d, dp::kRwLength);
    if (d.size() <= dp::kRwLength || (write && d.size() < dp::kRwData + length)) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusInvalid, remote, dp::kDpv1ConLength));
        return;
    }
    if (it == connections_.end()) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusNotPossible, remote, dp::kDpv1ConLength));
        return;
    }
    segment::Dpv1Result result;
    if (write) {
        Bytes data(d.begin() + dp::kRwData, d.begin() + dp::kRwData + length);
        result = ctx_.Bus().Write(it->second.id, slot, index, data);
    } else {
        result = ctx_.Bus().Read(it->second.id, slot, index, length);
    }
    if (result.outcome != segment::Dpv1Outcome::Ok) {
        Dpv1Failure(request, cr, remote, result);
        return;
    }
    Block con = StatusConfirmation(request.header, svc::kStatusOk, remote, dp::kRwConData);
    con.data[dp::kRwConSlot] = slot;
    con.data[dp::kRwConIndex] = index;
    if (write) {
        con.data[dp::kRwConLength] = length;
    } else {
        size_t n = std::min<size_t>(result.data.size(), segment::kMaxDpv1Length);
        con.data[dp::kRwConLength] = static_cast<uint8_t>(n);
        con.data.insert(con.data.end(), result.data.begin(), result.data.begin() + static_cast<ptrdiff_t>(n));
    }
    ctx_.Confirm(std::move(con));
}

void DpMaster::Abort(const Block& request)
{
    // No confirmation: the requester does not expect one.
    uint8_t cr = static_cast<uint8_t>(request.header.comm_ref);
    if (auto it = connections_.find(cr); it != connections_.end()) {
        ctx_.Bus().Abort(it->second.id);
        connections_.erase(it);
    }
}

void DpMaster::OnAborts(const std::vector<segment::ConnectionAbort>& aborts)
{
    for (const segment::ConnectionAbort& a : aborts) {
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->second.id == a.connection) {
                uint8_t cr = it->first;
                connections_.erase(it);
                AbortIndication(cr, false, a.reason, a.detail);
                break;
            }
        }
    }
}

// ---- Bus cycles ------------------------------------------------------------------

bool DpMaster::WantsTick() const { return address_ && (Cyclic() || !connections_.empty()); }

plat::clock::Ticks DpMaster::CycleTime() const
{
    uint64_t bits = segment::TokenPassBits(bus_);
    for (const Slave& slave : slaves_) {
        if (slave.active)
            bits += segment::DataExchangeBits(bus_, slave.outputs, slave.inputs);
    }
    const uint64_t gap = segment::GapRequestBits(bus_);
    if (bus_.gapFactor > 0 && busCycles_ % bus_.gapFactor == 0 && bits + gap <= bus_.targetRotationTime)
        bits += gap;
    return std::max(segment::BitTimes(bits, bus_.baudCode), minSlaveInterval_);
}

void DpMaster::Tick()
{
    if (address_ && Cyclic())
        BusCycle();
}

void DpMaster::TakeOutputs()
{
    if (outputLength_ > 0)
        ctx_.Objects().Read(ID_DP_PROCESS_IMAGE, classic::kImageOutputs, outputImage_.data(), outputLength_);
}

bool DpMaster::PutInputs()
{
    DataObjects& objects = ctx_.Objects();
    if (!objects.Lock(ID_DP_PROCESS_IMAGE))
        return false;
    if (!objects.Lock(ID_DP_SLAVE_FLAGS)) {
        objects.Unlock(ID_DP_PROCESS_IMAGE);
        return false;
    }
    if (inputLength_ > 0)
        objects.WriteRaw(ID_DP_PROCESS_IMAGE, classic::kImageInputs, inputImage_.data(), inputLength_);
    uint8_t flags[DP_SLAVE_FLAGS_SIZE] = {};
    for (const Slave& slave : slaves_)
        flags[slave.address] = slave.flags;
    objects.WriteRaw(ID_DP_SLAVE_FLAGS, 0, flags, sizeof flags);
    objects.Unlock(ID_DP_SLAVE_FLAGS);
    objects.Unlock(ID_DP_PROCESS_IMAGE);
    return true;
}

void DpMaster::Exchange(Slave& slave)
{
    segment::Segment& bus = ctx_.Bus();
    uint8_t me = *address_;
    if (!slave.inDataExchange) {
        // (Re)parameterise: parameters, then the configuration check.
        if (bus.SetParameters(me, slave.address, slave.prm) != LinkStatus::Ok ||
            bus.CheckConfig(me, slave.address, slave.cfg) != LinkStatus::Ok) {
            slave.flags = svc::kStationNoData;
            return;
        }
    }
    Bytes outputs(slave.outputs, 0);
    if (Mode(state_) == svc::dp::kStateOperate)
        std::copy_n(outputImage_.begin() + static_cast<ptrdiff_t>(slave.outputOffset), slave.outputs, outputs.begin());
    segment::DpReply reply = bus.DataExchange(me, slave.address, outputs);
    if (reply.status != LinkStatus::Ok) {
        slave.inDataExchange = false;
        slave.flags = svc::kStationNoData;
        return;
    }
    slave.inDataExchange = true;
    size_t n = std::min(reply.data.size(), slave.inputs);
    std::copy_n(reply.data.begin(), n, inputImage_.begin() + static_cast<ptrdiff_t>(slave.inputOffset));
    slave.flags = 0;
    if (reply.diagnosisWaiting) {
        // Fetch it, as a master does when a slave reports diagnosis.
        bus.ReadDiagnosis(me, slave.address);
        slave.flags = svc::kStationDiagnosis;
    }
}

void DpMaster::BusCycle()
{
    plat::clock::Ticks now = plat::clock::Now();
    if (hostCycleOpen_ && now - hostCycleOpened_ >= kHostCycleTimeout)
        hostCycleOpen_ = false;   // the host missed it
    // Between its interrupt and the host's end command the host owns the image.
    if (!hostCycleOpen_)
        TakeOutputs();
    for (Slave& slave : slaves_) {
        if (slave.active)
            Exchange(slave);
    }
    ++busCycles_;
    if (!hostCycleOpen_ && PutInputs()) {
        hostCycleOpen_ = true;
        hostCycleOpened_ = now;
        ctx_.Interrupt(dpram::IRQ_DATA_CYCLE);
    }
}

void DpMaster::CycleEnd()
{
    if (!hostCycleOpen_)
        return;
    hostCycleOpen_ = false;
    ++hostCycles_;
    TakeOutputs();
}

} // namespace sim::boards
