/*
 * Reads the I/O tuning values from the parameters registry key into TioParameters, driven by one
 * table. Each entry names the registry value, the member it fills, its trace line and an optional
 * range. A value that reads as a DWORD replaces the default, clamped when ranged, and every final
 * value is traced. The remaining functions derive the request expiry, the chain timeout and the
 * worker's wait from these parameters.
 */
#include "Quamber/Communication/IoParameters.h"

#include "Quamber/Communication/IoTrace.h"
#include "Quamber/Framework/CmRegKey.h"

#include <optional>

namespace {

struct ParameterValue {
    LPCWSTR name;
    // A pointer to member lets one loop fill any field.
    ULONG TioParameters::*field;
    LPCWSTR trace;
    std::optional<TioParameterRange> range;
    // When set, zero skips clamping; IoRequestExpiry then computes the expiry from the send
    // time-out.
    bool zeroMeansComputed = false;
};

const ParameterValue kValues[] = {
    {u"InitialSendTimeout", &TioParameters::InitialSendTimeout, u"Initial send timeout is %u",
     IO_INITIAL_SEND_TIMEOUT_RANGE},
    {u"MaxConnectRetryTime", &TioParameters::MaxConnectRetryTime, u"Max connect retry time is %u", std::nullopt},
    {u"MaxIdleTime", &TioParameters::MaxIdleTime, u"Max idle time is %u", std::nullopt},
    {u"RequestTimeout", &TioParameters::RequestTimeout, u"Request timeout is %u", IO_REQUEST_TIMEOUT_RANGE, true},
    {u"SetAddressTimeout", &TioParameters::SetAddressTimeout, u"Set address timeout is %u",
     IO_SET_ADDRESS_TIMEOUT_RANGE},
    {u"ReadSleepTime", &TioParameters::ReadSleepTime, u"Read sleep time is %u", IO_READ_SLEEP_TIME_RANGE},
};

// The value when it can be read as a DWORD.
std::optional<DWORD> ReadValue(CCmRegKey* key, LPCWSTR name)
{
    // With no parameters key, every value falls back to its default.
    if (!key)
        return std::nullopt;
    try {
        DWORD value = 0;
        if (key->QueryDWord(name, value))
            return value;
    } catch (const CCmException&) {
        // Not a DWORD: the default stands.
    }
    return std::nullopt;
}

ULONG Clamp(const CioMethodTrace& trace, const ParameterValue& v, ULONG value)
{
    // Unranged values, and a zero that means computed, pass unchanged.
    if (!v.range || (v.zeroMeansComputed && value == 0))
        return value;
    // Example: with a range of 100 to 1000, a value of 50 is used as 100 and a warning is traced.
    const ULONG used = value < v.range->low ? v.range->low : value > v.range->high ? v.range->high : value;
    if (used != value)
        trace.Warn(u"Registry value %s out of range (value=%u,used=%u)", v.name, value, used);
    return used;
}

} // namespace

TioParameters IoReadParameters()
{
    CioMethodTrace trace(u"ReadParametersFromRegistry");
    TioParameters parameters;
    CCmRef<CCmRegKey> key;
    try {
        key = new CCmRegKey(CM_REG_LOCAL_MACHINE, IO_PARAMETERS_KEY, KEY_READ, false);
    } catch (const CCmException&) {
        // No key: every default stands.
    }
    for (const ParameterValue& v : kValues) {
        if (std::optional<DWORD> value = ReadValue(key.Get(), v.name))
            parameters.*v.field = Clamp(trace, v, *value);
        trace.Info(v.trace, parameters.*v.field);
    }
    return parameters;
}

ULONG IoRequestExpiry(const TioParameters& parameters, ULONG sendTimeout)
{
    if (parameters.RequestTimeout != 0)
        return parameters.RequestTimeout;
    // The sum is 64-bit so a large send time-out cannot wrap, and it is capped at 0xFFFFFFFF.
    // Example: sendTimeout 100 gives 40 * 100 + 5000 = 9000.
    const uint64_t computed = 40ull * sendTimeout + 5000;
    return computed > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(computed);
}

ULONG IoChainTimeout(const TioParameters& parameters)
{
    return parameters.RequestTimeout != 0 ? parameters.RequestTimeout : IO_CHAIN_TIMEOUT_DEFAULT;
}

ULONG IoWorkerWait(const TioParameters& parameters, ULONG confirmations)
{
    // Each pending confirmation adds one chain timeout plus one housekeeping interval, and the
    // read sleep is added once.
    const uint64_t wait =
        uint64_t{confirmations} * (IoChainTimeout(parameters) + IO_HOUSEKEEPING_INTERVAL) + parameters.ReadSleepTime;
    // The cap sits one below 0xFFFFFFFF, the value a Win32 wait treats as INFINITE, so the wait
    // stays finite.
    return wait >= 0xFFFFFFFFull ? 0xFFFFFFFEu : static_cast<ULONG>(wait);
}
