/*
 * Builds FDT audit-trail documents from items and hands them to the frame container, and keeps the
 * frame's audit-trail transaction in line with three flags: m_requested set by
 * Start/StopAuditTrail, m_supported set by probing the container in SetContainer, and
 * m_transaction set once the container accepted a start. UpdateAuditTrailTransaction reconciles
 * them after each change of request or container. Every public write goes through TracedWrite, so
 * failures end in the exit trace instead of reaching the caller; asynchronous writes are queued as
 * events on the CevManager. The TLQ path keeps m_tlq false and only traces.
 */
#include "Quamber/Core/Logger.h"

#include "Quamber/Communication/EvAuditTrailEvents.h"
#include "Quamber/Communication/EvManager.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/Xml/NxmlFDTDataTypes.h"

using namespace NxmlDTMAuditTrail;

namespace {

constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"LOG";

// Runs a write operation between its entry and exit traces; a framework
// exception ends up in the exit trace only.
template <class Body>
void TracedWrite(LPCWSTR method, Body&& body) noexcept
{
    // noexcept holds because every exception is caught: a CCmException gives its own code, any
    // other is turned into one by CmCurrentExceptionCode, and the code only reaches TraceLeave.
    TraceEnter(kModule, kClass, method);
    HRESULT result = S_OK;
    try {
        body();
    } catch (const CCmException& e) {
        result = e.GetCode();
    } catch (...) {
        result = CmCurrentExceptionCode({kModule, kClass, method});
    }
    TraceLeave(kModule, kClass, method, result);
}

} // namespace

// ---- items ----

void CdtmAuditTrailFunctionItem::BuildXml(CAuditTrailEvent* parent)
{
    if (!parent)
        throw CCmCodeException(E_POINTER);
    CxmlRequired(parent->CreateAuditTrailFunctionEvent())->SetDisplay(m_text);
}

void CdtmAuditTrailVariableItem::BuildXml(CAuditTrailEvent* parent)
{
    if (!parent)
        throw CCmCodeException(E_POINTER);
    // The name goes on the variable event; ChangedFrom and ChangedTo each get one
    // AuditTrailVariable whose display is the old or the new value text.
    CCmRef<CAuditTrailVariableEvent> event = CxmlRequired(parent->CreateAuditTrailVariableEvent());
    event->SetName(m_name);
    CxmlRequired(CxmlRequired(event->CreateChangedFrom())->CreateAuditTrailVariable())->SetDisplay(m_oldValue);
    CxmlRequired(CxmlRequired(event->CreateChangedTo())->CreateAuditTrailVariable())->SetDisplay(m_newValue);
}

// ---- user ----

CdtmUser::CdtmUser(CCmRef<ICmLockable> lock, const TdtmUserInformation& information)
    : m_lock(lock), m_information(information)
{
}

LONG CdtmUser::GetUserRole() const
{
    // Read under the lock shared with the environment, so a caller sees a whole value.
    CCmScopedLock guard(m_lock);
    return m_information.userLevel;
}

TdtmUserInformation CdtmUser::GetInformation() const
{
    CCmScopedLock guard(m_lock);
    return m_information;
}

// ---- logger ----

CdtmLogger::CdtmLogger(CCmRef<ICmLockable> lock, CCmRef<ClLocalization> localization)
    : m_lock(lock), m_localization(localization)
{
}

CCmRef<CdtmContainer> CdtmLogger::Container() const
{
    // Returns a counted copy so callers can use the container after the lock is released.
    CCmScopedLock guard(m_lock);
    return m_container;
}

void CdtmLogger::SetContainer(CCmRef<CdtmContainer> container)
{
    {
        CCmScopedLock guard(m_lock);
        m_container = container;
    }
    // Probing runs outside the lock; a throw from GetDtmAuditTrailEvents or a null container
    // leaves the audit trail unsupported, and the update after it cannot throw to the caller.
    try {
        if (container)
            container->GetDtmAuditTrailEvents();
        m_supported = container != nullptr;
    } catch (const CCmException&) {
        m_supported = false;   // the container traced why
    }
    try {
        UpdateAuditTrailTransaction();
    } catch (const CCmException&) {
    }
}

void CdtmLogger::ReleaseContainer()
{
    // old is declared before the guard, so it is destroyed after the guard unlocks: the
    // container's reference is dropped outside the lock.
    CCmRef<CdtmContainer> old;
    CCmScopedLock guard(m_lock);
    m_supported = false;
    old = m_container;
    m_container = nullptr;
}

void CdtmLogger::SetUser(CCmRef<CdtmUser> user)
{
    {
        CCmScopedLock guard(m_lock);
        m_user = user;
    }
    InitializeTLQLogging();
}

void CdtmLogger::ReleaseUser()
{
    CCmScopedLock guard(m_lock);
    m_tlq = false;
    m_user = nullptr;
}

