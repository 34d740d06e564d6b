// The life cycle of CdtmEnvironment; its other services are in
// EnvironmentServices.cpp.
#include "Quamber/Core/Environment.h"

#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"

#include <algorithm>
#include <atomic>

namespace {

constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"ENV";
// A Begin that leaves the state as it is.
constexpr ULONG kSameState = ~ULONG{0};

// Process-wide hooks shared by every environment. The begin probe runs inside Begin once the
// transition is claimed, and the end probe runs first in each End; null means no call. Because
// they are atomic, they can be set on one thread while another runs a transition.
std::atomic<void (*)(LPCWSTR)> g_beginProbe{nullptr};
std::atomic<void (*)(LPCWSTR)> g_endProbe{nullptr};

void CallProbe(const std::atomic<void (*)(LPCWSTR)>& probe, LPCWSTR method)
{
    if (auto call = probe.load())
        call(method);
}

} // namespace

CdtmEnvironment::CdtmEnvironment(CCmRef<ClLocalizer> localizer)
    : m_lock(new CCmCriticalSection), m_localization(new ClLocalization(localizer, kDefaultLanguageId))
{
    m_logger = new CdtmLogger(m_lock, m_localization);
}

CdtmEnvironment::~CdtmEnvironment()
{
    m_logger = nullptr;
    m_user = nullptr;
    m_container = nullptr;
    m_localization = nullptr;
}

// ---- transition primitives ----

void CdtmEnvironment::BeginTransition()
{
    CCmScopedLock guard(m_lock);
    // Only one transition runs at a time. A second Begin fails here without touching the state,
    // and Begin then skips the abort because it never set the flag.
    if (m_busy)
        throw CCmCodeException(DTM_E_TRANSITION_RUNNING);
    m_busy = true;
}

void CdtmEnvironment::EndTransition(ULONG state)
{
    CCmScopedLock guard(m_lock);
    if (!m_busy)
        throw CCmCodeException(E_UNEXPECTED);
    m_busy = false;
    m_state = state;
}

void CdtmEnvironment::AbortTransition()
{
    CCmScopedLock guard(m_lock);
    if (!m_busy)
        return;
    ULONG state = m_state;
    // Only the two in-between states are rolled back: a failed GoOnline returns to COMMUNICATION
    // and a failed GoOffline to ONLINE, so either can be retried. Any other state is kept, since
    // Begin changes no other.
    if (state == DTM_STATE_GOING_ONLINE)
        state = DTM_STATE_COMMUNICATION;
    else if (state == DTM_STATE_GOING_OFFLINE)
        state = DTM_STATE_ONLINE;
    EndTransition(state);
}

ULONG CdtmEnvironment::GetState() const
{
    CCmScopedLock guard(m_lock);
    return m_state;
}

bool CdtmEnvironment::IsBusy() const
{
    CCmScopedLock guard(m_lock);
    return m_busy;
}

// ---- Begin operations ----

void CdtmEnvironment::SetBeginProbe(void (*probe)(LPCWSTR method)) { g_beginProbe = probe; }

void CdtmEnvironment::Begin(LPCWSTR method, std::initializer_list<ULONG> accepted, ULONG stateDuring,
                            LPCWSTR auditKey)
{
    TraceEnter(kModule, kClass, method);
    bool began = false;
    try {
        BeginTransition();
        began = true;
        CallProbe(g_beginProbe, method);
        {
            CCmScopedLock guard(m_lock);
            // The state is checked after the transition is claimed and under the lock, so no other
            // transition can change it between the check and the switch to stateDuring.
            if (std::find(accepted.begin(), accepted.end(), m_state) == accepted.end()) {
                TraceMessage(CM_TRACE_ERROR, kModule, kClass, method, u"Called in wrong state %d", m_state);
                throw CCmCodeException(E_FAIL);
            }
            // Only BeginGoOnline and BeginGoOffline pass a state here, so only they expose an
            // in-between state until End or an abort.
            if (stateDuring != kSameState)
                m_state = stateDuring;
        }
        // Only BeginRelease passes a key. The audit text is written while the transition is held,
        // and a failure aborts it with the state unchanged.
        if (auditKey)
            WriteAuditTrailText(auditKey);
        TraceLeave(kModule, kClass, method, S_OK);
    } catch (...) {
        // Any exception, the framework's or not: only the transition this
        // operation began is ended; a running one is not ours.
        if (began)
            AbortTransition();
        TraceLeave(kModule, kClass, method, CmCurrentExceptionCode({kModule, kClass, method}));
        throw;
    }
}

