// Data layouts of the DP, FMB and DP-slave service blocks as the simulated
// classic firmware reads and builds them. Offsets are within the service
// data (after the 8-byte service_descr). The DP and FMB services of the
// communication DTM are laid out in Include/DpServiceBlocks.h and named here
// by their offsets; where nobody fixed a layout (parameter download, the
// DP-slave start, status values of negative confirmations) the firmware's
// choice is written here.
#pragma once

#include "Include/DpServiceBlocks.h"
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
// The DTM's services are laid out once, in Include/DpServiceBlocks.h; these
// are the offsets of their fields the firmware works with.
namespace dp {
// DP_SLAVE_DIAG: request station. Confirmation: status, station, u16
// diagnosis length, the diagnosis (standard bytes 0-5, ident big-endian in 4-5).
inline constexpr size_t kDiagStation = offsetof(dp_slave_diag_req, station);
inline constexpr size_t kDiagConStation = offsetof(dp_slave_diag_con, station);
inline constexpr size_t kDiagConLength = offsetof(dp_slave_diag_con, diag_length);
inline constexpr size_t kDiagConData = offsetof(dp_slave_diag_con, diag);

// DP_SET_SLAVE_ADD: old address, new address, ident big-endian,
// no-address-change. Confirmation: status, old address.
inline constexpr size_t kSsaOld = offsetof(dp_set_slave_add_req, station);
inline constexpr size_t kSsaNew = offsetof(dp_set_slave_add_req, new_address);
inline constexpr size_t kSsaIdent = offsetof(dp_set_slave_add_req, ident_hi);
inline constexpr size_t kSsaNoChange = offsetof(dp_set_slave_add_req, no_add_chg);
inline constexpr size_t kSsaRequestLength = sizeof(dp_set_slave_add_req);
inline constexpr size_t kSsaConAddress = offsetof(dp_set_slave_add_con, station);

// DP_INITIATE: remote address, send time-out, features and profile, S_Type,
// S_Len, D_Type, D_Len, then S_Len + D_Len address bytes. The positive
// confirmation echoes features, profile, types and address bytes after the
// remote address and the max data unit length.
inline constexpr size_t kInitRemote = offsetof(dp_initiate_req, rem_add);
inline constexpr size_t kInitFeatures = offsetof(dp_initiate_req, features_supported);
inline constexpr size_t kInitTypes = offsetof(dp_initiate_req, s_type);
inline constexpr size_t kInitAddressData = sizeof(dp_initiate_req);
inline constexpr size_t kInitConRemote = offsetof(dp_initiate_con, rem_add);
inline constexpr size_t kInitConMaxLen = offsetof(dp_initiate_con, max_len_data_unit);
inline constexpr size_t kInitConFeatures = offsetof(dp_initiate_con, features_supported);
inline constexpr size_t kInitConTypes = offsetof(dp_initiate_con, s_type);
inline constexpr size_t kInitConAddressData = sizeof(dp_initiate_con);

// DP_READ / DP_WRITE: slot, index, length; write data after them. Positive
// confirmation: status, remote address, slot, index, length, read data.
inline constexpr size_t kRwSlot = offsetof(dp_read_write_req, slot);
inline constexpr size_t kRwIndex = offsetof(dp_read_write_req, index);
inline constexpr size_t kRwLength = offsetof(dp_read_write_req, length);
inline constexpr size_t kRwData = sizeof(dp_read_write_req);
inline constexpr size_t kRwConRemote = offsetof(dp_read_write_con, rem_add);
inline constexpr size_t kRwConSlot = offsetof(dp_read_write_con, slot);
inline constexpr size_t kRwConIndex = offsetof(dp_read_write_con, index);
inline constexpr size_t kRwConLength = offsetof(dp_read_write_con, length);
inline constexpr size_t kRwConData = sizeof(dp_read_write_con);
// Negative DPV1 confirmation (initiate, read, write): status, remote
// address, error decode, error code 1, error code 2.
inline constexpr size_t kDpv1ConDecode = offsetof(dpv1_error_con, error_decode);
inline constexpr size_t kDpv1ConCode1 = offsetof(dpv1_error_con, error_code_1);
inline constexpr size_t kDpv1ConCode2 = offsetof(dpv1_error_con, error_code_2);
inline constexpr size_t kDpv1ConLength = sizeof(dpv1_error_con);

// DP_ABORT indication: locally generated, subnet, reason, u16 detail.
inline constexpr size_t kAbortLocal = offsetof(dp_abort_ind, locally_generated);
inline constexpr size_t kAbortSubnet = offsetof(dp_abort_ind, subnet);
inline constexpr size_t kAbortReason = offsetof(dp_abort_ind, reason);
inline constexpr size_t kAbortDetail = offsetof(dp_abort_ind, detail);
inline constexpr size_t kAbortLength = sizeof(dp_abort_ind);

// DP_ACT_PARAM_LOC: area (128 the master, 0..125 one slave), master state or
// 0x80 to activate a slave. Confirmation: status. Indication: the same four
// bytes as the request.
inline constexpr size_t kActArea = offsetof(dp_act_param_loc_req, area);
inline constexpr size_t kActValue = offsetof(dp_act_param_loc_req, activate);
inline constexpr uint8_t kAreaMaster = DP_AREA_MASTER;
inline constexpr uint8_t kActivateSlave = 0x80;
inline constexpr uint8_t kStateOffline = DP_MASTER_OFFLINE;
inline constexpr uint8_t kStateStop = DP_MASTER_STOP;
inline constexpr uint8_t kStateClear = DP_MASTER_CLEAR;
inline constexpr uint8_t kStateOperate = DP_MASTER_OPERATE;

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
inline constexpr UCHAR FMB_FM2_EVENT = ::FMB_FM2_EVENT;
inline constexpr UCHAR FMB_READ_BUSPARAMETER = 24;
inline constexpr UCHAR FMB_SERVICE_25 = 25;
inline constexpr UCHAR FMB_LIVE_LIST = 26;
inline constexpr size_t kConfigurationLength = FMB_SET_CONFIGURATION_DATA_LENGTH;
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
