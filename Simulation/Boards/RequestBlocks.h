// Request blocks as the communication DTM builds them, for whoever drives the
// simulated classic firmware without the DTM: tests and benchmarks. The DP
// and FMB services come from the DTM's builders (Include/DpServiceBlocks.h);
// the parameter download and the DP-slave start are the firmware's own.
#pragma once

#include "Include/BusParameters.h"
#include "Include/DpServiceBlocks.h"
#include "Include/V5Interface.h"
#include "Simulation/Boards/ServiceBlocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace sim::boards {

// A request of `layer` and `service` on communication reference `cr`.
inline svc::Block Request(uint8_t layer, uint8_t service, svc::Bytes data = {}, uint16_t cr = 0)
{
    svc::Block b;
    b.header.comm_ref = cr;
    b.header.layer = layer;
    b.header.service = service;
    b.header.primitive = PRIMITIVE_REQ;
    b.data = std::move(data);
    return b;
}

// The block one of the DTM's builders (Include/DpServiceBlocks.h) made;
// `length` 0 (a value the builder refused) gives an empty block.
inline svc::Block FromBuilt(const dp_service_block& built, ULONG length)
{
    svc::Block b;
    if (length < SERVICE_DESCR_SIZE)
        return b;
    b.header = built.header;
    b.data.assign(built.data, built.data + (length - SERVICE_DESCR_SIZE));
    return b;
}

template <class Builder, class... A>
svc::Block Built(Builder build, A... args)
{
    dp_service_block block;
    const ULONG length = build(block, args...);
    return FromBuilt(block, length);
}

// ---- FMB ----
inline svc::Block FmbSetConfiguration() { return Built(BuildFmbSetConfiguration); }
// Default bus parameters for 1.5 MBit/s.
inline svc::Block FmbSetBusParameter(uint8_t master, uint8_t hsa = 126)
{
    fdl_bus_param f{};
    f.station = master;
    f.reserved_ff = 0xFF;
    f.baud_rate = BAUDRATE_1M5;
    f.tsl = 300;
    f.min_tsdr = 11;
    f.max_tsdr = 150;
    f.tqui = 0;
    f.tset = 1;
    f.ttr = 25000;
    f.g = 10;
    f.flag = 0xFF;
    f.hsa = hsa;
    f.retry_limit = 1;
    dp_service_block block;
    return FromBuilt(block, BuildFmbSetBusParameter(block, f));
}

// ---- DP master ----
inline svc::Block DpInitMaster(uint8_t master) { return Built(BuildDpInitMaster, master); }
inline svc::Block DpActParamLoc(uint8_t value, uint8_t area = svc::dp::kAreaMaster)
{
    return Built(BuildDpActParamLoc, value, area);
}
inline svc::Block DpSlaveDiag(uint8_t station) { return Built(BuildDpSlaveDiag, station); }
inline svc::Block DpSetSlaveAdd(uint8_t old, uint8_t now, uint16_t ident)
{
    return Built(BuildDpSetSlaveAdd, old, now, ident);
}

// ---- DPV1 on a communication reference ----
inline svc::Block DpInitiate(uint8_t cr, uint8_t station, uint16_t sendTimeout = 4000)
{
    dp_service_block block;
    return FromBuilt(block, BuildDpInitiate(block, cr, station, sendTimeout, {}, {}));
}
inline svc::Block DpRead(uint8_t cr, uint8_t slot, uint8_t index, uint8_t length = 240)
{
    return Built(BuildDpRead, USHORT(cr), slot, index, length);
}
inline svc::Block DpWrite(uint8_t cr, uint8_t slot, uint8_t index, const svc::Bytes& data)
{
    dp_service_block block;
    return FromBuilt(block, BuildDpWrite(block, cr, slot, index, data.data(), ULONG(data.size())));
}
inline svc::Block DpAbort(uint8_t cr) { return Built(BuildDpAbort, USHORT(cr)); }

// ---- Parameter download ----
// A slave's parameter set for the download: big-endian lengths.
inline svc::Bytes SlaveParameterSet(const svc::Bytes& prm, const svc::Bytes& cfg, bool active = true)
{
    svc::Bytes b(svc::dp::kSlavePrm, 0);
    b[svc::dp::kSlaveFlags] = active ? svc::dp::kSlaveActive : 0;
    auto part = [&](const svc::Bytes& p) {
        size_t n = p.size() + 2;
        b.push_back(static_cast<uint8_t>(n >> 8));
        b.push_back(static_cast<uint8_t>(n));
        b.insert(b.end(), p.begin(), p.end());
    };
    part(prm);
    part(cfg);
    part({});   // address table
    part({});   // user data
    b[0] = static_cast<uint8_t>(b.size() >> 8);
    b[1] = static_cast<uint8_t>(b.size());
    return b;
}
// Parameters that lock the slave for the master (no watchdog).
inline svc::Bytes Prm(uint16_t ident)
{
    return {0x80, 1, 1, 11, static_cast<uint8_t>(ident >> 8), static_cast<uint8_t>(ident), 0};
}
inline svc::Block DownloadBegin(uint8_t station)
{
    return Request(LAYER_DP, svc::dp::DP_DOWNLOAD_BEGIN, {0, station, 0, 0});
}
inline svc::Block DownloadPiece(uint8_t station, uint16_t offset, const svc::Bytes& piece)
{
    svc::Bytes d(svc::dp::kPieceData, 0);
    svc::Put16(d, svc::dp::kPieceLength, static_cast<uint16_t>(piece.size()));
    d[svc::dp::kPieceStation] = station;
    svc::Put16(d, svc::dp::kPieceOffset, offset);
    d.insert(d.end(), piece.begin(), piece.end());
    return Request(LAYER_DP, svc::dp::DP_DOWNLOAD_PIECE, d);
}
inline svc::Block DownloadEnd(uint8_t station)
{
    return Request(LAYER_DP, svc::dp::DP_DOWNLOAD_END, {0, station});
}

// ---- DP slave ----
// The start of the board as a DP slave. `bufferCount` (byte 19) is for the
// driver, which takes it and clears it before the block reaches the board.
inline svc::Block DpsStart(uint8_t address, uint16_t ident, const svc::Bytes& cfg, bool severalBuffers = false,
                           const svc::Bytes& diag = {}, uint8_t bufferCount = 0)
{
    svc::Bytes d(svc::dps::kDiag, 0);
    d[svc::dps::kAddress] = address;
    d[svc::dps::kIdent] = static_cast<uint8_t>(ident >> 8);
    d[svc::dps::kIdent + 1] = static_cast<uint8_t>(ident);
    d[svc::dps::kBufferFlags] = severalBuffers ? svc::dps::kSeveralBuffers : 0;
    d[svc::dps::kBufferFlags + 1] = bufferCount;
    d[svc::dps::kConfigLength] = static_cast<uint8_t>(cfg.size());
    d[svc::dps::kDiagLength] = static_cast<uint8_t>(diag.size());
    const size_t room = svc::dps::kDiag - svc::dps::kConfig;
    std::copy_n(cfg.begin(), std::min(cfg.size(), room), d.begin() + svc::dps::kConfig);
    d.insert(d.end(), diag.begin(), diag.end());
    return Request(LAYER_DPS, DPS_START, d);
}

// The status word at the start of a confirmation: 0 done. A block too short
// to hold one gives 0xFFFF, so a missing confirmation never reads as done.
inline constexpr uint16_t kNoStatus = 0xFFFF;
inline uint16_t StatusOf(const svc::Block& b) { return b.data.size() >= 2 ? svc::Get16(b.data, 0) : kNoStatus; }

} // namespace sim::boards
