/*
 * Builds the DTM object and tears it down against the process runtime. FinalConstruct registers
 * the object, then creates its environment, function handler and function tree; FinalRelease drops
 * them and unregisters. The data set and channel sit behind the gate lock and are released outside
 * it. GoOnline and GoOffline bracket the channel's Run and Stop between the environment's Begin
 * and End operations, then tell the frame the new online state and that the functions may have
 * changed. Notices go to the frame through the environment's container and to the sinks of the two
 * event connection points.
 */
#include "Quamber/Core/Gate.h"

#include "Quamber/Core/Runtime.h"
#include "Quamber/Functions/FnBackgroundFunctions.h"
#include "Quamber/Functions/FnControlFunctions.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"

namespace {
constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"G";

CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }
} // namespace

CdtmGate::CdtmGate() = default;

CdtmGate::~CdtmGate() = default;

HRESULT CdtmGate::FinalConstruct()
{
    TraceEnter(kModule, kClass, u"FinalConstruct");
    CCmRef<CMain> runtime;
    try {
        // runtime is declared outside the try so that the catch can still unregister through it.
        runtime = CMain::GetInstance();
        if (!runtime)
            throw CCmCodeException(E_POINTER);
        runtime->RegisterGate(this);
        // Set right after registering, so a failure in any later step knows it has to unregister.
        m_registered = true;
        m_environment = new CdtmEnvironment(runtime->GetLocalizer());
        m_functionHandler = new CfnFunctionHandler(m_environment);
        BuildFunctionTree();
        // Set last, so TryAddRef refuses an object whose construction has not finished.
        m_constructed = true;
        TraceLeave(kModule, kClass, u"FinalConstruct", S_OK);
        return S_OK;
    } catch (...) {
        const HRESULT code = CmCurrentExceptionCode(Tags(u"FinalConstruct"));
        if (m_registered) {
            m_registered = false;
            try {
                // A failing unregistration is swallowed, so the caller gets the code of the
                // original failure.
                runtime->UnregisterGate(this);
            } catch (...) {
            }
        }
        TraceLeave(kModule, kClass, u"FinalConstruct", code);
        return code;
    }
}

void CdtmGate::FinalRelease()
{
    // Cleared first, so that TryAddRef refuses the object while it is being dismantled.
    m_constructed = false;
    // Dropped through the setters, so the last references are released outside the gate lock.
    SetChannel(nullptr);
    SetDataSet(nullptr);
    m_functionTree = nullptr;
    m_functionHandler = nullptr;
    m_environment = nullptr;
    if (!m_registered)
        return;
    m_registered = false;
    try {
        // When the runtime instance is already gone, no unregistration is attempted.
        if (CCmRef<CMain> runtime = CMain::GetInstance())
            runtime->UnregisterGate(this);
    } catch (...) {
        CmCurrentExceptionCode(Tags(u"FinalRelease"));
    }
}

bool CdtmGate::TryAddRef()
{
    // m_pOuterUnknown is set for an aggregated object, whose count belongs to its outer object.
    if (m_pOuterUnknown || !m_constructed)
        return false;
    LONG count = m_dwRef.load();
    while (count > 0) {
        // On failure compare_exchange_weak reloads count, so a count that another thread drops to
        // 0 ends the loop with false. Example: a count of 1 becomes 2.
        if (m_dwRef.compare_exchange_weak(count, count + 1))
            return true;
    }
    return false;
}

CCmRef<CdtmEnvironment> CdtmGate::RequiredEnvironment() const
{
    if (!m_environment)
        throw CCmCodeException(E_POINTER);
    return m_environment;
}

// ---- data set and channel ----

CdsDataSetPtr CdtmGate::GetDataSet() const
{
    CCmScopedLock guard(m_lock);
    return m_dataSet;
}

CdsDataSetPtr CdtmGate::RequiredDataSet() const
{
    CdsDataSetPtr dataSet = GetDataSet();
    if (!dataSet)
        throw CCmCodeException(E_POINTER);
    return dataSet;
}

void CdtmGate::SetDataSet(CdsDataSetPtr dataSet)
{
    CdsDataSetPtr old;
    {
        CCmScopedLock guard(m_lock);
        old = m_dataSet;
        m_dataSet = dataSet;
    }
    // The old one goes outside the lock: its release may run its destruction.
}

