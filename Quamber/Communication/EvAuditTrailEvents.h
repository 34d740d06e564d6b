// The logger's asynchronous writes (audit trail, TLQ log): the event thread
// performs the synchronous write, so the caller never waits for the frame or
// the log receiver.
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

class CevWriteLogEvent : public CevEvent {
public:
    CevWriteLogEvent(CCmRef<CdtmLogger> logger, const CCmString& category, LONG type, const CCmString& message,
                     const CCmString& source)
        : m_logger(logger), m_category(category), m_type(type), m_message(message), m_source(source)
    {
    }
    // CdtmLogger::SyncWriteTLQLog with the four values; failures as above.
    void Execute() override;

private:
    CCmRef<CdtmLogger> m_logger;
    CCmString m_category;
    LONG m_type;
    CCmString m_message;
    CCmString m_source;
};
