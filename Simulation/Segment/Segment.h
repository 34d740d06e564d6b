// The simulated PROFIBUS segment: stations by address, answering the DP, DPV1
// and FDL requests that the simulated boards' firmwares (classic DPRAM
// firmware, protocol firmware, Ethernet gateway) send on behalf of their
// masters. A plain model of who answers what, not a timing simulation: every
// request is answered at once, from the calling thread.
//
// Thread safe: firmware threads and tests may call any member at the same
// time. Delays (a new station address coming up, slave watchdogs) follow
// plat::clock, so tests run them in virtual time.
#pragma once

#include "Platform/Base/Clock.h"
#include "Simulation/Segment/SegmentTypes.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sim::segment {

// `count` slot times at the bus's baud rate.
plat::clock::Ticks SlotTimes(const BusParameters& bus, int64_t count);
// How long a master waits before it takes a request as unanswered: the slot
// time of each try (the first and every retry).
plat::clock::Ticks NoAnswerTime(const BusParameters& bus);

class Station;

class Segment {
public:
    Segment();
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // --- Stations -----------------------------------------------------------
    // Adds a station at a free address; `why` tells a refusal's reason.
    bool AddStation(const StationConfig& config, std::string* why = nullptr);
    // Adds every station of a description (see Description.h), all or none.
    bool Load(std::string_view description, std::string* why = nullptr);
    // Removes a station; its class-2 connections are reported aborted.
    bool RemoveStation(uint8_t address);
    bool SetAnswerMode(uint8_t address, AnswerMode mode, LinkStatus negative = LinkStatus::NotActivated);
    bool HasStation(uint8_t address);
    std::vector<uint8_t> Addresses();
    std::optional<StationSnapshot> Snapshot(uint8_t address);

    // --- What the devices themselves change -----------------------------------
    bool SetInputs(uint8_t address, const Bytes& inputs);   // must have the input length
    bool SetExtendedDiagnosis(uint8_t address, const Bytes& ext);
    bool SetStaticDiagnosis(uint8_t address, bool on);
    bool SetObject(uint8_t address, const Dpv1Object& object);
    std::optional<Dpv1Object> Object(uint8_t address, uint8_t slot, uint8_t index);
    bool InjectDpv1Fault(uint8_t address, const Dpv1Fault& fault);
    bool ClearDpv1Faults(uint8_t address);
    bool SetAddressChangeDelay(uint8_t address, plat::clock::Ticks delay);
    // The station aborts its class-2 connections; observers hear of each.
    size_t AbortConnections(uint8_t address, uint8_t reason, uint16_t detail);

    // --- FDL -----------------------------------------------------------------
    // A firmware's master joins the bus at its own address (or updates its
    // parameters). Refused when another kind of station holds the address.
    bool AttachMaster(const BusParameters& bus, std::string* why = nullptr);
    bool DetachMaster(uint8_t address);
    std::optional<BusParameters> MasterParameters(uint8_t address);
    FdlStatusReply RequestFdlStatus(uint8_t master, uint8_t station);
    // Stations 0..HSA of the attached master that answer an FDL status
    // request, the master itself included; empty for a master not attached.
    std::vector<LiveListEntry> LiveList(uint8_t master);

    // --- DP master services ----------------------------------------------------
    DpReply ReadDiagnosis(uint8_t master, uint8_t station);
    // Parameter and configuration telegrams are acknowledged when the slave
    // answers; whether it took them shows in its diagnosis.
    LinkStatus SetParameters(uint8_t master, uint8_t station, const Bytes& prm);
    LinkStatus CheckConfig(uint8_t master, uint8_t station, const Bytes& cfg);
    DpReply GetConfig(uint8_t master, uint8_t station);
    // Master outputs in, slave inputs out.
    DpReply DataExchange(uint8_t master, uint8_t station, const Bytes& outputs);
    DpReply ReadInputs(uint8_t master, uint8_t station);
    DpReply ReadOutputs(uint8_t master, uint8_t station);
    // `station` 127 reaches every slave. Global control has no answer on the
    // bus; the result says whether the addressed station took it.
    LinkStatus GlobalControl(uint8_t master, uint8_t station, uint8_t command, uint8_t group);
    // Refused (NotActivated) when the ident differs, the slave is not waiting
    // for parameters, does not support it or was locked by no-address-change;
    // UserError when the new address is out of range or taken.
    LinkStatus SetSlaveAddress(uint8_t master, uint8_t station, uint8_t newAddress, uint16_t ident,
                               bool noAddressChange);

