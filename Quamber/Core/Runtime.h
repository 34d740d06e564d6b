// CMain: the one runtime object of the process. It knows which DTM objects
// exist and owns what they share: the event manager with the event thread,
// the I/O manager with one I/O channel per DP-master board, and the
// localizer with the language file. These run from the first registered DTM
// object to the last one's unregistration; a process that holds no DTM
// object runs no DTM thread.
#pragma once

#include "Quamber/Communication/EvManager.h"
#include "Quamber/Communication/IoChannelInterface.h"
#include "Quamber/Core/Localizer.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmThread.h"
#include "Platform/Win32/Modules.h"

class CdtmGate;

// What the runtime needs of the I/O manager: started after the event
// thread, shut down before it (stopping and dropping every I/O channel).
// The module's attach gives the runtime the boards' I/O manager
// (Quamber/Communication, CioManager) as its factory; without a factory (the
// core linked into a program of its own) the runtime uses one without
// boards. Tests put their own in with CMain::SetIoManagerFactory.
class IdtmIoManager : public virtual ICmRefCounted {
public:
    // Reads the boards and makes their I/O channels; failures are thrown.
    virtual void Startup() = 0;
    virtual void Shutdown() = 0;
    // True on one of the I/O channels' worker threads.
    virtual bool IsWorkerThread() const = 0;
    // The board names of its I/O channels, in the manager's order (one per
    // DP-master board).
    virtual CCmArray<CCmString> GetBoardNames() const = 0;
    // Its I/O channels in the same order, each with a reference.
    virtual CCmArray<CCmRef<IdtmIoChannel>> GetIoChannels() const = 0;
    // Its automation interface for the controls (null: it has none).
    virtual CCmComPtr<IQuamberIOManager> GetAutomation() { return nullptr; }
};

// Makes a new I/O manager for one start of the services; a failure is thrown.
using DtmIoManagerFactory = CCmRef<IdtmIoManager> (*)();

// How a thread waits for the services' threads across the window thread.
// The event thread carries calls to the window thread and waits there
// (plat::ui::CallOnGuiThread); a thread that waits for the event thread must
// serve those calls meanwhile, and a thread that runs one of them must not
// wait for the event thread at all. The module gives the user interface's
// (Quamber/Core/ModuleControls.cpp); without it waits are plain and no
// thread counts as running another's call.
struct TdtmThreadWaits {
    // WaitForSingleObject that serves, on the window thread, what other
    // threads carried there.
    DWORD (*wait)(HANDLE handle, DWORD milliseconds) = nullptr;
    // True while the calling thread runs a call that the thread of that id
    // carried to it and still waits for.
    bool (*serves)(DWORD threadId) = nullptr;
};

// The place (plat::fault::Hold) on a stop's own thread right after the stop
// is done, while the thread still runs the module's code: tests hold the
// thread there.
inline constexpr const char* kDeferredStopDoneHold = "Quamber.DeferredStopDone";

class CMain : public CCmObject {
public:
    // One entry of the gate list: the object, held without a reference.
    struct GateInfo {
        CdtmGate* gate = nullptr;
    };

    CMain();
    ~CMain() override;

    // The process's runtime object, empty before attach and after detach
    // (callers take an empty one as E_POINTER).
    static CCmRef<CMain> GetInstance();
    // Set by the module's attach and cleared by its detach.
    static void SetInstance(CCmRef<CMain> runtime);
    // The module whose folder holds the language file and whose resources
    // the DTM reads.
    static void SetModuleInstance(HINSTANCE module);
    static HINSTANCE GetModuleInstance();
    // That module's file name as it was loaded; without a module or a name
    // the last error (E_FAIL when there is none).
    static CCmString GetModuleFileName();
    // Where the I/O manager of each start comes from (null: the default).
    static void SetIoManagerFactory(DtmIoManagerFactory factory);
    // How stops wait (empty: plainly); see TdtmThreadWaits.
    static void SetThreadWaits(TdtmThreadWaits waits);

    // Adds the gate; the first one starts the services (their failure is
    // thrown and the gate is then not registered), after the stops still
    // running have ended (waited for as a stop waits, where this thread may).
    void RegisterGate(CdtmGate* gate);
    // Removes the gate (E_INVALIDARG when it is not registered); the last
    // one stops the services. No thread blocks on the event thread while
    // the event thread waits for it: on the event thread, on an I/O worker,
    // or inside a call that the event thread carried to this thread and
    // waits for, the stop runs on a thread of its own; anywhere else it runs
    // here, and its wait serves the window thread. The runtime's lock is
    // not held while a stop waits.
    void UnregisterGate(CdtmGate* gate);
    // A snapshot of the registered gates in registration order, each with a
    // reference; a gate whose destruction has begun is left out.
    CCmArray<CCmRef<CdtmGate>> GetGates();
    // The loaded localizer, empty while the services do not run.
    CCmRef<ClLocalizer> GetLocalizer();
    // The I/O manager, empty while the services do not run.
    CCmRef<IdtmIoManager> GetIoManager();

    bool IsRunning();
    // Waits (as a stop waits, at most `milliseconds`) until the event thread
    // has run what is queued now: the answers and notices that still hold
    // objects of the module. False at once where this thread may not wait
    // for the event thread, or when no services run.
    bool FlushEvents(DWORD milliseconds);
    // Waits until every stop has finished and every stop's own thread has
    // ended (through the thread waits, so the window thread serves
    // meanwhile, each stop at most 120 s and its thread as long again). A
    // thread that may not wait for them (see UnregisterGate) returns at once
    // with false, and so does one whose stop did not end in time; else true.
    // A stop on a thread of its own keeps the module locked until it has
    // been seen done here (or by the next registration or stop).
    bool WaitForPendingStops();

    class CdtmServiceStop;

private:
    LONG FindGate(CdtmGate* gate) const;
    void StartServices();
    // Takes the services out (under the lock) into a stop that is running.
    CCmRef<CdtmServiceStop> TakeServices();
    // Under the lock: the stops not yet done (finished ones leave the list);
    // false when this thread may not wait for one of them.
    bool PendingStops(CCmArray<CCmRef<CdtmServiceStop>>& pending);
    // Without the lock: true when each has ended within its bound.
    static bool WaitForStops(const CCmArray<CCmRef<CdtmServiceStop>>& stops);
    // True when the calling thread may wait for the threads of these
    // services: it is none of them and runs no call the event thread waits
    // for.
    static bool MayWaitFor(const CevManager* events, const IdtmIoManager* io);
    void LoadLocalization();

    CCmRef<ICmLockable> m_lock;
    bool m_running = false;
    CCmRef<IdtmIoManager> m_ioManager;
    CCmRef<CevManager> m_eventManager;
    CCmArray<GateInfo> m_gates;
    CCmRef<ClLocalizer> m_localizer;
    // The stops that have not finished, inline ones and deferred ones.
    CCmArray<CCmRef<CdtmServiceStop>> m_stops;
};
