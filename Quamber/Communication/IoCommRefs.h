// The communication references of an I/O channel: one DPV1 connection of the
// board's master to a station each, numbered by their index in the table (the
// number the DP_INITIATE, DP_READ, DP_WRITE and DP_ABORT headers carry). A
// reference queues its requests and runs one at a time; a request completes
// every transaction that waits for it at once.
#pragma once

#include "Quamber/Communication/IoTypes.h"
#include "Quamber/Framework/CmList.h"

#include <deque>
#include <new>
#include <memory>

// Request types.
inline constexpr LONG IO_REQUEST_INITIATE = 0;   // connect
inline constexpr LONG IO_REQUEST_ABORT = 1;      // disconnect
inline constexpr LONG IO_REQUEST_READ = 2;
inline constexpr LONG IO_REQUEST_WRITE = 3;

struct TioRequest {
    LONG type = IO_REQUEST_READ;
    // The callers' transactions, in order of arrival.
    CCmList<LONG> transactions;
    TioStationAddress station;
    ULONG slot = 0;
    ULONG index = 0;
    CCmByteBuffer data;    // a write's value
    ULONG length = 0;      // the bytes a read asks for
};

using TioRequestPtr = std::unique_ptr<TioRequest>;

// A new request to the station; null when memory fails.
inline TioRequestPtr NewRequest(LONG type, const TioStationAddress& station)
{
    TioRequestPtr request(new (std::nothrow) TioRequest);
    if (request) {
        request->type = type;
        request->station = station;
    }
    return request;
}

// Reference states.
inline constexpr LONG IO_CR_FREE = 0;
inline constexpr LONG IO_CR_CONNECTING = 1;
inline constexpr LONG IO_CR_CONNECTED = 2;

struct TioCommRef {
    LONG state = IO_CR_FREE;
    TioStationAddress station;
    // Tick count of the opening and of each request's start: where expiry,
    // idle close and the connect and reconnect windows count from.
    DWORD timeStamp = 0;
    ULONG maxLenDataUnit = 0;   // from the positive DP_INITIATE confirmation
    std::deque<TioRequestPtr> queue;
    TioRequestPtr running;      // sent to the board, not yet confirmed
    ULONG sendTimeout = 0;      // sent in DP_INITIATE

    bool IsActive() const { return state == IO_CR_CONNECTING || state == IO_CR_CONNECTED; }
};

// A request as the trace shows it.
inline ULONG IoRequestValue(const TioRequest* request)
{
    return static_cast<ULONG>(reinterpret_cast<uintptr_t>(request));
}
