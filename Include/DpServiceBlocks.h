// The DP and FMB services a DP master's user exchanges with the board on the
// V5 Service device: the data layouts of the requests the communication DTM
// sends and of the confirmations and indications it reads, and the builders
// of those requests. One definition for the DTM, the simulated firmware and
// the tests.
//
// Record offsets are within the service data, after the 8-byte
// service_descr. Multi-byte fields are in host byte order; fields named _hi
// and _lo are the two bytes of a big-endian number. A confirmation is
// positive when the header's result is 0; its status word comes first.
// User mode only (the builders use the C runtime).
#pragma once

#include "Include/BusParameters.h"
#include "Include/V5Interface.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

// ---- Codes beyond V5Interface.h ----
inline constexpr UCHAR FMB_FM2_EVENT = 19;   // indication only

// FMB_FM2_EVENT types; ADDRESS, PHY, MAC_ERROR and HW_ERROR mean the board's
// master is lost.
inline constexpr USHORT FM2_FAULT_ADDRESS = 1;
inline constexpr USHORT FM2_FAULT_PHY = 2;
inline constexpr USHORT FM2_FAULT_TTO = 3;
inline constexpr USHORT FM2_FAULT_SYN = 4;
inline constexpr USHORT FM2_FAULT_OUT_OF_RING = 5;
inline constexpr USHORT FM2_GAP_EVENT = 6;
inline constexpr USHORT FM2_MAC_ERROR = 19;
inline constexpr USHORT FM2_HW_ERROR = 20;

// DP_ACT_PARAM_LOC: area of the master itself, and the master states.
inline constexpr UCHAR DP_AREA_MASTER = 0x80;
inline constexpr UCHAR DP_MASTER_OFFLINE = 0x00;
inline constexpr UCHAR DP_MASTER_STOP = 0x40;
inline constexpr UCHAR DP_MASTER_CLEAR = 0x80;
inline constexpr UCHAR DP_MASTER_OPERATE = 0xC0;

// DP_ABORT indication reason whose detail is the send time-out to try next.
inline constexpr UCHAR DP_ABORT_REASON_SEND_TIMEOUT = 70;

// ---- Limits ----
// The largest block exchanged: the header and 256 data bytes.
inline constexpr ULONG DP_SERVICE_DATA_MAX = 256;
inline constexpr ULONG DP_SERVICE_BLOCK_MAX = SERVICE_DESCR_SIZE + DP_SERVICE_DATA_MAX;
inline constexpr UCHAR DP_MAX_STATION_ADDRESS = 126;
inline constexpr ULONG DPV1_MAX_DATA_LENGTH = 240;
// Each MAC address of a DP_INITIATE.
inline constexpr ULONG DP_INITIATE_MAX_MAC_LENGTH = 100;
inline constexpr ULONG FMB_SET_CONFIGURATION_DATA_LENGTH = 46;
inline constexpr char DP_MASTER_VENDOR_NAME[] = "CORVANE";

#pragma pack(push, 1)

// A block as it is written and read: header, then the service data.
struct dp_service_block {
    service_descr header;
    UCHAR data[DP_SERVICE_DATA_MAX];
};

// ---- Requests ----

struct dp_init_master_req {
    UCHAR station;                              // the master's own address
    UCHAR reserved_ff;                          // 0xFF
    char vendor_name[DP_MASTER_NAME_LENGTH];    // blank-padded, no terminator
    UCHAR reserved_0;
    UCHAR mode;                                 // 3
    UCHAR reserved[4];
};

// Also the data of the DP_ACT_PARAM_LOC indication.
struct dp_act_param_loc_req {
    UCHAR address;      // 0
    UCHAR area;         // DP_AREA_MASTER, or a slave's address
    UCHAR activate;     // a master state, or 0x80 to activate a slave
    UCHAR reserved;
};

struct dp_slave_diag_req {
    UCHAR station;
    UCHAR reserved;
};

struct dp_set_slave_add_req {
    UCHAR station;      // the current address
    UCHAR reserved[3];
    UCHAR new_address;
    UCHAR ident_hi;
    UCHAR ident_lo;
    UCHAR no_add_chg;   // 0: the address may be changed again
};

// Followed by the additional address data: source API, source SCL, source
// MAC (s_len - 2 bytes), destination API, destination SCL, destination MAC.
struct dp_initiate_req {
    UCHAR rem_add;
    UCHAR reserved[3];
    USHORT send_timeout;
    UCHAR features_supported[2];
    USHORT profile_features_supported;
    USHORT profile_ident_number;
    UCHAR s_type;       // 1 with a source MAC address
    UCHAR s_len;        // 2 + its length
    UCHAR d_type;
    UCHAR d_len;
};

