// The worker thread: one read of the Service device per cycle, the pending
// and deferred blocks, the start-up chain's confirmations, the board's
// indications, the once-a-second housekeeping, the restart after a lost
// link and the end on a fatal failure.
#include "Quamber/Communication/IoChannel.h"

#include "Platform/Com/ComBase.h"
#include "Platform/Win32/Synch.h"
#include "Quamber/Communication/IoTrace.h"

namespace {

// A restart reopens the device after this many sleeps of this length.
constexpr int kRestartSleeps = 100;
// Sleep takes milliseconds, so 100 sleeps of 100 ms make a pause of about 10 s before each open
// attempt, and the lock is checked after every sleep so a stop is seen within about 100 ms.
constexpr DWORD kRestartSleep = 100;

// One row of the FM2 event table: the event type the board reports, the trace format logged for
// it, and whether it ends the channel.
struct Fm2Event {
    USHORT type;
    LPCWSTR trace;
    // When true, HandleFmbFm2EventIndication calls CatastrophicFailure and the worker ends; when
    // false the event is only traced.
    bool fatal;
};

// Searched in order by HandleFmbFm2EventIndication; the first row with a matching type is used,
// and a type not listed is traced by its number only.
constexpr Fm2Event kFm2Events[] = {
    {FM2_FAULT_ADDRESS, u"[FMB_FM2_EVENT.IND] received FM2 event indication FM2_FAULT_ADDRESS (board=%d)", true},
    {FM2_FAULT_PHY, u"[FMB_FM2_EVENT.IND] received FM2 event indication FM2_FAULT_PHY (board=%d)", true},
    {FM2_FAULT_TTO, u"[FMB_FM2_EVENT.IND] received FM2 event indication FM2_FAULT_TTO (board=%d)", false},
    {FM2_FAULT_SYN, u"[FMB_FM2_EVENT.IND] received FM2 event indication FM2_FAULT_SYN (board=%d)", false},
    {FM2_FAULT_OUT_OF_RING, u"[FMB_FM2_EVENT.IND] received FM2 event indication FM2_FAULT_OUT_OF_RING (board=%d)",
     false},
    {FM2_GAP_EVENT, u"[FMB_FM2_EVENT.IND] received FM2 event indication FM2_GAP_EVENT (board=%d)", false},
    {FM2_MAC_ERROR, u"[FMB_FM2_EVENT.IND] received FM2 event indication FM2_MAC_ERROR (board=%d)", true},
    {FM2_HW_ERROR, u"[FMB_FM2_EVENT.IND] received FM2 event indication FM2_HW_ERROR (board=%d)", true},
};

} // namespace

// Thread entry: argument is the channel, COM is initialized multithreaded for the worker's life,
// and any exception from WorkerThread is traced and swallowed so the cleanup below still runs.
DWORD CioChannel::WorkerThreadMain(LPVOID argument)
{
    // Run took this reference for the worker before starting it.
    auto* channel = static_cast<CioChannel*>(argument);
    {
        // The trace lives in its own block so its end is logged before WorkerEnded and Release,
        // after which the channel must not be touched.
        CioMethodTrace trace(u"WorkerThreadMain");
        trace.Info(u"Worker thread started");
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        try {
            channel->WorkerThread();
        } catch (const CCmException& e) {
            trace.Error(u"Worker thread failed (error=0x%08lx)", e.GetCode());
        } catch (...) {
            trace.Error(u"Worker thread failed");
        }
        // A Run still waiting learns that the start failed.
        channel->SignalReady();
        CoUninitialize();
        trace.Info(u"Worker thread terminating");
    }
    // WorkerEnded comes before Release, since dropping the worker's reference may destroy the
    // channel.
    channel->WorkerEnded();
    channel->Release();
    return 0;
}

