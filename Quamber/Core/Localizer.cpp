/*
 * Loads an XML language file into a document, keeps its descriptions element and a map from locale
 * id to language, and looks up texts by key for one language. ResolveKey first checks the id
 * against the map, then selects the string element whose key attribute equals the key and, below
 * it, the locale element whose code attribute equals the language's code. Load must run before any
 * lookup; a failed Load leaves the map empty and no descriptions. ClLocalization pairs a shared
 * localizer with one language id and forwards its lookups.
 */
#include "Quamber/Core/Localizer.h"

#include "Platform/Msxml/MsXml.h"
#include "Quamber/Framework/CmTrace.h"

using namespace NxmlTLQLanguage;

namespace {

constexpr const char16_t* kModule = u"LA";
constexpr const char16_t* kClass = u"MAN";
// Handed to the language map's constructor in ClLocalizer.
constexpr ULONG kLanguageBuckets = 17;

// An XPath predicate that compares an attribute with a text; the text is
// quoted as an XPath literal, so it can only ever match itself.
CCmString AttributeEquals(LPCWSTR attribute, const CCmString& text)
{
    // Quoting makes a key containing quotes or brackets compare as plain text instead of changing
    // the query; for code en the result is @code= followed by the literal of en.
    const std::u16string literal = plat::msxml::XPathLiteral(std::u16string_view(text.c_str(), text.GetLength()));
    return CCmString(u"@") + attribute + u"=" + CCmString(literal.c_str(), static_cast<ULONG>(literal.size()));
}

} // namespace

ClLocalizer::ClLocalizer() : m_languages(kLanguageBuckets) {}

void ClLocalizer::Load(const CCmString& path)
{
    TraceEnter(kModule, kClass, u"Load");
    try {
        // The inner handler resets what a partial load may have filled so later lookups fail; the
        // outer one traces the exit code. Only CCmException is caught by either.
        try {
            m_document = new CXMLDocument;
            m_document->CreateFromFile(path, nullptr);
            CCmRef<Clocalization> root = m_document->GetRoot();
            m_descriptions = root->GetDescriptions(0);
            ReadLanguages();
        } catch (const CCmException&) {
            m_descriptions = nullptr;
            m_languages.RemoveAll();
            throw;
        }
        TraceLeave(kModule, kClass, u"Load", S_OK);
    } catch (const CCmException& e) {
        TraceLeave(kModule, kClass, u"Load", e.GetCode());
        throw;
    }
}

void ClLocalizer::ReadLanguages()
{
    // Cleared first so a reload does not keep languages of an earlier file.
    m_languages.RemoveAll();
    CCmRef<Clocalization> root = m_document->GetRoot();
    CCmRef<Clanguages> languages = root->GetMetadata(0)->GetLanguages(0);
    const LONG count = languages->GetLanguageCount();
    for (LONG i = 0; i < count; ++i) {
        CCmRef<Clanguage> language = languages->GetLanguage(i);
        ReadLanguage(*language);
    }
}

void ClLocalizer::ReadLanguage(Clanguage& element)
{
    try {
        TlLanguage language;
        language.id = static_cast<ULONG>(element.GetLcid());
        language.code = element.GetCode();
        language.name = element.GetText();
        // Keyed by lcid: a second entry with the same id, such as two 1033 entries, replaces the
        // first.
        m_languages.SetAt(language.id, language);
    } catch (const CCmException& e) {
        // Only this entry is skipped; the loop in ReadLanguages goes on with the next one.
        TraceMessage(CM_TRACE_ERROR, kModule, kClass, u"ReadLanguage",
                     u"Failed to read language from XML document (hr=0x%08lx)", static_cast<ULONG>(e.GetCode()));
    }
}

CCmArray<TlLanguage> ClLocalizer::GetLanguages() const
{
    // Iterators register with their map, so walk a copy of our own: lookups
    // of other threads run on the shared map meanwhile.
    const CCmMap<ULONG, TlLanguage> languages(m_languages);
    CCmArray<TlLanguage> result;
    CCmMapIterator<ULONG, TlLanguage> it(languages);
    for (it.MoveFirst(); it.HasCurrent(); it.MoveNext())
        result.Append(it.GetValue());
    return result;
}

TlLanguage ClLocalizer::GetLanguage(ULONG id) const
{
    TlLanguage language;
    // Lookup copies the entry into language; an unknown id, including every id before a successful
    // Load, throws.
    if (!m_languages.Lookup(id, language))
        throw CCmCodeException(DTM_E_UNKNOWN_LANGUAGE);
    return language;
}

CCmString ClLocalizer::ResolveKey(ULONG id, const CCmString& key) const
{
    TraceEnter(kModule, kClass, u"ResolveKey");
    try {
        const TlLanguage language = GetLanguage(id);
        if (!m_descriptions)
            throw CCmCodeException(E_POINTER);
        CCmRef<Cstring> entry = m_descriptions->SelectString(AttributeEquals(u"key", key));
        if (!entry)
            throw CCmCodeException(E_POINTER);
        CCmRef<Clocale> locale = entry->SelectLocale(AttributeEquals(u"code", language.code));
        if (!locale)
            throw CCmCodeException(E_POINTER);
        CCmString text = locale->GetText();
        TraceLeave(kModule, kClass, u"ResolveKey", S_OK);
        return text;
    } catch (const CCmException& e) {
        TraceLeave(kModule, kClass, u"ResolveKey", e.GetCode());
        throw;
    }
}

ClLocalization::ClLocalization(CCmRef<ClLocalizer> localizer, ULONG language)
    : m_localizer(localizer), m_language(language)
{
}

// m_language is read once here, so a concurrent SetLanguage changes either all of this lookup or
// none of it.
CCmString ClLocalization::ResolveKey(const CCmString& key)
{
    if (!m_localizer)
        throw CCmCodeException(E_POINTER);
    return m_localizer->ResolveKey(m_language, key);
}
