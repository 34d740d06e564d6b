// The logger's asynchronous audit-trail write: the event thread performs the
// synchronous write, so the caller never waits for the frame.
#pragma once

#include "Quamber/Communication/EvManager.h"
#include "Quamber/Core/Logger.h"

class CevWriteAuditTrailEvent : public CevEvent {
public:
    CevWriteAuditTrailEvent(CCmRef<CdtmLogger> logger, const CdtmAuditTrailItems& items)
        : m_logger(logger), m_items(items)
    {
    }
    // CdtmLogger::SyncWriteAuditTrail with the items; no logger: E_POINTER,
    // traced like every failure and not passed on.
    void Execute() override;

private:
    CCmRef<CdtmLogger> m_logger;
    CdtmAuditTrailItems m_items;
};
