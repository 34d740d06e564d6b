#include "Quamber/Core/Runtime.h"

#include "Platform/Com/AtlCom.h"
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/Synch.h"
#include "Quamber/Core/Gate.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmSystemError.h"
#include "Quamber/Framework/CmTrace.h"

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

// The longest wait for one stop: its I/O channels, then the event thread's
// own bound of 60 s.
constexpr DWORD kStopWait = 120000;

std::atomic<DWORD (*)(HANDLE, DWORD)> g_wait{nullptr};
std::atomic<bool (*)(DWORD)> g_serves{nullptr};

DWORD ThreadWait(HANDLE handle, DWORD milliseconds)
{
    if (auto wait = g_wait.load())
        return wait(handle, milliseconds);
    return WaitForSingleObject(handle, milliseconds);
}

// Runs a stop on the stop's own thread. It holds the stop only until it
// begins: from then on the stop holds the thread (and this worker), not the
// other way round.
class CdtmDeferredStop : public CCmThreadWorker {
public:
    explicit CdtmDeferredStop(CCmRef<CMain::CdtmServiceStop> stop) : m_stop(stop) {}

    bool IsEqual(const CCmThreadWorker* other) const override { return other == this; }
    void Run(CCmRef<CCmThread>) override;

private:
    CCmRef<CMain::CdtmServiceStop> m_stop;
};

} // namespace

// One stop of the services: the I/O manager shut down, then the event
// manager. It runs once, on the unregistering thread or on a thread of its
// own, and keeps both managers until it is released; Done is set when it
// has finished.
//
// A stop on a thread of its own keeps the module loaded (locked) from the
// thread's start until the stop is released, and it counts as done only
// once that thread has ended: its routine has returned, and nothing of the
// module's code is left on it. The runtime's list holds the stop until
// then, so that thread never drops the stop's last reference: the stop's
// release, and the module's unlock with it, come from a thread that runs
// the module's code only while the module is loaded.
class CMain::CdtmServiceStop : public CCmObject {
public:
    CdtmServiceStop(CCmRef<IdtmIoManager> ioManager, CCmRef<CevManager> eventManager)
        : m_ioManager(ioManager),
          m_eventManager(eventManager),
          m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_thread(new CCmThread)
    {
        if (!m_done)
            throw CCmCodeException(CmLastErrorResult());
    }
    ~CdtmServiceStop() override
    {
        CloseHandle(m_done);
        if (m_moduleLocked)
            AtlModuleUnlock();
    }

    // Runs the stop on its thread. A failed start finishes the stop without
    // running it (nothing is shut down) and is thrown.
    void StartThread()
    {
        AtlModuleLock();
        m_moduleLocked = true;
        try {
            m_thread->SetWorker(new CdtmDeferredStop(this));
            m_thread->Start();
        } catch (...) {
            m_thread->SetWorker(nullptr);
            Finish();
            throw;
        }
    }

    // Both shut down (the second also when the first fails), then Done;
    // the first failure is thrown. A missing manager is E_POINTER.
    void Run(DWORD (*wait)(HANDLE, DWORD))
    {
        HRESULT failure = S_OK;
        try {
            if (!m_ioManager)
                throw CCmCodeException(E_POINTER);
            m_ioManager->Shutdown();
        } catch (...) {
            failure = CmCurrentExceptionCode({u"DT", u"MAIN", u"StopServices"});
        }
        try {
            if (!m_eventManager)
                throw CCmCodeException(E_POINTER);
            m_eventManager->Shutdown(wait);
        } catch (...) {
            const HRESULT code = CmCurrentExceptionCode({u"DT", u"MAIN", u"StopServices"});
            if (SUCCEEDED(failure))
                failure = code;
        }
        if (FAILED(failure))
            throw CCmCodeException(failure);
    }
    void Finish() { SetEvent(m_done); }
    // Finished, and its thread (if it started) ended.
    bool IsDone() const
    {
        if (WaitForSingleObject(m_done, 0) != WAIT_OBJECT_0)
            return false;
        const HANDLE thread = ThreadHandle();
        return !thread || WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    }
    // Through the thread waits, at most `milliseconds` for the stop and as
    // long again for its thread to end; WAIT_OBJECT_0 once done.
    DWORD WaitDone(DWORD milliseconds) const
    {
        const DWORD finished = ThreadWait(m_done, milliseconds);
        const HANDLE thread = finished == WAIT_OBJECT_0 ? ThreadHandle() : nullptr;
        return thread ? ThreadWait(thread, milliseconds) : finished;
    }
    // True when the calling thread may wait for this stop (MayWaitFor).
    bool MayBeWaitedFor() const { return IsDone() || MayWaitFor(m_eventManager.Get(), m_ioManager.Get()); }

    const CevManager* Events() const { return m_eventManager.Get(); }
    const IdtmIoManager* Io() const { return m_ioManager.Get(); }

private:
    // Null unless the thread started; valid while the stop holds it.
    HANDLE ThreadHandle() const { return m_thread->GetHandle(); }