    // --- DPV1 ------------------------------------------------------------------
    // Class 1: the master the slave exchanges data with.
    Dpv1Result ReadC1(uint8_t master, uint8_t station, uint8_t slot, uint8_t index, uint8_t length);
    Dpv1Result WriteC1(uint8_t master, uint8_t station, uint8_t slot, uint8_t index, const Bytes& data);
    // Class 2: a connection per initiate. A request answered NoAnswer or
    // Aborted closes its connection.
    Dpv1Result Initiate(uint8_t master, uint8_t station);
    Dpv1Result Read(uint32_t connection, uint8_t slot, uint8_t index, uint8_t length);
    Dpv1Result Write(uint32_t connection, uint8_t slot, uint8_t index, const Bytes& data);
    void Abort(uint32_t connection);

    // --- Observers and counters ----------------------------------------------
    // `telegrams` false: only connection aborts reach the observer (no
    // telegram records are made for it).
    void AddObserver(std::shared_ptr<SegmentObserver> observer, bool telegrams = true);
    void RemoveObserver(const std::shared_ptr<SegmentObserver>& observer);
    uint64_t TelegramCount();

private:
    struct Connection {
        uint8_t master;
        uint8_t station;
    };
    struct Events {
        std::vector<Telegram> telegrams;
        std::vector<ConnectionAbort> aborts;
    };

    plat::clock::Ticks Prepare();
    void ApplyDueMoves(plat::clock::Ticks now);
    bool AddressTaken(uint8_t address) const;
    Station* Find(uint8_t address) const;
    LinkStatus Reach(const Station* station) const;
    Station* DpStation(uint8_t address, LinkStatus& status, plat::clock::Ticks now);
    FdlStatusReply FdlStatus(uint8_t station) const;
    size_t OpenConnections(uint8_t station) const;
    size_t CloseConnections(uint8_t address, uint8_t reason, uint16_t detail, Events& events);
    Dpv1Result ConnectionRequest(uint32_t connection, Dpv1Operation op, uint8_t slot, uint8_t index,
                                 uint8_t length, const Bytes& data, Events& events);
    Dpv1Result ObjectRequest(Station& station, Dpv1Operation op, uint8_t slot, uint8_t index, uint8_t length,
                             const Bytes& data);
    template <class F>
    bool WithStation(uint8_t address, F&& f);
    // One DP request to one slave: `body` builds the reply from the reached
    // station; the telegram is recorded and observers told outside the lock.
    // A class-1 DPV1 read or write: only to a DPV1 slave in data exchange with `master`.
    Dpv1Result C1Request(uint8_t master, uint8_t station, Dpv1Operation op, uint8_t slot, uint8_t index,
                         uint8_t length, const Bytes& data);
    template <class Body>
    DpReply DpRequest(uint8_t master, uint8_t station, Service service, const Bytes& request, Body&& body);
    void Record(Events& events, plat::clock::Ticks now, uint8_t master, uint8_t station, Service service,
                LinkStatus status, Bytes request, Bytes response);
    void Publish(const Events& events);

    std::mutex mutex_;
    std::array<std::unique_ptr<Station>, kStationCount> stations_;
    std::map<uint32_t, Connection> connections_;
    uint32_t nextConnection_ = 1;
    uint64_t telegramCount_ = 0;

    struct Observer {
        std::shared_ptr<SegmentObserver> observer;
        bool telegrams;
    };
    std::mutex observerMutex_;
    std::vector<Observer> observers_;
    std::atomic<bool> telegramObservers_{false};   // some observer takes telegrams
    // No address change comes due before this (with mutex_ held).
    plat::clock::Ticks nextMove_ = plat::clock::kForever;
};

} // namespace sim::segment
