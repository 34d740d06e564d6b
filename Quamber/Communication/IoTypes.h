// Records the I/O channel shares with its users: the bus parameters it
// starts a board's master with, the baud rates, and the addressing of a
// DPV1 station with the station a bus scan finds.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Quamber/Core/QuamberTypeLib.h"   // the baud rates TioBaudRate
#include "Quamber/Framework/CmBuffer.h"

#include <cstring>

// The channel's bus parameters as the data set keeps them; times in bit
// times. Always copied whole.
struct TdtmBusParameters {
    LONG MasterAddress = 0;
    LONG BaudRate = ioBaudRate93k75;   // a TioBaudRate
    LONG HighestAddress = 126;
    LONG MaxRetryCount = 1;
    LONG GapUpdateRate = 10;
    LONG SlotTime = 4000;
    LONG QuietTime = 0;
    LONG TargetRotationTime = 85000;
    LONG SetupTime = 250;
    LONG MinDelay = 450;
    LONG MaxDelay = 1000;
};
static_assert(sizeof(TdtmBusParameters) == 44);

// The addressing of one DPV1 station. Copies share the MAC buffers.
struct TioStationAddress {
    LONG BusAddress = 0;
    LONG SourceApi = 0;
    LONG SourceScl = 0;
    CCmByteBuffer SourceMac;
    LONG DestinationApi = 0;
    LONG DestinationScl = 0;
    CCmByteBuffer DestinationMac;
};

// Equal when the five numbers are equal and both MAC addresses hold the same
// bytes (two empty ones are equal). Inline: the FDT channel, which the DTM
// module holds without the I/O channel's code, compares addresses too.
inline bool operator==(const TioStationAddress& left, const TioStationAddress& right)
{
    auto sameBytes = [](const CCmByteBuffer& a, const CCmByteBuffer& b) {
        const ULONG length = a.GetLength();
        return length == b.GetLength() && (length == 0 || std::memcmp(a.GetData(), b.GetData(), length) == 0);
    };
    return left.BusAddress == right.BusAddress && left.SourceApi == right.SourceApi &&
           left.SourceScl == right.SourceScl && left.DestinationApi == right.DestinationApi &&
           left.DestinationScl == right.DestinationScl && sameBytes(left.SourceMac, right.SourceMac) &&
           sameBytes(left.DestinationMac, right.DestinationMac);
}

// A station a bus scan found.
struct TioStationInfo {
    LONG IdentNumber = 0;
    TioStationAddress Address;
};
