/*
 * Checks a set of bus parameters against a table of inclusive ranges and turns them into the FDL
 * record of FMB_SET_BUSPARAMETER. It also maps a TioBaudRate to its baud-rate code and gives the
 * fewest bytes each kind of confirmation or indication must have before the worker reads its
 * fields. IoCheckBusParameters has to pass before IoFdlBusParameters is called, because the
 * record's casts only narrow values that the check has already bounded.
 */
#include "Quamber/Communication/IoServiceBlocks.h"

#include <iterator>

namespace {

// Codes in TioBaudRate order.
constexpr UCHAR kBaudRateCodes[] = {
    BAUDRATE_9K6,  BAUDRATE_19K2, BAUDRATE_45K45, BAUDRATE_93K75, BAUDRATE_187K5,
    BAUDRATE_500K, BAUDRATE_1M5,  BAUDRATE_3M,    BAUDRATE_6M,    BAUDRATE_12M,
};

// One row of the check: the name reported on failure, the member it reads, and its inclusive
// bounds.
struct ParameterRange {
    LPCWSTR name;
    LONG TdtmBusParameters::*field;
    LONG low;
    LONG high;
};

// PROFIBUS ranges, narrowed where the field of FMB_SET_BUSPARAMETER is a
// single byte (quiet and setup time).
constexpr ParameterRange kRanges[] = {
    {u"MasterAddress", &TdtmBusParameters::MasterAddress, 0, DP_MAX_STATION_ADDRESS},
    {u"BaudRate", &TdtmBusParameters::BaudRate, ioBaudRate9k6, ioBaudRate12m},
    {u"HighestAddress", &TdtmBusParameters::HighestAddress, 1, DP_MAX_STATION_ADDRESS},
    {u"MaxRetryCount", &TdtmBusParameters::MaxRetryCount, 0, 7},
    {u"GapUpdateRate", &TdtmBusParameters::GapUpdateRate, 1, 100},
    {u"SlotTime", &TdtmBusParameters::SlotTime, 37, 16383},
    {u"QuietTime", &TdtmBusParameters::QuietTime, 0, 255},
    {u"TargetRotationTime", &TdtmBusParameters::TargetRotationTime, 256, 16776960},
    {u"SetupTime", &TdtmBusParameters::SetupTime, 1, 255},
    {u"MinDelay", &TdtmBusParameters::MinDelay, 11, 1023},
    {u"MaxDelay", &TdtmBusParameters::MaxDelay, 37, 65535},
};

} // namespace

bool IoBaudRateCode(LONG baudRate, UCHAR& code)
{
    // A TioBaudRate is used directly as the index into kBaudRateCodes; out of range returns false
    // and leaves code unchanged. Example: index 2 gives BAUDRATE_45K45.
    if (baudRate < 0 || baudRate >= LONG(std::size(kBaudRateCodes)))
        return false;
    code = kBaudRateCodes[baudRate];
    return true;
}

bool IoCheckBusParameters(const TdtmBusParameters& parameters, LPCWSTR* invalidName)
{
    for (const ParameterRange& range : kRanges) {
        const LONG value = parameters.*range.field;
        // Rows are checked in table order, so the name given back is the first failing one;
        // invalidName may be null when only the result is wanted.
        if (value < range.low || value > range.high) {
            if (invalidName)
                *invalidName = range.name;
            return false;
        }
    }
    return true;
}

fdl_bus_param IoFdlBusParameters(const TdtmBusParameters& p)
{
    // Fields not set below stay zero. The result of IoBaudRateCode is not checked, which relies on
    // the parameters having passed the check.
    fdl_bus_param f{};
    f.station = static_cast<UCHAR>(p.MasterAddress);
    f.reserved_ff = 0xFF;
    IoBaudRateCode(p.BaudRate, f.baud_rate);
    f.tsl = static_cast<USHORT>(p.SlotTime);
    f.min_tsdr = static_cast<USHORT>(p.MinDelay);
    f.max_tsdr = static_cast<USHORT>(p.MaxDelay);
    f.tqui = static_cast<UCHAR>(p.QuietTime);
    f.tset = static_cast<UCHAR>(p.SetupTime);
    f.ttr = static_cast<ULONG>(p.TargetRotationTime);
    f.g = static_cast<UCHAR>(p.GapUpdateRate);
    f.flag = 0xFF;
    f.hsa = static_cast<UCHAR>(p.HighestAddress);
    f.retry_limit = static_cast<UCHAR>(p.MaxRetryCount);
    return f;
}

ULONG IoMinimumResponseSize(const service_descr& h)
{
    // Only a result of 0 counts as positive. A negative DP_INITIATE, DP_READ or DP_WRITE
    // confirmation is sized as a DPV1 error, while DP_SET_SLAVE_ADD needs the same size either
    // way.
    const bool positive = h.result == 0;
    if (h.layer == LAYER_DP_USR && h.primitive == PRIMITIVE_CON) {
        switch (h.service) {
        case DP_INITIATE:
            return positive ? DP_MIN_INITIATE_CON_SIZE : DP_MIN_DPV1_ERROR_CON_SIZE;
        case DP_READ:
        case DP_WRITE:
            return positive ? DP_MIN_READ_WRITE_CON_SIZE : DP_MIN_DPV1_ERROR_CON_SIZE;
        case DP_SLAVE_DIAG:
            return positive ? DP_MIN_SLAVE_DIAG_CON_SIZE : DP_MIN_SLAVE_DIAG_NEG_CON_SIZE;
        case DP_SET_SLAVE_ADD:
            return DP_MIN_SET_SLAVE_ADD_CON_SIZE;
        default:
            return DP_MIN_CON_SIZE;
        }
    }
    if (h.layer == LAYER_DP_USR && h.primitive == PRIMITIVE_IND) {
        if (h.service == DP_ABORT)
            return DP_MIN_ABORT_IND_SIZE;
        if (h.service == DP_ACT_PARAM_LOC)
            return DP_MIN_ACT_PARAM_LOC_IND_SIZE;
    }
    if (h.layer == LAYER_FMB_USR && h.primitive == PRIMITIVE_IND && h.service == FMB_FM2_EVENT)
        return FMB_MIN_FM2_EVENT_IND_SIZE;
    // Any other block needs only DP_MIN_CON_SIZE.
    return DP_MIN_CON_SIZE;
}