// Each cycle copies the state under the lock, restarts the device after a lost link, fetches one
// block from the driver, drives the pending, deferred and queued requests, hands the block to
// HandleResponse, and every IO_HOUSEKEEPING_INTERVAL runs housekeeping. It returns on
// cancellation, a start lost, a failed restart, a failed fetch, a fatal response or a chain
// timeout.
void CioChannel::WorkerThread()
{
    CioMethodTrace trace(u"WorkerThread");
    // Tick counts wrap after about 49.7 days; the unsigned subtraction now - lastHousekeeping
    // still gives the elapsed time across the wrap, e.g. 5 - 0xFFFFFFFB is 10.
    DWORD lastHousekeeping = GetTickCount();
    // Reused every cycle; FetchResponseNT fills it and size tells how many of its bytes are valid.
    dp_service_block block;
    for (;;) {
        bool restart;
        bool startLost;
        bool cancelled;
        {
            // The three flags are copied under one lock so they agree; the decisions below then
            // run without holding it.
            CCmScopedLock lock(m_lock);
            restart = m_state == IO_STATE_FAILURE;
            // IO_STATE_FAILURE marks a lost link; if Run still waits for this start the worker
            // ends instead of restarting.
            startLost = restart && m_runWaiting;
            cancelled = m_workerCancelled;
        }
        if (cancelled) {
            // Run or Stop waited too long for it: nothing more goes to the driver.
            trace.Info(u"Terminating worker thread: its request to the driver was cancelled (board=%d)",
                       m_boardNumber);
            return;
        }
        if (startLost) {
            // Run is bounded: a board lost while it starts fails the start.
            trace.Info(u"Terminating worker thread: board lost while starting (board=%d)", m_boardNumber);
            return;
        }
        // Restart returns false when the channel was stopped or the worker cancelled during its
        // wait; true means the device is open again and the chain begun.
        if (restart && !Restart()) {
            trace.Info(u"Terminating worker thread due to restart failure.");
            return;
        }
        // size stays 0 when no block arrived; then only the request bookkeeping and housekeeping
        // run this cycle.
        ULONG size = 0;
        // A failed fetch is a device failure: CatastrophicFailure sets IO_STATE_FAILED, aborts
        // everything and tells the sink.
        if (!FetchResponseNT(block, size)) {
            CatastrophicFailure(IO_BUS_ERROR_DEVICE_FAILED);
            trace.Info(u"Terminating worker thread due to catastrophic failure when trying to fetch a response");
            return;
        }
        {
            CCmScopedLock lock(m_lock);
            // Cancellation may have come during the fetch; continue goes back to the check at the
            // top, which returns, so the block is dropped.
            if (m_workerCancelled)
                continue;
            // New requests start only in IO_STATE_RUNNING, so nothing queued goes out while the
            // start-up chain runs.
            CheckPendingRequests();
            RetryDeferredRequests();
            if (m_state == IO_STATE_RUNNING)
                StartQueuedRequests();
        }
        // HandleResponse returns false only when the worker must end: a fatal FM2 event, or an
        // FMB_EXIT confirmation that ends a chain not begun by a restart.
        if (size > 0 && !HandleResponse(TioResponse(reinterpret_cast<const BYTE*>(&block), size))) {
            trace.Info(u"Terminating worker thread due to catastrophy indication");
            return;
        }
        const DWORD now = GetTickCount();
        // Housekeeping runs on the first cycle whose elapsed time reaches the interval, so it can
        // run late by as long as a fetch takes.
        if (now - lastHousekeeping >= IO_HOUSEKEEPING_INTERVAL) {
            lastHousekeeping = now;
            // CheckChainTimeout takes the lock itself, before the lock below is held.
            if (!CheckChainTimeout()) {
                trace.Info(u"Terminating worker thread: the board did not confirm in time (board=%d)", m_boardNumber);
                return;
            }
            CCmScopedLock lock(m_lock);
            // Both get the same now, so requests and idle connections are judged against one
            // instant.
            DiscardTimedOutRequests(now);
            CloseIdleConnections(now);
        }
    }
}

// Runs the whole dispatch under m_lock: confirmations go by layer to the FMB or DP handler,
// indications to HandleIndication. Short blocks, other layers and unknown primitives are traced or
// dropped and return true.
bool CioChannel::HandleResponse(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleResponse");
    CCmScopedLock lock(m_lock);
    // Below SERVICE_DESCR_SIZE the header cannot be read, so the block is dropped and the worker
    // goes on.
    if (response.Size() < SERVICE_DESCR_SIZE) {
        trace.Error(u"Insufficient data size (size=%lu,board=%d)", response.Size(), m_boardNumber);
        return true;
    }
    const service_descr& h = response.Header();
    switch (h.primitive) {
    case PRIMITIVE_CON:
        if (h.layer == LAYER_FMB_USR)
            return HandleFmbConfirmation(response);
        if (h.layer == LAYER_DP_USR)
            return HandleDpConfirmation(response);
        // A confirmation from any other layer is dropped without a trace.
        return true;
    case PRIMITIVE_IND:
        return HandleIndication(response);
    default:
        trace.Ccom(u"Unknown primitive (prim=%d,board=%d)", h.primitive, m_boardNumber);
        return true;
    }
}

