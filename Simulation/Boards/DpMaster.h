// The DP master of the simulated classic firmware: the FMB services that put
// it on the bus, its state machine (offline, stop, clear, operate), the
// parameter sets of its slaves with the process-image layout (objects 128,
// 129, 130), the bus cycles with the host's data cycle (interrupt 0xE0,
// commands 0x0E/0xE0), the fallback to STOP (0xD0), and the class-2 services
// the DTM uses (slave diagnosis, set slave address, DPV1 initiate, read,
// write, abort) answered from the segment. Runs with the board's lock held.
#pragma once

#include "Simulation/Boards/EngineContext.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace sim::boards {

class DpMaster {
public:
    explicit DpMaster(EngineContext& context) : ctx_(context) {}
    DpMaster(const DpMaster&) = delete;
    DpMaster& operator=(const DpMaster&) = delete;

    // FMB (layer 5) and DP (layer 11) requests.
    void Execute(const svc::Block& request);
    // One bus cycle (clear, operate); connection aborts the bus reported.
    void Tick();
    // Unanswered and refused requests are confirmed after their bus time
    // (the classic firmware); otherwise at once.
    void SetBusPace(bool on) { busPace_ = on; }
    bool WantsTick() const;
    // In CLEAR or OPERATE: the master runs bus cycles.
    bool Cyclic() const;
    void OnAborts(const std::vector<segment::ConnectionAbort>& aborts);
    // The host's end of its data cycle (command 0xE0): take the outputs.
    void CycleEnd();
    // Falls back to STOP and tells the host (0xD0).
    void Fallback();
    // Leaves the bus and forgets everything (firmware restart, FMB exit, fatal error).
    void Shutdown();

    uint8_t State() const { return state_; }
    std::optional<uint8_t> Address() const { return address_; }
    size_t Connections() const { return connections_.size(); }
    uint64_t BusCycles() const { return busCycles_; }
    uint64_t HostCycles() const { return hostCycles_; }
    // The time the next bus cycle takes on the bus: a data exchange with
    // each active slave and the token pass, every gap-factor-th cycle also a
    // gap request while the rotation stays within the target rotation time;
    // never less than the minimum slave interval of the master's parameters.
    plat::clock::Ticks CycleTime() const;

private:
    struct Slave {
        uint8_t address = 0;
        bool active = false;
        svc::Bytes prm;
        svc::Bytes cfg;
        size_t inputs = 0;
        size_t outputs = 0;
        size_t inputOffset = 0;    // within the input area
        size_t outputOffset = 0;   // within the output area
        bool inDataExchange = false;
        uint8_t flags = 0;         // object 129
    };
    struct Connection {
        uint32_t id = 0;
        uint8_t station = 0;
    };

    void Fmb(const svc::Block& request);
    void Dp(const svc::Block& request);
    void SetBusParameters(const svc::Block& request);
    void LiveList(const svc::Block& request);
    void ReadBusParameters(const svc::Block& request);
    void InitMaster(const svc::Block& request);
    void ActParamLoc(const svc::Block& request);
    void DownloadBegin(const svc::Block& request);
    void DownloadPiece(const svc::Block& request);
    void DownloadEnd(const svc::Block& request);
    uint16_t ApplyBlock(uint8_t station, const svc::Bytes& block);
    uint16_t ApplySlaveBlock(uint8_t station, const svc::Bytes& block);
    uint16_t ApplyMasterBlock(const svc::Bytes& block);
    bool Relayout();
    void PublishLayout(std::function<void()> then);
    void SlaveDiag(const svc::Block& request);
    void SetSlaveAddress(const svc::Block& request);
    void Initiate(const svc::Block& request);
    void ReadWrite(const svc::Block& request);
    void Abort(const svc::Block& request);
    void Dpv1Failure(const svc::Block& request, uint8_t cr, uint8_t remote, const segment::Dpv1Result& result);
    void AbortIndication(uint8_t cr, bool local, uint8_t reason, uint16_t detail);
    void ResetMaster();
    void CloseConnections();
    bool Attach(const segment::BusParameters& bus);
    Slave* FindSlave(uint8_t address);

    void BusCycle();
    void Exchange(Slave& slave);
    void TakeOutputs();
    bool PutInputs();

    EngineContext& ctx_;
    std::optional<uint8_t> address_;          // on the bus (FMB set-bus-parameter)
    segment::BusParameters bus_;
    plat::clock::Ticks minSlaveInterval_ = 0;  // from the master's parameter block
    bool busPace_ = false;
    void ConfirmAfter(plat::clock::Ticks delay, svc::Block con);
    bool initialised_ = false;                // DP_INIT_MASTER done
    uint8_t state_ = svc::dp::kStateOffline;  // master state byte of the last change
    std::vector<Slave> slaves_;               // parameter sets in address order (walked every bus cycle)
    size_t inputLength_ = 0;
    size_t outputLength_ = 0;
    svc::Bytes inputImage_;
    svc::Bytes outputImage_;
    std::optional<uint8_t> downloadStation_;
    svc::Bytes download_;
    std::map<uint8_t, Connection> connections_;   // by communication reference (low byte)
    bool hostCycleOpen_ = false;              // 0xE0 raised, the host's 0xE0 command not yet seen
    plat::clock::Ticks hostCycleOpened_ = 0;
    uint64_t busCycles_ = 0;
    uint64_t hostCycles_ = 0;
};

} // namespace sim::boards
