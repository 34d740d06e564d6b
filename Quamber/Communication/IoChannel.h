// CioChannel: the DTM's link to one DP-master board of the V5 board driver.
// Run opens the board's Service device, starts one worker thread and the
// start-up chain of the board's DP master (FMB_SET_CONFIGURATION,
// FMB_SET_BUSPARAMETER, DP_INIT_MASTER, DP_ACT_PARAM_LOC); the worker reads
// every confirmation and indication, carries the chain on, keeps the blocks
// the driver did not take, restarts the master after a lost gateway link and
// gives the board up on a fatal failure. Stop aborts what runs, sends
// DP_EXIT_MASTER and FMB_EXIT and waits for the worker. Every result leaves
// through the CioResponseSink given to Run. Run and Stop wait for the worker
// as long as the board's confirmations may take; a worker still in a call
// to the driver then has that call cancelled, and is let go if even that
// does not end it.
//
// Every operation runs under the channel's lock (re-entrant), which it holds
// while it calls the sink; the worker holds it for each step, never while it
// reads from the device. Run and Stop leave it while they wait for the
// worker. Files: IoChannel.cpp (life cycle), IoChannelDevice.cpp (devices),
// IoChannelWorker.cpp (worker, responses, failures, restart),
// IoChannelRequests.cpp (service blocks) and IoServicePosting.cpp (posting,
// pending and deferred blocks).
#pragma once

#include <atomic>

#include "Include/DpServiceBlocks.h"
#include "Platform/Win32/DeviceIo.h"
#include "Quamber/Communication/IoBoardInfo.h"
#include "Quamber/Communication/IoChannelInterface.h"
#include "Quamber/Communication/IoCommRefs.h"
#include "Quamber/Communication/IoParameters.h"
#include "Quamber/Communication/IoResponseSink.h"
#include "Quamber/Communication/IoServiceBlocks.h"
#include "Quamber/Communication/IoServiceRequest.h"
#include "Quamber/Communication/IoTrace.h"
#include "Quamber/Communication/IoTypes.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Framework/CmArray.h"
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

// Results of an address setting: a station answers at the new address, none
// answers at the old one, the old address belongs to an open connection.
inline constexpr HRESULT IO_E_NEW_ADDRESS_OCCUPIED = static_cast<HRESULT>(0xC2000402);
inline constexpr HRESULT IO_E_OLD_ADDRESS_UNOCCUPIED = static_cast<HRESULT>(0xC2000403);
inline constexpr HRESULT IO_E_ADDRESS_CONNECTED = static_cast<HRESULT>(0xC2000A00);

// Address-setting states.
inline constexpr LONG IO_SET_ADDRESS_NONE = 0;
inline constexpr LONG IO_SET_ADDRESS_NEW_ASKED = 1;   // diagnosis of the new address sent
inline constexpr LONG IO_SET_ADDRESS_OLD_ASKED = 2;   // diagnosis of the old address sent
inline constexpr LONG IO_SET_ADDRESS_SETTING = 3;     // DP_SET_SLAVE_ADD sent
inline constexpr LONG IO_SET_ADDRESS_POLLING = 4;     // the new address polled

class CioChannel : public CCmObject, public IdtmIoChannel, public IQuamberIOChannel, public ISupportErrorInfo {
public:
    CioChannel();
    ~CioChannel() override;

    // One count for the framework's references and COM's.
    ULONG AddRef() override { return CCmObject::AddRef(); }
    ULONG Release() override { return CCmObject::Release(); }
    HRESULT QueryInterface(REFIID iid, void** object) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    // IQuamberIOChannel (IoChannelAutomation.cpp).
    HRESULT get_BoardNumber(LONG* boardNumber) override;
    HRESULT get_BoardName(BSTR* boardName) override;
    HRESULT get_BoardTypeId(ULONG* boardTypeId) override;
    HRESULT get_KolmagateAddress(BSTR* address) override;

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
    // True on this channel's worker thread; takes no lock.
    bool IsWorkerThread() const;

    // Station operations (IoConnections.cpp). S_OK: exactly one report of
    // the transaction follows through the sink (or came already, on the
    // caller's thread); a failure: none. Slot, index and length travel as
    // their low byte; lengths and MAC addresses are checked first.
    HRESULT Connect(LONG transactionId, const TioStationAddress& station) override;
    // A transaction id of 0 asks for no report.
    HRESULT Disconnect(LONG transactionId, const TioStationAddress& station) override;
    HRESULT Read(LONG transactionId, const TioStationAddress& station, ULONG slot, ULONG index,
                 ULONG length) override;
    HRESULT Write(LONG transactionId, const TioStationAddress& station, ULONG slot, ULONG index,
                  const CCmByteBuffer& value) override;

