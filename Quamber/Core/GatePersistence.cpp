// IPersistStreamInit of the DTM object: InitNew and Load begin its life
// with a new data set and a new channel; Save writes the data set's record,
// which is all the stream holds.
#include "Quamber/Core/Gate.h"

#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmStream.h"

namespace {
constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"G";

CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }
} // namespace

// Throws E_FAIL, after tracing the current state, unless the environment's state equals one of the
// accepted values; an empty list therefore always throws.
void CdtmGate::RequireState(LPCWSTR method, std::initializer_list<ULONG> accepted) const
{
    const ULONG state = RequiredEnvironment()->GetState();
    for (ULONG ok : accepted)
        if (state == ok)
            return;
    TraceMessage(CM_TRACE_ERROR, kModule, kClass, method, u"Called in wrong state %d", state);
    throw CCmCodeException(E_FAIL);
}

HRESULT CdtmGate::GetClassID(CLSID* clsid)
{
    TraceEnter(kModule, kClass, u"GetClassID");
    if (!clsid) {
        TraceLeave(kModule, kClass, u"GetClassID", E_INVALIDARG);
        return E_INVALIDARG;
    }
    *clsid = CLSID_QuamberGate;
    TraceLeave(kModule, kClass, u"GetClassID", S_OK);
    return S_OK;
}

HRESULT CdtmGate::IsDirty()
{
    // The frame learns of changes through the data set's save requests.
    TraceEnter(kModule, kClass, u"IsDirty");
    TraceLeave(kModule, kClass, u"IsDirty", S_OK);
    // S_FALSE means not dirty whatever the data set holds, so IsDirty alone never prompts the
    // frame to save.
    return S_FALSE;
}

HRESULT CdtmGate::GetSizeMax(ULARGE_INTEGER* size)
{
    TraceEnter(kModule, kClass, u"GetSizeMax");
    if (!size) {
        TraceMessage(CM_TRACE_ERROR, kModule, kClass, u"GetSizeMax", u"NULL puliSize");
        TraceLeave(kModule, kClass, u"GetSizeMax", E_POINTER);
        return E_POINTER;
    }
    // A fixed upper bound from kGateSizeMax, not the size of the current data set's record.
    size->QuadPart = kGateSizeMax;
    TraceLeave(kModule, kClass, u"GetSizeMax", S_OK);
    return S_OK;
}

// Creates the channel, binds it to this gate and only then stores it, so the gate never holds a
// channel that was not initialized; a failed creation is traced and rethrown for the caller's
// handler.
void CdtmGate::CreateChannel(LPCWSTR method)
{
    CcChannelPtr channel;
    try {
        channel = CcChannel::Create();
    } catch (...) {
        const HRESULT hr = CmCurrentExceptionCode(Tags(method));
        TraceMessage(CM_TRACE_ERROR, kModule, kClass, method, u"Failed to create channel object (hr=0x%08lx)",
                     static_cast<ULONG>(hr));
        throw;
    }
    channel->Initialize(this);
    SetChannel(channel);
}

// InitNew and Load: the data set and the channel this call stored go again
// on failure, and the transition it began is aborted (state 0).
HRESULT CdtmGate::BeginFailed(LPCWSTR method, LPCWSTR logKey, bool storedDataSet, bool began)
{
    // Runs inside a catch handler, so the current exception is the one InitNew or Load failed
    // with; its code is the value returned.
    const HRESULT code = CmCurrentExceptionCode(Tags(method));
    const CCmRef<CCmError> error = CmCurrentExceptionError(code);
    // The environment may be missing when the failure came before it was obtained, so the log
    // write is skipped then.
    if (m_environment)
        m_environment->WriteTLQLog(u"DTM", logKey, error);
    if (storedDataSet) {
        // Bundles this file's trace tags with a method name for CmCurrentExceptionCode, which
        // turns the exception being handled into an HRESULT.
        CdsDataSetPtr dataSet = GetDataSet();
        SetChannel(nullptr);
        SetDataSet(nullptr);
        try {
            if (dataSet)
                dataSet->Clear();
        } catch (...) {
            CmCurrentExceptionCode(Tags(method));
        }
    }
    // Only a BeginNew or BeginLoad that returned is aborted; a failure before it, such as a null
    // stream in Load, leaves the state as it was.
    if (began && m_environment)
        m_environment->AbortTransition();
    TraceLeave(kModule, kClass, method, code);
    return code;
}

