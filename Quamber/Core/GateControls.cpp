// The gate interface IQuamberGate..IQuamberGate5: what the DTM's own
// controls ask of the DTM object from the frame's windows. Every method
// traces itself and reports a failure as COM error information for the
// interface that introduced it. Calls to the frame, the data set, the
// environment and the controls are made outside the gate lock.
#include "Quamber/Core/Gate.h"

#include "Quamber/Core/Runtime.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/Xml/NxmlFDTUserMessage.h"

#include <iterator>

namespace {

// Every COM method runs its body through GateMethod with its own name and the IID of the interface
// that declares it, and the body reports a failure by throwing CCmCodeException. The child methods
// build on the cached tag list and the parameter helpers of the gate. Control registration keeps
// m_openGUIs and m_guiParameters under m_lock, tells the environment which control kinds are open
// and then calls NotifyDTMFunctionsChange. OpenGUI stores a kind's parameters before asking the
// frame to open the control, which later collects them once through FetchGUIParameters.
// ShowMessage builds an FDT user message, sends it through the container's UserDialog and parses
// the reply.
constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"G";

template <class Body>
HRESULT GateMethod(LPCWSTR method, REFIID iid, Body&& body) noexcept
{
    // The iid chosen by each caller names the interface under which a failure of that method is
    // reported.
    return CmComMethod({kModule, kClass, method}, iid, CmErrorSource::Gate, std::forward<Body>(body));
}

// The function the frame opens for each kind of control (TQuamberGUI order).
constexpr LONG kGuiFunctionIds[] = {1, 2, 3, 7, 8, 10, 11};

LONG GuiFunctionId(TQuamberGUI kind)
{
    // The kind is checked against the table length before indexing: kinds 0 to 6 are valid, e.g.
    // kind 3 gives function 7, and kind 7 fails with E_INVALIDARG.
    if (kind < 0 || kind >= static_cast<LONG>(std::size(kGuiFunctionIds)))
        throw CCmCodeException(E_INVALIDARG);
    return kGuiFunctionIds[kind];
}

// The user message's values come from the controls: each must lie in its
// enumeration.
constexpr ULONG kMessageTypes = 4;     // messageExclamation .. messageStop
constexpr ULONG kMessageButtons = 6;   // buttonsAbortRetryIgnore .. buttonsYesNoCancel
constexpr ULONG kMessageDefaults = 7;  // buttonAbort .. buttonNo

// Values are zero-based indexes, so a value equal to the size already fails, e.g. type 4 against
// kMessageTypes.
void RequireInTable(ULONG value, ULONG tableSize)
{
    if (value >= tableSize)
        throw CCmCodeException(E_INVALIDARG);
}

// The object's IUnknown, which names it among its interfaces.
CCmComPtr<IUnknown> ComIdentity(IUnknown* object)
{
    IUnknown* identity = nullptr;
    // Asking for IID_IUnknown gives one pointer per object, so two different interface pointers to
    // the same control compare equal; UnregisterGUI matches controls by this pointer.
    const HRESULT hr = object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    if (FAILED(hr))
        throw CCmCodeException(hr);
    CCmComPtr<IUnknown> result(identity);
    identity->Release();
    return result;
}

CCmString UserMessageDocument(const CCmString& title, ULONG type, const CCmString& text, ULONG buttons,
                              ULONG defaultButton)
{
    using namespace NxmlFDTUserMessage;
    // Builds a root with the fdt namespace holding one FDTUserMessage and returns its XML text.
    CCmRef<CXMLDocument> document = CXMLDocument::NewDocument();
    if (!document)
        throw CCmCodeException(E_POINTER);
    CCmRef<CFDT> root = CxmlRequired(document->CreateRoot());
    root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
    CCmRef<CFDTUserMessage> message = CxmlRequired(root->CreateFDTUserMessage());
    // The casts rely on ShowMessage having checked each value with RequireInTable.
    message->SetMessageType(static_cast<MessageType>(type));
    message->SetMessageButtons(static_cast<MessageButtons>(buttons));
    message->SetMessageDefault(static_cast<MessageDefault>(defaultButton));
    message->SetTitle(title);
    // The whole message goes into a single TextLine.
    CxmlRequired(message->CreateTextLine())->SetString(text);
    return document->GetXml();
}

} // namespace

