// Vocabulary of the simulated PROFIBUS segment: what a station is, how it is
// configured, and what a firmware simulation gets back from the bus.
#pragma once

#include "Platform/Base/Clock.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim::segment {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kMaxStationAddress = 126;
inline constexpr uint8_t kBroadcastAddress = 127;
inline constexpr uint8_t kStationCount = 127;   // addresses 0..126
inline constexpr uint8_t kNoMaster = 0xFF;      // diagnosis byte 4 of a slave nobody parameterised
inline constexpr size_t kMaxDpLength = 244;     // cyclic data, diagnosis, parameters, configuration
inline constexpr size_t kMaxDpv1Length = 240;   // one DPV1 read or write

enum class StationType : uint8_t {
    DpSlave,
    PaDevice,     // a DP slave with DPV1 data in the PA profile's layout
    Master,       // an active station
    PassiveFdl,   // a passive station without DP services
};

// Outcome of one telegram at the link level, with the FDL's codes.
enum class LinkStatus : uint8_t {
    Ok = 0x00,
    UserError = 0x01,     // UE: the request's contents are not acceptable
    NoResource = 0x02,    // RR: the station has no resource left for it
    NotActivated = 0x03,  // RS: the service is not active at the station (refused)
    NoAnswer = 0x11,      // NA: nobody answered
};

// How a station answers; switchable at run time.
enum class AnswerMode : uint8_t {
    Normal,
    Silent,     // no answer to anything
    Negative,   // every DP and DPV1 request is refused with the station's negative status
};

// A station's state as an FDL status request reports it.
enum class FdlState : uint8_t {
    Passive = 0,
    ActiveNotReady = 1,
    ActiveReady = 2,
    ActiveInRing = 3,
};

// DP slave state machine.
enum class DpState : uint8_t { WaitPrm, WaitCfg, DataExchange };

// Bits of the six standard diagnosis bytes (byte 0 = station status 1).
namespace diag {
inline constexpr uint8_t kStationNotReady = 0x02;   // byte 0
inline constexpr uint8_t kCfgFault = 0x04;
inline constexpr uint8_t kExtDiag = 0x08;
inline constexpr uint8_t kNotSupported = 0x10;
inline constexpr uint8_t kPrmFault = 0x40;
inline constexpr uint8_t kMasterLock = 0x80;
inline constexpr uint8_t kPrmReq = 0x01;            // byte 1
inline constexpr uint8_t kStatDiag = 0x02;
inline constexpr uint8_t kAlwaysSet = 0x04;
inline constexpr uint8_t kWatchdogOn = 0x08;
inline constexpr uint8_t kFreezeMode = 0x10;
inline constexpr uint8_t kSyncMode = 0x20;
inline constexpr uint8_t kExtDiagOverflow = 0x80;   // byte 2
inline constexpr size_t kStandardLength = 6;
} // namespace diag

// Byte 0 of the parameter telegram and its minimum length.
namespace prm {
inline constexpr uint8_t kWatchdogOn = 0x08;
inline constexpr uint8_t kFreezeReq = 0x10;
inline constexpr uint8_t kSyncReq = 0x20;
inline constexpr uint8_t kUnlockReq = 0x40;
inline constexpr uint8_t kLockReq = 0x80;
inline constexpr size_t kMinLength = 7;   // status, 2 watchdog factors, min TSDR, ident, group
} // namespace prm

// Control command byte of global control.
namespace control {
inline constexpr uint8_t kClearData = 0x02;
inline constexpr uint8_t kUnfreeze = 0x04;
inline constexpr uint8_t kFreeze = 0x08;
inline constexpr uint8_t kUnsync = 0x10;
inline constexpr uint8_t kSync = 0x20;
} // namespace control

// DPV1 error decode and error code 1 values the segment reports itself.
namespace dpv1 {
inline constexpr uint8_t kDecodeDpv1 = 0x80;
inline constexpr uint8_t kInvalidIndex = 0xB0;
inline constexpr uint8_t kWriteLengthError = 0xB1;
inline constexpr uint8_t kInvalidSlot = 0xB2;
inline constexpr uint8_t kAccessDenied = 0xB6;
// Abort reason given when a station stops answering on a connection.
inline constexpr uint8_t kAbortTimeout = 0x03;
} // namespace dpv1

struct Dpv1Error {
    uint8_t decode = dpv1::kDecodeDpv1;
    uint8_t code1 = 0;
    uint8_t code2 = 0;
};

// One slot/index object of a DPV1 station.
struct Dpv1Object {
    uint8_t slot = 0;
    uint8_t index = 0;
    Bytes data;
    bool writable = true;
    bool fixedSize = false;   // a write must have the object's length
};

enum class Dpv1Operation : uint8_t { Initiate, Read, Write };
enum class Dpv1FaultKind : uint8_t {
    Error,      // negative answer with the fault's error bytes
    NoAnswer,   // time-out: the request is not answered
    Abort,      // the station aborts (class 2: the connection is closed)
};

