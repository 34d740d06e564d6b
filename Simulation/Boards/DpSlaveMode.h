// DP-slave mode of the simulated classic firmware: the board answers on the
// segment as a DP slave at the address of its start request. Input data come
// from the host through object 144 (host flag, command 0xA0); output data
// the master sends go to object 145 (one buffer) or to the rings of object
// 146 (several buffers) and are announced with interrupt 0x90 until the host
// answers 0x09. The firmware moves the rings' read index itself as the host
// clears the entries' flags. A full ring drops the newest data, or keeps up
// to `backlog` of them waiting for room (a test setting, so a host sees every
// arrival). Runs with the board's lock held.
#pragma once

#include "Simulation/Boards/EngineContext.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim::boards {

class DpSlaveMode {
public:
    DpSlaveMode(EngineContext& context, size_t backlog) : ctx_(context), backlogLimit_(backlog) {}
    DpSlaveMode(const DpSlaveMode&) = delete;
    DpSlaveMode& operator=(const DpSlaveMode&) = delete;

    // DP-slave (layer 9) requests: start and stop.
    void Execute(const svc::Block& request);
    void Tick();
    bool WantsTick() const { return started_; }
    // Output data the master sent, oldest first.
    void OnArrivals(const std::vector<svc::Bytes>& outputs);
    void InputWritten();   // command 0xA0
    void OutputTaken();    // command 0x09
    void Shutdown();

    bool Started() const { return started_; }
    uint64_t Arrivals() const { return arrivals_; }
    uint64_t Lost() const { return lost_; }
    // Output data in ring 0 the host has not taken, plus those held back.
    size_t Waiting() const;

private:
    void Start(const svc::Block& request);
    void WriteTable();
    size_t EntryAt(uint16_t index) const;
    void AdvanceRead();
    bool Place(const svc::Bytes& data);
    void Drain();
    bool Unannounced() const;
    void Announce();

    EngineContext& ctx_;
    const size_t backlogLimit_;
    std::deque<svc::Bytes> backlog_;   // arrivals waiting for room in ring 0, oldest first
    bool started_ = false;
    uint8_t address_ = 0;
    bool ring_ = false;
    size_t inputs_ = 0;
    size_t outputs_ = 0;
    uint16_t read_ = 0;        // ring 0, the one the firmware fills
    uint16_t write_ = 0;
    bool fresh_ = false;       // one buffer: data since the last 0x90
    bool announced_ = false;   // 0x90 raised, 0x09 not yet seen
    uint64_t arrivals_ = 0;
    uint64_t lost_ = 0;
};

} // namespace sim::boards