// Order: begin the transition, create and prepare a fresh data set, store it, attach a channel,
// end the transition; the two flags record how far this got for BeginFailed. Example:
// CreateChannel throwing has both flags set, so the data set is detached and cleared and the
// transition aborted.
HRESULT CdtmGate::InitNew()
{
    TraceEnter(kModule, kClass, u"InitNew");
    bool storedDataSet = false;
    bool began = false;
    try {
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        environment->BeginNew();
        began = true;
        CdsDataSetPtr dataSet;
        try {
            dataSet = CdsDataSet::Create();
        } catch (...) {
            const HRESULT hr = CmCurrentExceptionCode(Tags(u"InitNew"));
            TraceMessage(CM_TRACE_ERROR, kModule, kClass, u"InitNew", u"Failed to create data set object (hr=0x%08lx)",
                         static_cast<ULONG>(hr));
            throw;
        }
        dataSet->SetEnvironment(environment);
        dataSet->New();
        SetDataSet(dataSet);
        storedDataSet = true;
        CreateChannel(u"InitNew");
        environment->EndNew();
        TraceLeave(kModule, kClass, u"InitNew", S_OK);
        return S_OK;
    } catch (...) {
        return BeginFailed(u"InitNew", u"log_error_new", storedDataSet, began);
    }
}

HRESULT CdtmGate::Load(IStream* stream)
{
    TraceEnter(kModule, kClass, u"Load");
    bool storedDataSet = false;
    bool began = false;
    try {
        // A null stream fails before BeginLoad, so BeginFailed neither aborts a transition nor
        // drops a data set.
        if (!stream) {
            TraceMessage(CM_TRACE_ERROR, kModule, kClass, u"Load", u"NULL pStream");
            throw CCmCodeException(E_POINTER);
        }
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        environment->BeginLoad();
        began = true;
        CdsDataSetPtr dataSet = CdsDataSet::Create();
        dataSet->SetEnvironment(environment);
        // The data set is stored on the gate only after its Load returned, so a stream that fails
        // to load never becomes the gate's data set.
        dataSet->Load(stream);
        SetDataSet(dataSet);
        storedDataSet = true;
        CreateChannel(u"Load");
        environment->EndLoad();
        TraceLeave(kModule, kClass, u"Load", S_OK);
        return S_OK;
    } catch (...) {
        return BeginFailed(u"Load", u"log_error_load", storedDataSet, began);
    }
}

HRESULT CdtmGate::Save(IStream* stream, BOOL clearDirty)
{
    TraceEnter(kModule, kClass, u"Save");
    try {
        if (!stream) {
            TraceMessage(CM_TRACE_ERROR, kModule, kClass, u"Save", u"NULL pStream");
            throw CCmCodeException(E_POINTER);
        }
        // Any state outside these five ends with E_FAIL before the stream is touched.
        RequireState(u"Save", {DTM_STATE_CONFIGURED, DTM_STATE_COMMUNICATION, DTM_STATE_GOING_ONLINE,
                               DTM_STATE_ONLINE, DTM_STATE_GOING_OFFLINE});
        CdsDataSetPtr dataSet = GetDataSet();
        // No data set yet gives E_POINTER rather than an empty stream.
        if (!dataSet)
            throw CCmCodeException(E_POINTER);
        dataSet->Store(stream, clearDirty != 0);
        TraceLeave(kModule, kClass, u"Save", S_OK);
        return S_OK;
    } catch (...) {
        // The same error path as BeginFailed but without cleanup: the code is logged under
        // log_error_save and returned, and nothing held by the gate changes.
        const HRESULT code = CmCurrentExceptionCode(Tags(u"Save"));
        const CCmRef<CCmError> error = CmCurrentExceptionError(code);
        if (m_environment)
            m_environment->WriteTLQLog(u"DTM", u"log_error_save", error);
        TraceLeave(kModule, kClass, u"Save", code);
        return code;
    }
}
