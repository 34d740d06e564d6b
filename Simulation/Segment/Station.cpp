#include "Simulation/Segment/Station.h"

#include "Simulation/Segment/DpConfig.h"

#include <algorithm>

namespace sim::segment {

using plat::clock::Ticks;

namespace {

Dpv1Result Dpv1Failure(uint8_t code1)
{
    Dpv1Result r;
    r.outcome = Dpv1Outcome::Error;
    r.error = Dpv1Error{dpv1::kDecodeDpv1, code1, 0};
    return r;
}

} // namespace

Station::Station(StationConfig config) : config_(std::move(config))
{
    if (std::optional<IoLengths> io = ConfigLengths(config_.config)) {
        inputLength_ = io->inputs;
        outputLength_ = io->outputs;
    }
    inputs_ = config_.inputs;
    inputs_.resize(inputLength_, 0);
    outputs_.assign(outputLength_, 0);
    SetExtendedDiagnosis(config_.extDiag);
    diagnosisWaiting_ = false;
    for (const Dpv1Object& o : config_.objects)
        objects_[{o.slot, o.index}] = o;
    config_.objects.clear();   // the map holds them from here on
}

bool Station::IsDp() const { return IsDpType(config_.type); }

void Station::Refresh(Ticks now)
{
    if (watchdogOn_ && state_ != DpState::WaitPrm && now - lastContact_ > watchdogTime_)
        EnterWaitPrm();
}

void Station::SetAnswer(AnswerMode mode, LinkStatus negative)
{
    config_.answer = mode;
    config_.negativeStatus = negative;
}

void Station::EnterWaitPrm()
{
    state_ = DpState::WaitPrm;
    outputs_.assign(outputLength_, 0);
    syncedOutputs_.clear();
    watchdogOn_ = false;
    freeze_ = sync_ = clear_ = false;
}

Bytes Station::BuildDiagnosis(uint8_t asker) const
{
    uint8_t status1 = 0;
    if (state_ != DpState::DataExchange)
        status1 |= diag::kStationNotReady;
    if (cfgFault_)
        status1 |= diag::kCfgFault;
    if (!extDiag_.empty())
        status1 |= diag::kExtDiag;
    if (notSupported_)
        status1 |= diag::kNotSupported;
    if (prmFault_)
        status1 |= diag::kPrmFault;
    if (state_ != DpState::WaitPrm && owner_ != asker)
        status1 |= diag::kMasterLock;

    uint8_t status2 = diag::kAlwaysSet;
    if (state_ == DpState::WaitPrm)
        status2 |= diag::kPrmReq;
    if (statDiag_)
        status2 |= diag::kStatDiag;
    if (watchdogOn_)
        status2 |= diag::kWatchdogOn;
    if (freeze_)
        status2 |= diag::kFreezeMode;
    if (sync_)
        status2 |= diag::kSyncMode;

    Bytes d{status1,
            status2,
            static_cast<uint8_t>(extOverflow_ ? diag::kExtDiagOverflow : 0),
            owner_,
            static_cast<uint8_t>(config_.ident >> 8),
            static_cast<uint8_t>(config_.ident & 0xFF)};
    // Reserving first also keeps g++ 12 from a false -Warray-bounds on the insert.
    d.reserve(d.size() + extDiag_.size());
    d.insert(d.end(), extDiag_.begin(), extDiag_.end());
    return d;
}

Bytes Station::Diagnosis(uint8_t master)
{
    diagnosisWaiting_ = false;
    return BuildDiagnosis(master);
}

void Station::SetParameters(uint8_t master, const Bytes& prm, Ticks now)
{
    if (state_ != DpState::WaitPrm && owner_ != master)
        return;   // locked by another master: ignored, its diagnosis shows the lock
    if (prm.size() < prm::kMinLength) {
        prmFault_ = true;
        EnterWaitPrm();
        return;
    }
    uint8_t status = prm[0];
    if (status & prm::kUnlockReq) {
        owner_ = kNoMaster;
        EnterWaitPrm();
        return;
    }
    if (!(status & prm::kLockReq)) {
        NoteContact(master, now);   // only the station delay changes
        return;
    }
    uint16_t ident = static_cast<uint16_t>((prm[4] << 8) | prm[5]);
    if (ident != config_.ident) {
        prmFault_ = true;
        EnterWaitPrm();
        return;
    }
    prmFault_ = cfgFault_ = notSupported_ = false;
    EnterWaitPrm();
    owner_ = master;
    watchdogOn_ = (status & prm::kWatchdogOn) != 0;
    watchdogTime_ = plat::clock::Milliseconds(10LL * std::max<int>(prm[1], 1) * std::max<int>(prm[2], 1));
    freezeAllowed_ = (status & prm::kFreezeReq) != 0;
    syncAllowed_ = (status & prm::kSyncReq) != 0;
    group_ = prm[6];
    lastPrm_ = prm;
    lastContact_ = now;
    state_ = DpState::WaitCfg;
}

void Station::CheckConfig(uint8_t master, const Bytes& cfg, Ticks now)
{
    if (!IsOwnedBy(master))
        return;   // not parameterised by this master: nothing to check against
    lastCfg_ = cfg;
    lastContact_ = now;
    if (cfg != config_.config) {
        cfgFault_ = true;
        EnterWaitPrm();
        return;
    }
    cfgFault_ = false;
    state_ = DpState::DataExchange;
}

void Station::ApplyOutputs(const Bytes& outputs)
{
    if (clear_)
        return;   // outputs stay in their safe state until clear ends
    if (sync_)
        syncedOutputs_ = outputs;
    else
        outputs_ = outputs;
}

DpReply Station::DataExchange(uint8_t master, const Bytes& outputs, Ticks now)
{
    DpReply reply;
    if (!InDataExchangeWith(master)) {
        reply.status = LinkStatus::NotActivated;
        return reply;
    }
    if (outputs.size() != outputLength_) {
        EnterWaitPrm();
        reply.status = LinkStatus::NotActivated;
        return reply;
    }
    lastContact_ = now;
    ApplyOutputs(outputs);
    reply.data = freeze_ ? frozenInputs_ : inputs_;
    reply.diagnosisWaiting = diagnosisWaiting_ || statDiag_;
    return reply;
}

void Station::GlobalControl(uint8_t master, uint8_t command, uint8_t group, Ticks now)
{
    if (!IsOwnedBy(master))
        return;
    if (group != 0 && (group & group_) == 0)
        return;
    lastContact_ = now;

    clear_ = (command & control::kClearData) != 0;
    if (clear_)
        outputs_.assign(outputLength_, 0);

    if (command & (control::kSync | control::kUnsync)) {
        if (!syncAllowed_) {
            notSupported_ = true;
        } else {
            if (sync_ && !syncedOutputs_.empty() && !clear_)
                outputs_ = syncedOutputs_;
            syncedOutputs_.clear();
            sync_ = (command & control::kUnsync) == 0;
        }
    }
    if (command & (control::kFreeze | control::kUnfreeze)) {
        if (!freezeAllowed_) {
            notSupported_ = true;
        } else if (command & control::kUnfreeze) {
            freeze_ = false;
        } else {
            frozenInputs_ = inputs_;
            freeze_ = true;
        }
    }
}

void Station::NoteContact(uint8_t master, Ticks now)
{
    if (IsOwnedBy(master))
        lastContact_ = now;
}

bool Station::AcceptsAddressChange(uint16_t ident) const
{
    return IsDp() && config_.ssaSupported && !addressLocked_ && !pendingAddress_ &&
           state_ == DpState::WaitPrm && ident == config_.ident;
}

void Station::BeginAddressChange(uint8_t newAddress, bool lockAddress, Ticks due)
{
    pendingAddress_ = std::make_pair(newAddress, due);
    lockAfterMove_ = lockAddress;
}

void Station::MoveTo(uint8_t address)
{
    config_.address = address;
    pendingAddress_.reset();
    addressLocked_ = addressLocked_ || lockAfterMove_;
    owner_ = kNoMaster;
    prmFault_ = cfgFault_ = notSupported_ = false;
    EnterWaitPrm();
}

bool Station::SetInputs(const Bytes& inputs)
{
    if (inputs.size() != inputLength_)
        return false;
    inputs_ = inputs;
    return true;
}

void Station::SetExtendedDiagnosis(const Bytes& ext)
{
    size_t room = kMaxDpLength - diag::kStandardLength;
    extOverflow_ = ext.size() > room;
    extDiag_.assign(ext.begin(), ext.begin() + static_cast<std::ptrdiff_t>(std::min(ext.size(), room)));
    diagnosisWaiting_ = true;
}

void Station::SetStaticDiagnosis(bool on)
{
    statDiag_ = on;
    diagnosisWaiting_ = diagnosisWaiting_ || on;
}

Dpv1Result Station::ReadObject(uint8_t slot, uint8_t index, uint8_t length) const
{
    auto it = objects_.find({slot, index});
    if (it == objects_.end()) {
        auto first = objects_.lower_bound({slot, 0});
        bool slotKnown = first != objects_.end() && first->first.first == slot;
        return Dpv1Failure(slotKnown ? dpv1::kInvalidIndex : dpv1::kInvalidSlot);
    }
    Dpv1Result r;
    const Bytes& data = it->second.data;
    r.data.assign(data.begin(), data.begin() + std::min<size_t>(data.size(), length));
    return r;
}

Dpv1Result Station::WriteObject(uint8_t slot, uint8_t index, const Bytes& data)
{
    if (data.size() > kMaxDpv1Length)
        return Dpv1Failure(dpv1::kWriteLengthError);
    auto it = objects_.find({slot, index});
    if (it == objects_.end())
        return ReadObject(slot, index, 0);   // same slot/index error as a read
    Dpv1Object& object = it->second;
    if (!object.writable)
        return Dpv1Failure(dpv1::kAccessDenied);
    if (object.fixedSize && data.size() != object.data.size())
        return Dpv1Failure(dpv1::kWriteLengthError);
    object.data = data;
    return Dpv1Result{};
}

void Station::SetObject(const Dpv1Object& object) { objects_[{object.slot, object.index}] = object; }

std::optional<Dpv1Object> Station::Object(uint8_t slot, uint8_t index) const
{
    auto it = objects_.find({slot, index});
    if (it == objects_.end())
        return std::nullopt;
    return it->second;
}

void Station::AddFault(const Dpv1Fault& fault) { faults_.push_back(fault); }

std::optional<Dpv1Fault> Station::TakeFault(Dpv1Operation op, uint8_t slot, uint8_t index)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->operation != op)
            continue;
        if (op != Dpv1Operation::Initiate &&
            ((it->slot && *it->slot != slot) || (it->index && *it->index != index)))
            continue;
        Dpv1Fault hit = *it;
        if (it->times > 0 && --it->times == 0)
            faults_.erase(it);
        return hit;
    }
    return std::nullopt;
}

StationSnapshot Station::Snapshot() const
{
    StationSnapshot s;
    s.config = config_;
    for (const auto& [key, object] : objects_)
        s.config.objects.push_back(object);
    s.answer = config_.answer;
    s.state = state_;
    s.owner = owner_;
    if (IsDp())
        s.diagnosis = BuildDiagnosis(owner_);
    s.lastPrm = lastPrm_;
    s.lastCfg = lastCfg_;
    s.outputs = outputs_;
    s.inputs = inputs_;
    s.watchdogOn = watchdogOn_;
    s.freeze = freeze_;
    s.sync = sync_;
    s.clear = clear_;
    if (pendingAddress_)
        s.pendingAddress = pendingAddress_->first;
    s.addressLocked = addressLocked_;
    s.telegrams = telegrams_;
    s.bus = bus_;
    return s;
}

} // namespace sim::segment
