// One station of the segment and, for DP slaves and PA devices, the slave's
// side of DP and DPV1. Not synchronised: the segment calls it under its lock
// and has already decided that the station is reachable.
#pragma once

#include "Simulation/Segment/SegmentTypes.h"

#include <map>
#include <optional>
#include <utility>

namespace sim::segment {

class Station {
public:
    explicit Station(StationConfig config);

    const StationConfig& Config() const { return config_; }
    uint8_t Address() const { return config_.address; }
    bool IsDp() const;

    // Drops the slave out of data exchange when its watchdog ran out.
    void Refresh(plat::clock::Ticks now);

    // Answer mode and the station's negative status.
    AnswerMode Answer() const { return config_.answer; }
    LinkStatus NegativeStatus() const { return config_.negativeStatus; }
    void SetAnswer(AnswerMode mode, LinkStatus negative);

    // DP slave services. `master` is the address of the requesting master.
    Bytes Diagnosis(uint8_t master);
    void SetParameters(uint8_t master, const Bytes& prm, plat::clock::Ticks now);
    void CheckConfig(uint8_t master, const Bytes& cfg, plat::clock::Ticks now);
    DpReply DataExchange(uint8_t master, const Bytes& outputs, plat::clock::Ticks now);
    void GlobalControl(uint8_t master, uint8_t command, uint8_t group, plat::clock::Ticks now);
    const Bytes& Inputs() const { return inputs_; }
    const Bytes& Outputs() const { return outputs_; }
    bool IsOwnedBy(uint8_t master) const { return state_ != DpState::WaitPrm && owner_ == master; }
    bool InDataExchangeWith(uint8_t master) const { return state_ == DpState::DataExchange && owner_ == master; }
    // Any telegram of the owning master keeps its watchdog alive.
    void NoteContact(uint8_t master, plat::clock::Ticks now);

    // Set-slave-address: whether the slave takes the request, and the
    // restart under the new address.
    bool AcceptsAddressChange(uint16_t ident) const;
    void BeginAddressChange(uint8_t newAddress, bool lockAddress, plat::clock::Ticks due);
    const std::optional<std::pair<uint8_t, plat::clock::Ticks>>& PendingAddress() const { return pendingAddress_; }
    void CancelAddressChange() { pendingAddress_.reset(); }
    void MoveTo(uint8_t address);

    // User-side changes.
    bool SetInputs(const Bytes& inputs);
    void SetExtendedDiagnosis(const Bytes& ext);
    void SetStaticDiagnosis(bool on);
    void SetAddressChangeDelay(plat::clock::Ticks delay) { config_.ssaDelay = delay; }

    // DPV1 objects and injected faults.
    Dpv1Result ReadObject(uint8_t slot, uint8_t index, uint8_t length) const;
    Dpv1Result WriteObject(uint8_t slot, uint8_t index, const Bytes& data);
    void SetObject(const Dpv1Object& object);
    std::optional<Dpv1Object> Object(uint8_t slot, uint8_t index) const;
    void AddFault(const Dpv1Fault& fault);
    void ClearFaults() { faults_.clear(); }
    // The first fault matching the request, used up by one if it is counted.
    std::optional<Dpv1Fault> TakeFault(Dpv1Operation op, uint8_t slot, uint8_t index);

    // Master stations attached by a firmware carry their bus parameters.
    const std::optional<BusParameters>& Bus() const { return bus_; }
    void SetBus(const BusParameters& bus) { bus_ = bus; }

    void CountTelegram() { ++telegrams_; }
    StationSnapshot Snapshot() const;

private:
    void EnterWaitPrm();
    void ApplyOutputs(const Bytes& outputs);
    Bytes BuildDiagnosis(uint8_t asker) const;

    StationConfig config_;
    size_t inputLength_ = 0;
    size_t outputLength_ = 0;

    DpState state_ = DpState::WaitPrm;
    uint8_t owner_ = kNoMaster;
    bool prmFault_ = false;
    bool cfgFault_ = false;
    bool notSupported_ = false;
    bool statDiag_ = false;
    bool diagnosisWaiting_ = false;
    bool watchdogOn_ = false;
    plat::clock::Ticks watchdogTime_ = 0;
    plat::clock::Ticks lastContact_ = 0;
    bool freezeAllowed_ = false;
    bool syncAllowed_ = false;
    bool freeze_ = false;
    bool sync_ = false;
    bool clear_ = false;
    uint8_t group_ = 0;

    Bytes lastPrm_;
    Bytes lastCfg_;
    Bytes inputs_;
    Bytes frozenInputs_;
    Bytes outputs_;          // in effect at the slave
    Bytes syncedOutputs_;    // received while sync holds them back
    Bytes extDiag_;
    bool extOverflow_ = false;

    bool addressLocked_ = false;
    std::optional<std::pair<uint8_t, plat::clock::Ticks>> pendingAddress_;
    bool lockAfterMove_ = false;

    std::map<std::pair<uint8_t, uint8_t>, Dpv1Object> objects_;
    std::vector<Dpv1Fault> faults_;
    std::optional<BusParameters> bus_;
    uint64_t telegrams_ = 0;
};

} // namespace sim::segment
