#include "Quamber/Core/Module.h"

#include "Platform/Win32/Files.h"
#include "Platform/Win32/Locale.h"
#include "Quamber/Communication/IoManager.h"
#include "Quamber/Core/Gate.h"
#include "Quamber/Core/ModuleResources.h"
#include "Quamber/Core/ModuleScripts.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/Framework/CmDump.h"
#include "Quamber/Framework/CmRegKey.h"
#include "Quamber/Framework/CmToolkit.h"
#include "Quamber/Framework/CmTrace.h"

#define QUAMBER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char16_t* kModule = u"G";
constexpr const char16_t* kClass = u"APP";
constexpr const char16_t* kProductKey = u"Software\\Corvane\\Quamber";

// How long DllCanUnloadNow lets the event thread run what is queued.
constexpr DWORD kUnloadFlushWait = 10000;

const LPCWSTR kTraceCategories[] = {u"ERROR", u"INFO", u"UNEX", u"WARN", u"CCOM", u"COMM", u"LIVE"};

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kModule, kClass, method, format, args...);
}

// Registration and unregistration run in the system's default locale; the
// caller's locale comes back whatever happens.
class SystemLocaleScope {
public:
    SystemLocaleScope() : m_saved(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemLocaleScope() { SetThreadLocale(m_saved); }
    SystemLocaleScope(const SystemLocaleScope&) = delete;
    SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

private:
    LCID m_saved;
};

// True while a frame still works with a DTM object (one past state 0): the
// module cannot unload then, and nothing is waited for.
bool AnyDtmInUse(CMain& runtime)
{
    const CCmArray<CCmRef<CdtmGate>> gates = runtime.GetGates();
    for (ULONG i = 0; i < gates.GetCount(); ++i) {
        const CCmRef<CdtmEnvironment> environment = gates.GetAt(static_cast<LONG>(i))->GetEnvironment();
        if (environment && environment->GetState() != DTM_STATE_RELEASED)
            return true;
    }
    return false;
}

} // namespace

CQuamberModule::CQuamberModule() { Init(QuamberObjectMap(), ModuleRegistryResources(), &ModuleTypeLibrary()); }

CQuamberModule _AtlModule;

void RemoveObsoleteTraceValues()
{
    CCmRegKey key(CM_REG_CURRENT_USER, CCmString(kProductKey) + u"\\Trace", CM_REG_DELETE_TREE_ACCESS, false);
    for (LPCWSTR name : {u"Level", u"LevelComment", u"Mode", u"ModeComment"}) {
        try {
            key.DeleteValue(name);
        } catch (const CCmException&) {
            // Missing: nothing to remove.
        }
    }
}

void RemoveObsoleteDebugKey()
{
    CCmRegKey key(CM_REG_CURRENT_USER, kProductKey, CM_REG_DELETE_TREE_ACCESS, false);
    key.DeleteSubKey(u"Debug", true);
}

BOOL QuamberProcessAttach(HINSTANCE instance, LPVOID reserved)
{
    constexpr LPCWSTR method = u"DllMain";
    TraceInit(CSIDL_LOCAL_APPDATA, u"Corvane\\Quamber\\Trace", u"Quamber.trc", kProductKey,
              static_cast<ULONG>(std::size(kTraceCategories)), kTraceCategories, 3, 5, 30);
    Trace(CM_TRACE_INFO, method, u"Corvane QUAMBER DLL version %s attached to process", kQuamberVersion);
    _AtlModule.SetModuleInstance(instance);
    CMain::SetModuleInstance(instance);
    plat::win32::SetModuleResources(instance, QuamberModuleResources());
    QuamberRegisterControlResources();
    if (!_AtlModule.DllMain(DLL_PROCESS_ATTACH, reserved)) {
        Trace(CM_TRACE_ERROR, method, u"ATL DllMain for process attach failed");
        return FALSE;
    }
    try {
        CmToolkitInitialize();
    } catch (const CCmException& e) {
        Trace(CM_TRACE_ERROR, method, u"Toolkit initialization failed (code=0x%08x)", static_cast<ULONG>(e.GetCode()));
        return FALSE;
    }
    try {
        RemoveObsoleteTraceValues();
    } catch (...) {
    }
    try {
        RemoveObsoleteDebugKey();
    } catch (...) {
    }
    DumpInit();
    // A DTM loaded by a frame goes online on the boards of the machine.
    CMain::SetIoManagerFactory(&CioManager::Create);
    QuamberBindWindowThread();
    try {
        CMain::SetInstance(CCmRef<CMain>(new CMain));
    } catch (...) {
        return FALSE;
    }
    return TRUE;
}