void CdtmLogger::InitializeTLQLogging()
{
    // TLQ logging is not offered; the switch stays off.
    try {
        throw CCmCodeException(E_NOTIMPL);
    } catch (const CCmException&) {
        // m_tlq is false after every call, so SetUser never turns TLQ logging on.
        m_tlq = false;
    }
}

void CdtmLogger::StartAuditTrail()
{
    // exchange returns the previous request, so a repeated start returns here without a frame
    // call.
    if (m_requested.exchange(true))
        return;
    UpdateAuditTrailTransaction();
}

void CdtmLogger::StopAuditTrail()
{
    if (!m_requested.exchange(false))
        return;
    UpdateAuditTrailTransaction();
}

void CdtmLogger::UpdateAuditTrailTransaction()
{
    CCmRef<CdtmContainer> container = Container();
    if (!container)
        return;
    try {
        // Example: requested, supported and no transaction calls the frame's StartAuditTrail; a
        // false answer goes to ThrowError with the start-refused code and m_transaction stays
        // false, so the next update tries again. A stop with an open transaction ends it the same
        // way.
        if (m_requested) {
            if (m_supported && !m_transaction) {
                if (!container->StartAuditTrail())
                    ThrowError(m_localization.Get(), DTM_E_AUDIT_TRAIL_START_REFUSED);
                m_transaction = true;
            }
        } else if (m_supported && m_transaction) {
            if (!container->EndAuditTrail())
                ThrowError(m_localization.Get(), DTM_E_AUDIT_TRAIL_END_REFUSED);
            m_transaction = false;
        }
    } catch (const CCmException& e) {
        const CCmRef<CCmError> error = e.GetError();
        if (error && !error->GetText().IsEmpty()) {
            try {
                container->NotifyError(error->GetText());
            } catch (const CCmException&) {
                // The frame cannot be told; the container traced why.
            }
        }
    }
}

void CdtmLogger::SyncWriteAuditTrailText(const CCmString& text)
{
    TracedWrite(u"SyncWriteAuditTrailText", [&] {
        // Checked before building the item, so nothing is allocated while no transaction is open.
        if (!m_transaction)
            return;
        CdtmAuditTrailItems items;
        items.Append(CCmRef<CdtmAuditTrailItem>(new CdtmAuditTrailFunctionItem(text)));
        WriteAuditTrailDocument(items);
    });
}

void CdtmLogger::SyncWriteAuditTrail(const CdtmAuditTrailItems& items)
{
    TracedWrite(u"SyncWriteAuditTrail", [&] {
        if (m_transaction)
            WriteAuditTrailDocument(items);
    });
}

void CdtmLogger::AsyncWriteAuditTrail(const CdtmAuditTrailItems& items)
{
    TracedWrite(u"AsyncWriteAuditTrail", [&] {
        if (m_transaction)
            FireAuditTrailEvent(items);
    });
}

void CdtmLogger::FireAuditTrailEvent(const CdtmAuditTrailItems& items)
{
    CCmRef<CevManager> manager = CevManager::GetInstance();
    if (!manager)
        throw CCmCodeException(E_POINTER);
    // The event keeps this logger and the items for the event thread.
    manager->Fire(CCmRef<CevEvent>(new CevWriteAuditTrailEvent(this, items)));
}

void CdtmLogger::WriteAuditTrailDocument(const CdtmAuditTrailItems& items)
{
    CCmRef<CdtmContainer> container = Container();
    if (!container)
        return;
    CCmRef<CXMLDocument> document = CXMLDocument::NewDocument();
    CCmRef<CFDT> root = CxmlRequired(document->CreateRoot());
    root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
    // One AuditTrailEvent per item, in array order; a null item throws E_POINTER before the
    // container is notified, so no partial document is sent.
    for (ULONG i = 0; i < items.GetCount(); ++i) {
        const CCmRef<CdtmAuditTrailItem>& item = items.GetAt(static_cast<LONG>(i));
        if (!item)
            throw CCmCodeException(E_POINTER);
        item->BuildXml(CxmlRequired(root->CreateAuditTrailEvent()));
    }
    container->NotifyAuditTrailEvent(document->GetXml());
}

void CdtmLogger::SyncWriteTLQLog(const CCmString&, LONG, const CCmString&, const CCmString&)
{
    // The arguments are ignored; only the entry and exit traces with S_OK remain.
    TracedWrite(u"SyncWriteTLQLog", [] {});
}

void CdtmLogger::AsyncWriteTLQLog(const CCmString& category, LONG type, const CCmString& message,
                                  const CCmString& source)
{
    TracedWrite(u"AsyncWriteTLQLog", [&] {
        // Without an event manager the write ends with E_POINTER in the exit trace.
        CCmRef<CevManager> manager = CevManager::GetInstance();
        if (!manager)
            throw CCmCodeException(E_POINTER);
        manager->Fire(CCmRef<CevEvent>(new CevWriteLogEvent(this, category, type, message, source)));
    });
}