// DP_READ, and DP_WRITE followed by `length` data bytes.
struct dp_read_write_req {
    UCHAR reserved;
    UCHAR slot;
    UCHAR index;
    UCHAR length;
};

struct dp_abort_req {
    UCHAR reserved[2];
};

// ---- Confirmations and indications ----

// Negative DP_INITIATE, DP_READ and DP_WRITE confirmations.
struct dpv1_error_con {
    USHORT status;
    UCHAR rem_add;
    UCHAR error_decode;
    UCHAR error_code_1;
    UCHAR error_code_2;
};

struct dp_initiate_con {
    USHORT status;
    UCHAR rem_add;
    UCHAR max_len_data_unit;
    UCHAR features_supported[2];
    USHORT profile_features_supported;
    USHORT profile_ident_number;
    UCHAR s_type;
    UCHAR s_len;
    UCHAR d_type;
    UCHAR d_len;
};

// Positive DP_READ (followed by `length` data bytes) and DP_WRITE.
struct dp_read_write_con {
    USHORT status;
    UCHAR rem_add;
    UCHAR slot;
    UCHAR index;
    UCHAR length;
};

// A negative confirmation ends after `station`.
struct dp_slave_diag_con {
    USHORT status;
    UCHAR station;
    UCHAR reserved;
    USHORT diag_length;
    UCHAR diag[6];      // the standard bytes; 4 and 5 the ident number
};

struct dp_set_slave_add_con {
    USHORT status;
    UCHAR station;      // the old address
    UCHAR reserved;
};

struct dp_abort_ind {
    UCHAR locally_generated;
    UCHAR subnet;
    UCHAR reason;
    UCHAR reserved;
    USHORT detail;
};

struct fmb_fm2_event_ind {
    USHORT event_type;
};

#pragma pack(pop)

static_assert(sizeof(dp_service_block) == 264);
static_assert(sizeof(dp_init_master_req) == DP_INIT_MASTER_DATA_LENGTH);
static_assert(offsetof(dp_init_master_req, mode) == DP_INIT_MASTER_MODE_BYTE);
static_assert(sizeof(dp_act_param_loc_req) == 4);
static_assert(sizeof(dp_slave_diag_req) == 2);
static_assert(sizeof(dp_set_slave_add_req) == 8);
static_assert(offsetof(dp_set_slave_add_req, new_address) == 4);
static_assert(sizeof(dp_initiate_req) == 16);
static_assert(offsetof(dp_initiate_req, send_timeout) == 4 && offsetof(dp_initiate_req, s_type) == 12);
static_assert(sizeof(dp_read_write_req) == 4);
static_assert(sizeof(dp_abort_req) == 2);
static_assert(sizeof(dpv1_error_con) == 6 && offsetof(dpv1_error_con, error_decode) == 3);
static_assert(sizeof(dp_initiate_con) == 14 && offsetof(dp_initiate_con, max_len_data_unit) == 3);
static_assert(sizeof(dp_read_write_con) == 6 && offsetof(dp_read_write_con, length) == 5);
static_assert(sizeof(dp_slave_diag_con) == 12 && offsetof(dp_slave_diag_con, diag) == 6);
static_assert(sizeof(dp_set_slave_add_con) == 4);
static_assert(sizeof(dp_abort_ind) == 6 && offsetof(dp_abort_ind, detail) == 4);
static_assert(sizeof(fmb_fm2_event_ind) == 2);

// ---- Minimum sizes of what is read (header included) ----
inline constexpr ULONG DP_MIN_CON_SIZE = SERVICE_DESCR_SIZE;
inline constexpr ULONG DP_MIN_DPV1_ERROR_CON_SIZE = SERVICE_DESCR_SIZE + sizeof(dpv1_error_con);
inline constexpr ULONG DP_MIN_INITIATE_CON_SIZE = SERVICE_DESCR_SIZE + sizeof(dp_initiate_con);
inline constexpr ULONG DP_MIN_READ_WRITE_CON_SIZE = SERVICE_DESCR_SIZE + sizeof(dp_read_write_con);
inline constexpr ULONG DP_MIN_SLAVE_DIAG_CON_SIZE = SERVICE_DESCR_SIZE + sizeof(dp_slave_diag_con);
inline constexpr ULONG DP_MIN_SLAVE_DIAG_NEG_CON_SIZE = SERVICE_DESCR_SIZE + offsetof(dp_slave_diag_con, diag_length) + 2;
inline constexpr ULONG DP_MIN_SET_SLAVE_ADD_CON_SIZE = SERVICE_DESCR_SIZE + sizeof(dp_set_slave_add_con);
inline constexpr ULONG DP_MIN_ABORT_IND_SIZE = SERVICE_DESCR_SIZE + sizeof(dp_abort_ind);
inline constexpr ULONG DP_MIN_ACT_PARAM_LOC_IND_SIZE = SERVICE_DESCR_SIZE + sizeof(dp_act_param_loc_req);
inline constexpr ULONG FMB_MIN_FM2_EVENT_IND_SIZE = SERVICE_DESCR_SIZE + sizeof(fmb_fm2_event_ind);