CcChannelPtr CdtmGate::GetChannel() const
{
    CCmScopedLock guard(m_lock);
    return m_channel;
}

void CdtmGate::SetChannel(CcChannelPtr channel)
{
    // As in SetDataSet, old keeps the previous channel alive until after the guard is gone.
    CcChannelPtr old;
    {
        CCmScopedLock guard(m_lock);
        old = m_channel;
        m_channel = channel;
    }
}

CcChannelPtr CdtmGate::TakeChannel()
{
    CCmScopedLock guard(m_lock);
    // Reading and clearing happen under one lock, so two callers can never both take the same
    // channel.
    CcChannelPtr channel = m_channel;
    m_channel = nullptr;
    return channel;
}

// ---- function tree ----

void CdtmGate::BuildFunctionTree()
{
    CmTracedCall(Tags(u"BuildFunctionTree"), [&] {
        CCmRef<CfnRoot> root(new CfnRoot);
        // The root gets 10 children, and the two groups get 2 each, for 14 nodes below the root.
        root->AddChild(new CfnBusConfiguration);
        root->AddChild(new CfnSetAddress);
        root->AddChild(new CfnEditAddresses);
        root->AddChild(new CfnShowCPApplet);
        root->AddChild(new CfnLiveList);
        CCmRef<CfnAuditTrailGroup> auditTrail(new CfnAuditTrailGroup);
        root->AddChild(auditTrail);
        auditTrail->AddChild(new CfnStartAuditTrail);
        auditTrail->AddChild(new CfnStopAuditTrail);
        root->AddChild(new CfnOnlineManual);
        CCmRef<CfnDebugGroup> debug(new CfnDebugGroup);
        root->AddChild(debug);
        debug->AddChild(new CfnStartTrace);
        debug->AddChild(new CfnStopTrace);
        root->AddChild(new CfnAboutBox);
        root->AddChild(new CfnQueryAddress);
        // Stored only at the end, so a failure while building leaves the previous tree in place.
        m_functionTree = root;
    });
}

// ---- schema set ----

CCmRef<CxmlSchemaSet> CdtmGate::BuildXMLSchemaSet(const CCmString& folder)
{
    return CmTracedCall(Tags(u"BuildXMLSchemaSet"), [&] {
        CCmRef<CxmlSchemaSet> schemaSet(new CxmlSchemaSet);
        schemaSet->Create();
        for (LPCWSTR file : kGateSchemaFiles) {
            CCmString path = folder;
            path += u"\\";
            path += file;
            // Each schema is added under its file name. Example: folder "Schemas" gives
            // "Schemas\DTMInitSchema.xml".
            schemaSet->AddSchema(file, path);
        }
        return schemaSet;
    });
}

// ---- online and offline ----

bool CdtmGate::GoOnline() noexcept
{
    TraceEnter(kModule, kClass, u"GoOnline");
    // Set while the transition this call began is open: only that one is
    // aborted on failure (a refused Begin leaves another caller's running
    // transition alone, and a failure after the End has nothing to abort).
    bool open = false;
    // The channel this call started, while its transition is open: a
    // failure stops it again, so that the object is offline with its
    // channel stopped. A channel that was running already is left alone.
    CcChannelPtr started;
    try {
        // A Begin that fails has already ended its own transition, so open stays false and the
        // catch aborts nothing.
        RequiredEnvironment()->BeginGoOnline();
        open = true;
        CcChannelPtr channel = GetChannel();
        if (!channel)
            throw CCmCodeException(E_POINTER);
        // Run returns true only when this call started the channel.
        if (channel->Run())
            started = channel;
        RequiredEnvironment()->EndGoOnline();
        open = false;
        // Once EndGoOnline has succeeded there is nothing left to abort or stop.
        started = nullptr;
        CCmRef<CdtmContainer> container = RequiredEnvironment()->GetContainer();
        if (!container)
            throw CCmCodeException(E_POINTER);
        container->NotifyOnlineStateChanged(true);
        NotifyDTMFunctionsChange();
        TraceLeave(kModule, kClass, u"GoOnline", S_OK);
        return true;
    } catch (...) {
        // From here on the failure is only reported; the function returns false and never throws.
        const HRESULT code = CmCurrentExceptionCode(Tags(u"GoOnline"));
        // Stopped before the abort: no other transition runs meanwhile.
        if (started)
            StopStartedChannel(started);
        // The reporting has its own try, so a failure while reporting cannot escape this noexcept
        // function.
        try {
            CCmRef<CCmError> error = CmCurrentExceptionError(code);
            CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
            if (open)
                environment->AbortTransition();
            environment->WriteTLQLog(u"DTM", u"log_error_online", error);
            const CCmString text = error ? error->GetText() : CCmString();
            if (!text.IsEmpty())
                environment->ShowTextMessage(u"general_message_title", text);
        } catch (...) {
            CmCurrentExceptionCode(Tags(u"GoOnline"));
        }
        TraceLeave(kModule, kClass, u"GoOnline", code);
        return false;
    }
}

