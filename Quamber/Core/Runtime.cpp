#include "Quamber/Core/Runtime.h"

#include "Platform/Com/AtlCom.h"
#include "Quamber/Core/Gate.h"
#include "Quamber/Framework/CmSystemError.h"

#include <atomic>

namespace {

constexpr DWORD kModuleNameCapacity = 520;
constexpr LPCWSTR kLanguageFileName = u"Quamberlang.xml";

// The global runtime reference and what attach gives it.
CCmProcessLock& InstanceLock()
{
    static auto* lock = new CCmProcessLock;
    return *lock;
}
CMain* g_runtime = nullptr;   // holds a reference while set
std::atomic<HINSTANCE> g_module{nullptr};
std::atomic<DtmIoManagerFactory> g_ioManagerFactory{nullptr};

// The I/O manager when nobody gave the runtime a factory: no boards.
class CdtmBoardlessIoManager : public CCmObject, public IdtmIoManager {
public:
    void Startup() override {}
    void Shutdown() override {}
    bool IsWorkerThread() const override { return false; }
    CCmArray<CCmString> GetBoardNames() const override { return {}; }
    CCmArray<CCmRef<IdtmIoChannel>> GetIoChannels() const override { return {}; }
};

CCmRef<IdtmIoManager> NewIoManager()
{
    if (DtmIoManagerFactory factory = g_ioManagerFactory.load())
        return factory();
    return CCmRef<IdtmIoManager>(new CdtmBoardlessIoManager);
}

// The HRESULT of the thread's last error; a call that failed without one is
// still a failure (E_FAIL).
[[noreturn]] void ThrowLastError()
{
    const HRESULT hr = CmLastErrorResult();
    throw CCmCodeException(FAILED(hr) ? hr : E_FAIL);
}

// Shuts the services of one stop down on a thread of its own, under the
// runtime's lock, and keeps the module loaded until it is done.
class CdtmDeferredStop : public CCmThreadWorker {
public:
    CdtmDeferredStop(CCmRef<ICmLockable> lock, CCmRef<IdtmIoManager> ioManager, CCmRef<CevManager> eventManager)
        : m_lock(lock), m_ioManager(ioManager), m_eventManager(eventManager)
    {
        AtlModuleLock();
    }
    ~CdtmDeferredStop() override
    {
        if (m_moduleLocked)
            AtlModuleUnlock();
    }

    bool IsEqual(const CCmThreadWorker* other) const override { return other == this; }
    void Run(CCmRef<CCmThread>) override
    {
        {
            CCmScopedLock guard(m_lock);
            try {
                if (m_ioManager)
                    m_ioManager->Shutdown();
            } catch (const CCmException&) {
            }
            try {
                if (m_eventManager)
                    m_eventManager->Shutdown();
            } catch (const CCmException&) {
            }
            m_ioManager = nullptr;
            m_eventManager = nullptr;
        }
        m_moduleLocked = false;
        AtlModuleUnlock();
    }

private:
    CCmRef<ICmLockable> m_lock;
    CCmRef<IdtmIoManager> m_ioManager;
    CCmRef<CevManager> m_eventManager;
    bool m_moduleLocked = true;
};

} // namespace

CMain::CMain() : m_lock(new CCmCriticalSection) {}

CMain::~CMain()
{
    m_localizer = nullptr;
    m_gates.RemoveAll();
    m_eventManager = nullptr;
    m_ioManager = nullptr;
}

CCmRef<CMain> CMain::GetInstance()
{
    CCmProcessLockGuard guard(InstanceLock());
    return CCmRef<CMain>(g_runtime);
}

void CMain::SetInstance(CCmRef<CMain> runtime)
{
    CMain* old = nullptr;
    {
        CCmProcessLockGuard guard(InstanceLock());
        if (runtime)
            runtime->AddRef();
        old = g_runtime;
        g_runtime = runtime.Get();
    }
    if (old)
        old->Release();
}

void CMain::SetModuleInstance(HINSTANCE module) { g_module = module; }

HINSTANCE CMain::GetModuleInstance() { return g_module.load(); }

CCmString CMain::GetModuleFileName()
{
    const HINSTANCE module = g_module.load();
    if (!module)
        ThrowLastError();
    WCHAR name[kModuleNameCapacity] = {};
    const DWORD length = GetModuleFileNameW(module, name, kModuleNameCapacity);
    if (length == 0 || length >= kModuleNameCapacity)
        ThrowLastError();
    return CCmString(name, length);
}

void CMain::SetIoManagerFactory(DtmIoManagerFactory factory) { g_ioManagerFactory = factory; }

