// The I/O channel's time-outs: REG_DWORD values in milliseconds under
// HKEY_LOCAL_MACHINE\Software\Corvane\Quamber, read at every Run. A value
// that is missing or not a DWORD keeps its default; one outside its range
// is clamped to it (and traced), so no setting can make the worker spin,
// block, or a computed time-out wrap.
#pragma once

#include "Platform/Base/WinTypes.h"

inline constexpr WCHAR IO_PARAMETERS_KEY[] = u"Software\\Corvane\\Quamber";

struct TioParameters {
    ULONG InitialSendTimeout = 4000;   // 1..65535: the DP_INITIATE field is 16 bits
    ULONG MaxConnectRetryTime = 5000;  // as read
    ULONG MaxIdleTime = 0;             // as read; 0: no implicit connections
    ULONG RequestTimeout = 0;          // 0: computed; else 100..3600000
    ULONG SetAddressTimeout = 5000;    // 0..60000
    ULONG ReadSleepTime = 20;          // 1..1000: the worker's read time-out
};

struct TioParameterRange {
    ULONG low;
    ULONG high;
};
inline constexpr TioParameterRange IO_INITIAL_SEND_TIMEOUT_RANGE{1, 65535};
inline constexpr TioParameterRange IO_REQUEST_TIMEOUT_RANGE{100, 3600000};
inline constexpr TioParameterRange IO_SET_ADDRESS_TIMEOUT_RANGE{0, 60000};
inline constexpr TioParameterRange IO_READ_SLEEP_TIME_RANGE{1, 1000};

// How long the start-up chain and the stop wait for each confirmation of the
// board when RequestTimeout is 0.
inline constexpr ULONG IO_CHAIN_TIMEOUT_DEFAULT = 30000;

// Reads the six values, tracing each.
TioParameters IoReadParameters();

// The expiry of a running request: RequestTimeout, or when that is 0,
// 40 x the reference's send time-out + 5000, saturated at 32 bits.
ULONG IoRequestExpiry(const TioParameters& parameters, ULONG sendTimeout);

// The bound on each confirmation of the start-up chain and the stop.
ULONG IoChainTimeout(const TioParameters& parameters);

// The worker's housekeeping (chain time-out, request expiry, idle close)
// runs when at least this much has passed since the last.
inline constexpr ULONG IO_HOUSEKEEPING_INTERVAL = 1001;

// Confirmations Run may wait for (the start-up chain's four, and the stop's
// two after a refused one) and Stop may wait for (DP_EXIT_MASTER, FMB_EXIT).
inline constexpr ULONG IO_RUN_CONFIRMATIONS = 6;
inline constexpr ULONG IO_STOP_CONFIRMATIONS = 2;
// How long Run and Stop wait for the worker to get there by itself: each
// confirmation within the chain time-out, noticed at the next housekeeping,
// and a last read. A worker that takes longer waits in a call to the driver.
ULONG IoWorkerWait(const TioParameters& parameters, ULONG confirmations);
// How long a worker whose call to the driver was cancelled may take to end.
inline constexpr ULONG IO_CANCELLED_WORKER_WAIT = 2000;
