// Where an I/O channel reports every result: the FDT channel gives it one
// at Run. The channel calls it with its own lock held, on the worker thread
// for what follows a confirmation, an indication or a time-out, and on the
// caller's thread for what an operation completes at once or Stop aborts.
// A sink may call the channel again on the same thread; it must not wait
// for the worker (Stop) from inside a report.
#pragma once

#include "Quamber/Communication/IoTypes.h"
#include "Quamber/Framework/CmObject.h"

// NotifyBusError reasons besides the FMB_FM2_EVENT types 1, 2, 19 and 20.
inline constexpr LONG IO_BUS_ERROR_RESTARTING = -1;
inline constexpr LONG IO_BUS_ERROR_DEVICE_FAILED = -2;

// The communication error of a gateway write the gateway refused.
inline constexpr ULONG IO_COMM_ERROR_GATEWAY_REFUSED = 27;

class CioResponseSink : public CCmObject {
public:
    // A local result is S_OK, E_FAIL, E_ABORT, E_UNEXPECTED or
    // HRESULT_FROM_WIN32(ERROR_TIMEOUT); a communication error is the status
    // of a negative confirmation, the reason of an abort indication, 27 for a
    // gateway refusal, and 0 for a local failure.
    virtual void ConnectComplete(LONG transactionId, HRESULT local, ULONG commError, BYTE errorDecode,
                                 BYTE errorCode1, BYTE errorCode2, ULONG maxLenDataUnit) = 0;
    virtual void DisconnectComplete(LONG transactionId, HRESULT local, ULONG commError) = 0;
    // `data` is empty on failure.
    virtual void ReadComplete(LONG transactionId, HRESULT local, ULONG commError, BYTE errorDecode, BYTE errorCode1,
                              BYTE errorCode2, const CCmByteBuffer& data) = 0;
    virtual void WriteComplete(LONG transactionId, HRESULT local, ULONG commError, BYTE errorDecode,
                               BYTE errorCode1, BYTE errorCode2) = 0;
    // An established connection is lost.
    virtual void ConnectionAborted(const TioStationAddress& station, HRESULT local, ULONG commError) = 0;
    // A scanned address answered; `position` counts from 0 in a list of `count`.
    virtual void StationFound(const TioStationInfo& station, LONG position, LONG count) = 0;
    // A scanned address did not answer, or is the master's own.
    virtual void NoStationFound(const TioStationAddress& station, ULONG commError, LONG position, LONG count) = 0;
    virtual void ScanComplete(HRESULT result) = 0;
    virtual void SetAddressComplete(LONG transactionId, HRESULT result, ULONG commError) = 0;
    // The board's master is lost: IO_BUS_ERROR_RESTARTING, the channel starts
    // it again; IO_BUS_ERROR_DEVICE_FAILED or an FM2 event type, it stays lost.
    virtual void NotifyBusError(LONG reason) = 0;
};