// ---- controls' properties ----

TQuamberGUI CdtmGate::GetGUIKind(IQuamberUserInterface* gui)
{
    if (!gui)
        throw CCmCodeException(E_POINTER);
    // The kind is preset so it has a value before get_Kind writes it; a failed call throws instead
    // of returning it.
    TQuamberGUI kind = QuamberGUIBusConfiguration;
    const HRESULT hr = gui->get_Kind(&kind);
    if (FAILED(hr))
        throw CCmCodeException(hr);
    return kind;
}

CCmGuid CdtmGate::GetGUIInvokeId(IQuamberUserInterface* gui)
{
    if (!gui)
        throw CCmCodeException(E_FAIL);
    CCmBstr invokeId;
    const HRESULT hr = gui->get_InvokeId(invokeId.ClearForOutput());
    if (FAILED(hr))
        throw CCmCodeException(hr);
    // The invoke id arrives as text and is turned into a CCmGuid for CloseActiveXControlRequest.
    return CCmGuid(CCmString(invokeId));
}

// ---- IQuamberGate: channel, boards, data set, texts ----

HRESULT CdtmGate::get_ChannelCount(LONG* channelCount)
{
    // The gate always reports exactly one channel.
    return GateMethod(u"get_ChannelCount", IQuamberGate::Iid, [&] { CmRequired(channelCount) = 1; });
}

HRESULT CdtmGate::get_Channel(LONG index, IQuamberChannel** channel)
{
    return GateMethod(u"get_Channel", IQuamberGate::Iid, [&] {
        CmRequired(channel) = nullptr;
        // Only index 0 is valid; with no current channel the call still succeeds and returns null.
        if (index != 0)
            throw CCmCodeException(E_INVALIDARG);
        if (CcChannelPtr current = GetChannel()) {
            // The cast through IQuamberChannel4 selects the IQuamberChannel base, and AddRef gives
            // the out pointer its own reference.
            IQuamberChannel* result = static_cast<IQuamberChannel4*>(current.Get());
            result->AddRef();
            *channel = result;
        }
    });
}

namespace {
CCmArray<CCmRef<IdtmIoChannel>> BoardChannels()
{
    CCmRef<CMain> runtime = CMain::GetInstance();
    CCmRef<IdtmIoManager> manager = runtime ? runtime->GetIoManager() : nullptr;
    // Without a runtime or I/O manager the board methods fail with E_POINTER, while get_IOManager
    // returns null with success.
    if (!manager)
        throw CCmCodeException(E_POINTER);
    return manager->GetIoChannels();
}
} // namespace

HRESULT CdtmGate::get_BoardCount(LONG* boardCount)
{
    return GateMethod(u"get_BoardCount", IQuamberGate::Iid,
                      [&] { CmRequired(boardCount) = static_cast<LONG>(BoardChannels().GetCount()); });
}

HRESULT CdtmGate::get_BoardName(LONG index, BSTR* boardName)
{
    return GateMethod(u"get_BoardName", IQuamberGate::Iid, [&] {
        CmRequired(boardName) = nullptr;
        const CCmArray<CCmRef<IdtmIoChannel>> channels = BoardChannels();
        // The channel list is fetched anew on each call, so the index is checked against this
        // call's count.
        if (index < 0 || index >= static_cast<LONG>(channels.GetCount()))
            throw CCmCodeException(E_INVALIDARG);
        const CCmRef<IdtmIoChannel>& channel = channels.GetAt(index);
        if (!channel)
            throw CCmCodeException(E_POINTER);
        *boardName = CCmBstr(channel->GetBoardName()).Detach(true);
    });
}


HRESULT CdtmGate::BeginChanges(ULONG* modificationContext)
{
    return GateMethod(u"BeginChanges", IQuamberGate::Iid, [&] {
        ULONG& context = CmRequired(modificationContext);
        // The context returned here must be passed back to EndChanges.
        context = RequiredDataSet()->BeginChanges(true);
    });
}