// Only the FMB_EXIT branch can return false; the other FMB confirmations never end the worker.
bool CioChannel::HandleFmbConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleFmbConfirmation");
    switch (response.Header().service) {
    case FMB_EXIT:
        return HandleFmbExitConfirmation(response);
    case FMB_SET_BUSPARAMETER:
        HandleFmbSetBusParameterConfirmation(response);
        return true;
    case FMB_SET_CONFIGURATION:
        HandleFmbSetConfigurationConfirmation(response);
        return true;
    default:
        trace.Ccom(u"unknown service %d (layer=FMB_USR)", response.Header().service);
        return true;
    }
}

// Every branch returns true: no DP confirmation ends the worker.
bool CioChannel::HandleDpConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleDpConfirmation");
    switch (response.Header().service) {
    case DP_SLAVE_DIAG:
        HandleDpSlaveDiagConfirmation(response);
        return true;
    case DP_SET_SLAVE_ADD:
        HandleDpSetSlaveAddConfirmation(response);
        return true;
    case DP_INITIATE:
        HandleDpInitiateConfirmation(response);
        return true;
    case DP_READ:
        HandleDpReadConfirmation(response);
        return true;
    case DP_WRITE:
        HandleDpWriteConfirmation(response);
        return true;
    case DP_INIT_MASTER:
        HandleDpInitMasterConfirmation(response);
        return true;
    case DP_ACT_PARAM_LOC:
        HandleDpActParamLocConfirmation(response);
        return true;
    case DP_EXIT_MASTER:
        HandleDpExitMasterConfirmation(response);
        return true;
    default:
        trace.Ccom(u"Unknown DP service (service=%d,board=%d)", response.Header().service, m_boardNumber);
        return true;
    }
}

// Only an FMB_FM2_EVENT indication can end the worker; DP and unknown indications return true.
bool CioChannel::HandleIndication(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleIndication");
    const service_descr& h = response.Header();
    if (h.layer == LAYER_FMB_USR) {
        if (h.service == FMB_FM2_EVENT)
            return HandleFmbFm2EventIndication(response);
        trace.Ccom(u"Unknown FMB indication (service=%d,board=%d)", h.service, m_boardNumber);
        return true;
    }
    if (h.layer == LAYER_DP_USR)
        return HandleDpIndication(response);
    trace.Ccom(u"Unknown indication (layer=%d,service=%d,board=%d)", h.layer, h.service, m_boardNumber);
    return true;
}

// Only DP_ABORT and DP_ACT_PARAM_LOC are handled; every case returns true.
bool CioChannel::HandleDpIndication(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleDpIndication");
    if (response.Header().service == DP_ABORT)
        HandleDpAbortIndication(response);
    else if (response.Header().service == DP_ACT_PARAM_LOC)
        HandleDpActParamLocIndication(response);
    else
        trace.Ccom(u"Unknown DP indication (service=%d,board=%d)", response.Header().service, m_boardNumber);
    return true;
}

// ---- The start-up chain ----

void CioChannel::AwaitChainConfirmation(UCHAR service)
{
    // The chain waits for one confirmation at a time, and 0 means none is awaited.
    m_awaitedChainService = service;
    // CheckChainTimeout measures the wait from this tick.
    m_chainStart = GetTickCount();
}

// Returns true only for the awaited confirmation, clearing the wait; any other is traced and its
// caller ignores it, so a stray confirmation never moves the chain.
bool CioChannel::TakeChainConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"TakeChainConfirmation");
    const UCHAR service = response.Header().service;
    if (service == m_awaitedChainService) {
        m_awaitedChainService = 0;
        return trace.Succeeded(true);
    }
    trace.Warn(u"Stray confirmation (service=%d,awaited=%d,board=%d)", service, m_awaitedChainService,
               m_boardNumber);
    // The driver restarts the controller when it passes an FMB_EXIT
    // confirmation up, so a configuration sent before it is lost.
    if (service == FMB_EXIT && m_awaitedChainService == FMB_SET_CONFIGURATION)
        FmbSetConfiguration();
    return trace.Succeeded(false);
}

