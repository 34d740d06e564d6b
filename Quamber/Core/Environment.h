// CdtmEnvironment: a DTM object's place in the FDT life cycle and the
// services that depend on its frame: the current language and the texts of
// the language file, message boxes through the frame, TLQ log texts, the
// parameters of child DTMs, the frame wrapper, the schema set, the user, the
// logger, and which of the DTM's controls are open.
//
// Life cycle: states 0 to 10 (see TdtmState). Every FDT call that moves the
// object brackets its work with a Begin and an End operation; a busy flag
// lets one transition run at a time, so a second one fails at once with
// DTM_E_TRANSITION_RUNNING instead of waiting. A Begin that fails ends its
// own transition; a failing End leaves the transition running and its
// caller aborts it (AbortTransition: 7 goes back to 6, 9 to 8).
//
// One recursive lock guards the state, the busy flag, the container, the
// user and the private-dialog flag; the frame wrapper and the logger share
// it. No frame call is made while it is held.
#pragma once

#include "Quamber/Core/Container.h"
#include "Quamber/Core/Localizer.h"
#include "Quamber/Core/Logger.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Xml/NxmlDTMParameter.h"

#include <atomic>
#include <initializer_list>

// Life-cycle states.
enum TdtmState : ULONG {
    DTM_STATE_RELEASED = 0,        // created or released
    DTM_STATE_NEW = 1,             // new data set, no environment
    DTM_STATE_NEW_ENVIRONMENT = 2, // new data set with environment
    DTM_STATE_LOADED = 3,          // loaded data set, no environment
    DTM_STATE_INITIALIZED = 4,
    DTM_STATE_CONFIGURED = 5,
    DTM_STATE_COMMUNICATION = 6,   // communication set, offline
    DTM_STATE_GOING_ONLINE = 7,    // only while busy
    DTM_STATE_ONLINE = 8,
    DTM_STATE_GOING_OFFLINE = 9,   // only while busy
    DTM_STATE_DELETED = 10,
};

// A second transition while one runs.
inline constexpr HRESULT DTM_E_TRANSITION_RUNNING = HResult(0xC2000300);
// The user's role asked for before the frame configured a user.
inline constexpr HRESULT DTM_E_NO_USER = HResult(0xC2000301);

// The log event types of TLQ log texts.
inline constexpr LONG DTM_LOG_WARNING = 0;
inline constexpr LONG DTM_LOG_ERROR = 1;
inline constexpr LONG DTM_LOG_INFORMATION = 2;

class CdtmEnvironment : public CCmObject, public ICmEnvironment {
public:
    // localizer: the process's (may be empty); the language starts as 1033.
    explicit CdtmEnvironment(CCmRef<ClLocalizer> localizer);
    ~CdtmEnvironment() override;

    // ---- transition primitives ----
    // DTM_E_TRANSITION_RUNNING when busy, else sets busy.
    void BeginTransition();
    // Clears busy and stores the state; E_UNEXPECTED when not busy.
    void EndTransition(ULONG state);
    // When busy: ends the transition with 7 mapped to 6 and 9 to 8.
    void AbortTransition();
    ULONG GetState() const;
    bool IsBusy() const;

    // ---- Begin operations (accepted states; E_FAIL in others) ----
    // Any exception inside one, a framework exception or not, ends the
    // transition it began (state as before, not busy) and passes on.
    //
    // For tests: a probe that every Begin operation calls with its method
    // name right after its transition was taken (before the state check);
    // what the probe throws is a failure of that Begin. Process-wide; null
    // removes it.
    static void SetBeginProbe(void (*probe)(LPCWSTR method));
    void BeginNew();                  // 0
    void BeginLoad();                 // 0
    void BeginEnvironment();          // 1, 3
    void BeginInit();                 // 2
    void BeginConfig();               // 4
    void BeginSetCommunication();     // 5
    void BeginGoOnline();             // 6, then state 7
    void BeginGoOffline();            // 8, then state 9
    void BeginReleaseCommunication(); // 6
    void BeginDelete();               // 5
    void BeginRelease();              // 2, 5, 10; writes the shutdown audit text

    // ---- End operations ----
    // For tests: a probe that every End operation calls with its method
    // name before its work; what the probe throws is a failure of that End
    // (the transition stays open). Process-wide; null removes it.
    static void SetEndProbe(void (*probe)(LPCWSTR method));
    void EndNew();
    void EndLoad();
    // Creates the frame wrapper and gives it to the logger; state 2 after
    // 1, else 4 (and the frame hears that the functions changed).
    void EndEnvironment(const CCmString& systemTag, IFdtContainer* container, CCmRef<CxmlSchemaSet> schemaSet);
    void EndInit();
    // Creates the user, gives it to the logger, writes the startup audit text.
    void EndConfig(const TdtmUserInformation& user);
    void EndSetCommunication();
    void EndGoOnline();
    void EndGoOffline();
    void EndReleaseCommunication();
    void EndDelete();
    // Drops user and container, language back to 1033, private dialogs on.
    void EndRelease();

