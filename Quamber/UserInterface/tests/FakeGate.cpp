/*
 * Implements the fake gate by one pattern: a method checks its out-pointer, clears it, asks
 * Failure for a failure the test configured, and then answers from the public fields the test
 * filled in, returning E_NOTIMPL where such a field is unset. The gate holds a reference on the
 * frame's container and on each GUI registered through it, and the destructor gives back whichever
 * of these are still held. Interfaces handed out are AddRef'd for the caller. Events go out
 * through two connection points that FindConnectionPoint returns. QueryInterface can hide the
 * connection-point container entirely.
 */
#include "Quamber/UserInterface/tests/FakeGate.h"

#include <algorithm>

namespace axtest {
namespace {

std::u16string Text(BSTR text) { return text ? std::u16string(text) : std::u16string(); }

} // namespace

// The container may be null; GetContainer then answers S_OK with a null pointer.
FakeGate::FakeGate(std::u16string systemTag, IFdtContainer* container)
    : m_systemTag(std::move(systemTag)), m_container(container)
{
    if (m_container)
        m_container->AddRef();
}

// Only GUIs that UnregisterGUI has not already removed are still in the list to be released here.
FakeGate::~FakeGate()
{
    for (IQuamberUserInterface* gui : m_registered)
        gui->Release();
    if (m_container)
        m_container->Release();
}

// Methods missing from `failures` succeed. A test sets failures["GetSystemTag"] = E_FAIL to make
// that call fail, and callers go through FAILED, so a success code stored here changes nothing.
HRESULT FakeGate::Failure(const char* method) const
{
    auto it = failures.find(method);
    return it == failures.end() ? S_OK : it->second;
}

HRESULT FakeGate::QueryInterface(REFIID iid, void** ppv)
{
    // With offerEvents false the gate looks like one without events, and the client cannot reach
    // FindConnectionPoint at all. Every other interface ID goes to the base object.
    if (iid == IConnectionPointContainer::Iid && !offerEvents) {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    return ComObject::QueryInterface(iid, ppv);
}

void FakeGate::FireLanguageChanged(LONG language)
{
    // Sinks on the newer event interface are told first, then those on the older one.
    m_events2.ForEachSink([&](IQuamberGateEvents2* sink) { sink->LanguageChanged(language); });
    m_events.ForEachSink([&](IQuamberGateEvents* sink) { sink->LanguageChanged(language); });
}

// A client advised on both connection points is counted twice.
size_t FakeGate::EventSinks()
{
    size_t count = 0;
    m_events2.ForEachSink([&](IQuamberGateEvents2*) { ++count; });
    m_events.ForEachSink([&](IQuamberGateEvents*) { ++count; });
    return count;
}

// get_ChannelCount consults no entry in `failures`. When no channel is set, it still writes 0
// before it returns E_NOTIMPL.
HRESULT FakeGate::get_ChannelCount(LONG* channelCount)
{
    if (!channelCount)
        return E_POINTER;
    *channelCount = channel ? 1 : 0;
    return channel ? S_OK : E_NOTIMPL;
}

HRESULT FakeGate::get_Channel(LONG index, IQuamberChannel** result)
{
    if (!result)
        return E_POINTER;
    *result = nullptr;
    if (const HRESULT hr = Failure("get_Channel"); FAILED(hr))
        return hr;
    if (!channel)
        return E_NOTIMPL;
    // Only channel 0 exists; any other index is refused even when a channel is set.
    if (index != 0)
        return E_INVALIDARG;
    *result = channel.Get();
    channel->AddRef();
    return S_OK;
}

HRESULT FakeGate::get_BoardCount(LONG* boardCount)
{
    if (!boardCount)
        return E_POINTER;
    if (const HRESULT hr = Failure("get_BoardCount"); FAILED(hr))
        return hr;
    *boardCount = static_cast<LONG>(boards.size());
    return S_OK;
}

HRESULT FakeGate::get_BoardName(LONG index, BSTR* boardName)
{
    if (!boardName)
        return E_POINTER;
    *boardName = nullptr;
    // get_BoardName has no failure hook. Its index must lie in [0, boards.size()), so with two
    // boards index 2 gives E_INVALIDARG and a null name.
    if (index < 0 || static_cast<size_t>(index) >= boards.size())
        return E_INVALIDARG;
    *boardName = SysAllocString(boards[static_cast<size_t>(index)].c_str());
    return S_OK;
}

HRESULT FakeGate::BeginChanges(ULONG* modificationContext)
{
    if (!modificationContext)
        return E_POINTER;
    if (const HRESULT hr = Failure("BeginChanges"); FAILED(hr))
        return hr;
    // The test's beginChanges functor fills in the context and picks the result.
    return beginChanges ? beginChanges(modificationContext) : E_NOTIMPL;
}

// Unlike BeginChanges, this takes the context by value, so there is no pointer to check.
HRESULT FakeGate::EndChanges(ULONG modificationContext)
{
    if (const HRESULT hr = Failure("EndChanges"); FAILED(hr))
        return hr;
    return endChanges ? endChanges(modificationContext) : E_NOTIMPL;
}

HRESULT FakeGate::GetSystemTag(BSTR* systemTag)
{
    if (!systemTag)
        return E_POINTER;
    *systemTag = nullptr;
    if (const HRESULT hr = Failure("GetSystemTag"); FAILED(hr))
        return hr;
    *systemTag = SysAllocString(m_systemTag.c_str());
    return S_OK;
}

HRESULT FakeGate::GetContainer(IFdtContainer** container)
{
    if (!container)
        return E_POINTER;
    *container = nullptr;
    if (const HRESULT hr = Failure("GetContainer"); FAILED(hr))
        return hr;
    *container = m_container;
    if (m_container)
        m_container->AddRef();
    return S_OK;
}

// `texts` is checked first and then `resolve`. If both miss, the result is E_INVALIDARG with *text
// left null. A null key is looked up as the empty string.
HRESULT FakeGate::ResolveTextKey(BSTR key, BSTR* text)
{
    if (!text)
        return E_POINTER;
    *text = nullptr;
    auto it = texts.find(Text(key));
    if (it != texts.end()) {
        *text = SysAllocString(it->second.c_str());
        return S_OK;
    }
    std::u16string resolved;
    if (!resolve || !resolve(Text(key), resolved))
        return E_INVALIDARG;
    *text = SysAllocString(resolved.c_str());
    return S_OK;
}

// These calls are always E_NOTIMPL and cannot be configured.
HRESULT FakeGate::LockDataSet() { return E_NOTIMPL; }
HRESULT FakeGate::UnlockDataSet() { return E_NOTIMPL; }
HRESULT FakeGate::GetLanguage(LONG*) { return E_NOTIMPL; }
HRESULT FakeGate::get_ChildSystemTags(SAFEARRAY** systemTags)
{
    if (!childSystemTags)
        return E_NOTIMPL;
    // The out-pointer goes to the test's functor unchecked.
    return childSystemTags(systemTags);
}
HRESULT FakeGate::GetChildInfo(BSTR, BSTR*, BSTR*, BSTR*, BSTR*, VARIANT_BOOL*, ULONG*) { return E_NOTIMPL; }
HRESULT FakeGate::SetChildAddress(BSTR, ULONG) { return E_NOTIMPL; }

HRESULT FakeGate::ShowMessage(BSTR title, ULONG type, BSTR message, ULONG buttons, ULONG defaultButton,
                              ULONG* resultStatus, ULONG* resultButton)
{
    if (!resultStatus || !resultButton)
        return E_POINTER;
    if (const HRESULT hr = Failure("ShowMessage"); FAILED(hr))
        return hr;
    // Every message is recorded. The answer is always messageStatus and messageButton (3 and 4
    // unless changed), whatever the buttons offered were.
    messages.push_back(ShownMessage{Text(title), type, Text(message), buttons, defaultButton});
    *resultStatus = messageStatus;
    *resultButton = messageButton;
    return S_OK;
}

HRESULT FakeGate::SetGUIDisplayed(TQuamberGUI, VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT FakeGate::RegisterActiveX(BSTR) { return E_NOTIMPL; }
HRESULT FakeGate::UnregisterActiveX(BSTR) { return E_NOTIMPL; }
HRESULT FakeGate::get_DataSet(IQuamberDataSet** result)
{
    if (!result)
        return E_POINTER;
    *result = nullptr;
    if (const HRESULT hr = Failure("get_DataSet"); FAILED(hr))
        return hr;
    if (!dataSet)
        return E_NOTIMPL;
    *result = dataSet.Get();
    dataSet->AddRef();
    return S_OK;
}
// state, userRole and dialogsEnabled are optionals: unset means E_NOTIMPL, while a set value, zero
// included, is returned.
HRESULT FakeGate::get_State(LONG* value)
{
    if (!value)
        return E_POINTER;
    if (!state)
        return E_NOTIMPL;
    *value = *state;
    return S_OK;
}

HRESULT FakeGate::get_UserRole(LONG* value)
{
    if (!value)
        return E_POINTER;
    if (!userRole)
        return E_NOTIMPL;
    *value = *userRole;
    return S_OK;
}

HRESULT FakeGate::RegisterGUI(IQuamberUserInterface* gui)
{
    if (!gui)
        return E_POINTER;
    if (const HRESULT hr = Failure("RegisterGUI"); FAILED(hr))
        return hr;
    // The same GUI registered twice is stored and AddRef'd twice, and each UnregisterGUI takes
    // away just one entry.
    gui->AddRef();
    m_registered.push_back(gui);
    return S_OK;
}

HRESULT FakeGate::UnregisterGUI(IQuamberUserInterface* gui)
{
    if (!gui)
        return E_POINTER;
    if (const HRESULT hr = Failure("UnregisterGUI"); FAILED(hr))
        return hr;
    // Only the first matching entry is removed; a GUI that was never registered gives E_INVALIDARG
    // and keeps its count.
    auto it = std::find(m_registered.begin(), m_registered.end(), gui);
    if (it == m_registered.end())
        return E_INVALIDARG;
    m_registered.erase(it);
    gui->Release();
    return S_OK;
}

HRESULT FakeGate::OpenGUI(TQuamberGUI kind, BSTR text)
{
    if (const HRESULT hr = Failure("OpenGUI"); FAILED(hr))
        return hr;
    // A null text is recorded as an empty string, alongside the kind, in call order.
    openedGUIs.emplace_back(kind, text ? std::u16string(text) : std::u16string());
    return S_OK;
}

HRESULT FakeGate::CloseGUI(TQuamberGUI kind)
{
    // CloseGUI has no failure hook; it only records the kind.
    closedGUIs.push_back(kind);
    return S_OK;
}

HRESULT FakeGate::FetchGUIParameters(TQuamberGUI kind, BSTR* text)
{
    if (!text)
        return E_POINTER;
    *text = nullptr;
    if (const HRESULT hr = Failure("FetchGUIParameters"); FAILED(hr))
        return hr;
    // Parameters are taken once. With parameters[k] = u"x", the first fetch for k returns "x" and
    // erases it, and a second fetch returns "".
    auto it = parameters.find(kind);
    *text = SysAllocString(it == parameters.end() ? u"" : it->second.c_str());
    if (it != parameters.end())
        parameters.erase(it);
    return S_OK;
}

HRESULT FakeGate::get_DialogsEnabled(VARIANT_BOOL* enabled)
{
    if (!enabled)
        return E_POINTER;
    if (!dialogsEnabled)
        return E_NOTIMPL;
    *enabled = *dialogsEnabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
HRESULT FakeGate::get_IOManager(IQuamberIOManager** manager)
{
    if (!manager)
        return E_POINTER;
    *manager = nullptr;
    if (const HRESULT hr = Failure("get_IOManager"); FAILED(hr))
        return hr;
    if (!ioManager)
        return E_NOTIMPL;
    *manager = ioManager.Get();
    ioManager->AddRef();
    return S_OK;
}

HRESULT FakeGate::get_EnableState(TQuamberEnableState* enableState)
{
    if (!enableState)
        return E_POINTER;
    *enableState = QuamberGloballyEnabled;
    return S_OK;
}

// Clients cannot enumerate the points and must ask FindConnectionPoint by interface ID.
HRESULT FakeGate::EnumConnectionPoints(IEnumConnectionPoints**) { return E_NOTIMPL; }

HRESULT FakeGate::FindConnectionPoint(REFIID iid, IConnectionPoint** point)
{
    if (!point)
        return E_POINTER;
    *point = nullptr;
    if (iid == IQuamberGateEvents2::Iid)
        *point = &m_events2;
    else if (iid == IQuamberGateEvents::Iid)
        *point = &m_events;
    else
        return CONNECT_E_NOCONNECTION;
    (*point)->AddRef();
    return S_OK;
}

} // namespace axtest