HRESULT CdtmGate::EndChanges(ULONG modificationContext)
{
    return GateMethod(u"EndChanges", IQuamberGate::Iid, [&] {
        RequiredDataSet()->EndChanges(modificationContext, true);
        // Functions are renotified only after the changes have ended, so they see the finished
        // data.
        NotifyDTMFunctionsChange();
    });
}

HRESULT CdtmGate::GetSystemTag(BSTR* systemTag)
{
    return GateMethod(u"GetSystemTag", IQuamberGate::Iid, [&] {
        // The output is cleared first, so a failure in the environment leaves null behind.
        CmRequired(systemTag) = nullptr;
        *systemTag = CCmBstr(RequiredEnvironment()->GetSystemTag()).Detach(true);
    });
}

HRESULT CdtmGate::GetContainer(IFdtContainer** container)
{
    return GateMethod(u"GetContainer", IQuamberGate::Iid, [&] {
        CmRequired(container) = nullptr;
        CCmRef<CdtmContainer> wrapper = RequiredEnvironment()->GetContainer();
        if (!wrapper)
            throw CCmCodeException(E_POINTER);
        const CCmComPtr<IFdtContainer> frame = wrapper->GetFdtContainer();
        // A container without a frame container gives null with success.
        if (frame) {
            frame->AddRef();
            *container = frame.Get();
        }
    });
}

HRESULT CdtmGate::ResolveTextKey(BSTR key, BSTR* text)
{
    return GateMethod(u"ResolveTextKey", IQuamberGate::Iid, [&] {
        CmRequired(text) = nullptr;
        *text = CCmBstr(RequiredEnvironment()->ResolveTextKey(CmTextOf(key))).Detach(true);
    });
}

HRESULT CdtmGate::LockDataSet()
{
    // Forwards to the data set's local lock; each call should be paired with UnlockDataSet.
    return GateMethod(u"LockDataSet", IQuamberGate::Iid, [&] { RequiredDataSet()->LocalLock(); });
}

HRESULT CdtmGate::UnlockDataSet()
{
    return GateMethod(u"UnlockDataSet", IQuamberGate::Iid, [&] { RequiredDataSet()->LocalUnlock(); });
}

HRESULT CdtmGate::GetLanguage(LONG* language)
{
    return GateMethod(u"GetLanguage", IQuamberGate::Iid, [&] {
        CmRequired(language) = static_cast<LONG>(RequiredEnvironment()->GetLanguage());
    });
}

// ---- IQuamberGate: child DTMs ----

HRESULT CdtmGate::get_ChildSystemTags(SAFEARRAY** systemTags)
{
    return GateMethod(u"get_ChildSystemTags", IQuamberGate::Iid, [&] {
        CmRequired(systemTags) = nullptr;
        const CCmArray<CCmString> tags = GetChildSystemTags();
        // An empty list leaves *systemTags null with success instead of an empty array.
        if (tags.IsEmpty())
            return;
        SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, tags.GetCount());
        if (!array)
            throw CCmCodeException(E_OUTOFMEMORY);
        for (LONG i = 0; i < static_cast<LONG>(tags.GetCount()); ++i) {
            CCmBstr tag(tags.GetAt(i));
            // SafeArrayPutElement copies the BSTR, so the temporary tag may be freed at the end of
            // each pass.
            const HRESULT hr = SafeArrayPutElement(array, &i, static_cast<BSTR>(tag));
            if (FAILED(hr)) {
                // A partly filled array is destroyed so that nothing leaks and *systemTags stays
                // null.
                SafeArrayDestroy(array);
                throw CCmCodeException(hr);
            }
        }
        *systemTags = array;
    });
}

