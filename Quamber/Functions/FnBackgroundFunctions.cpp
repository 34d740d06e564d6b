#include "Quamber/Functions/FnBackgroundFunctions.h"

#include "Platform/Base/LastError.h"
#include "Platform/Win32/Process.h"
#include "Platform/Win32/SystemInfo.h"
#include "Quamber/Core/DtmInformation.h"
#include "Quamber/Core/Gate.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/Framework/CmRegKey.h"
#include "Quamber/Framework/CmTrace.h"

namespace {

constexpr WCHAR kModule[] = u"FN";

constexpr const char16_t* kHelpFileFormat = u"Quamberhelp_%s.chm";
constexpr const char16_t* kFallbackLanguage = u"en";
constexpr const char16_t* kAppletFile = u"Olvane.cpl";
constexpr const char16_t* kRundll32 = u"rundll32.exe";
constexpr const char16_t* kControlExe = u"control.exe";
constexpr const char16_t* kInstallationKey = u"Software\\Corvane\\Profibus\\RTS";
constexpr const char16_t* kInstalledVersionValue = u"RTSVersion";
constexpr const char16_t* kVersionText = u"2.23.0.163";
// The system folder's longest name, in characters.
constexpr UINT kSystemFolderChars = 520;

bool IsAsciiLetter(WCHAR c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsAsciiDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// Whether a help window opened for the file of that language code.
bool OpenHelpFile(const CCmString& folder, const CCmString& code)
{
    CCmString path;
    path.Format(kHelpFileFormat, code);
    CCmString file = folder;
    file += path.c_str();
    return HtmlHelpW(nullptr, file.c_str(), HH_DISPLAY_TOPIC, 0) != nullptr;
}

// The language code of the environment's language; empty when it cannot be
// had or cannot name a help file.
CCmString HelpLanguageCode(const CfnEnvironment& environment)
{
    try {
        const CCmString code = environment->GetLanguageCode(environment->GetLanguage());
        return CfnOnlineManual::IsHelpLanguageCode(code) ? code : CCmString();
    } catch (const CCmException&) {
        return CCmString();
    }
}

// The system folder with a trailing backslash; a failure is thrown.
CCmString SystemFolder()
{
    WCHAR buffer[kSystemFolderChars];
    SetLastError(ERROR_SUCCESS);
    const UINT length = GetSystemDirectoryW(buffer, kSystemFolderChars);
    if (length == 0)
        throw CCmCodeException(HRESULT_FROM_WIN32(GetLastError()));
    if (length >= kSystemFolderChars)
        throw CCmCodeException(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    CCmString folder(buffer, length);
    if (!folder.IsEmpty() && folder.c_str()[folder.GetLength() - 1] != u'\\')
        folder += u"\\";
    return folder;
}

// Starts the applet with one program: first the system folder's copy, then
// the program by its bare name (which the launcher refuses: it looks no
// program up on a search path). The second failure passes on.
void StartApplet(LPCWSTR program, LPCWSTR format)
{
    const CCmString folder = SystemFolder();
    CCmString applet = folder;
    applet += kAppletFile;
    CCmString fullProgram = folder;
    fullProgram += program;
    CCmString command;
    command.Format(format, fullProgram, applet);
    try {
        CfnShowCPApplet::OpenWithRundll32Path(command);
        return;
    } catch (const CCmException&) {
    }
    command.Format(format, CCmString(program), applet);
    CfnShowCPApplet::OpenWithRundll32Path(command);
}

// Runs a guarded step: true when it returned, false when it threw.
template <class Step>
bool Succeeds(Step&& step)
{
    try {
        step();
        return true;
    } catch (const CCmException&) {
        return false;
    }
}

bool PlanningEngineerWithAuditTrail(const CfnEnvironment& environment, bool started)
{
    if (!CfnUserLevelIn(environment, DTM_USER_PLANNING_ENGINEER, DTM_USER_PLANNING_ENGINEER))
        return false;
    CCmRef<CdtmLogger> logger = environment->GetLogger();
    return logger && logger->IsAuditTrailStarted() == started;
}

// The end of the switching functions: the outcome, then the changed list.
void FinishSwitch(const CCmGuid& invokeId, const CfnEnvironment& environment, bool success)
{
    CfnBackgroundFunction::NotifyFinished(invokeId, environment, success);
    CfnBackgroundFunction::NotifyChanged(environment);
}

} // namespace

// ---- online manual ----

CfnOnlineManual::CfnOnlineManual() : CfnBackgroundFunction(6, u"manual") {}

CCmString CfnOnlineManual::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_manual_help");
}

CCmString CfnOnlineManual::QueryLabel(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_manual_label");
}

void CfnOnlineManual::Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet*)
{
    Open(environment);
    NotifyFinished(invokeId, environment, true);
}

