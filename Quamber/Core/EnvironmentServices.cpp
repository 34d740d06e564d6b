// The services of CdtmEnvironment besides the life cycle: accessors,
// language, texts, messages, TLQ log texts and child parameters.
#include "Quamber/Core/Environment.h"

#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmDump.h"
#include "Quamber/Framework/CmTrace.h"

namespace {

// The module and class names that every trace line and every CmCurrentExceptionCode call in this
// file carries.
constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"ENV";
// The parameter path given to a child's GetParameters and SetParameters alike.
constexpr const char16_t* kParameterPath = u"FDT";

// The slot of a control kind's open flag, or -1 for kinds without one.
int GuiSlot(LONG kind)
{
    // Maps the five kinds that keep a flag onto the five slots of m_guiOpen in order. Kinds 0, 1
    // and 2 keep their number, 5 goes to slot 3 and 6 to slot 4. Any other kind, for example 3 or
    // 4, gets -1.
    switch (kind) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return 2;
    case 5:
        return 3;
    case 6:
        return 4;
    default:
        return -1;
    }
}

} // namespace

// ---- accessors ----

CCmRef<CdtmContainer> CdtmEnvironment::GetContainer() const
{
    // The lock covers only the copy of the reference. Callers use the copy after it is released,
    // so their frame calls run unlocked.
    CCmScopedLock guard(m_lock);
    return m_container;
}

CCmRef<CdtmUser> CdtmEnvironment::GetUser() const
{
    CCmScopedLock guard(m_lock);
    return m_user;
}

CCmRef<ICmLocalization> CdtmEnvironment::GetLocalization() { return CCmRef<ICmLocalization>(m_localization.Get()); }

CCmRef<CxmlSchemaSet> CdtmEnvironment::GetSchemaSet() const
{
    // GetContainer takes and releases the lock itself, so the container is asked outside it.
    // Without a container (before EndEnvironment or after EndRelease) the result is E_POINTER.
    CCmRef<CdtmContainer> container = GetContainer();
    if (!container)
        throw CCmCodeException(E_POINTER);
    return container->GetSchemaSet();
}

CCmString CdtmEnvironment::GetSystemTag() const
{
    CCmRef<CdtmContainer> container = GetContainer();
    if (!container)
        throw CCmCodeException(E_POINTER);
    return container->GetSystemTag();
}

ULONG CdtmEnvironment::GetLanguage() const
{
    CCmScopedLock guard(m_lock);
    if (!m_localization)
        throw CCmCodeException(E_POINTER);
    return m_localization->GetLanguage();
}

bool CdtmEnvironment::GetPrivateDialogEnabled() const
{
    CCmScopedLock guard(m_lock);
    return m_privateDialogsEnabled;
}

void CdtmEnvironment::SetPrivateDialogEnabled(bool enabled)
{
    CCmScopedLock guard(m_lock);
    m_privateDialogsEnabled = enabled;
}

bool CdtmEnvironment::IsGUIOpen(LONG kind) const
{
    const int slot = GuiSlot(kind);
    // A kind without a slot reads as closed. The flag is read with an atomic load and without the
    // lock, because the controls' threads write it.
    return slot >= 0 && m_guiOpen[slot].load();
}

void CdtmEnvironment::SetGUIOpen(LONG kind, bool open)
{
    const int slot = GuiSlot(kind);
    // Setting a kind without a slot does nothing and reports nothing.
    if (slot >= 0)
        m_guiOpen[slot] = open;
}

// ---- language ----

CCmArray<TlLanguage> CdtmEnvironment::GetLanguages() const
{
    CCmScopedLock guard(m_lock);
    if (!m_localization)
        throw CCmCodeException(E_POINTER);
    CCmRef<ClLocalizer> localizer = m_localization->GetLocalizer();
    if (!localizer)
        throw CCmCodeException(E_POINTER);
    return localizer->GetLanguages();
}

CCmString CdtmEnvironment::GetLanguageCode(ULONG language) const
{
    TraceEnter(kModule, kClass, u"GetLanguageCode");
    try {
        CCmRef<ClLocalizer> localizer;
        {
            // Only the localizer reference is taken under the lock; the lookup itself runs after
            // the lock is released.
            CCmScopedLock guard(m_lock);
            if (!m_localization)
                throw CCmCodeException(E_POINTER);
            localizer = m_localization->GetLocalizer();
        }
        if (!localizer)
            throw CCmCodeException(E_POINTER);
        // An unknown language throws from the localizer. Its code goes into the leave trace below
        // and then passes on to the caller.
        CCmString code = localizer->GetLanguage(language).code;
        TraceLeave(kModule, kClass, u"GetLanguageCode", S_OK);
        return code;
    } catch (const CCmException& e) {
        TraceLeave(kModule, kClass, u"GetLanguageCode", e.GetCode());
        throw;
    }
}