HRESULT CdtmGate::GetChildInfo(BSTR systemTag, BSTR* tag, BSTR* name, BSTR* version, BSTR* vendor,
                               VARIANT_BOOL* haveAddress, ULONG* address)
{
    // The text outputs are cleared before GateMethod, so the non-null ones start null even when a
    // later pointer check fails.
    for (BSTR* text : {tag, name, version, vendor})
        if (text)
            *text = nullptr;
    return GateMethod(u"GetChildInfo", IQuamberGate::Iid, [&] {
        CmRequired(tag);
        CmRequired(name);
        CmRequired(version);
        CmRequired(vendor);
        CmRequired(haveAddress);
        CmRequired(address);
        // The child is held only while its document is read; the helpers below work on the
        // returned copy.
        CCmRef<NxmlDTMParameter::CXMLDocument> document = GetChildParameters(CmTextOf(systemTag));
        // All texts are read before any output is filled: a failure leaves none.
        const CCmString childTag = GetChildTag(document);
        CCmString typeName, typeVersion, typeVendor;
        GetChildDeviceType(document, typeName, typeVersion, typeVendor);
        ULONG busAddress = 0;
        const bool hasAddress = GetChildBusAddress(document, busAddress);
        CCmBstr texts[4] = {CCmBstr(childTag), CCmBstr(typeName), CCmBstr(typeVersion), CCmBstr(typeVendor)};
        *tag = texts[0].Detach(true);
        *name = texts[1].Detach(true);
        *version = texts[2].Detach(true);
        *vendor = texts[3].Detach(true);
        *haveAddress = hasAddress ? VARIANT_TRUE : VARIANT_FALSE;
        // The address is written only when one was found; otherwise the caller's value is kept.
        if (hasAddress)
            *address = busAddress;
    });
}

HRESULT CdtmGate::SetChildAddress(BSTR systemTag, ULONG address)
{
    return GateMethod(u"SetChildAddress", IQuamberGate::Iid, [&] {
        const CCmString tag = CmTextOf(systemTag);
        // Read, change and write back: the child is borrowed once to read and once to write, and
        // BusInformation and MasterSlaveBus are created if missing.
        CCmRef<NxmlDTMParameter::CXMLDocument> document = GetChildParameters(tag);
        SetChildBusAddress(document, address);
        SetChildParameters(tag, document);
    });
}

// ---- IQuamberGate: a message through the frame ----

HRESULT CdtmGate::ShowMessage(BSTR title, ULONG type, BSTR message, ULONG buttons, ULONG defaultButton,
                              ULONG* resultStatus, ULONG* resultButton)
{
    return GateMethod(u"ShowMessage", IQuamberGate::Iid, [&] {
        CmRequired(resultStatus);
        CmRequired(resultButton);
        // All three values are checked before any document is built or the frame is asked.
        RequireInTable(type, kMessageTypes);
        RequireInTable(buttons, kMessageButtons);
        RequireInTable(defaultButton, kMessageDefaults);
        const CCmString request = UserMessageDocument(CmTextOf(title), type, CmTextOf(message), buttons, defaultButton);
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        CCmRef<CdtmContainer> container = environment->GetContainer();
        if (!container)
            throw CCmCodeException(E_POINTER);
        const CCmString response = container->UserDialog(request);

        using namespace NxmlFDTUserMessage;
        CCmRef<CXMLDocument> answer = CXMLDocument::ParseDocument(response, environment->GetSchemaSet());
        CCmRef<CFDTUserMessage> result = CxmlRequired(CxmlRequired(answer->GetRoot())->GetFDTUserMessage(0));
        // A reply without a result status counts as ok.
        ResultStatus status = ResultStatus_ok;
        result->TryGetResultStatus(status);
        // Without the frame's choice the default button counts as pressed
        // (the result enumeration has "nobutton" in front).
        ResultMessage button = static_cast<ResultMessage>(defaultButton + 1);
        // E.g. defaultButton 0 gives button 1 when the reply names no button.
        result->TryGetResultMessage(button);
        *resultStatus = static_cast<ULONG>(status);
        *resultButton = static_cast<ULONG>(button);
    });
}

// ---- IQuamberGate, IQuamberGate2: not offered ----

HRESULT CdtmGate::SetGUIDisplayed(TQuamberGUI, VARIANT_BOOL)
{
    // Not offered: the call always fails with E_NOTIMPL.
    return GateMethod(u"SetGUIDisplayed", IQuamberGate::Iid, [] { throw CCmCodeException(E_NOTIMPL); });
}