// When an awaited chain service stays unconfirmed past IoChainTimeout, the wait is cleared and
// ChainFailed decides; the result is false, ending the worker, unless the chain was a restart's,
// which is tried again.
bool CioChannel::CheckChainTimeout()
{
    CioMethodTrace trace(u"CheckChainTimeout");
    CCmScopedLock lock(m_lock);
    // The <= counts exactly the timeout as still in time, and the unsigned subtraction stays right
    // across the tick wrap.
    if (m_awaitedChainService == 0 || GetTickCount() - m_chainStart <= IoChainTimeout(m_parameters))
        return true;
    trace.Error(u"No confirmation in time (service=%d,timeout=%u,board=%d)", m_awaitedChainService,
                IoChainTimeout(m_parameters), m_boardNumber);
    m_awaitedChainService = 0;
    return trace.Succeeded(!ChainFailed());
}

// Returns false for a restart's chain after setting IO_STATE_FAILURE, so the next cycle restarts
// again; otherwise wakes a waiting Run and returns true, which both callers turn into the end of
// the worker.
bool CioChannel::ChainFailed()
{
    CioMethodTrace trace(u"ChainFailed");
    if (m_state == IO_STATE_STARTING && !m_runWaiting) {
        // A restart's chain: the worker tries again in 10 s.
        trace.Error(u"Restarting master failed (board=%d)", m_boardNumber);
        m_state = IO_STATE_FAILURE;
        return false;
    }
    SignalReady();
    return true;
}

// Chain step one: success goes on to FMB_SET_BUSPARAMETER, failure to FMB_EXIT, whose confirmation
// fails the chain.
void CioChannel::HandleFmbSetConfigurationConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleFmbSetConfigurationConfirmation");
    if (!TakeChainConfirmation(response))
        return;
    if (response.Positive()) {
        trace.Ccom(u"[FMB_SET_CONFIGURATION.CON+] FMB set configuration succeeded (board=%d)", m_boardNumber);
        FmbSetBusParameter();
    } else {
        trace.Ccom(u"[FMB_SET_CONFIGURATION.CON-] FMB set configuration failed (board=%d)", m_boardNumber);
        FmbExit();
    }
}

// Chain step two: success goes on to DP_INIT_MASTER.
void CioChannel::HandleFmbSetBusParameterConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleFmbSetBusParameterConfirmation");
    if (!TakeChainConfirmation(response))
        return;
    if (response.Positive()) {
        trace.Ccom(u"[FMB_SET_BUSPARAMETER.CON+] FMB set bus parameter succeeded (board=%d)", m_boardNumber);
        DpInitMaster();
    } else {
        trace.Ccom(u"[FMB_SET_BUSPARAMETER.CON-] FMB set bus parameter failed (board=%d)", m_boardNumber);
        FmbExit();
    }
}

// Chain step three: success sets the master to DP_MASTER_STOP through DP_ACT_PARAM_LOC.
void CioChannel::HandleDpInitMasterConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleDpInitMasterConfirmation");
    if (!TakeChainConfirmation(response))
        return;
    if (response.Positive()) {
        trace.Ccom(u"[DP_INIT_MASTER.CON+] DP init master succeeded (board=%d)", m_boardNumber);
        DpActParamLoc(DP_MASTER_STOP);
    } else {
        trace.Ccom(u"[DP_INIT_MASTER.CON-] DP init master failed (board=%d)", m_boardNumber);
        FmbExit();
    }
}

// Last step: success makes the channel running and wakes Run; failure tears down through
// DP_EXIT_MASTER and then FMB_EXIT.
void CioChannel::HandleDpActParamLocConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleDpActParamLocConfirmation");
    if (!TakeChainConfirmation(response))
        return;
    if (response.Positive()) {
        trace.Ccom(u"[DP_ACT_PARAM_LOC.CON+] DP act param loc succeeded (board=%d)", m_boardNumber);
        // In any other state a positive confirmation changes nothing.
        if (m_state == IO_STATE_STARTING || m_state == IO_STATE_RESTARTING) {
            m_state = IO_STATE_RUNNING;
            SignalReady();
        }
    } else {
        trace.Ccom(u"[DP_ACT_PARAM_LOC.CON-] DP act param loc failed (board=%d)", m_boardNumber);
        DpExitMaster();
    }
}