ULONG CdtmEnvironment::MatchLanguage(ULONG requested, bool& exact) const
{
    // All three tries below search this one list, so the candidates are checked against the same
    // set of offered languages.
    const CCmArray<TlLanguage> languages = GetLanguages();
    auto offered = [&](ULONG id) {
        for (ULONG i = 0; i < languages.GetCount(); ++i)
            if (languages.GetAt(static_cast<LONG>(i)).id == id)
                return true;
        return false;
    };
    exact = offered(requested);
    if (exact)
        return requested;
    // First fallback: drop everything above the low 16 bits. Example: 0x00010407 becomes 0x0407.
    const ULONG withoutSort = requested & 0xFFFF;
    if (offered(withoutSort))
        return withoutSort;
    // Second fallback: keep the low 10 bits and set sub-language 1. Example: 0x0807 gives 0x007 |
    // 0x400 = 0x0407.
    const ULONG primary = (requested & 0x3FF) | 0x400;
    if (offered(primary))
        return primary;
    // When none of the three is offered, the current language stays and exact is false.
    return GetLanguage();
}

bool CdtmEnvironment::SetLanguage(ULONG requested)
{
    bool exact = false;
    // The match runs before the lock is taken. GetLanguages takes the lock on its own.
    const ULONG language = MatchLanguage(requested, exact);
    CCmRef<CdtmContainer> container;
    {
        CCmScopedLock guard(m_lock);
        if (!m_localization)
            throw CCmCodeException(E_POINTER);
        m_localization->SetLanguage(language);
        // The container is copied under the lock so that the notice below is sent after the lock
        // is released. Without a container the language still changes, but no notice is sent.
        container = m_container;
    }
    if (container)
        container->NotifyFunctionChanged();
    return exact;
}

// ---- texts and messages ----

CCmString CdtmEnvironment::ResolveTextKey(const CCmString& key) const noexcept
{
    // Any failure, including a missing localization, returns the key itself. Callers therefore
    // always get something to show.
    try {
        CCmScopedLock guard(m_lock);
        if (!m_localization)
            throw CCmCodeException(E_POINTER);
        return m_localization->ResolveKey(key);
    } catch (...) {
        const HRESULT code = CmCurrentExceptionCode({kModule, kClass, u"ResolveTextKey"});
        TraceMessage(CM_TRACE_ERROR, kModule, kClass, u"ResolveTextKey", u"Failed to resolve text key %s (hr=0x%08lx)",
                     key, static_cast<ULONG>(code));
        return key;
    }
}

void CdtmEnvironment::ShowMessageV(const CCmString& titleKey, LPCWSTR format, plat::FormatArgs args) noexcept
{
    TraceEnter(kModule, kClass, u"ShowMessage");
    try {
        CCmRef<CdtmContainer> container = GetContainer();
        CCmString message;
        // The message is formatted before the container is checked. A format failure and a missing
        // container both end up only in the leave trace, with their code.
        message.FormatV(format, args);
        const CCmString title = ResolveTextKey(titleKey);
        if (!container)
            throw CCmCodeException(E_POINTER);
        container->ShowMessage(title, message);
        TraceLeave(kModule, kClass, u"ShowMessage", S_OK);
    } catch (...) {
        TraceLeave(kModule, kClass, u"ShowMessage", CmCurrentExceptionCode({kModule, kClass, u"ShowMessage"}));
    }
}

void CdtmEnvironment::ShowTextMessage(const CCmString& titleKey, const CCmString& text) noexcept
{
    TraceEnter(kModule, kClass, u"ShowMessage");
    try {
        CCmRef<CdtmContainer> container = GetContainer();
        // ResolveTextKey never throws, so the title cannot be what fails here.
        const CCmString title = ResolveTextKey(titleKey);
        if (!container)
            throw CCmCodeException(E_POINTER);
        // Unlike ShowMessageV, the text is passed on unformatted, so a % in it is shown as it
        // stands.
        container->ShowMessage(title, text);
        TraceLeave(kModule, kClass, u"ShowMessage", S_OK);
    } catch (...) {
        TraceLeave(kModule, kClass, u"ShowMessage", CmCurrentExceptionCode({kModule, kClass, u"ShowMessage"}));
    }
}