static_assert(DP_MIN_DPV1_ERROR_CON_SIZE == 14 && DP_MIN_INITIATE_CON_SIZE == 22);
static_assert(DP_MIN_SLAVE_DIAG_CON_SIZE == 20 && DP_MIN_SLAVE_DIAG_NEG_CON_SIZE == 14);
static_assert(DP_MIN_SET_SLAVE_ADD_CON_SIZE == 12 && DP_MIN_ABORT_IND_SIZE == 14);
static_assert(DP_MIN_ACT_PARAM_LOC_IND_SIZE == 12 && FMB_MIN_FM2_EVENT_IND_SIZE == 10);

// ---- Request builders ----
// Each clears the block, fills it and returns its length (header included),
// or 0 for a value outside its PROFIBUS range; the block is then cleared.

// The fixed data of FMB_SET_CONFIGURATION (little-endian words).
inline constexpr UCHAR FMB_SET_CONFIGURATION_DATA[FMB_SET_CONFIGURATION_DATA_LENGTH] = {
    0x00, 0xFF, 0x00, 0x00, 0x08, 0x00, 0xFF, 0x00,   // 0xFF00, 0, 0x0008, 0x00FF
    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x00, 0x06, 0x00, 0x00, 0x42, 0x00, 0x20, 0x00,   // 0x0600, 0, 0x0042, 0x0020
    0,    0,    0,    0,    0,    0,
};

inline ULONG DpRequestHeader(dp_service_block& block, UCHAR layer, UCHAR service, USHORT commRef = 0)
{
    std::memset(&block, 0, sizeof block);
    block.header.comm_ref = commRef;
    block.header.layer = layer;
    block.header.service = service;
    block.header.primitive = PRIMITIVE_REQ;
    return SERVICE_DESCR_SIZE;
}

template <class Record>
Record& DpRequestData(dp_service_block& block)
{
    static_assert(sizeof(Record) <= DP_SERVICE_DATA_MAX);
    return *reinterpret_cast<Record*>(block.data);
}

inline ULONG DpRefused(dp_service_block& block)
{
    std::memset(&block, 0, sizeof block);
    return 0;
}

inline ULONG BuildFmbSetConfiguration(dp_service_block& block)
{
    DpRequestHeader(block, LAYER_FMB, FMB_SET_CONFIGURATION);
    std::memcpy(block.data, FMB_SET_CONFIGURATION_DATA, sizeof FMB_SET_CONFIGURATION_DATA);
    return SERVICE_DESCR_SIZE + FMB_SET_CONFIGURATION_DATA_LENGTH;
}

// The record's station and HSA must be PROFIBUS addresses.
inline ULONG BuildFmbSetBusParameter(dp_service_block& block, const fdl_bus_param& parameters)
{
    if (parameters.station > DP_MAX_STATION_ADDRESS || parameters.hsa > DP_MAX_STATION_ADDRESS)
        return DpRefused(block);
    DpRequestHeader(block, LAYER_FMB, FMB_SET_BUSPARAMETER);
    DpRequestData<fdl_bus_param>(block) = parameters;
    return SERVICE_DESCR_SIZE + sizeof(fdl_bus_param);
}

inline ULONG BuildFmbExit(dp_service_block& block) { return DpRequestHeader(block, LAYER_FMB, FMB_EXIT); }

inline ULONG BuildDpInitMaster(dp_service_block& block, UCHAR master)
{
    if (master > DP_MAX_STATION_ADDRESS)
        return DpRefused(block);
    DpRequestHeader(block, LAYER_DP, DP_INIT_MASTER);
    auto& d = DpRequestData<dp_init_master_req>(block);
    d.station = master;
    d.reserved_ff = 0xFF;
    std::memset(d.vendor_name, ' ', sizeof d.vendor_name);
    std::memcpy(d.vendor_name, DP_MASTER_VENDOR_NAME, sizeof DP_MASTER_VENDOR_NAME - 1);
    d.mode = 0x03;
    return SERVICE_DESCR_SIZE + sizeof(dp_init_master_req);
}

inline ULONG BuildDpActParamLoc(dp_service_block& block, UCHAR activate, UCHAR area = DP_AREA_MASTER)
{
    DpRequestHeader(block, LAYER_DP, DP_ACT_PARAM_LOC);
    auto& d = DpRequestData<dp_act_param_loc_req>(block);
    d.area = area;
    d.activate = activate;
    return SERVICE_DESCR_SIZE + sizeof(dp_act_param_loc_req);
}

