// Tool library Dremic: default bus-parameter records per baud rate and the
// resource accounting of a communication relationship list (CRL).
// Plain C functions exported from libDremic.
#pragma once

#include "Include/BusParameters.h"
#include "Platform/Base/WinTypes.h"

#if defined(DREMIC_BUILD)
#define DREMIC_API __attribute__((visibility("default")))
#else
#define DREMIC_API
#endif

// Results of the dmtl_ fillers.
inline constexpr UCHAR DMTL_FILLED = 0xFF;
inline constexpr UCHAR DMTL_NOT_SUPPORTED = 0;  // the record is untouched

// Result of ccrl_resrces_add_entry for an entry that does not fit.
inline constexpr USHORT CCRL_ENTRY_REFUSED = 0x601;

#pragma pack(push, 1)

// One CRL entry as the application keeps it; the library rewrites a few fields.
struct crl_entry {
    UCHAR remote_address;  // station
    UCHAR remote_sap;      // 127 has a meaning of its own
    UCHAR reserved[2];
    UCHAR type_flags;      // bits 0-3 entry kind, bits 1 and 2 options, bit 7 an extra count
    UCHAR preset;          // 1: counters a-d are preset
    UCHAR count;           // used by kind-2 entries with bit 1
    UCHAR station_max;     // bits 0-1 == 1: the entry takes part in the per-station maximum
    UCHAR a;
    UCHAR b;
    UCHAR c;
    UCHAR d;
    ULONG m;               // only whether it is 0 matters
};

// Running totals handed back after every accepted entry.
struct crl_resources {
    USHORT t[6];           // t5 stays 0
    UCHAR zero[4];
};

#pragma pack(pop)

static_assert(sizeof(crl_entry) == 16);
static_assert(offsetof(crl_entry, type_flags) == 4);
static_assert(offsetof(crl_entry, a) == 8);
static_assert(offsetof(crl_entry, m) == 12);
static_assert(sizeof(crl_resources) == 16);

extern "C" {

// DP master record for kind 1 or 3 (kind 2 is refused).
DREMIC_API UCHAR dmtl_get_dp_def_bus_param(UCHAR baud_rate, UCHAR station, USHORT kind, dp_bus_param* out);

// The next two write the 26-byte form: `out` must have room for an fdl_bus_param_ext.
DREMIC_API UCHAR dmtl_get_fdlif_def_bus_param(UCHAR baud_rate, UCHAR station, UCHAR flag, USHORT kind,
                                              fdl_bus_param* out);
DREMIC_API UCHAR dmtl_get_fms_fm7_def_bus_param(UCHAR baud_rate, UCHAR station, UCHAR flag, USHORT ignored,
                                                fdl_bus_param* out);

// Writes the 20-byte form only (the FMB_SET_BUSPARAMETER data).
DREMIC_API UCHAR dmtl_get_fmb_def_bus_param(UCHAR baud_rate, UCHAR station, UCHAR flag, USHORT kind,
                                            fdl_bus_param* out);

// Starts a new list; the local station is byte 2 of `record`.
DREMIC_API void ccrl_resrces_init(const UCHAR* record);

// 0 and the totals in `out`, or CCRL_ENTRY_REFUSED.
DREMIC_API USHORT ccrl_resrces_add_entry(USHORT index, crl_entry* entry, crl_resources* out);

}  // extern "C"