    // Bus scan and address setting (IoScan.cpp).
    HRESULT RunScan(const CCmArray<UCHAR>& addresses) override;
    HRESULT StopScan() override;
    HRESULT SetAddress(LONG transactionId, ULONG oldAddress, ULONG newAddress) override;

protected:
    friend class CioChannelTestAccess;

    // ---- Life cycle (IoChannel.cpp) ----
    bool IsGateway() const { return m_boardTypeId == IO_BOARD_TYPE_GATEWAY; }
    void ReleaseSink();
    // Run's failure after the worker was started: waits for it (at most
    // `wait` ms before its call to the driver is cancelled), then idle.
    HRESULT EndFailedRun(DWORD wait);
    // Waits for the worker to end, then closes the device: the channel is
    // idle. A worker that has not ended within `wait` ms waits in a call to
    // the driver: the call is cancelled. One that ends even then is let go
    // (WorkerEnded then finishes the channel).
    void FinishWorker(DWORD wait);
    // The end of a worker and its handles, the device closed, the blocks discarded.
    void CloseFinishedWorker();
    // The worker's last step.
    void WorkerEnded();

    // ---- Devices (IoChannelDevice.cpp) ----
    // Opens the read and write handles (left invalid on failure).
    HRESULT OpenServiceDevice(HANDLE& readHandle, HANDLE& writeHandle);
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

    // ---- Communication references (IoCommRefs.cpp) ----
    TioCommRef& Ref(LONG cr) { return m_commRefs[cr]; }
    void ResetCommRefs();
    CioResponseSink& Sink();
    HRESULT OpenConnection(const TioStationAddress& station, LONG& cr);
    bool LookupConnection(const TioStationAddress& station, LONG& cr);
    HRESULT LookupConnectionAndQueueRequest(TioRequestPtr request);
    void QueueRequest(LONG cr, TioRequestPtr request);
    bool DequeueNextRequest(LONG cr);
    TioRequestPtr ForgetRequest(LONG cr);
    void StartNextRequest(LONG cr);
    // Run by the worker each cycle for every reference without a running request.
    void StartQueuedRequests();
    bool StartRequest(LONG cr);
    bool StartInitiateRequest(LONG cr);
    bool StartReadRequest(LONG cr);
    bool StartWriteRequest(LONG cr);
    bool StartAbortRequest(LONG cr);
    void CompleteInitiate(TioRequest& request, HRESULT local, ULONG comm, BYTE decode, BYTE code1, BYTE code2,
                          ULONG maxLen);
    void CompleteAbort(TioRequest& request, HRESULT local, ULONG comm);
    void CompleteRead(TioRequest& request, HRESULT local, ULONG comm, BYTE decode, BYTE code1, BYTE code2,
                      const CCmByteBuffer& data);
    void CompleteWrite(TioRequest& request, HRESULT local, ULONG comm, BYTE decode, BYTE code1, BYTE code2);
    void CompleteRequestWithFailure(TioRequest& request, HRESULT local, ULONG comm);
    void DiscardAllRequests(LONG cr, HRESULT local, ULONG comm);
    void ConnectionFailure(LONG cr, HRESULT local, ULONG comm);
    void LocalConnectionFailure(LONG cr, HRESULT local);
    void ExternalConnectionFailure(LONG cr, ULONG comm);
    bool CloseConnection(LONG cr);
    void DiscardTimedOutRequests(DWORD now);
    void CloseIdleConnections(DWORD now);

    // ---- Confirmations of the station services (IoConnections.cpp) ----
    void HandleDpInitiateConfirmation(const TioResponse& response);
    void HandleNegativeInitiate(LONG cr, TioRequestPtr request, const TioResponse& response);
    void HandlePositiveInitiate(LONG cr, TioRequest& request, const TioResponse& response);
    void HandleDpReadConfirmation(const TioResponse& response);
    void HandleDpWriteConfirmation(const TioResponse& response);
    // The reference of a DP_READ or DP_WRITE confirmation with its running
    // request of that type; false (traced) when there is none.
    bool TakeTransferRequest(const TioResponse& response, LONG type, LPCWSTR service, LONG& cr,
                             TioRequestPtr& request);
    void HandleDpAbortIndication(const TioResponse& response);
    void HandleDpAbortIndicationWhileConnecting(LONG cr, ULONG reason, ULONG detail);
    void HandleDpAbortIndicationWhileConnected(LONG cr, ULONG reason);
    bool ReestablishConnection(LONG cr);
    // A MAC address longer than DP_INITIATE carries; traced.
    bool MacTooLong(const TioStationAddress& station, LONG transactionId);
    // Whether the channel runs; when not, traced as the call's error.
    bool IsRunning(const CioMethodTrace& trace) const;
    // A caller's request carrying its transaction; null (traced) when
    // memory fails.
    TioRequestPtr NewCallRequest(const CioMethodTrace& trace, LONG type, LONG transactionId,
                                 const TioStationAddress& station) const;