// The worker reads FMB_EXIT's confirmation before it ends: left in the
// driver, it would restart the controller under the next Run.
void CioChannel::HandleDpExitMasterConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleDpExitMasterConfirmation");
    if (!TakeChainConfirmation(response))
        return;
    // Either outcome goes on to FMB_EXIT.
    if (response.Positive())
        trace.Ccom(u"[DP_EXIT_MASTER.CON+] DP exit master succeeded (board=%d)", m_boardNumber);
    else
        trace.Ccom(u"[DP_EXIT_MASTER.CON-] DP exit master failed (board=%d)", m_boardNumber);
    FmbExit();
}

// Ends every chain that reaches FMB_EXIT, whether after a failed step or a teardown; ChainFailed
// decides whether the worker ends.
bool CioChannel::HandleFmbExitConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleFmbExitConfirmation");
    // A stray FMB_EXIT confirmation lets the worker go on; TakeChainConfirmation may have resent
    // the configuration.
    if (!TakeChainConfirmation(response))
        return true;
    if (response.Positive())
        trace.Ccom(u"[FMB_EXIT.CON+] FMB exit succeeded (board=%d)", m_boardNumber);
    else
        trace.Ccom(u"[FMB_EXIT.CON-] FMB exit failed (board=%d)", m_boardNumber);
    return !ChainFailed();
}

// Only traced: the indication changes no state.
void CioChannel::HandleDpActParamLocIndication(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleDpActParamLocIndication");
    const auto* ind = response.Data<dp_act_param_loc_req>();
    // Data gives null when the block is too short for the structure.
    if (!ind) {
        trace.Error(u"[DP_ACT_PARAM_LOC.IND] insufficient indication size (size=%lu,expected=%lu,board=%d)",
                    response.Size(), DP_MIN_ACT_PARAM_LOC_IND_SIZE, m_boardNumber);
        return;
    }
    trace.Ccom(u"[DP_ACT_PARAM_LOC.IND] received act param loc indication (addr=%d,area=%d,activate=%d,board=%d)",
               ind->address, ind->area, ind->activate, m_boardNumber);
}

// Returns false only for a type marked fatal in kFm2Events, after CatastrophicFailure has set
// IO_STATE_FAILED and told the sink.
bool CioChannel::HandleFmbFm2EventIndication(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleFmbFm2EventIndication");
    const auto* ind = response.Data<fmb_fm2_event_ind>();
    if (!ind) {
        trace.Error(u"[FMB_FM2_EVENT.IND] insufficient indication size (size=%lu,expected=%lu,board=%d)",
                    response.Size(), FMB_MIN_FM2_EVENT_IND_SIZE, m_boardNumber);
        // A truncated indication is traced and ignored rather than treated as fatal.
        return true;
    }
    const USHORT type = ind->event_type;
    for (const Fm2Event& event : kFm2Events) {
        if (event.type != type)
            continue;
        // event.trace is the format string; its one %d takes the board number.
        trace.Ccom(event.trace, m_boardNumber);
        if (!event.fatal)
            return true;
        CatastrophicFailure(type);
        return false;
    }
    // Types missing from the table are never fatal.
    trace.Ccom(u"[FMB_FM2_EVENT.IND] received FM2 event indication %d (board=%d)", type, m_boardNumber);
    return true;
}

// ---- Failures ----

void CioChannel::SignalReady()
{
    // m_readyEvent is read under the lock; without an event nothing is signalled.
    CCmScopedLock lock(m_lock);
    if (m_readyEvent)
        SetEvent(m_readyEvent);
}

// A stopped or dead channel is left as it is, so only a live one is marked for the worker's
// restart.
void CioChannel::SetFailureState()
{
    CioMethodTrace trace(u"SetFailureState");
    if (m_state == IO_STATE_IDLE || m_state == IO_STATE_FAILED)
        return;
    trace.Info(u"Setting failure state (board=%d)", m_boardNumber);
    m_state = IO_STATE_FAILURE;
}

// closeConnections chooses CloseConnection, which sends DP_ABORT, over ConnectionFailure, which
// fails the requests with E_ABORT and tells the sink of connected stations; wait goes to
// DiscardPendingServiceRequests. Scans, set-address and diagnosis requests end in both cases.
void CioChannel::AbortAll(bool closeConnections, bool wait)
{
    CioMethodTrace trace(u"AbortAll");
    for (LONG cr = 0; cr < m_commRefCount; ++cr) {
        if (closeConnections)
            CloseConnection(cr);
        else
            ConnectionFailure(cr, E_ABORT, 0);
    }
    AbortScan();
    AbortSetAddress();
    m_diagRequests.clear();
    DiscardPendingServiceRequests(wait);
    DiscardDeferredServiceRequests();
}