    const CCmRef<IdtmIoManager> m_ioManager;
    const CCmRef<CevManager> m_eventManager;
    const HANDLE m_done;
    // Started only for a stop on a thread of its own.
    const CCmRef<CCmThread> m_thread;
    bool m_moduleLocked = false;
};

void CdtmDeferredStop::Run(CCmRef<CCmThread>)
{
    const CCmRef<CMain::CdtmServiceStop> stop = m_stop;
    m_stop = nullptr;
    try {
        stop->Run(nullptr);
    } catch (...) {
        // Traced by the stop; nobody waits for its code.
    }
    stop->Finish();
    plat::fault::Hold(kDeferredStopDoneHold);
}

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

void CMain::SetThreadWaits(TdtmThreadWaits waits)
{
    g_wait = waits.wait;
    g_serves = waits.serves;
}

bool CMain::MayWaitFor(const CevManager* events, const IdtmIoManager* io)
{
    if (events && events->IsEventThread())
        return false;
    if (io && io->IsWorkerThread())
        return false;
    const DWORD eventThread = events ? events->GetThreadId() : 0;
    auto serves = g_serves.load();
    return !(eventThread != 0 && serves && serves(eventThread));
}

void CMain::RegisterGate(CdtmGate* gate)
{
    // The services start again only once the last stop has ended (the I/O
    // channels of the boards are opened once at a time); the stop is waited
    // for without the lock, the window thread serving meanwhile. A stop that
    // this thread may not wait for, or that does not end in time, is not
    // waited for: the services start beside it.
    for (bool wait = true;;) {
        CCmArray<CCmRef<CdtmServiceStop>> pending;
        {
            CCmScopedLock guard(m_lock);
            if (m_gates.IsEmpty() && wait && !PendingStops(pending))
                pending.RemoveAll();
            if (pending.IsEmpty()) {
                if (m_gates.IsEmpty())
                    StartServices();
                m_gates.Append(GateInfo{gate});
                return;
            }
        }
        wait = WaitForStops(pending);
        if (!wait)
            TraceMessage(CM_TRACE_ERROR, u"DT", u"MAIN", u"RegisterGate", u"A stop of the services did not end");
    }
}

bool CMain::PendingStops(CCmArray<CCmRef<CdtmServiceStop>>& pending)
{
    bool mayWait = true;
    for (ULONG i = m_stops.GetCount(); i > 0; --i) {
        const CCmRef<CdtmServiceStop> stop = m_stops.GetAt(static_cast<LONG>(i - 1));
        if (stop->IsDone()) {
            m_stops.RemoveAt(i - 1);
            continue;
        }
        pending.Append(stop);
        mayWait = mayWait && stop->MayBeWaitedFor();
    }
    return mayWait;
}

bool CMain::WaitForStops(const CCmArray<CCmRef<CdtmServiceStop>>& stops)
{
    for (ULONG i = 0; i < stops.GetCount(); ++i)
        if (stops.GetAt(static_cast<LONG>(i))->WaitDone(kStopWait) != WAIT_OBJECT_0)
            return false;
    return true;
}

void CMain::UnregisterGate(CdtmGate* gate)
{
    CCmRef<CdtmServiceStop> stop;
    {
        CCmScopedLock guard(m_lock);
        const LONG index = FindGate(gate);
        if (index < 0)
            throw CCmCodeException(E_INVALIDARG);
        m_gates.RemoveAt(static_cast<ULONG>(index));
        if (!m_gates.IsEmpty())
            return;
        stop = TakeServices();
    }
    if (!MayWaitFor(stop->Events(), stop->Io())) {
        // The event thread may be waiting for this very thread: the stop
        // waits on a thread of its own.
        stop->StartThread();
        return;
    }
    try {
        stop->Run(g_wait.load());
    } catch (...) {
        stop->Finish();
        throw;
    }
    stop->Finish();
}

CCmRef<CMain::CdtmServiceStop> CMain::TakeServices()
{
    // Finished stops leave the list here.
    CCmArray<CCmRef<CdtmServiceStop>> pending;
    PendingStops(pending);
    CCmRef<CdtmServiceStop> stop(new CdtmServiceStop(m_ioManager, m_eventManager));
    m_running = false;
    m_ioManager = nullptr;
    m_eventManager = nullptr;
    m_localizer = nullptr;
    m_stops.Append(stop);
    return stop;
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

bool CMain::FlushEvents(DWORD milliseconds)
{
    CCmRef<CevManager> events;
    CCmRef<IdtmIoManager> io;
    {
        CCmScopedLock guard(m_lock);
        events = m_eventManager;
        io = m_ioManager;
    }
    if (!events || !MayWaitFor(events.Get(), io.Get()))
        return false;
    return events->Flush(milliseconds, g_wait.load());
}

bool CMain::WaitForPendingStops()
{
    for (;;) {
        CCmArray<CCmRef<CdtmServiceStop>> pending;
        {
            CCmScopedLock guard(m_lock);
            if (!PendingStops(pending))
                return false;
        }
        if (pending.IsEmpty())
            return true;
        if (!WaitForStops(pending))
            return false;
    }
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
