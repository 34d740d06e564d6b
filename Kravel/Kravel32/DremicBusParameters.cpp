// Default bus parameters: three timing tables chosen by "kind", one row per
// baud-rate code. The library keeps no state here.
#include "Kravel/Kravel32/Dremic.h"

#include <cstring>

namespace {

struct TimingRow {
    UCHAR baud_rate;
    USHORT tsl;
    USHORT min_tsdr;
    USHORT max_tsdr;
    UCHAR tqui;
    UCHAR tset;
    ULONG ttr;
    UCHAR g;
    UCHAR retry_limit;
};

// Rows shared by every kind at the fast rates.
#define FAST_ROWS                                          \
    {BAUDRATE_3M, 400, 11, 250, 3, 4, 600000, 10, 2},      \
    {BAUDRATE_6M, 600, 11, 450, 6, 8, 1200000, 10, 3},     \
    {BAUDRATE_12M, 1000, 11, 800, 9, 16, 2400000, 10, 4}

constexpr TimingRow kKind1[] = {
    {BAUDRATE_9K6, 100, 11, 60, 0, 1, 50000, 1, 1},
    {BAUDRATE_19K2, 100, 11, 60, 0, 1, 50000, 1, 1},
    {BAUDRATE_93K75, 100, 11, 60, 0, 1, 50000, 1, 1},
    {BAUDRATE_187K5, 100, 11, 60, 0, 1, 50000, 1, 1},
    {BAUDRATE_500K, 200, 11, 100, 0, 1, 100000, 1, 1},
    {BAUDRATE_1M5, 300, 11, 150, 0, 1, 300000, 10, 1},
    FAST_ROWS,
    {BAUDRATE_45K45, 640, 11, 400, 0, 95, 50000, 10, 1},
};

// Also the table of every FMS/FM7 record. Has no 45.45 kbit/s row.
constexpr TimingRow kKind2[] = {
    {BAUDRATE_9K6, 100, 30, 50, 22, 5, 10000, 1, 1},
    {BAUDRATE_19K2, 200, 60, 100, 22, 10, 15000, 1, 1},
    {BAUDRATE_93K75, 500, 125, 250, 22, 15, 30000, 1, 1},
    {BAUDRATE_187K5, 1000, 250, 500, 22, 25, 50000, 1, 1},
    {BAUDRATE_500K, 2000, 500, 1000, 22, 50, 100000, 1, 1},
    {BAUDRATE_1M5, 3000, 150, 980, 0, 240, 300000, 10, 1},
    FAST_ROWS,
};

constexpr TimingRow kKind3[] = {
    {BAUDRATE_9K6, 125, 30, 60, 0, 1, 10000, 1, 1},
    {BAUDRATE_19K2, 250, 60, 120, 0, 1, 15000, 1, 1},
    {BAUDRATE_93K75, 600, 125, 250, 0, 1, 30000, 1, 1},
    {BAUDRATE_187K5, 1500, 250, 500, 0, 1, 50000, 1, 2},
    {BAUDRATE_500K, 3500, 500, 1000, 0, 1, 100000, 1, 1},
    {BAUDRATE_1M5, 3000, 150, 980, 0, 240, 300000, 10, 1},
    FAST_ROWS,
    {BAUDRATE_45K45, 640, 11, 400, 0, 95, 50000, 10, 1},
};

#undef FAST_ROWS

template <size_t N>
const TimingRow* findIn(const TimingRow (&table)[N], UCHAR baudRate)
{
    for (const TimingRow& row : table) {
        if (row.baud_rate == baudRate) {
            return &row;
        }
    }
    return nullptr;
}

const TimingRow* findRow(USHORT kind, UCHAR baudRate)
{
    switch (kind) {
    case 1: return findIn(kKind1, baudRate);
    case 2: return findIn(kKind2, baudRate);
    case 3: return findIn(kKind3, baudRate);
    default: return nullptr;
    }
}

constexpr char kMasterName[] = "CORVANE PROFIBUS DP MASTER      ";
static_assert(sizeof(kMasterName) - 1 == DP_MASTER_NAME_LENGTH);

constexpr UCHAR kFdlReservedFf = 0xFF;
constexpr USHORT kMinSlaveInterval = 200;
constexpr USHORT kPollTimeout = 1000;
constexpr USHORT kDataControlTime = 100;
constexpr USHORT kMasterUserDataLength = 34;

// Bytes 26-31 stay as the caller left them.
void fillDp(const TimingRow& row, UCHAR station, dp_bus_param* out)
{
    out->record_length = sizeof(dp_bus_param);
    out->station = station;
    out->baud_rate = row.baud_rate;
    out->tsl = row.tsl;
    out->min_tsdr = row.min_tsdr;
    out->max_tsdr = row.max_tsdr;
    out->tqui = row.tqui;
    out->tset = row.tset;
    out->ttr = row.ttr;
    out->g = row.g;
    out->hsa = PROFIBUS_HSA_DEFAULT;
    out->retry_limit = row.retry_limit;
    out->flags = 0;
    out->min_slave_interval = kMinSlaveInterval;
    out->poll_timeout = kPollTimeout;
    out->data_control_time = kDataControlTime;
    out->master_user_data_length = kMasterUserDataLength;
    std::memcpy(out->master_name, kMasterName, DP_MASTER_NAME_LENGTH);
}

// The 20-byte form; nothing past byte 19 is touched.
void fillFdl(const TimingRow& row, UCHAR station, UCHAR flag, fdl_bus_param* out)
{
    out->station = station;
    out->reserved_ff = kFdlReservedFf;
    out->baud_rate = row.baud_rate;
    out->reserved_0 = 0;
    out->tsl = row.tsl;
    out->min_tsdr = row.min_tsdr;
    out->max_tsdr = row.max_tsdr;
    out->tqui = row.tqui;
    out->tset = row.tset;
    out->ttr = row.ttr;
    out->g = row.g;
    out->flag = flag;
    out->hsa = PROFIBUS_HSA_DEFAULT;
    out->retry_limit = row.retry_limit;
}

// The 26-byte form: the 20-byte record, bytes 20-21 untouched, 22-25 zero.
void fillFdlExt(const TimingRow& row, UCHAR station, UCHAR flag, fdl_bus_param* out)
{
    fillFdl(row, station, flag, out);
    auto* bytes = reinterpret_cast<UCHAR*>(out);
    std::memset(bytes + offsetof(fdl_bus_param_ext, zero), 0, sizeof(fdl_bus_param_ext::zero));
}

}  // namespace