void CfnOnlineManual::Open(const CfnEnvironment& environment)
{
    CCmString folder = GetModuleDirectory();
    folder += u"\\";
    const CCmString code = HelpLanguageCode(environment);
    if (!code.IsEmpty() && OpenHelpFile(folder, code))
        return;
    if (code.CompareNoCase(kFallbackLanguage) != 0 && OpenHelpFile(folder, kFallbackLanguage))
        return;
    TracePrintf({CM_TRACE_ERROR, kModule, u"MAN", u"Open"}, u"Failed to open online manual");
}

bool CfnOnlineManual::IsHelpLanguageCode(const CCmString& code)
{
    const LPCWSTR text = code.c_str();
    const ULONG length = code.GetLength();
    ULONG letters = 0;
    while (letters < length && IsAsciiLetter(text[letters]))
        ++letters;
    if (letters < 2 || letters > 3)
        return false;
    if (letters == length)
        return true;
    if (text[letters] != u'-' || letters + 1 == length)
        return false;
    for (ULONG i = letters + 1; i < length; ++i)
        if (!IsAsciiLetter(text[i]) && !IsAsciiDigit(text[i]))
            return false;
    return true;
}

// ---- Control Panel applet ----

CfnShowCPApplet::CfnShowCPApplet() : CfnBackgroundFunction(9, u"showcpapplet") {}

CCmString CfnShowCPApplet::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_showcpapplet_help");
}

CCmString CfnShowCPApplet::QueryLabel(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_showcpapplet_label");
}

bool CfnShowCPApplet::QueryEnabled(const CfnEnvironment& environment)
{
    const TraceContext trace{CM_TRACE_ERROR, kModule, u"CP", u"QueryEnabled"};
    if (!CfnUserLevelIn(environment, DTM_USER_MAINTENANCE, DTM_USER_PLANNING_ENGINEER))
        return false;
    CCmRef<CCmRegKey> key;
    try {
        key = new CCmRegKey(CM_REG_LOCAL_MACHINE, kInstallationKey, KEY_READ | KEY_WOW64_64KEY, false);
    } catch (const CCmException& e) {
        TracePrintf(trace, u"Failed to open registry key (code=0x%08x)", static_cast<ULONG>(e.GetCode()));
        return false;
    }
    CCmString version;
    try {
        version = key->GetString(kInstalledVersionValue);
    } catch (const CCmException& e) {
        TracePrintf(trace, u"Failed to query value (lResult=0x%08x)", static_cast<ULONG>(e.GetCode()));
        return false;
    }
    version.TrimLeft();
    version.TrimRight();
    return !version.IsEmpty();
}

void CfnShowCPApplet::Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet*)
{
    bool refused = false;
    const bool success = Succeeds([&] {
        if (IsAnyDtmOnline()) {
            refused = true;
            return;
        }
        try {
            StartViaRundll32();
        } catch (const CCmException&) {
            StartViaControlExe();
        }
    });
    if (refused)
        environment->ShowTextKeyMessage(u"general_message_title", u"no_control_panel_when_online");
    NotifyFinished(invokeId, environment, success);
}

bool CfnShowCPApplet::IsAnyDtmOnline()
{
    CCmRef<CMain> runtime = CMain::GetInstance();
    const CCmArray<CCmRef<CdtmGate>> gates = runtime->GetGates();
    for (LONG i = 0; i < static_cast<LONG>(gates.GetCount()); ++i) {
        const ULONG state = gates.GetAt(i)->GetEnvironment()->GetState();
        if (state >= DTM_STATE_GOING_ONLINE && state <= DTM_STATE_GOING_OFFLINE)
            return true;
    }
    return false;
}

