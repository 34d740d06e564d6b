#include "Quamber/Communication/EvAuditTrailEvents.h"

#include "Quamber/Framework/CmTrace.h"

void CevWriteAuditTrailEvent::Execute()
{
    constexpr const char16_t* module = u"EV";
    constexpr const char16_t* className = u"WAT";
    TraceEnter(module, className, u"Execute");
    try {
        if (!m_logger)
            throw CCmCodeException(E_POINTER);
        m_logger->SyncWriteAuditTrail(m_items);
        TraceLeave(module, className, u"Execute", S_OK);
    } catch (const CCmException& e) {
        TraceLeave(module, className, u"Execute", e.GetCode());
    }
}