BOOL QuamberProcessDetach(LPVOID reserved)
{
    constexpr LPCWSTR method = u"DllMain";
    CMain::SetInstance(nullptr);
    CMain::SetIoManagerFactory(nullptr);
    CMain::SetThreadWaits({});
    _AtlModule.DllMain(DLL_PROCESS_DETACH, reserved);
    DumpTerm();
    try {
        CmToolkitTerminate();
    } catch (const CCmException& e) {
        Trace(CM_TRACE_ERROR, method, u"Toolkit termination failed (code=0x%08x)", static_cast<ULONG>(e.GetCode()));
    }
    Trace(CM_TRACE_INFO, method, u"Corvane Quamber DLL version %s detached from process", kQuamberVersion);
    TraceTerm();
    plat::win32::ClearModuleResources(CMain::GetModuleInstance());
    CMain::SetModuleInstance(nullptr);
    return TRUE;
}

QUAMBER_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return QuamberProcessAttach(instance, reserved);
    case DLL_PROCESS_DETACH:
        return QuamberProcessDetach(reserved);
    default:
        return TRUE;
    }
}

QUAMBER_EXPORT HRESULT DllCanUnloadNow()
{
    constexpr LPCWSTR method = u"DllCanUnloadNow";
    TraceEnter(kModule, kClass, method);
    // What the module still holds once the frame has let its objects go is
    // let go first, where this thread may wait for it (serving the window
    // thread meanwhile): the answers the event thread has queued, which may
    // hold the last references, and a stop of the services still running on
    // a thread of its own, which keeps the module locked until that thread
    // has left the module's code.
    if (CCmRef<CMain> runtime = CMain::GetInstance()) {
        if (_AtlModule.GetLockCount() != 0 && !AnyDtmInUse(*runtime))
            runtime->FlushEvents(kUnloadFlushWait);
        runtime->WaitForPendingStops();
    }
    const HRESULT hr = _AtlModule.DllCanUnloadNow();
    Trace(CM_TRACE_INFO, method, hr == S_OK ? u"DLL can be unloaded" : u"DLL can not be unloaded");
    TraceLeave(kModule, kClass, method, 0);
    return hr;
}

QUAMBER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv)
{
    constexpr LPCWSTR method = u"DllGetClassObject";
    TraceEnter(kModule, kClass, method);
    const HRESULT hr = _AtlModule.DllGetClassObject(clsid, iid, ppv);
    if (FAILED(hr))
        Trace(CM_TRACE_ERROR, method, u"ATL DllGetClassObject failed (code=0x%08x)", static_cast<ULONG>(hr));
    TraceLeave(kModule, kClass, method, FAILED(hr) ? hr : 0);
    return hr;
}

namespace {

// Registration or unregistration with its traces, in the system locale.
HRESULT RunRegistration(LPCWSTR method, LPCWSTR failure, HRESULT (CQuamberModule::*run)(BOOL))
{
    TraceEnter(kModule, kClass, method);
    HRESULT hr = S_OK;
    {
        SystemLocaleScope locale;
        hr = (_AtlModule.*run)(TRUE);
    }
    if (FAILED(hr))
        Trace(CM_TRACE_ERROR, method, failure, static_cast<ULONG>(hr));
    TraceLeave(kModule, kClass, method, FAILED(hr) ? hr : 0);
    return FAILED(hr) ? hr : S_OK;
}

} // namespace

QUAMBER_EXPORT HRESULT DllRegisterServer()
{
    return RunRegistration(u"DllRegisterServer", u"ATL DllRegisterServer failed (code=0x%08x)",
                           &CQuamberModule::DllRegisterServer);
}

QUAMBER_EXPORT HRESULT DllUnregisterServer()
{
    return RunRegistration(u"DllUnregisterServer", u"ATL DllUnregisterServer failed (code=0x%08x)",
                           &CQuamberModule::DllUnregisterServer);
}