inline ULONG BuildDpExitMaster(dp_service_block& block) { return DpRequestHeader(block, LAYER_DP, DP_EXIT_MASTER); }

inline ULONG BuildDpSlaveDiag(dp_service_block& block, UCHAR station)
{
    if (station > DP_MAX_STATION_ADDRESS)
        return DpRefused(block);
    DpRequestHeader(block, LAYER_DP, DP_SLAVE_DIAG);
    DpRequestData<dp_slave_diag_req>(block).station = station;
    return SERVICE_DESCR_SIZE + sizeof(dp_slave_diag_req);
}

inline ULONG BuildDpSetSlaveAdd(dp_service_block& block, UCHAR station, UCHAR newAddress, USHORT ident)
{
    if (station > DP_MAX_STATION_ADDRESS || newAddress > DP_MAX_STATION_ADDRESS)
        return DpRefused(block);
    DpRequestHeader(block, LAYER_DP, DP_SET_SLAVE_ADD);
    auto& d = DpRequestData<dp_set_slave_add_req>(block);
    d.station = station;
    d.new_address = newAddress;
    d.ident_hi = static_cast<UCHAR>(ident >> 8);
    d.ident_lo = static_cast<UCHAR>(ident);
    return SERVICE_DESCR_SIZE + sizeof(dp_set_slave_add_req);
}

// The addressing of a DP_INITIATE; an empty MAC address is left out.
struct dp_initiate_address {
    UCHAR api = 0;
    UCHAR scl = 0;
    const UCHAR* mac = nullptr;
    ULONG macLength = 0;
};

inline ULONG BuildDpInitiate(dp_service_block& block, USHORT commRef, UCHAR station, USHORT sendTimeout,
                             const dp_initiate_address& source, const dp_initiate_address& destination)
{
    if (station > DP_MAX_STATION_ADDRESS || source.macLength > DP_INITIATE_MAX_MAC_LENGTH ||
        destination.macLength > DP_INITIATE_MAX_MAC_LENGTH || (source.macLength && !source.mac) ||
        (destination.macLength && !destination.mac))
        return DpRefused(block);
    DpRequestHeader(block, LAYER_DP, DP_INITIATE, commRef);
    auto& d = DpRequestData<dp_initiate_req>(block);
    d.rem_add = station;
    d.send_timeout = sendTimeout;
    d.features_supported[0] = 1;
    d.s_type = source.macLength ? 1 : 0;
    d.s_len = static_cast<UCHAR>(2 + source.macLength);
    d.d_type = destination.macLength ? 1 : 0;
    d.d_len = static_cast<UCHAR>(2 + destination.macLength);
    ULONG at = sizeof(dp_initiate_req);
    for (const dp_initiate_address* a : {&source, &destination}) {
        block.data[at++] = a->api;
        block.data[at++] = a->scl;
        if (a->macLength)
            std::memcpy(block.data + at, a->mac, a->macLength);
        at += a->macLength;
    }
    return SERVICE_DESCR_SIZE + at;
}

inline ULONG BuildDpRead(dp_service_block& block, USHORT commRef, UCHAR slot, UCHAR index, UCHAR length)
{
    if (length > DPV1_MAX_DATA_LENGTH)
        return DpRefused(block);
    DpRequestHeader(block, LAYER_DP, DP_READ, commRef);
    auto& d = DpRequestData<dp_read_write_req>(block);
    d.slot = slot;
    d.index = index;
    d.length = length;
    return SERVICE_DESCR_SIZE + sizeof(dp_read_write_req);
}

inline ULONG BuildDpWrite(dp_service_block& block, USHORT commRef, UCHAR slot, UCHAR index, const UCHAR* data,
                          ULONG length)
{
    if (length > DPV1_MAX_DATA_LENGTH || (length && !data))
        return DpRefused(block);
    DpRequestHeader(block, LAYER_DP, DP_WRITE, commRef);
    auto& d = DpRequestData<dp_read_write_req>(block);
    d.slot = slot;
    d.index = index;
    d.length = static_cast<UCHAR>(length);
    if (length)
        std::memcpy(block.data + sizeof(dp_read_write_req), data, length);
    return SERVICE_DESCR_SIZE + sizeof(dp_read_write_req) + length;
}

inline ULONG BuildDpAbort(dp_service_block& block, USHORT commRef)
{
    DpRequestHeader(block, LAYER_DP, DP_ABORT, commRef);
    return SERVICE_DESCR_SIZE + sizeof(dp_abort_req);
}
