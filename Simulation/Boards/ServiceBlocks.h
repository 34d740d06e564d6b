// Data layouts of the DP, FMB and DP-slave service blocks as the simulated
// classic firmware reads and builds them. Offsets are within the service
// data (after the 8-byte service_descr). The DP and FMB layouts follow the
// blocks the communication DTM sends and parses; where nobody fixed one (the
// DP-slave start, status values of negative confirmations) the firmware's
// choice is written here. Candidates for Include/ once the driver and the
// DTM use them.
#pragma once

#include "Include/V5Interface.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim::boards::svc {

using Bytes = std::vector<uint8_t>;

// A service block: header and data, or (error != 0) an interface error
// reported in place of a block (byte 57 with no bytes).
struct Block {
    service_descr header{};
    Bytes data;
    uint8_t error = 0;
};

// The block as written to and read from the service device: header, then data.
inline Bytes Encode(const Block& b)
{
    Bytes bytes(sizeof(service_descr) + b.data.size());
    std::memcpy(bytes.data(), &b.header, sizeof(service_descr));
    std::copy(b.data.begin(), b.data.end(), bytes.begin() + sizeof(service_descr));
    return bytes;
}

// ---- Results ----
// Header result of a negative confirmation; the reason is the u16 status at
// data offset 0.
inline constexpr SHORT kNegative = 1;
// Status values (u16 at data offset 0). A link-level failure of a slave
// reports the FDL code (1 UE, 2 RR, 3 RS, 0x11 NA, sim::segment::LinkStatus).
inline constexpr uint16_t kStatusOk = 0;
inline constexpr uint16_t kStatusInvalid = 19;       // bad station, block or record
inline constexpr uint16_t kStatusNotPossible = 21;   // not in this state, or the slave answered negatively

// ---- DP (layer 11 requests, layer 12 confirmations and indications) ----
namespace dp {
// DP_SLAVE_DIAG: request D[0] station. Confirmation: status, station at 2,
// u16 diagnosis length at 4, the diagnosis from 6 (standard bytes 0-5, ident
// big-endian in 4-5).
inline constexpr size_t kDiagStation = 0;
inline constexpr size_t kDiagConStation = 2;
inline constexpr size_t kDiagConLength = 4;
inline constexpr size_t kDiagConData = 6;

// DP_SET_SLAVE_ADD: request D[0] old address, u16 D[2] extra length, D[4]
// new address, D[5..6] ident big-endian, D[7] no-address-change.
// Confirmation: status, old address at 2.
inline constexpr size_t kSsaOld = 0;
inline constexpr size_t kSsaNew = 4;
inline constexpr size_t kSsaIdent = 5;
inline constexpr size_t kSsaNoChange = 7;
inline constexpr size_t kSsaRequestLength = 8;
inline constexpr size_t kSsaConAddress = 2;

// DP_INITIATE: request D[0] remote address, u16 D[4] send time-out, D[6..11]
// features and profile, D[12] S_Type, D[13] S_Len, D[14] D_Type, D[15] D_Len,
// then S_Len + D_Len address bytes. Positive confirmation: status, remote
// address at 2, max data unit length at 3, D[6..11] at 4, D[12..15] at 10,
// the address bytes from 14.
inline constexpr size_t kInitRemote = 0;
inline constexpr size_t kInitFeatures = 6;
inline constexpr size_t kInitTypes = 12;
inline constexpr size_t kInitAddressData = 16;
inline constexpr size_t kInitConRemote = 2;
inline constexpr size_t kInitConMaxLen = 3;
inline constexpr size_t kInitConFeatures = 4;
inline constexpr size_t kInitConTypes = 10;
inline constexpr size_t kInitConAddressData = 14;

// DP_READ / DP_WRITE: request D[1] slot, D[2] index, D[3] length; write data
// from D[4]. Positive confirmation: status, remote address at 2, slot 3,
// index 4, length 5, read data from 6.
inline constexpr size_t kRwSlot = 1;
inline constexpr size_t kRwIndex = 2;
inline constexpr size_t kRwLength = 3;
inline constexpr size_t kRwData = 4;
inline constexpr size_t kRwConRemote = 2;
inline constexpr size_t kRwConSlot = 3;
inline constexpr size_t kRwConIndex = 4;
inline constexpr size_t kRwConLength = 5;
inline constexpr size_t kRwConData = 6;
// Negative DPV1 confirmation (initiate, read, write): status, remote address
// at 2, error decode 3, error code 1 at 4, error code 2 at 5.
inline constexpr size_t kDpv1ConDecode = 3;
inline constexpr size_t kDpv1ConCode1 = 4;
inline constexpr size_t kDpv1ConCode2 = 5;
inline constexpr size_t kDpv1ConLength = 6;

// DP_ABORT indication: locally generated 0, subnet 1, reason 2, u16 detail 4.
inline constexpr size_t kAbortLocal = 0;
inline constexpr size_t kAbortSubnet = 1;
inline constexpr size_t kAbortReason = 2;
inline constexpr size_t kAbortDetail = 4;
inline constexpr size_t kAbortLength = 6;

// DP_ACT_PARAM_LOC: request D[1] area (128 the master, 0..125 one slave),
// D[2] master state or 0x80 to activate a slave. Confirmation: status.
// Indication: D[0] address, D[1] area, D[2] activate, D[3] 0.
inline constexpr size_t kActArea = 1;
inline constexpr size_t kActValue = 2;
inline constexpr uint8_t kAreaMaster = 128;
inline constexpr uint8_t kActivateSlave = 0x80;
inline constexpr uint8_t kStateOffline = 0x00;
inline constexpr uint8_t kStateStop = 0x40;
inline constexpr uint8_t kStateClear = 0x80;
inline constexpr uint8_t kStateOperate = 0xC0;

// Parameter download. 227 begins (D[1] station; confirmation status and the
// largest piece at 2), 225 carries a piece (u16 D[0] n, D[3] station, u16
// D[4] offset, n bytes from D[6]) or, without a download, a whole block at
// offset 0, 228 ends (D[1] station). Station 127 is the master's
// dp_bus_param, any other a slave's parameter set.
inline constexpr UCHAR DP_DOWNLOAD_PIECE = 225;
inline constexpr UCHAR DP_DOWNLOAD_BEGIN = 227;
inline constexpr UCHAR DP_DOWNLOAD_END = 228;
inline constexpr size_t kPieceLength = 0;
inline constexpr size_t kPieceStation = 3;
inline constexpr size_t kPieceOffset = 4;
inline constexpr size_t kPieceData = 6;
inline constexpr size_t kDownloadStation = 1;
inline constexpr size_t kMaxPiece = 240;
inline constexpr uint8_t kMasterStation = 127;
inline constexpr size_t kMaxSlaveBlock = 758;

// A slave's parameter set (lengths big-endian, each counting itself):
// u16 total length, u8 slave flags (bit 7 active), u8 slave type, 12
// reserved, then u16 + parameter telegram, u16 + configuration, u16 +
// address table, u16 + user data.
inline constexpr size_t kSlaveFlags = 2;
inline constexpr size_t kSlaveType = 3;
inline constexpr size_t kSlavePrm = 16;
inline constexpr uint8_t kSlaveActive = 0x80;
} // namespace dp

