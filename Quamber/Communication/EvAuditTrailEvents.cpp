/*
 * Runs the logger's queued audit-trail and TLQ-log writes on the event thread. RunWrite brackets
 * each synchronous write with entry and exit traces and swallows its failures.
 */
#include "Quamber/Communication/EvAuditTrailEvents.h"

#include "Quamber/Framework/CmTrace.h"

namespace {

// Entry, the write, exit; a failure drops the write and is traced with the
// exit.
template <class Write>
void RunWrite(LPCWSTR className, const CCmRef<CdtmLogger>& logger, Write&& write)
{
    constexpr const char16_t* module = u"EV";
    TraceEnter(module, className, u"Execute");
    try {
        if (!logger)
            throw CCmCodeException(E_POINTER);
        write(*logger);
        TraceLeave(module, className, u"Execute", S_OK);
    } catch (const CCmException& e) {
        TraceLeave(module, className, u"Execute", e.GetCode());
    }
}

} // namespace

void CevWriteAuditTrailEvent::Execute()
{
    RunWrite(u"WAT", m_logger, [&](CdtmLogger& logger) { logger.SyncWriteAuditTrail(m_items); });
}

void CevWriteLogEvent::Execute()
{
    RunWrite(u"WLG", m_logger,
             [&](CdtmLogger& logger) { logger.SyncWriteTLQLog(m_category, m_type, m_message, m_source); });
}
