// What the FDT channel uses of a board's I/O channel: run it with the bus
// parameters and a response sink, stop it, its board name, and the station,
// scan and address-setting requests whose results come through the sink.
// CioChannel is the board's; tests put their own behind the runtime's I/O
// manager.
#pragma once

#include "Quamber/Communication/IoResponseSink.h"
#include "Quamber/Communication/IoTypes.h"
#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmString.h"

class IdtmIoChannel : public virtual ICmRefCounted {
public:
    // S_OK once the board's master runs; E_ACCESSDENIED while the channel
    // serves another run (one FDT channel per board at a time).
    virtual HRESULT Run(const TdtmBusParameters& parameters, CCmRef<CioResponseSink> sink) = 0;
    // E_ACCESSDENIED unless it runs.
    virtual HRESULT Stop() = 0;
    virtual CCmString GetBoardName() = 0;

    // Each answers at once; S_OK: exactly one report of the transaction
    // follows through the sink, possibly before the call returns, on the
    // calling thread. Disconnect with transaction id 0 asks for no report.
    virtual HRESULT Connect(LONG transactionId, const TioStationAddress& station) = 0;
    virtual HRESULT Disconnect(LONG transactionId, const TioStationAddress& station) = 0;
    virtual HRESULT Read(LONG transactionId, const TioStationAddress& station, ULONG slot, ULONG index,
                         ULONG length) = 0;
    virtual HRESULT Write(LONG transactionId, const TioStationAddress& station, ULONG slot, ULONG index,
                          const CCmByteBuffer& value) = 0;
    // Reports each address in list order, then the end (an empty list ends
    // at once).
    virtual HRESULT RunScan(const CCmArray<UCHAR>& addresses) = 0;
    virtual HRESULT StopScan() = 0;
    virtual HRESULT SetAddress(LONG transactionId, ULONG oldAddress, ULONG newAddress) = 0;
};