    // ---- Scan and address setting (IoScan.cpp) ----
    void ScanComplete(HRESULT result);
    void StationFound(ULONG identNumber);
    void NoStationFound(ULONG commError);
    // Reports the master's own address at the position as not found and
    // moves on; false when the list ended (the scan is then complete).
    bool SkipMaster();
    // Asks the address at the scan position (S_OK), ending the scan when
    // the list is done; false when the diagnosis could not be sent.
    bool ContinueScan();
    void HandleDpSlaveDiagConfirmation(const TioResponse& response);
    void HandleSlaveDiagForScan(bool positive, ULONG identNumber, ULONG status);
    void HandleSlaveDiagForSetAddress(bool positive, ULONG address, ULONG identNumber);
    void HandleDpSetSlaveAddConfirmation(const TioResponse& response);
    void HandleSetSlaveAddForSetAddress(bool positive, ULONG address, ULONG status);
    void CompleteSetAddress(HRESULT result, ULONG commError);
    // Sends a diagnosis for the scan or the address setting and notes whose
    // it is, so that its confirmation goes to that one only.
    bool SendSlaveDiag(ULONG address, bool forScan);
    // The owner of the diagnosis a confirmation answers, taken out: the one
    // with its user tag, else the oldest of its address (any address when
    // `address` is negative). None when that scan or setting is over.
    enum class DiagOwner { None, Scan, SetAddress };
    DiagOwner TakeDiagOwner(UCHAR userTag, LONG address);

    // ---- Service blocks (IoChannelRequests.cpp) ----
    bool DpInitiate(LONG commRef, const TioStationAddress& station, ULONG sendTimeout);
    bool DpRead(LONG commRef, ULONG slot, ULONG index, ULONG length);
    bool DpWrite(LONG commRef, ULONG slot, ULONG index, const CCmByteBuffer& data);
    bool DpAbort(LONG commRef);
    // The user tag comes back in the confirmation.
    bool StartSlaveDiag(ULONG address, UCHAR userTag = 0);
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
    // The same, read without the lock: the runtime asks from under its own.
    std::atomic<DWORD> m_runningWorkerId{0};
    HANDLE m_workerThread = nullptr;
    HANDLE m_readyEvent = nullptr;
    // The worker's call to the driver was cancelled (it ends at once);
    // the worker has ended its work; Stop let it go (it finishes the channel).
    bool m_workerCancelled = false;
    bool m_workerDone = false;
    bool m_workerLetGo = false;
    // Communication references; entries below m_commRefCount are used.
    TioCommRef m_commRefs[IO_COMM_REFS_MAX];
    LONG m_nextCommRef = 0;
    // The scan: its addresses and the position asked.
    bool m_scanning = false;
    CCmArray<UCHAR> m_scanList;
    LONG m_scanPosition = 0;
    // The address setting.
    LONG m_setAddressState = IO_SET_ADDRESS_NONE;
    LONG m_setAddressTransactionId = 0;
    ULONG m_setAddressOld = 0;
    ULONG m_setAddressNew = 0;
    DWORD m_setAddressConfirmed = 0;
    // Every scan and address setting gets a new number; each diagnosis sent
    // notes the one it is for and its user tag (1..255), oldest first.
    struct TioDiagRequest {
        UCHAR address;
        UCHAR userTag;
        DiagOwner owner;
        ULONG generation;
    };
    std::deque<TioDiagRequest> m_diagRequests;
    UCHAR m_lastDiagTag = 0;
    ULONG m_scanGeneration = 0;
    ULONG m_setAddressGeneration = 0;
    // The chain service whose confirmation the worker waits for (0: none),
    // and since when (tick count).
    UCHAR m_awaitedChainService = 0;
    DWORD m_chainStart = 0;
    // Run waits for the ready event; a chain that fails then ends the worker.
    bool m_runWaiting = false;
};
