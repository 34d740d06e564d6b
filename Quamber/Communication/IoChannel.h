// CioChannel: the DTM's link to one DP-master board of the V5 board driver.
// Run opens the board's Service device, starts one worker thread and the
// start-up chain of the board's DP master (FMB_SET_CONFIGURATION,
// FMB_SET_BUSPARAMETER, DP_INIT_MASTER, DP_ACT_PARAM_LOC); the worker reads
// every confirmation and indication, carries the chain on, keeps the blocks
// the driver did not take, restarts the master after a lost gateway link and
// gives the board up on a fatal failure. Stop aborts what runs, sends
// DP_EXIT_MASTER and FMB_EXIT and waits for the worker. Every result leaves
// through the CioResponseSink given to Run.
//
// Every operation runs under the channel's lock (re-entrant), which it holds
// while it calls the sink; the worker holds it for each step, never while it
// reads from the device. Run and Stop leave it while they wait for the
// worker. Files: IoChannel.cpp (life cycle), IoChannelDevice.cpp (devices),
// IoChannelWorker.cpp (worker, responses, failures, restart),
// IoChannelRequests.cpp (service blocks) and IoServicePosting.cpp (posting,
// pending and deferred blocks).
#pragma once

#include "Include/DpServiceBlocks.h"
#include "Platform/Win32/DeviceIo.h"
#include "Quamber/Communication/IoBoardInfo.h"
#include "Quamber/Communication/IoChannelInterface.h"
#include "Quamber/Communication/IoParameters.h"
#include "Quamber/Communication/IoResponseSink.h"
#include "Quamber/Communication/IoServiceBlocks.h"
#include "Quamber/Communication/IoServiceRequest.h"
#include "Quamber/Communication/IoTrace.h"
#include "Quamber/Communication/IoTypes.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmString.h"

// Channel states.
inline constexpr LONG IO_STATE_IDLE = 0;        // no worker, device closed
inline constexpr LONG IO_STATE_STARTING = 1;    // start-up chain under way
inline constexpr LONG IO_STATE_RUNNING = 2;
inline constexpr LONG IO_STATE_FAILURE = 3;     // the worker restarts the master at its next cycle
inline constexpr LONG IO_STATE_RESTARTING = 4;  // device closed, retried every 10 s
inline constexpr LONG IO_STATE_FAILED = 5;      // the worker has ended

// The board type id of an Ethernet gateway board.
inline constexpr ULONG IO_BOARD_TYPE_GATEWAY = 128;

class CioChannel : public CCmObject, public IdtmIoChannel {
public:
    CioChannel();
    ~CioChannel() override;

    // Called once by the I/O manager right after creating the channel.
    void SetBoard(LONG boardNumber, const CCmString& boardName, ULONG boardTypeId, const CCmString& gatewayName);

    // Starts the board's DP master and the worker; returns once the master
    // runs (S_OK) or the start failed (E_POINTER without a sink,
    // E_ACCESSDENIED unless idle, E_INVALIDARG for bus parameters outside
    // their ranges, E_FAIL, E_OUTOFMEMORY).
    HRESULT Run(const TdtmBusParameters& parameters, CCmRef<CioResponseSink> sink) override;
    // Stops the master and the worker (E_ACCESSDENIED while idle or starting).
    HRESULT Stop() override;

    CCmString GetBoardName() override;
    LONG GetBoardNumber();
    ULONG GetBoardTypeId();
    CCmString GetGatewayName();

protected:
    friend class CioChannelTestAccess;

    // ---- Life cycle (IoChannel.cpp) ----
    bool IsGateway() const { return m_boardTypeId == IO_BOARD_TYPE_GATEWAY; }
    void ReleaseSink();
    // Run's failure after the worker was started: waits for it, then idle.
    HRESULT EndFailedRun();
    // Waits for the worker to end, then closes the device: the channel is idle.
    void FinishWorker();

    // ---- Devices (IoChannelDevice.cpp) ----
    HRESULT OpenServiceDevice();
    void CloseServiceDevice();
    bool DetermineFirmwareVersion(TioFirmwareVersion& version);
    // One read; false when the device failed fatally. `size` is 0 without a block.
    bool FetchResponseNT(dp_service_block& block, ULONG& size);