    // ---- accessors ----
    CCmRef<CdtmContainer> GetContainer() const;
    CCmRef<CdtmUser> GetUser() const;
    CCmRef<ICmLocalization> GetLocalization() override;
    CCmRef<CdtmLogger> GetLogger() const { return m_logger; }
    // From the frame wrapper; without one E_POINTER.
    CCmRef<CxmlSchemaSet> GetSchemaSet() const;
    CCmString GetSystemTag() const;
    ULONG GetLanguage() const;
    bool GetPrivateDialogEnabled() const;
    void SetPrivateDialogEnabled(bool enabled);
    // Open flags of the controls: kept for the kinds 0, 1, 2, 5 and 6 only.
    bool IsGUIOpen(LONG kind) const;
    void SetGUIOpen(LONG kind, bool open);

    // ---- language ----
    CCmArray<TlLanguage> GetLanguages() const;
    // The language file's code of that language (DTM_E_UNKNOWN_LANGUAGE).
    CCmString GetLanguageCode(ULONG language) const;
    // The language to use for a requested one: the same, else its low 16
    // bits, else its primary language with sub-language 1, else the current
    // language; exact only in the first case.
    ULONG MatchLanguage(ULONG requested, bool& exact) const;
    // Switches to the matched language and tells the frame the functions
    // changed; returns whether the match was exact.
    bool SetLanguage(ULONG requested);

    // ---- texts, messages, log ----
    // The key's text, or the key itself when it cannot be resolved (traced).
    CCmString ResolveTextKey(const CCmString& key) const noexcept;
    // Message boxes through the frame; failures are only traced.
    template <class... A>
    void ShowMessage(const CCmString& titleKey, LPCWSTR format, const A&... args) noexcept
    {
        ShowMessageV(titleKey, format, CmMakeFormatArgs(args...));
    }
    void ShowTextMessage(const CCmString& titleKey, const CCmString& text) noexcept;
    // Tells the frame of a failed call through its error message: the
    // error's text, or the fallback key's text when it has none. A failing
    // notice is only traced.
    void NotifyFailure(const CCmRef<CCmError>& error, const CCmString& fallbackKey) noexcept;
    template <class... A>
    void ShowTextKeyMessage(const CCmString& titleKey, const CCmString& messageKey, const A&... args) noexcept
    {
        const CCmString format = ResolveTextKey(messageKey);
        ShowMessageV(titleKey, format.c_str(), CmMakeFormatArgs(args...));
    }
    // One TLQ log event of type error (with the error's reason when it has a
    // text) or information; never fails.
    template <class... A>
    void WriteTLQLog(const CCmString& category, const CCmString& key, const CCmRef<CCmError>& error,
                     const A&... args) noexcept
    {
        WriteTLQLogV(category, key, error, DTM_LOG_ERROR, CmMakeFormatArgs(args...));
    }
    template <class... A>
    void WriteTLQLogText(const CCmString& category, const CCmString& key, const A&... args) noexcept
    {
        WriteTLQLogV(category, key, nullptr, DTM_LOG_INFORMATION, CmMakeFormatArgs(args...));
    }

    // ---- child DTMs ----
    // The child's parameter document (path "FDT"), parsed with the schema set.
    CCmRef<NxmlDTMParameter::CXMLDocument> GetChildParameters(IUnknown* child) const;
    // Hands the document to the child; a child that refuses gives E_FAIL.
    void SetChildParameters(IUnknown* child, NxmlDTMParameter::CXMLDocument* document) const;

private:
    void Begin(LPCWSTR method, std::initializer_list<ULONG> accepted, ULONG stateDuring, LPCWSTR auditKey);
    template <class Work>
    void End(LPCWSTR method, ULONG newState, Work&& work, bool traceSuccess = false);
    void WriteAuditTrailText(LPCWSTR key);
    CCmRef<CdtmLogger> RequiredLogger() const;
    void ShowMessageV(const CCmString& titleKey, LPCWSTR format, plat::FormatArgs args) noexcept;
    void WriteTLQLogV(const CCmString& category, const CCmString& key, const CCmRef<CCmError>& error, LONG type,
                      plat::FormatArgs args) noexcept;

    CCmRef<ICmLockable> m_lock;
    CCmRef<ClLocalization> m_localization;
    ULONG m_state = DTM_STATE_RELEASED;
    bool m_busy = false;
    CCmRef<CdtmContainer> m_container;
    CCmRef<CdtmUser> m_user;
    bool m_privateDialogsEnabled = true;
    // Written by the controls' threads without the lock.
    std::atomic<bool> m_guiOpen[5] = {};
    CCmRef<CdtmLogger> m_logger;
};