HRESULT CdtmGate::RegisterActiveX(BSTR)
{
    // Reported under IQuamberGate2, like UnregisterActiveX and get_DataSet.
    return GateMethod(u"RegisterActiveX", IQuamberGate2::Iid, [] { throw CCmCodeException(E_NOTIMPL); });
}

HRESULT CdtmGate::UnregisterActiveX(BSTR)
{
    return GateMethod(u"UnregisterActiveX", IQuamberGate2::Iid, [] { throw CCmCodeException(E_NOTIMPL); });
}

HRESULT CdtmGate::get_DataSet(IQuamberDataSet** dataSet)
{
    return GateMethod(u"get_DataSet", IQuamberGate2::Iid, [&] {
        CmRequired(dataSet) = nullptr;
        // Without a data set the call succeeds and returns null.
        if (CdsDataSetPtr current = GetDataSet()) {
            IQuamberDataSet* result = current.Get();
            result->AddRef();
            *dataSet = result;
        }
    });
}

// ---- IQuamberGate3: state, user, controls ----

HRESULT CdtmGate::get_State(LONG* state)
{
    return GateMethod(u"get_State", IQuamberGate3::Iid, [&] {
        CmRequired(state) = static_cast<LONG>(RequiredEnvironment()->GetState());
    });
}

HRESULT CdtmGate::get_UserRole(LONG* userRole)
{
    return GateMethod(u"get_UserRole", IQuamberGate3::Iid, [&] {
        LONG& role = CmRequired(userRole);
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        CCmRef<CdtmUser> user = environment->GetUser();
        // A missing user is reported through the environment as DTM_E_NO_USER.
        if (!user)
            ThrowError(static_cast<ICmEnvironment*>(environment.Get()), DTM_E_NO_USER);
        role = user->GetUserRole();
    });
}

HRESULT CdtmGate::RegisterGUI(IQuamberUserInterface* gui)
{
    return GateMethod(u"RegisterGUI", IQuamberGate3::Iid, [&] {
        if (!gui)
            throw CCmCodeException(E_POINTER);
        // The entry keeps the control pointer and its identity; registering the same control twice
        // gives two entries.
        TOpenGUI entry{gui, ComIdentity(gui)};
        {
            CCmScopedLock guard(m_lock);
            // Only the append is done under the lock; the environment and the notice are called
            // after it is released.
            m_openGUIs.Append(entry);
        }
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        environment->SetGUIOpen(GetGUIKind(gui), true);
        NotifyDTMFunctionsChange();
    });
}

HRESULT CdtmGate::UnregisterGUI(IQuamberUserInterface* gui)
{
    return GateMethod(u"UnregisterGUI", IQuamberGate3::Iid, [&] {
        const TQuamberGUI kind = GetGUIKind(gui);
        const CCmComPtr<IUnknown> identity = ComIdentity(gui);
        CCmArray<TOpenGUI> remaining;
        {
            CCmScopedLock guard(m_lock);
            ULONG i = 0;
            // Matches by identity, and only the first matching entry is removed.
            while (i < m_openGUIs.GetCount() && m_openGUIs.GetAt(static_cast<LONG>(i)).identity.Get() != identity.Get())
                ++i;
            // An unregistered control fails with E_INVALIDARG and leaves the list unchanged.
            if (i == m_openGUIs.GetCount())
                throw CCmCodeException(E_INVALIDARG);
            m_openGUIs.RemoveAt(i);
            remaining = m_openGUIs;
        }
        // The remaining controls are asked outside the lock: a control may
        // call back into the gate while it answers.
        bool kindStillOpen = false;
        // The kind stays open while any remaining control reports it, e.g. with two controls of
        // one kind open, removing one keeps the kind open.
        for (ULONG i = 0; i < remaining.GetCount() && !kindStillOpen; ++i)
            kindStillOpen = GetGUIKind(remaining.GetAt(static_cast<LONG>(i)).gui) == kind;
        if (!kindStillOpen)
            RequiredEnvironment()->SetGUIOpen(kind, false);
        NotifyDTMFunctionsChange();
    });
}