void CdtmEnvironment::BeginNew() { Begin(u"BeginNew", {DTM_STATE_RELEASED}, kSameState, nullptr); }

void CdtmEnvironment::BeginLoad() { Begin(u"BeginLoad", {DTM_STATE_RELEASED}, kSameState, nullptr); }

// A new data set goes RELEASED, NEW, NEW_ENVIRONMENT, then through Init to INITIALIZED. A loaded
// one goes RELEASED, LOADED and straight to INITIALIZED in EndEnvironment, skipping Init.
void CdtmEnvironment::BeginEnvironment()
{
    Begin(u"BeginEnvironment", {DTM_STATE_NEW, DTM_STATE_LOADED}, kSameState, nullptr);
}

void CdtmEnvironment::BeginInit() { Begin(u"BeginInit", {DTM_STATE_NEW_ENVIRONMENT}, kSameState, nullptr); }

void CdtmEnvironment::BeginConfig()
{
    Begin(u"BeginConfigure", {DTM_STATE_INITIALIZED}, kSameState, nullptr);
}

void CdtmEnvironment::BeginSetCommunication()
{
    Begin(u"BeginSetCommunication", {DTM_STATE_CONFIGURED}, kSameState, nullptr);
}

void CdtmEnvironment::BeginGoOnline()
{
    Begin(u"BeginGoOnline", {DTM_STATE_COMMUNICATION}, DTM_STATE_GOING_ONLINE, nullptr);
}

void CdtmEnvironment::BeginGoOffline()
{
    Begin(u"BeginGoOffline", {DTM_STATE_ONLINE}, DTM_STATE_GOING_OFFLINE, nullptr);
}

void CdtmEnvironment::BeginReleaseCommunication()
{
    Begin(u"BeginReleaseCommunication", {DTM_STATE_COMMUNICATION}, kSameState, nullptr);
}

void CdtmEnvironment::BeginDelete() { Begin(u"BeginDelete", {DTM_STATE_CONFIGURED}, kSameState, nullptr); }

void CdtmEnvironment::BeginRelease()
{
    // Release is accepted after Environment for a new data set, in CONFIGURED, or after Delete,
    // but never while communication is set.
    Begin(u"BeginRelease", {DTM_STATE_NEW_ENVIRONMENT, DTM_STATE_CONFIGURED, DTM_STATE_DELETED}, kSameState,
          u"audittrail_shutdown");
}

// ---- End operations ----

void CdtmEnvironment::SetEndProbe(void (*probe)(LPCWSTR method)) { g_endProbe = probe; }

template <class Work>
void CdtmEnvironment::End(LPCWSTR method, ULONG newState, Work&& work, bool traceSuccess)
{
    TraceEnter(kModule, kClass, method);
    // No state is checked here; EndTransition throws E_UNEXPECTED only when no Begin is open. If
    // the probe or the work throws, EndTransition is not reached, so the transition stays busy and
    // the state unchanged.
    try {
        CallProbe(g_endProbe, method);
        work();
        EndTransition(newState);
        if (traceSuccess)
            TraceLeave(kModule, kClass, method, S_OK);
    } catch (...) {
        TraceLeave(kModule, kClass, method, CmCurrentExceptionCode({kModule, kClass, method}));
        throw;
    }
}

void CdtmEnvironment::EndNew()
{
    End(u"EndNew", DTM_STATE_NEW, [] {});
}

void CdtmEnvironment::EndLoad()
{
    End(u"EndLoad", DTM_STATE_LOADED, [] {}, true);
}

