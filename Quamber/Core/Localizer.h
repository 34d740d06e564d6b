// Localisation: the language file "Quamberlang.xml" loaded once for the
// process (ClLocalizer), and each DTM object's view of it with its own
// current language (ClLocalization). Every user-visible text is looked up by
// key in a language.
#pragma once

#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmMap.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"
#include "Quamber/Xml/NxmlTLQLanguage.h"

#include <atomic>

// A language the file offers: its locale id, its code ("en") and its name.
struct TlLanguage {
    ULONG id = 0;
    CCmString code;
    CCmString name;
};

// The DTM's own code of a language the file does not hold.
inline constexpr HRESULT DTM_E_UNKNOWN_LANGUAGE = HResult(0xC2000500);

// The language id a DTM object starts with (English, United States).
inline constexpr ULONG kDefaultLanguageId = 1033;

class ClLocalizer : public CCmObject {
public:
    ClLocalizer();

    // Loads the file at path (a Windows path). A file that cannot be read or
    // parsed throws the parser's error; a file without the elements of a
    // language file throws E_POINTER or E_INVALIDARG. After a failure the
    // localizer knows no language and resolves no key. A malformed language
    // entry is skipped (traced).
    void Load(const CCmString& path);

    // Every language of the file, in the map's order.
    CCmArray<TlLanguage> GetLanguages() const;
    // The language of that id; DTM_E_UNKNOWN_LANGUAGE when the file lacks it.
    TlLanguage GetLanguage(ULONG id) const;
    // The key's text in that language: DTM_E_UNKNOWN_LANGUAGE for an id the
    // file lacks, E_POINTER for a key (or a translation of it) it lacks or
    // when nothing is loaded. Never falls back to another language.
    CCmString ResolveKey(ULONG id, const CCmString& key) const;

private:
    void ReadLanguages();
    void ReadLanguage(NxmlTLQLanguage::Clanguage& language);

    CCmRef<NxmlTLQLanguage::CXMLDocument> m_document;
    CCmRef<NxmlTLQLanguage::Cdescriptions> m_descriptions;
    CCmMap<ULONG, TlLanguage> m_languages;
};

// One DTM object's view: the shared localizer and the object's language.
// The language id may be read and changed from any thread.
class ClLocalization : public CCmObject, public ICmLocalization {
public:
    ClLocalization(CCmRef<ClLocalizer> localizer, ULONG language);

    void SetLanguage(ULONG language) { m_language = language; }
    ULONG GetLanguage() const { return m_language; }
    CCmRef<ClLocalizer> GetLocalizer() const { return m_localizer; }

    // The key's text in the current language; no localizer: E_POINTER.
    CCmString ResolveKey(const CCmString& key) override;

private:
    CCmRef<ClLocalizer> m_localizer;
    std::atomic<ULONG> m_language;
};