void CMain::RegisterGate(CdtmGate* gate)
{
    CCmScopedLock guard(m_lock);
    if (m_gates.IsEmpty())
        StartServices();
    m_gates.Append(GateInfo{gate});
}

void CMain::UnregisterGate(CdtmGate* gate)
{
    CCmScopedLock guard(m_lock);
    const LONG index = FindGate(gate);
    if (index < 0)
        throw CCmCodeException(E_INVALIDARG);
    m_gates.RemoveAt(static_cast<ULONG>(index));
    if (!m_gates.IsEmpty())
        return;
    if (OnServiceThread())
        DeferStopServices();
    else
        StopServices();
}

LONG CMain::FindGate(CdtmGate* gate) const
{
    for (ULONG i = 0; i < m_gates.GetCount(); ++i)
        if (m_gates.GetAt(static_cast<LONG>(i)).gate == gate)
            return static_cast<LONG>(i);
    return -1;
}

CCmArray<CCmRef<CdtmGate>> CMain::GetGates()
{
    CCmArray<CCmRef<CdtmGate>> gates;
    CCmScopedLock guard(m_lock);
    for (ULONG i = 0; i < m_gates.GetCount(); ++i) {
        CdtmGate* gate = m_gates.GetAt(static_cast<LONG>(i)).gate;
        // A gate whose count has reached 0 waits for this lock to leave.
        if (gate && gate->TryAddRef()) {
            gates.Append(CCmRef<CdtmGate>(gate));
            gate->Release();
        }
    }
    return gates;
}

CCmRef<ClLocalizer> CMain::GetLocalizer()
{
    CCmScopedLock guard(m_lock);
    return m_localizer;
}

CCmRef<IdtmIoManager> CMain::GetIoManager()
{
    CCmScopedLock guard(m_lock);
    return m_ioManager;
}

bool CMain::IsRunning()
{
    CCmScopedLock guard(m_lock);
    return m_running;
}

void CMain::StartServices()
{
    bool eventManagerStarted = false;
    try {
        m_eventManager = new CevManager;
        m_ioManager = NewIoManager();
        LoadLocalization();
        if (!m_eventManager)
            throw CCmCodeException(E_POINTER);
        m_eventManager->Startup();
        eventManagerStarted = true;
        if (!m_ioManager)
            throw CCmCodeException(E_POINTER);
        m_ioManager->Startup();
        m_running = true;
    } catch (...) {
        if (eventManagerStarted) {
            try {
                m_eventManager->Shutdown();
            } catch (const CCmException&) {
            }
            m_eventManager = nullptr;
        }
        m_localizer = nullptr;
        m_running = false;
        throw;
    }
}

void CMain::StopServices()
{
    m_running = false;
    if (!m_ioManager)
        throw CCmCodeException(E_POINTER);
    m_ioManager->Shutdown();
    m_ioManager = nullptr;
    if (!m_eventManager)
        throw CCmCodeException(E_POINTER);
    m_eventManager->Shutdown();
    m_eventManager = nullptr;
    m_localizer = nullptr;
}

bool CMain::OnServiceThread() const
{
    return (m_eventManager && m_eventManager->IsEventThread()) || (m_ioManager && m_ioManager->IsWorkerThread());
}

void CMain::DeferStopServices()
{
    m_running = false;
    CCmRef<CCmThread> thread(new CCmThread);
    thread->SetWorker(new CdtmDeferredStop(m_lock, m_ioManager, m_eventManager));
    m_ioManager = nullptr;
    m_eventManager = nullptr;
    m_localizer = nullptr;
    thread->Start();
    m_stops.Append(thread);
}

void CMain::WaitForPendingStops()
{
    CCmArray<CCmRef<CCmThread>> stops;
    {
        CCmScopedLock guard(m_lock);
        stops = m_stops;
        m_stops.RemoveAll();
    }
    for (ULONG i = 0; i < stops.GetCount(); ++i)
        stops.GetAt(static_cast<LONG>(i))->Wait(INFINITE);
}

void CMain::LoadLocalization()
{
    CCmRef<ClLocalizer> localizer(new ClLocalizer);
    // The folder keeps its last separator; either kind counts, and a name
    // without one leaves the file name alone.
    CCmString path = GetModuleFileName();
    ULONG cut = 0;
    for (ULONG i = 0; i < path.GetLength(); ++i)
        if (path.GetAt(i) == u'\\' || path.GetAt(i) == u'/')
            cut = i + 1;
    path = path.Left(cut) + kLanguageFileName;
    localizer->Load(path);
    m_localizer = localizer;
}