void CdtmEnvironment::NotifyFailure(const CCmRef<CCmError>& error, const CCmString& fallbackKey) noexcept
{
    try {
        CmTracedCall({kModule, kClass, u"NotifyFailure"}, [&] {
            // A null error and an error with empty text both lead to the fallback key's resolved
            // text.
            CCmString text = error ? error->GetText() : CCmString();
            if (text.IsEmpty())
                text = ResolveTextKey(fallbackKey);
            CCmRef<CdtmContainer> container = GetContainer();
            if (!container)
                throw CCmCodeException(E_POINTER);
            // Whatever CmTracedCall passes on after tracing is swallowed by the empty catch below.
            container->NotifyError(text);
        });
    } catch (...) {
    }
}

void CdtmEnvironment::WriteTLQLogV(const CCmString& category, const CCmString& key, const CCmRef<CCmError>& error,
                                   LONG type, plat::FormatArgs args) noexcept
{
    try {
        // Called only for its check: without a localization it throws E_POINTER. The catch then
        // turns that into a trace, and no log event is written.
        GetLanguage();
        const CCmString format = ResolveTextKey(key);
        CCmString message;
        message.FormatV(format.c_str(), args);
        // The reason is added only to error events whose error has text. The result is the
        // message, a space, the resolved "log_reasonprefix" text, then the error's text.
        if (type == DTM_LOG_ERROR && error && !error->GetText().IsEmpty())
            message += CCmString(u" ") + ResolveTextKey(u"log_reasonprefix") + error->GetText();
        RequiredLogger()->SyncWriteTLQLog(category, type, message, CCmString());
    } catch (...) {
        // The exception is only turned into a traced code, so a log text never escapes as a
        // failure.
        CmCurrentExceptionCode({kModule, kClass, u"WriteTLQLog"});
    }
}

// ---- child DTMs ----

namespace {

// The child's parameter interface; no child E_POINTER, a failing query
// thrown.
CCmComPtr<IDtmParameter> ChildParameterInterface(IUnknown* child)
{
    if (!child)
        throw CCmCodeException(E_POINTER);
    IDtmParameter* parameters = nullptr;
    // A failed query, such as E_NOINTERFACE from a child without the interface, is thrown with the
    // child's own code.
    const HRESULT hr = child->QueryInterface(IDtmParameter::Iid, reinterpret_cast<void**>(&parameters));
    if (FAILED(hr))
        throw CCmCodeException(hr);
    CCmComPtr<IDtmParameter> held(parameters);
    // This gives back the reference QueryInterface added, leaving the one that held keeps.
    parameters->Release();
    return held;
}

} // namespace

CCmRef<NxmlDTMParameter::CXMLDocument> CdtmEnvironment::GetChildParameters(IUnknown* child) const
{
    CCmComPtr<IDtmParameter> parameters = ChildParameterInterface(child);
    CCmBstr xml;
    // A failing HRESULT from the child is thrown unchanged.
    const HRESULT hr = parameters->GetParameters(CCmBstr(CCmString(kParameterPath)), xml.ClearForOutput());
    if (FAILED(hr))
        throw CCmCodeException(hr);
    const CCmString text(xml);
    // The dump is written before parsing, so a document that fails to parse is still recorded.
    DumpWriteGetParametersChild(text);
    // GetSchemaSet throws E_POINTER when there is no container, and only after the child was
    // already queried.
    return NxmlDTMParameter::CXMLDocument::ParseDocument(text, GetSchemaSet());
}

void CdtmEnvironment::SetChildParameters(IUnknown* child, NxmlDTMParameter::CXMLDocument* document) const
{
    // The child is checked before the document, so a null child reports E_POINTER even when the
    // document is null too.
    CCmComPtr<IDtmParameter> parameters = ChildParameterInterface(child);
    if (!document)
        throw CCmCodeException(E_POINTER);
    const CCmString text = document->GetXml();
    DumpWriteSetParametersChild(text);
    VARIANT_BOOL accepted = VARIANT_FALSE;
    const HRESULT hr = parameters->SetParameters(CCmBstr(CCmString(kParameterPath)), CCmBstr(text), &accepted);
    if (FAILED(hr))
        throw CCmCodeException(hr);
    // A child that returns success but leaves accepted at VARIANT_FALSE still fails with E_FAIL.
    if (accepted == VARIANT_FALSE)
        throw CCmCodeException(E_FAIL);
}
