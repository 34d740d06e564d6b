// PROFIBUS bus-parameter records: the DP master record and the FDL record whose
// 20-byte form is the data of FMB_SET_BUSPARAMETER. Filled with defaults by the
// tool library Dremic, built by the DTM, converted by the V5 driver's forwarding
// layer. Fields are in host byte order.
#pragma once

#include "Platform/Base/WinTypes.h"

// Baud-rate codes. 5 and 10, and every code above 11, are not used.
inline constexpr UCHAR BAUDRATE_9K6 = 0;
inline constexpr UCHAR BAUDRATE_19K2 = 1;
inline constexpr UCHAR BAUDRATE_93K75 = 2;
inline constexpr UCHAR BAUDRATE_187K5 = 3;
inline constexpr UCHAR BAUDRATE_500K = 4;
inline constexpr UCHAR BAUDRATE_1M5 = 6;
inline constexpr UCHAR BAUDRATE_3M = 7;
inline constexpr UCHAR BAUDRATE_6M = 8;
inline constexpr UCHAR BAUDRATE_12M = 9;
inline constexpr UCHAR BAUDRATE_45K45 = 11;

inline constexpr UCHAR PROFIBUS_HSA_DEFAULT = 126;
inline constexpr ULONG DP_MASTER_NAME_LENGTH = 32;

#pragma pack(push, 1)

// DP master bus parameters, 66 bytes. Times are in bit times.
struct dp_bus_param {
    USHORT record_length;            // 66
    UCHAR station;                   // the master's own address
    UCHAR baud_rate;
    USHORT tsl;
    USHORT min_tsdr;
    USHORT max_tsdr;
    UCHAR tqui;
    UCHAR tset;
    ULONG ttr;
    UCHAR g;
    UCHAR hsa;
    UCHAR retry_limit;
    UCHAR flags;
    USHORT min_slave_interval;       // units of 100 us
    USHORT poll_timeout;
    USHORT data_control_time;
    UCHAR reserved[6];
    USHORT master_user_data_length;
    char master_name[DP_MASTER_NAME_LENGTH];  // blank-padded, no terminator
};

// FDL bus parameters, 20 bytes: the data of FMB_SET_BUSPARAMETER.
struct fdl_bus_param {
    UCHAR station;
    UCHAR reserved_ff;               // 0xFF
    UCHAR baud_rate;
    UCHAR reserved_0;                // 0
    USHORT tsl;
    USHORT min_tsdr;
    USHORT max_tsdr;
    UCHAR tqui;
    UCHAR tset;
    ULONG ttr;
    UCHAR g;
    UCHAR flag;                      // the caller's flag byte
    UCHAR hsa;
    UCHAR retry_limit;
};

// The 26-byte form: the FDL record followed by two bytes nobody writes and four
// zero bytes. The FDL-interface and FMS/FM7 fillers write this form.
struct fdl_bus_param_ext {
    fdl_bus_param param;
    UCHAR unused[2];
    UCHAR zero[4];
};

#pragma pack(pop)

static_assert(sizeof(dp_bus_param) == 66);
static_assert(offsetof(dp_bus_param, baud_rate) == 3);
static_assert(offsetof(dp_bus_param, tsl) == 4);
static_assert(offsetof(dp_bus_param, tqui) == 10);
static_assert(offsetof(dp_bus_param, ttr) == 12);
static_assert(offsetof(dp_bus_param, g) == 16);
static_assert(offsetof(dp_bus_param, flags) == 19);
static_assert(offsetof(dp_bus_param, min_slave_interval) == 20);
static_assert(offsetof(dp_bus_param, data_control_time) == 24);
static_assert(offsetof(dp_bus_param, reserved) == 26);
static_assert(offsetof(dp_bus_param, master_user_data_length) == 32);
static_assert(offsetof(dp_bus_param, master_name) == 34);

static_assert(sizeof(fdl_bus_param) == 20);
static_assert(offsetof(fdl_bus_param, baud_rate) == 2);
static_assert(offsetof(fdl_bus_param, tsl) == 4);
static_assert(offsetof(fdl_bus_param, tqui) == 10);
static_assert(offsetof(fdl_bus_param, ttr) == 12);
static_assert(offsetof(fdl_bus_param, g) == 16);
static_assert(offsetof(fdl_bus_param, flag) == 17);
static_assert(offsetof(fdl_bus_param, hsa) == 18);
static_assert(offsetof(fdl_bus_param, retry_limit) == 19);

static_assert(sizeof(fdl_bus_param_ext) == 26);
static_assert(offsetof(fdl_bus_param_ext, zero) == 22);
