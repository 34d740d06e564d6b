// The channel's PROFIBUS bus parameters and the DTM's default values per
// baud rate.
#pragma once

#include "Quamber/Core/QuamberTypeLib.h"

// Eleven signed 32-bit values, always copied whole; times in bit times.
struct TdsBusParameters {
    LONG MasterAddress;
    LONG BaudRate;   // TioBaudRate
    LONG HighestAddress;
    LONG MaxRetryCount;
    LONG GapUpdateRate;
    LONG SlotTime;
    LONG QuietTime;
    LONG TargetRotationTime;
    LONG SetupTime;
    LONG MinDelay;
    LONG MaxDelay;

    bool operator==(const TdsBusParameters&) const = default;
};
static_assert(sizeof(TdsBusParameters) == 11 * 4);

// The default row of that baud rate; a rate without a row throws E_FAIL.
TdsBusParameters GetDefaultBusParameters(LONG baudRate);

// True for the station addresses 0..126.
bool IsValidStationAddress(ULONG address);

// The enumeration name ("baudRate1m5") and display text ("1,5MBit/s") of a
// baud rate; "" for a value outside 0..9.
const char16_t* GetBaudRateName(LONG baudRate);
const char16_t* GetBaudRateText(LONG baudRate);
