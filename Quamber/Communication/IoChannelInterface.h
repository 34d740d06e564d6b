// What the FDT channel uses of a board's I/O channel: run it with the bus
// parameters and a response sink, stop it, and its board name. CioChannel
// is the board's; tests put their own behind the runtime's I/O manager.
#pragma once

#include "Quamber/Communication/IoResponseSink.h"
#include "Quamber/Communication/IoTypes.h"
#include "Quamber/Framework/CmString.h"

class IdtmIoChannel : public virtual ICmRefCounted {
public:
    // S_OK once the board's master runs; E_ACCESSDENIED while the channel
    // serves another run (one FDT channel per board at a time).
    virtual HRESULT Run(const TdtmBusParameters& parameters, CCmRef<CioResponseSink> sink) = 0;
    // E_ACCESSDENIED unless it runs.
    virtual HRESULT Stop() = 0;
    virtual CCmString GetBoardName() = 0;
};