void CfnShowCPApplet::StartViaRundll32()
{
    StartApplet(kRundll32, u"\"%s\" shell32.dll,Control_RunDLL \"%s\"");
}

void CfnShowCPApplet::StartViaControlExe()
{
    StartApplet(kControlExe, u"\"%s\" \"%s\"");
}

void CfnShowCPApplet::OpenWithRundll32Path(const CCmString& commandLine)
{
    constexpr LPCWSTR kMethod = u"OpenWithRundll32Path";
    TracePrintf({CM_TRACE_INFO, kModule, u"CP", kMethod}, u"Starting control panel applet (cmd=<%s>)", commandLine);
    std::u16string line(commandLine.c_str(), commandLine.GetLength());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                       &startup, &process)) {
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        return;
    }
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    TracePrintf({CM_TRACE_ERROR, kModule, u"CP", kMethod}, u"Failed to start control panel applet (hr=0x%08lx)",
                static_cast<ULONG>(hr));
    throw CCmCodeException(hr);
}

// ---- audit trail ----

CfnStartAuditTrail::CfnStartAuditTrail() : CfnBackgroundFunction(4, u"startaudittrail") {}

CCmString CfnStartAuditTrail::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_audittrail_start_help");
}

CCmString CfnStartAuditTrail::QueryLabel(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_audittrail_start_label");
}

bool CfnStartAuditTrail::QueryEnabled(const CfnEnvironment& environment)
{
    return PlanningEngineerWithAuditTrail(environment, false);
}

void CfnStartAuditTrail::Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet* dataSet)
{
    const bool success = Succeeds([&] {
        if (!dataSet)
            throw CCmCodeException(E_POINTER);
        dataSet->EnableAuditTrail();
    });
    FinishSwitch(invokeId, environment, success);
}

CfnStopAuditTrail::CfnStopAuditTrail() : CfnBackgroundFunction(5, u"stopaudittrail") {}

CCmString CfnStopAuditTrail::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_audittrail_stop_help");
}

CCmString CfnStopAuditTrail::QueryLabel(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_audittrail_stop_label");
}

bool CfnStopAuditTrail::QueryEnabled(const CfnEnvironment& environment)
{
    return PlanningEngineerWithAuditTrail(environment, true);
}

void CfnStopAuditTrail::Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet* dataSet)
{
    const bool success = Succeeds([&] {
        if (!dataSet)
            throw CCmCodeException(E_POINTER);
        dataSet->DisableAuditTrail();
    });
    FinishSwitch(invokeId, environment, success);
}

// ---- trace ----

CfnStartTrace::CfnStartTrace() : CfnBackgroundFunction(12, u"starttrace") {}

CCmString CfnStartTrace::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_debug_starttrace_help");
}

CCmString CfnStartTrace::QueryLabel(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_debug_starttrace_label");
}

bool CfnStartTrace::QueryEnabled(const CfnEnvironment&)
{
    const TraceState& state = TraceGetState();
    return state.IsInitialized() && !state.IsEnabled();
}

void CfnStartTrace::Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet*)
{
    const bool success = Succeeds([] {
        TraceState& state = TraceGetState();
        if (state.IsInitialized())
            state.SetEnabled(true);
        TracePrintf({CM_TRACE_INFO, kModule, u"SAT", u"Execute"}, u"Corvane Quamber version %s",
                    CCmString(kVersionText));
    });
    FinishSwitch(invokeId, environment, success);
}

CfnStopTrace::CfnStopTrace() : CfnBackgroundFunction(13, u"stoptrace") {}

CCmString CfnStopTrace::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_debug_stoptrace_help");
}

CCmString CfnStopTrace::QueryLabel(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_debug_stoptrace_label");
}

bool CfnStopTrace::QueryEnabled(const CfnEnvironment&)
{
    const TraceState& state = TraceGetState();
    return state.IsInitialized() && state.IsEnabled();
}

void CfnStopTrace::Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet*)
{
    const bool success = Succeeds([] {
        TraceState& state = TraceGetState();
        if (state.IsInitialized()) {
            state.SetEnabled(false);
            state.CloseFile();
        }
    });
    FinishSwitch(invokeId, environment, success);
}