    // ---- Worker (IoChannelWorker.cpp) ----
    static DWORD WorkerThreadMain(LPVOID channel);
    void WorkerThread();
    // False when the worker ends.
    bool HandleResponse(const TioResponse& response);
    bool HandleFmbConfirmation(const TioResponse& response);
    bool HandleDpConfirmation(const TioResponse& response);
    bool HandleIndication(const TioResponse& response);
    bool HandleDpIndication(const TioResponse& response);
    void HandleFmbSetConfigurationConfirmation(const TioResponse& response);
    void HandleFmbSetBusParameterConfirmation(const TioResponse& response);
    bool HandleFmbExitConfirmation(const TioResponse& response);
    void HandleDpInitMasterConfirmation(const TioResponse& response);
    void HandleDpActParamLocConfirmation(const TioResponse& response);
    void HandleDpExitMasterConfirmation(const TioResponse& response);
    void HandleDpActParamLocIndication(const TioResponse& response);
    bool HandleFmbFm2EventIndication(const TioResponse& response);
    // The start-up chain: each of its services waits for its confirmation
    // within the chain time-out. A confirmation of another chain service is
    // stray (one left from an earlier run) and taken by TakeChainConfirmation.
    void AwaitChainConfirmation(UCHAR service);
    bool TakeChainConfirmation(const TioResponse& response);
    // False when the worker ends because a chain confirmation did not come.
    bool CheckChainTimeout();
    // The chain ended without the master running: true when the worker
    // ends (Run waits, or Stop), false when a restart tries again.
    bool ChainFailed();
    void AbortAll(bool closeConnections, bool wait);
    void AbortScan();
    void AbortSetAddress();
    void CatastrophicFailure(LONG reason);
    bool Restart();
    void SignalReady();
    void SetFailureState();

    // ---- Service blocks (IoChannelRequests.cpp) ----
    bool DpInitiate(LONG commRef, const TioStationAddress& station, ULONG sendTimeout);
    bool DpRead(LONG commRef, ULONG slot, ULONG index, ULONG length);
    bool DpWrite(LONG commRef, ULONG slot, ULONG index, const CCmByteBuffer& data);
    bool DpAbort(LONG commRef);
    bool StartSlaveDiag(ULONG address);
    bool StartSetSlaveAdd(ULONG address, ULONG newAddress, ULONG identNumber);
    bool DpInitMaster();
    bool DpActParamLoc(UCHAR activate);
    bool DpExitMaster();
    bool FmbExit();
    bool FmbSetBusParameter();
    bool FmbSetConfiguration();
    bool PostServiceRequest(LONG commRef, const dp_service_block& block, ULONG length);
    // Posts a block a builder made; a length of 0 (a value the builder
    // refused) posts nothing and shows E_INVALIDARG in the exit line.
    bool PostBuilt(CioMethodTrace& trace, LONG commRef, const dp_service_block& block, ULONG length);
    // The same for a service of the start-up chain, whose confirmation the
    // worker then waits for.
    bool PostChainRequest(CioMethodTrace& trace, UCHAR service, const dp_service_block& block, ULONG length);

    // ---- Posting (IoServicePosting.cpp) ----
    bool PostServiceRequestBoard(LONG commRef, const dp_service_block& block, ULONG length);
    bool PostServiceRequestKolmagate(LONG commRef, const dp_service_block& block, ULONG length);
    TioServiceRequest* CreateServiceRequest(LONG commRef, const dp_service_block& block, ULONG length);
    // One synchronous write; true when the driver took the block.
    bool WriteServiceBlock(const TioServiceRequest& request);
    void CheckPendingRequests();
    void RetryDeferredRequests();
    void DiscardPendingServiceRequests(bool wait);
    void DiscardDeferredServiceRequests();
    // The gateway refused the service of a reference's running request.
    void GatewayRefusedService(LONG commRef);

    // ---- Fields ----
    CCmRef<CCmCriticalSection> m_lock;
    LONG m_boardNumber = 0;
    CCmString m_boardName;
    ULONG m_boardTypeId = 0;
    CCmString m_gatewayName;
    LONG m_state = IO_STATE_IDLE;
    TdtmBusParameters m_busParameters;
    CCmRef<CioResponseSink> m_sink;
    TioParameters m_parameters;
    // Pending (gateway boards, oldest first) and deferred (other boards,
    // oldest first: refused blocks are written again in posting order).
    TioServiceRequestList m_pending;
    TioServiceRequestList m_deferred;
    LONG m_commRefCount = IO_COMM_REFS_OLD_FIRMWARE;
    HANDLE m_readHandle = INVALID_HANDLE_VALUE;
    HANDLE m_writeHandle = INVALID_HANDLE_VALUE;
    DWORD m_workerThreadId = 0;
    HANDLE m_workerThread = nullptr;
    HANDLE m_readyEvent = nullptr;
    // Scan and address setting: only their aborting lives here so far.
    bool m_scanning = false;
    LONG m_setAddressState = 0;
    LONG m_setAddressTransactionId = 0;
    // The chain service whose confirmation the worker waits for (0: none),
    // and since when (tick count).
    UCHAR m_awaitedChainService = 0;
    DWORD m_chainStart = 0;
    // Run waits for the ready event; a chain that fails then ends the worker.
    bool m_runWaiting = false;
};