// m_scanning is cleared before the sink hears E_FAIL.
void CioChannel::AbortScan()
{
    CioMethodTrace trace(u"AbortScan");
    if (!m_scanning)
        return;
    trace.Info(u"Aborting scan (board=%d)", m_boardNumber);
    m_scanning = false;
    Sink().ScanComplete(E_FAIL);
}

// A nonzero m_setAddressState means a set-address is under way; CompleteSetAddress ends it with
// E_ABORT.
void CioChannel::AbortSetAddress()
{
    CioMethodTrace trace(u"AbortSetAddress");
    if (m_setAddressState == 0)
        return;
    trace.Info(u"Aborting set address (board=%d)", m_boardNumber);
    CompleteSetAddress(E_ABORT, 0);
}

// IO_STATE_FAILED differs from IO_STATE_FAILURE, so the worker's loop does not restart it; the
// chain wait is cleared so no timeout fires, a waiting Run is woken and the sink hears reason.
void CioChannel::CatastrophicFailure(LONG reason)
{
    CioMethodTrace trace(u"CatastrophicFailure");
    CCmScopedLock lock(m_lock);
    trace.Error(u"Catastrophic failure occured (reason=%d,board=%d)", reason, m_boardNumber);
    m_state = IO_STATE_FAILED;
    m_awaitedChainService = 0;
    // References fail instead of sending aborts, and pending blocks are dropped without waiting.
    AbortAll(false, false);
    SignalReady();
    if (m_sink)
        m_sink->NotifyBusError(reason);
}

// Tears down after a lost link, then tries to open the device every ten seconds until it opens or
// the channel is stopped. Returns true with IO_STATE_STARTING and the chain begun, false when
// stopped.
bool CioChannel::Restart()
{
    CioMethodTrace trace(u"Restart");
    {
        CCmScopedLock lock(m_lock);
        // wait is true here, unlike in CatastrophicFailure.
        AbortAll(false, true);
        CloseServiceDevice();
        // IO_STATE_RESTARTING holds through the waits; it becomes IO_STATE_STARTING once the open
        // succeeds and the chain is sent.
        m_state = IO_STATE_RESTARTING;
        m_awaitedChainService = 0;
        if (m_sink)
            m_sink->NotifyBusError(IO_BUS_ERROR_RESTARTING);
    }
    // Under the lock: Stop came, or cancelled the open.
    auto stopped = [&] {
        // A cancelled worker counts as stopped even while the state is live.
        if (m_state != IO_STATE_IDLE && m_state != IO_STATE_FAILED && !m_workerCancelled)
            return false;
        trace.Info(u"I/O channel stopped");
        return true;
    };
    for (;;) {
        // stopped is checked after every sleep, so a stop ends the wait within one sleep.
        for (int i = 0; i < kRestartSleeps; ++i) {
            Sleep(kRestartSleep);
            CCmScopedLock lock(m_lock);
            if (stopped())
                return trace.Succeeded(false);
        }
        trace.Info(u"Trying to start master (board=%d)", m_boardNumber);
        {
            CCmScopedLock lock(m_lock);
            // A last check before the open, which may take long.
            if (stopped())
                return trace.Succeeded(false);
        }
        // Without the lock: the driver's open may take long (a gateway's
        // link), and Stop must get the lock meanwhile.
        HANDLE readHandle = INVALID_HANDLE_VALUE;
        HANDLE writeHandle = INVALID_HANDLE_VALUE;
        const HRESULT opened = OpenServiceDevice(readHandle, writeHandle);
        // A stop may have come during the open; then the new handles are closed at once.
        CCmScopedLock lock(m_lock);
        m_readHandle = readHandle;
        m_writeHandle = writeHandle;
        if (stopped()) {
            CloseServiceDevice();
            return trace.Succeeded(false);
        }
        // A failed open goes round the outer loop: another ten-second wait and another try, with
        // no limit on attempts.
        if (SUCCEEDED(opened)) {
            // The chain's first request; its confirmation comes through the worker's later
            // fetches.
            FmbSetConfiguration();
            m_state = IO_STATE_STARTING;
            return trace.Succeeded(true);
        }
    }
}