// ---- FMB (layer 5 requests, layer 8 confirmations and indications) ----
namespace fmb {
inline constexpr UCHAR FMB_FM2_EVENT = 19;
inline constexpr UCHAR FMB_READ_BUSPARAMETER = 24;
inline constexpr UCHAR FMB_SERVICE_25 = 25;
inline constexpr UCHAR FMB_LIVE_LIST = 26;
inline constexpr size_t kConfigurationLength = 46;
// Live list confirmation: D[0] 0, D[1] count, then (station, FDL state) pairs.
inline constexpr size_t kLiveCount = 1;
inline constexpr size_t kLivePairs = 2;
// Bus parameters read back: the FDL form, 224 bytes.
inline constexpr size_t kBusParameterLength = 224;
// FMB_EXCEPTION indication: u32 and u16 exception information.
inline constexpr size_t kExceptionLength = 6;
} // namespace fmb

// ---- DP slave (layer 9 requests, layer 10 confirmations) ----
namespace dps {
// Start (service 1): D[0] own address, D[2..3] ident big-endian, D[18] bit 0
// several output buffers (the host has cleared D[19] by now), D[22]
// configuration length (1..244), D[23] extended diagnosis length (0..244),
// the configuration from D[24] (a 244-byte field), the extended diagnosis
// from D[268].
inline constexpr size_t kAddress = 0;
inline constexpr size_t kIdent = 2;
inline constexpr size_t kBufferFlags = 18;
inline constexpr uint8_t kSeveralBuffers = 0x01;
inline constexpr size_t kConfigLength = 22;
inline constexpr size_t kDiagLength = 23;
inline constexpr size_t kConfig = 24;
inline constexpr size_t kDiag = 268;

// Object 144 state byte and output entry flags.
inline constexpr uint8_t kStateDataExchange = 0x01;
inline constexpr uint8_t kStateInputTaken = 0x02;   // the host clears it
inline constexpr uint8_t kFlagReadable = 0x08;
inline constexpr uint8_t kFlagNew = 0x30;           // bits 4 and 5: not yet delivered
} // namespace dps

// Station status bytes (object 129) of the DP master.
inline constexpr uint8_t kStationNoData = 0x01;     // active, not in data exchange
inline constexpr uint8_t kStationDiagnosis = 0x02;  // reported new diagnosis in the last cycle

// ---- Helpers ----
inline void Put16(Bytes& b, size_t at, uint16_t v)
{
    if (b.size() < at + 2)
        b.resize(at + 2, 0);
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t Get16(const Bytes& b, size_t at)
{
    return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}
inline uint16_t GetBe16(const Bytes& b, size_t at)
{
    return at + 2 <= b.size() ? static_cast<uint16_t>((b[at] << 8) | b[at + 1]) : 0;
}
inline uint8_t Get8(const Bytes& b, size_t at) { return at < b.size() ? b[at] : 0; }

} // namespace sim::boards::svc