HRESULT CdtmGate::OpenGUI(TQuamberGUI kind, BSTR parameters)
{
    return GateMethod(u"OpenGUI", IQuamberGate3::Iid, [&] {
        {
            CCmScopedLock guard(m_lock);
            // Stored before the request so the opened control can fetch them; SetAt replaces
            // parameters of that kind that were never fetched.
            m_guiParameters.SetAt(kind, CmTextOf(parameters));
        }
        try {
            CCmRef<CdtmContainer> container = RequiredEnvironment()->GetContainer();
            // An invalid kind throws here, after the parameters were stored; the catch below
            // removes them on any failure.
            const LONG functionId = GuiFunctionId(kind);
            if (!container)
                throw CCmCodeException(E_POINTER);
            container->OpenActiveXControlRequest(functionId);
        } catch (...) {
            CCmScopedLock guard(m_lock);
            m_guiParameters.RemoveKey(kind);
            throw;
        }
    });
}

HRESULT CdtmGate::CloseGUI(TQuamberGUI kind)
{
    return GateMethod(u"CloseGUI", IQuamberGate3::Iid, [&] {
        CCmRef<CdtmContainer> container = RequiredEnvironment()->GetContainer();
        // Works on the list returned by OpenGUIs, so the controls and the container are called
        // without m_lock.
        const CCmArray<TOpenGUI> open = OpenGUIs();
        for (ULONG i = 0; i < open.GetCount(); ++i) {
            IQuamberUserInterface* gui = open.GetAt(static_cast<LONG>(i)).gui;
            if (GetGUIKind(gui) != kind)
                continue;
            const CCmGuid invokeId = GetGUIInvokeId(gui);
            // The container is checked only once a control of that kind is found; with none open
            // the call succeeds without a request.
            if (!container)
                throw CCmCodeException(E_POINTER);
            container->CloseActiveXControlRequest(invokeId);
        }
    });
}

HRESULT CdtmGate::FetchGUIParameters(TQuamberGUI kind, BSTR* parameters)
{
    return GateMethod(u"FetchGUIParameters", IQuamberGate3::Iid, [&] {
        CmRequired(parameters) = nullptr;
        CCmString text;
        {
            CCmScopedLock guard(m_lock);
            // Parameters are handed out once: they are removed on fetch, so a second fetch or a
            // kind never opened gives an empty text.
            if (m_guiParameters.Lookup(kind, text))
                m_guiParameters.RemoveKey(kind);
        }
        *parameters = CCmBstr(text).Detach(true);
    });
}

HRESULT CdtmGate::get_DialogsEnabled(VARIANT_BOOL* enabled)
{
    return GateMethod(u"get_DialogsEnabled", IQuamberGate3::Iid, [&] {
        CmRequired(enabled) = RequiredEnvironment()->GetPrivateDialogEnabled() ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

// ---- IQuamberGate4, IQuamberGate5 ----

HRESULT CdtmGate::get_IOManager(IQuamberIOManager** ioManager)
{
    return GateMethod(u"get_IOManager", IQuamberGate4::Iid, [&] {
        CmRequired(ioManager) = nullptr;
        CCmRef<CMain> runtime = CMain::GetInstance();
        // Without a runtime or manager the call succeeds and returns null.
        CCmRef<IdtmIoManager> manager = runtime ? runtime->GetIoManager() : nullptr;
        if (!manager)
            return;
        const CCmComPtr<IQuamberIOManager> automation = manager->GetAutomation();
        if (automation) {
            automation->AddRef();
            *ioManager = automation.Get();
        }
    });
}

HRESULT CdtmGate::get_EnableState(TQuamberEnableState* enableState)
{
    return GateMethod(u"get_EnableState", IQuamberGate5::Iid, [&] {
        TQuamberEnableState& state = CmRequired(enableState);
        // m_enableState is shared, so it is read under the gate lock.
        CCmScopedLock guard(m_lock);
        state = m_enableState;
    });
}