void CdtmGate::StopStartedChannel(const CcChannelPtr& channel) noexcept
{
    try {
        channel->Stop();
    } catch (...) {
        // Traced by the channel; the failure that ended going online is the
        // one reported, and the channel stays running (PrepareToRelease
        // stops it at the latest).
    }
}

void CdtmGate::GoOffline(bool* transitionOpen)
{
    bool ignored = false;
    // open aliases the caller's flag, or a local one when none is given, so the caller sees
    // whether to abort.
    bool& open = transitionOpen ? *transitionOpen : ignored;
    CmTracedCall(Tags(u"GoOffline"), [&] {
        RequiredEnvironment()->BeginGoOffline();
        open = true;
        CcChannelPtr channel = GetChannel();
        if (!channel)
            throw CCmCodeException(E_POINTER);
        // The channel is stopped before EndGoOffline, so state 8 is reached only after a
        // successful stop.
        channel->Stop();
        RequiredEnvironment()->EndGoOffline();
        open = false;
        CCmRef<CdtmContainer> container = RequiredEnvironment()->GetContainer();
        if (!container)
            throw CCmCodeException(E_POINTER);
        container->NotifyOnlineStateChanged(false);
        NotifyDTMFunctionsChange();
    });
}

// ---- controls and notices ----

CCmArray<CdtmGate::TOpenGUI> CdtmGate::OpenGUIs() const
{
    CCmScopedLock guard(m_lock);
    return m_openGUIs;
}

bool CdtmGate::HasOpenGUI() const
{
    CCmScopedLock guard(m_lock);
    return m_openGUIs.GetCount() != 0;
}

void CdtmGate::CloseActiveXControls() noexcept
{
    try {
        CmTracedCall(Tags(u"CloseActiveXControls"), [&] {
            CCmRef<CdtmContainer> container = RequiredEnvironment()->GetContainer();
            // A snapshot, so the frame is asked without the gate lock while controls remove
            // themselves from the list as they close.
            const CCmArray<TOpenGUI> open = OpenGUIs();
            for (ULONG i = 0; i < open.GetCount(); ++i) {
                const CCmGuid id = GetGUIInvokeId(open.GetAt(static_cast<LONG>(i)).gui);
                // An empty list never checks the container, so no controls and no container means
                // no error.
                if (!container)
                    throw CCmCodeException(E_POINTER);
                container->CloseActiveXControlRequest(id);
            }
        });
    } catch (...) {
        // Traced in the exit line; the controls leave the list as they close.
    }
}

void CdtmGate::NotifyDTMFunctionsChange() noexcept
{
    try {
        CmTracedCall(Tags(u"NotifyDTMFunctionsChange"), [&] {
            CCmRef<CdtmContainer> container = RequiredEnvironment()->GetContainer();
            if (!container)
                throw CCmCodeException(E_POINTER);
            container->NotifyFunctionChanged();
        });
    } catch (...) {
    }
}

void CdtmGate::FireLanguageChanged(LONG language)
{
    // The sinks of IQuamberGateEvents are called first, then those of IQuamberGateEvents2, each
    // with the same language.
    m_gateEvents.Fire_LanguageChanged(language);
    m_gateEvents2.Fire_LanguageChanged(language);
}

HRESULT CdtmGate::InterfaceSupportsErrorInfo(REFIID iid)
{
    // Only the five gate interfaces report rich error information; IDtm and the other FDT
    // interfaces get S_FALSE.
    return iid == IQuamberGate::Iid || iid == IQuamberGate2::Iid || iid == IQuamberGate3::Iid ||
                   iid == IQuamberGate4::Iid || iid == IQuamberGate5::Iid
               ? S_OK
               : S_FALSE;
}