// A fault injected into a station's DPV1 answers.
struct Dpv1Fault {
    Dpv1Operation operation = Dpv1Operation::Read;
    std::optional<uint8_t> slot;    // unset: any slot
    std::optional<uint8_t> index;   // unset: any index
    Dpv1FaultKind kind = Dpv1FaultKind::Error;
    Dpv1Error error;
    uint8_t abortReason = 0;
    uint16_t abortDetail = 0;
    uint32_t times = 0;   // requests it hits; 0 = every one
};

enum class Dpv1Outcome : uint8_t {
    Ok,
    Error,      // the station answered with `error`
    NoAnswer,   // time-out
    Refused,    // negative link-level answer, `link` tells which
    Aborted,    // the connection is gone (`abortReason`, `abortDetail`)
};

struct Dpv1Result {
    Dpv1Outcome outcome = Dpv1Outcome::Ok;
    LinkStatus link = LinkStatus::Ok;
    Dpv1Error error;
    uint8_t abortReason = 0;
    uint16_t abortDetail = 0;
    Bytes data;                   // read: the bytes read
    uint32_t connection = 0;      // initiate: the new class-2 connection
    uint8_t maxLenDataUnit = 0;   // initiate: the station's largest data unit
};

// Answer to a DP request: diagnosis, data exchange, read inputs/outputs/config.
struct DpReply {
    LinkStatus status = LinkStatus::Ok;
    Bytes data;
    bool diagnosisWaiting = false;   // data exchange: the slave has new diagnosis
};

struct FdlStatusReply {
    LinkStatus status = LinkStatus::Ok;
    FdlState state = FdlState::Passive;
};

struct LiveListEntry {
    uint8_t address = 0;
    FdlState state = FdlState::Passive;
};

// Bus parameters of one master (its FMB set-bus-parameter record).
struct BusParameters {
    uint8_t ownAddress = 1;
    uint8_t baudCode = 6;   // 0 9.6k, 1 19.2k, 11 45.45k, 2 93.75k, 3 187.5k, 4 500k, 6 1.5M, 7 3M, 8 6M, 9 12M
    uint16_t slotTime = 300;
    uint16_t minTsdr = 11;
    uint16_t maxTsdr = 150;
    uint8_t quietTime = 0;
    uint8_t setupTime = 1;
    uint32_t targetRotationTime = 25000;
    uint8_t gapFactor = 10;
    uint8_t highestAddress = 126;
    uint8_t maxRetry = 1;
};

// Everything a station is given when it is added.
struct StationConfig {
    uint8_t address = 0;
    StationType type = StationType::DpSlave;
    uint16_t ident = 0;
    Bytes config;     // the configuration identifiers the slave expects
    Bytes inputs;     // initial input data, padded to the configured input length
    Bytes extDiag;    // extended diagnosis behind the six standard bytes
    bool dpv1 = false;
    uint8_t maxLenDataUnit = 240;
    uint8_t c2Connections = 2;   // class-2 connections the slave can hold at once
    bool ssaSupported = true;
    plat::clock::Ticks ssaDelay = 0;   // time a new address takes to come up
    FdlState fdlState = FdlState::ActiveInRing;   // masters only
    AnswerMode answer = AnswerMode::Normal;
    LinkStatus negativeStatus = LinkStatus::NotActivated;
    std::vector<Dpv1Object> objects;
};

// A copy of one station's state, for tests and tools.
struct StationSnapshot {
    StationConfig config;   // as added, with the current address, answer mode and objects
    AnswerMode answer = AnswerMode::Normal;
    DpState state = DpState::WaitPrm;
    uint8_t owner = kNoMaster;
    Bytes diagnosis;        // as its owner would read it
    Bytes lastPrm;          // last parameter telegram accepted
    Bytes lastCfg;          // last configuration received
    Bytes outputs;          // outputs in effect
    Bytes inputs;
    bool watchdogOn = false;
    bool freeze = false;
    bool sync = false;
    bool clear = false;
    std::optional<uint8_t> pendingAddress;   // set-slave-address waiting for its delay
    bool addressLocked = false;              // set with no-address-change
    size_t openConnections = 0;
    uint64_t telegrams = 0;
    std::optional<BusParameters> bus;        // masters attached by a firmware
};

// Telegrams as an observer (a bus analyzer, a test) sees them.
enum class Service : uint8_t {
    FdlStatus,
    SlaveDiag,
    SetPrm,
    ChkCfg,
    GetCfg,
    DataExchange,
    ReadInputs,
    ReadOutputs,
    GlobalControl,
    SetSlaveAddress,
    Dpv1Initiate,
    Dpv1Read,
    Dpv1Write,
    Dpv1Abort,
};

struct Telegram {
    plat::clock::Ticks time = 0;
    uint8_t master = 0;
    uint8_t station = 0;
    Service service = Service::FdlStatus;
    LinkStatus status = LinkStatus::Ok;
    Bytes request;
    Bytes response;
};

struct ConnectionAbort {
    uint32_t connection = 0;
    uint8_t master = 0;
    uint8_t station = 0;
    uint8_t reason = 0;
    uint16_t detail = 0;
};

// Called on the thread whose call caused the event, outside the segment's
// lock, so an observer may call back into the segment.
class SegmentObserver {
public:
    virtual ~SegmentObserver() = default;
    virtual void OnTelegram(const Telegram&) {}
    virtual void OnConnectionAborted(const ConnectionAbort&) {}
};

} // namespace sim::segment