// Written out rather than using End because the next state depends on the current one: NEW becomes
// NEW_ENVIRONMENT and LOADED becomes INITIALIZED.
void CdtmEnvironment::EndEnvironment(const CCmString& systemTag, IFdtContainer* frame, CCmRef<CxmlSchemaSet> schemaSet)
{
    TraceEnter(kModule, kClass, u"EndEnvironment");
    try {
        CallProbe(g_endProbe, u"EndEnvironment");
        CCmRef<CdtmContainer> container;
        ULONG state = DTM_STATE_RELEASED;
        {
            CCmScopedLock guard(m_lock);
            container = new CdtmContainer(m_lock, systemTag, frame, schemaSet);
            m_container = container;
            state = m_state;
        }
        RequiredLogger()->SetContainer(container);
        // The functions are notified after EndTransition and outside the lock, so anything called
        // back from there finds the transition already ended.
        EndTransition(state == DTM_STATE_NEW ? DTM_STATE_NEW_ENVIRONMENT : DTM_STATE_INITIALIZED);
        // A loaded data set brings its functions with it.
        if (state != DTM_STATE_NEW)
            container->NotifyFunctionChanged();
    } catch (...) {
        TraceLeave(kModule, kClass, u"EndEnvironment", CmCurrentExceptionCode({kModule, kClass, u"EndEnvironment"}));
        throw;
    }
}

void CdtmEnvironment::EndInit()
{
    End(u"EndInit", DTM_STATE_INITIALIZED, [] {});
}

void CdtmEnvironment::EndConfig(const TdtmUserInformation& information)
{
    End(u"EndConfig", DTM_STATE_CONFIGURED, [&] {
        CCmRef<CdtmUser> user;
        {
            CCmScopedLock guard(m_lock);
            user = new CdtmUser(m_lock, information);
            m_user = user;
        }
        // The user is built on the shared lock and stored before the logger gets it. The startup
        // text is written synchronously, and if that throws, the user stays set while the
        // transition stays open.
        CCmRef<CdtmLogger> logger = RequiredLogger();
        logger->SetUser(user);
        logger->SyncWriteAuditTrailText(ResolveTextKey(u"audittrail_startup"));
    });
}

void CdtmEnvironment::EndSetCommunication()
{
    End(u"EndSetCommunication", DTM_STATE_COMMUNICATION, [] {});
}

void CdtmEnvironment::EndGoOnline()
{
    End(u"EndGoOnline", DTM_STATE_ONLINE, [&] {
        // Written before EndTransition, so the entry is made while the state is still
        // GOING_ONLINE. A failure leaves that state and the busy flag in place.
        WriteAuditTrailText(u"audittrail_online");
    });
}

void CdtmEnvironment::EndGoOffline()
{
    End(u"EndGoOffline", DTM_STATE_COMMUNICATION, [&] {
        WriteAuditTrailText(u"audittrail_offline");
    });
}

void CdtmEnvironment::EndReleaseCommunication()
{
    End(u"EndReleaseCommunication", DTM_STATE_CONFIGURED, [] {});
}

void CdtmEnvironment::EndDelete()
{
    End(u"EndDelete", DTM_STATE_DELETED, [] {});
}

void CdtmEnvironment::EndRelease()
{
    End(u"EndRelease", DTM_STATE_RELEASED, [&] {
        // Taken out under the lock, released after it: the container holds
        // the frame's interface.
        CCmRef<CdtmUser> user;
        CCmRef<CdtmContainer> container;
        {
            CCmScopedLock guard(m_lock);
            user = m_user;
            container = m_container;
            m_user = nullptr;
            m_container = nullptr;
            if (!m_localization)
                throw CCmCodeException(E_POINTER);
            // The language and private dialogs go back to their initial values, so the next New or
            // Load starts like a fresh environment.
            m_localization->SetLanguage(kDefaultLanguageId);
            m_privateDialogsEnabled = true;
        }
        CCmRef<CdtmLogger> logger = RequiredLogger();
        logger->ReleaseUser();
        logger->ReleaseContainer();
    });
}

void CdtmEnvironment::WriteAuditTrailText(LPCWSTR key)
{
    RequiredLogger()->SyncWriteAuditTrailText(ResolveTextKey(key));
}

CCmRef<CdtmLogger> CdtmEnvironment::RequiredLogger() const
{
    if (!m_logger)
        throw CCmCodeException(E_POINTER);
    return m_logger;
}