extern "C" {

DREMIC_API UCHAR dmtl_get_dp_def_bus_param(UCHAR baud_rate, UCHAR station, USHORT kind, dp_bus_param* out)
{
    if (kind != 1 && kind != 3) {
        return DMTL_NOT_SUPPORTED;
    }
    const TimingRow* row = findRow(kind, baud_rate);
    if (row == nullptr) {
        return DMTL_NOT_SUPPORTED;
    }
    fillDp(*row, station, out);
    return DMTL_FILLED;
}

DREMIC_API UCHAR dmtl_get_fdlif_def_bus_param(UCHAR baud_rate, UCHAR station, UCHAR flag, USHORT kind,
                                              fdl_bus_param* out)
{
    const TimingRow* row = findRow(kind, baud_rate);
    if (row == nullptr) {
        return DMTL_NOT_SUPPORTED;
    }
    fillFdlExt(*row, station, flag, out);
    return DMTL_FILLED;
}

DREMIC_API UCHAR dmtl_get_fmb_def_bus_param(UCHAR baud_rate, UCHAR station, UCHAR flag, USHORT kind,
                                            fdl_bus_param* out)
{
    const TimingRow* row = findRow(kind, baud_rate);
    if (row == nullptr) {
        return DMTL_NOT_SUPPORTED;
    }
    fillFdl(*row, station, flag, out);
    return DMTL_FILLED;
}

DREMIC_API UCHAR dmtl_get_fms_fm7_def_bus_param(UCHAR baud_rate, UCHAR station, UCHAR flag, USHORT /*ignored*/,
                                                fdl_bus_param* out)
{
    const TimingRow* row = findRow(2, baud_rate);
    if (row == nullptr) {
        return DMTL_NOT_SUPPORTED;
    }
    fillFdlExt(*row, station, flag, out);
    return DMTL_FILLED;
}

}  // extern "C"
