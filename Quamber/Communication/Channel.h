// CcChannel: the DTM's one FDT communication channel, its PROFIBUS DPV1
// channel as the frame, the device DTMs and the DTM's own controls see it.
// The DTM object creates it with InitNew or Load and binds it to itself
// (Initialize); going online runs it (Run binds it to the I/O channel of the
// board its data set names, compared ignoring case), going offline and the
// release stop it (Stop). While it runs it holds its users' connections and
// pending transactions.
//
// One re-entrant lock guards every member but the gate, environment and
// data-set references (set by Initialize before the channel is published).
// Nothing is called out under it: calls to the I/O channel, the data set,
// the environment and the frame are made on references and copies taken
// under it. Run and Stop call the I/O channel outside the lock; the
// "changing" flag keeps a second Run or Stop (and every bus operation) out
// meanwhile with CM_E_WRONG_RUN_STATE.
//
// Files: Channel.cpp (binding, run state, transaction ids, accessors),
// ChannelProperties.cpp (the channel interface's values and queries),
// ChannelResponseSink.cpp (the sink), ChannelConnections.cpp (logical
// connections and requests to the I/O channel), ChannelCompletions.cpp (the
// I/O channel's completions and the users' answers), ChannelScan.cpp (bus
// scans, station addresses, bus errors), ChannelCommunication.cpp (the FDT
// and the clients' communication interfaces).
#pragma once

#include "Platform/Com/AtlCom.h"
#include "Platform/Fdt/Fdt.h"
#include "Quamber/Communication/ChannelRecords.h"
#include "Quamber/Communication/IoChannelInterface.h"
#include "Quamber/Core/DataSet.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Framework/CmGuid.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmList.h"
#include "Quamber/Framework/CmMap.h"

#include <functional>
#include <vector>

class CdtmGate;
class CcChannel;

// The channel's own codes (texts: the language file's "error_%08lx").
inline constexpr HRESULT CC_E_NO_BOARD_NAME = HResult(0xC2000000);      // argument: channel id
inline constexpr HRESULT CC_E_BOARD_NOT_FOUND = CM_E_IO_CHANNEL_NOT_FOUND;   // board name, channel id
inline constexpr HRESULT CC_E_STOPPED = HResult(0xC2000002);
inline constexpr HRESULT CC_E_SCANNING = HResult(0xC2000003);
inline constexpr HRESULT CC_E_UNSUPPORTED_PROTOCOL = HResult(0xC2000005);

// The highest station address on a PROFIBUS segment.
inline constexpr LONG CC_MAX_STATION_ADDRESS = 126;
// What a read asks of a station.
inline constexpr LONG CC_READ_LENGTH = 240;

// How the I/O channel ended a request. Its outcome, in this order: a local
// error (negative HRESULT), a DPV1 error (any of the three bytes), a
// communication error, success.
struct TccCompletion {
    HRESULT local = S_OK;
    ULONG commError = 0;
    BYTE errorDecode = 0;
    BYTE errorCode1 = 0;
    BYTE errorCode2 = 0;

    bool IsLocalError() const { return local < 0; }
    bool IsDpv1Error() const { return !IsLocalError() && (errorDecode || errorCode1 || errorCode2); }
    bool IsCommError() const { return !IsLocalError() && !IsDpv1Error() && commError != 0; }
    bool Succeeded() const { return !IsLocalError() && !IsDpv1Error() && commError == 0; }
};
// A child DTM that does not require PROFIBUS DPV1 (the code of the
// framework's short write, kept as frames know it).
inline constexpr HRESULT CC_E_CHILD_NOT_DPV1 = HResult(0xC200000B);

enum TccRunState : LONG {
    ccRunStateStopped = 0,
    ccRunStateRunning = 1,
};

enum TccScanKind : LONG {
    ccScanKindNone = 0,
    ccScanKindFrame = 1,
    ccScanKindClient = 2,
};

// The channel's sink at its I/O channel: passes each report on to the
// channel. Made by Run; the I/O channel holds it while it runs.
class CcIOResponseSink : public CioResponseSink {
public:
    explicit CcIOResponseSink(CcChannel* channel) : m_channel(channel) {}

    void ConnectComplete(LONG transactionId, HRESULT local, ULONG commError, BYTE errorDecode, BYTE errorCode1,
                         BYTE errorCode2, ULONG maxLenDataUnit) override;
    void DisconnectComplete(LONG transactionId, HRESULT local, ULONG commError) override;
    void ReadComplete(LONG transactionId, HRESULT local, ULONG commError, BYTE errorDecode, BYTE errorCode1,
                      BYTE errorCode2, const CCmByteBuffer& data) override;
    void WriteComplete(LONG transactionId, HRESULT local, ULONG commError, BYTE errorDecode, BYTE errorCode1,
                       BYTE errorCode2) override;
    void ConnectionAborted(const TioStationAddress& station, HRESULT local, ULONG commError) override;
    void StationFound(const TioStationInfo& station, LONG position, LONG count) override;
    void NoStationFound(const TioStationAddress& station, ULONG commError, LONG position, LONG count) override;
    void ScanComplete(HRESULT result) override;
    void SetAddressComplete(LONG transactionId, HRESULT result, ULONG commError) override;
    void NotifyBusError(LONG reason) override;

private:
    // Runs one report; a failure is traced ("Unexpected exception") and
    // swallowed: the I/O channel's worker must go on.
    template <class Report>
    void Forward(LPCWSTR method, Report&& report) noexcept;

    CCmRef<CcChannel> m_channel;
};

// Scopes a change of the data set: with context 0 it opens a context of its
// own (with the frame's lock) and ends it again; with any other number it
// works inside the caller's context.
class CcModificationContext {
public:
    CcModificationContext(CdsDataSetPtr dataSet, ULONG context);
    // Ends an own context that End did not (a failed change); never throws.
    virtual ~CcModificationContext();

    // Ends an own context; its failure is thrown.
    void End();

    CcModificationContext(const CcModificationContext&) = delete;
    CcModificationContext& operator=(const CcModificationContext&) = delete;

private:
    CdsDataSetPtr m_dataSet;
    ULONG m_context = 0;
    bool m_owned = false;
};

class CcChannel : public CComObjectRootEx<CComMultiThreadModel>,
                  public IQuamberChannel4,
                  public IQuamberCommunication,
                  public IQuamberBusScan,
                  public IFdtChannel,
                  public IFdtChannelActiveXInformation,
                  public IFdtChannelSubTopology,
                  public IFdtCommunication,
                  public IFdtFunctionBlockData,
                  public ISupportErrorInfo {
public:
    BEGIN_COM_MAP(CcChannel)
        COM_INTERFACE_ENTRY2(IQuamberChannel, IQuamberChannel4)
        COM_INTERFACE_ENTRY2(IQuamberChannel2, IQuamberChannel4)
        COM_INTERFACE_ENTRY2(IQuamberChannel3, IQuamberChannel4)
        COM_INTERFACE_ENTRY(IQuamberChannel4)
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberChannel4)
        COM_INTERFACE_ENTRY(IQuamberCommunication)
        COM_INTERFACE_ENTRY(IQuamberBusScan)
        COM_INTERFACE_ENTRY(IFdtChannel)
        COM_INTERFACE_ENTRY(IFdtChannelActiveXInformation)
        COM_INTERFACE_ENTRY(IFdtChannelSubTopology)
        COM_INTERFACE_ENTRY(IFdtCommunication)
        COM_INTERFACE_ENTRY(IFdtFunctionBlockData)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    CcChannel();
    ~CcChannel();

    // One count for all its interfaces: CComObject's.
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;
    HRESULT QueryInterface(REFIID iid, void** object) override = 0;

    // A new channel as the DTM object makes it (one reference).
    static CCmComPtr<CComObject<CcChannel>> Create();

    // ---- binding, run state ----
    // Keeps the gate (counted), its environment and its data set; a null
    // gate is E_POINTER, and any failure leaves the three empty.
    void Initialize(CdtmGate* gate);
    // Binds to the data set's board and runs its I/O channel: true when
    // this call started it, false when it was running already (nothing
    // done).
    bool Run();
    // Stops the I/O channel (at once when stopped). Only once it has
    // stopped are the connections and transactions taken out and each
    // answered as aborted; a failed stop leaves the channel running with
    // everything it holds.
    void Stop();
    // With the lock held: throws unless running (CC_E_STOPPED, or
    // CM_E_WRONG_RUN_STATE while Run or Stop is under way).
    void CheckRunning();
    // With the lock held: 1, 2, ..., 2147483647, 1, ...
    LONG NextTransactionId();
    bool IsRunning() const;

    // ---- accessors ----
    CCmRef<IdtmIoChannel> GetIOChannel() const;
    // The current I/O channel's board name ("" offline): the node of every
    // trace message.
    CCmString GetNodeName() const;
    // The I/O channel's board name, else the data set's.
    CCmString GetEffectiveBoardName() const;
    CdsDataSetPtr GetDataSet() const { return m_dataSet; }
    CCmRef<CdtmEnvironment> GetEnvironment() const { return m_environment; }
    CCmString GetDataSetBoardName() const;
    CCmString GetChannelId() const;
    // The environment's system tag, "/" and the channel id.
    CCmString GetPath() const;

    // ---- connections and transactions (ChannelConnections.cpp) ----
    // Each throws its failure; what a request entered is taken out again.
    void ClientConnect(const CCmGuid& invokeId, const TioStationAddress& station,
                       IQuamberCommunicationEvents* callback);
    void FellowConnect(const CCmGuid& invokeId, const TioStationAddress& station, IFdtCommunicationEvents* callback);
    void Connect(const CCmGuid& invokeId, CCmRef<CcConnection> connection);
    void Disconnect(const CCmGuid& invokeId, const CCmGuid& communicationReference);
    void Read(const CCmGuid& invokeId, const CCmGuid& communicationReference, LONG slot, LONG index, LONG length);
    void Write(const CCmGuid& invokeId, const CCmGuid& communicationReference, LONG slot, LONG index,
               const CCmByteBuffer& data);
    // Drops the connection and its pending requests unanswered; the I/O
    // channel closes the station's connection (when asked and nobody else
    // uses it).
    void AbortConnection(const CCmGuid& communicationReference, bool askIoChannel);
    void CollectConnectionsOnStation(const TioStationAddress& station, CCmList<CCmRef<CcConnection>>& into);

    // ---- answers to the users (ChannelCompletions.cpp) ----
    // Log and response event of one ended transaction; also what Stop
    // answers (E_ABORT).
    void AnswerConnect(const CcConnectTransaction& transaction, const TccCompletion& completion,
                       ULONG maxLenDataUnit);
    void AnswerDisconnect(const CcDisconnectTransaction& transaction, const TccCompletion& completion);
    void AnswerRead(const CcReadTransaction& transaction, const TccCompletion& completion,
                    const CCmByteBuffer& data);
    void AnswerWrite(const CcWriteTransaction& transaction, const TccCompletion& completion);
    void AnswerSetAddress(const CcSetAddressTransaction& transaction, HRESULT result, ULONG commError);
    // The connection's user hears that it is lost (a fellow's connection
    // is then dropped on the event thread).
    void IndicateAbort(const CCmRef<CcConnection>& connection);
    // Stop: the user hears of the loss; nothing is asked of the channel.
    void IndicateStopped(const CcConnection& connection);

    // ---- bus scan and station addresses (ChannelScan.cpp) ----
    void RunFrameScan(const CCmGuid& invokeId);
    void RunClientScan(const CCmGuid& invokeId, const CCmArray<UCHAR>& addresses, IQuamberBusScanEvents* callback);
    // Stops whatever scan runs (none: nothing happens).
    void StopBusScan();
    void SetAddress(const CCmGuid& invokeId, LONG oldAddress, LONG newAddress, IQuamberSetAddressEvents* callback);
    // The bus-error message of that reason was closed.
    void BusErrorMessageClosed(LONG reason);

    // ---- the I/O channel's reports (on its worker or the requesting thread) ----
    void IOConnectComplete(LONG transactionId, HRESULT local, ULONG commError, BYTE errorDecode, BYTE errorCode1,
                           BYTE errorCode2, ULONG maxLenDataUnit);
    void IODisconnectComplete(LONG transactionId, HRESULT local, ULONG commError);
    void IOReadComplete(LONG transactionId, HRESULT local, ULONG commError, BYTE errorDecode, BYTE errorCode1,
                        BYTE errorCode2, const CCmByteBuffer& data);
    void IOWriteComplete(LONG transactionId, HRESULT local, ULONG commError, BYTE errorDecode, BYTE errorCode1,
                         BYTE errorCode2);
    void IOConnectionFailed(const TioStationAddress& station, HRESULT local, ULONG commError);
    void IOStationFound(const TioStationInfo& station, LONG position, LONG count);
    void IONoStationFound(const TioStationAddress& station, ULONG commError, LONG position, LONG count);
    void IOScanComplete(HRESULT result);
    void IOSetAddressComplete(LONG transactionId, HRESULT result, ULONG commError);
    void IONotifyBusError(LONG reason);

    // ---- IQuamberChannel family ----
    HRESULT get_BoardName(BSTR* boardName) override;
    HRESULT put_BoardName(BSTR boardName) override;
    HRESULT get_MasterAddress(LONG* value) override;
    HRESULT put_MasterAddress(LONG value) override;
    HRESULT get_BaudRate(TioBaudRate* value) override;
    HRESULT put_BaudRate(TioBaudRate value) override;
    HRESULT get_HighestAddress(LONG* value) override;
    HRESULT put_HighestAddress(LONG value) override;
    HRESULT get_MaxRetryCount(LONG* value) override;
    HRESULT put_MaxRetryCount(LONG value) override;
    HRESULT get_GapUpdateRate(LONG* value) override;
    HRESULT put_GapUpdateRate(LONG value) override;
    HRESULT get_SlotTime(LONG* value) override;
    HRESULT put_SlotTime(LONG value) override;
    HRESULT get_QuietTime(LONG* value) override;
    HRESULT put_QuietTime(LONG value) override;
    HRESULT get_TargetRotationTime(LONG* value) override;
    HRESULT put_TargetRotationTime(LONG value) override;
    HRESULT get_SetupTime(LONG* value) override;
    HRESULT put_SetupTime(LONG value) override;
    HRESULT get_MinDelay(LONG* value) override;
    HRESULT put_MinDelay(LONG value) override;
    HRESULT get_MaxDelay(LONG* value) override;
    HRESULT put_MaxDelay(LONG value) override;
    HRESULT SetBoardName(ULONG modificationContext, BSTR boardName) override;
    HRESULT SetMasterAddress(ULONG modificationContext, LONG masterAddress) override;
    HRESULT SetBaudRate(ULONG modificationContext, TioBaudRate baudRate) override;
    HRESULT SetHighestAddress(ULONG modificationContext, LONG highestAddress) override;
    HRESULT SetMaxRetryCount(ULONG modificationContext, LONG maxRetryCount) override;
    HRESULT SetGapUpdateRate(ULONG modificationContext, LONG gapUpdateRate) override;
    HRESULT SetSlotTime(ULONG modificationContext, LONG slotTime) override;
    HRESULT SetQuietTime(ULONG modificationContext, LONG quietTime) override;
    HRESULT SetTargetRotationTime(ULONG modificationContext, LONG targetRotationTime) override;
    HRESULT SetSetupTime(ULONG modificationContext, LONG setupTime) override;
    HRESULT SetMinDelay(ULONG modificationContext, LONG minDelay) override;
    HRESULT SetMaxDelay(ULONG modificationContext, LONG maxDelay) override;
    HRESULT IsDuplicateBoardName(VARIANT_BOOL* duplicate) override;
    HRESULT IsOnline(VARIANT_BOOL* online) override;
    HRESULT SetDeviceAddress(BSTR invokeId, LONG oldAddress, LONG newAddress,
                             IQuamberSetAddressEvents* events) override;
    HRESULT get_LastAddedChild(BSTR* systemTag) override;
    HRESULT get_IOChannel(IQuamberIOChannel** ioChannel) override;
    HRESULT get_ScanStartAddress(BYTE* address) override;
    HRESULT put_ScanStartAddress(BYTE address) override;
    HRESULT get_ScanEndAddress(BYTE* address) override;
    HRESULT put_ScanEndAddress(BYTE address) override;
    HRESULT SetScanStartAddress(ULONG modificationContext, BYTE address) override;
    HRESULT SetScanEndAddress(ULONG modificationContext, BYTE address) override;

    // ---- IQuamberCommunication (ChannelCommunication.cpp) ----
    HRESULT Connect(BSTR invokeId, BYTE address, BYTE api, IQuamberCommunicationEvents* callback) override;
    HRESULT Disconnect(BSTR invokeId, BSTR communicationReference) override;
    HRESULT AbortConnection(BSTR communicationReference) override;
    HRESULT Read(BSTR invokeId, BSTR communicationReference, BYTE slot, BYTE index) override;
    HRESULT Write(BSTR invokeId, BSTR communicationReference, BYTE slot, BYTE index, BSTR value) override;

    // ---- IQuamberBusScan (ChannelScan.cpp) ----
    HRESULT StartScan(BSTR invokeId, SAFEARRAY* addresses, IQuamberBusScanEvents* callback) override;
    HRESULT StopScan() override;

    // ---- IFdtChannelSubTopology (the scan in ChannelScan.cpp, the children in ChannelFdt.cpp) ----
    HRESULT ScanRequest(BSTR invokeId, VARIANT_BOOL* result) override;
    HRESULT ValidateAddChild(BSTR childSystemTag, VARIANT_BOOL* result) override;
    HRESULT ValidateRemoveChild(BSTR childSystemTag, VARIANT_BOOL* result) override;
    HRESULT OnAddChild(BSTR childSystemTag) override;
    HRESULT OnRemoveChild(BSTR childSystemTag) override;

    // ---- IFdtCommunication ----
    // ChannelCommunication.cpp: the requests; the request documents carry
    // the communication reference (Abort too).
    HRESULT Abort(BSTR request) override;
    HRESULT ConnectRequest(IFdtCommunicationEvents* callback, BSTR invokeId, BSTR protocolId, BSTR request,
                           VARIANT_BOOL* result) override;
    HRESULT DisconnectRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result) override;
    HRESULT TransactionRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result) override;
    // ChannelFdt.cpp: the protocols and the declined sequences.
    HRESULT GetSupportedProtocols(BSTR* protocols) override;
    HRESULT SequenceBegin(BSTR sequenceDescription, VARIANT_BOOL* result) override;
    HRESULT SequenceStart(BSTR invokeId, VARIANT_BOOL* result) override;
    HRESULT SequenceEnd(BSTR invokeId, VARIANT_BOOL* result) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    // ---- FDT channel interfaces (ChannelFdt.cpp; no error information) ----
    HRESULT GetChannelPath(BSTR* path) override;
    HRESULT GetChannelParameters(BSTR parameterPath, BSTR protocolId, BSTR* parameters) override;
    HRESULT SetChannelParameters(BSTR parameterPath, BSTR protocolId, BSTR parameters,
                                 VARIANT_BOOL* result) override;
    HRESULT GetChannelActiveXGuid(BSTR functionCall, BSTR* guid) override;
    HRESULT GetChannelActiveXProgId(BSTR functionCall, BSTR* progId) override;
    HRESULT GetChannelFunctions(BSTR operationState, BSTR* functions) override;
    HRESULT SelectFBInstance(BSTR instance, VARIANT_BOOL* result) override;
    HRESULT GetFBInstanceData(BSTR instance, BSTR* data) override;

    // The bus categories a child DTM requires, in its parameter document's
    // order (a category twice when two entries require it); a device type
    // without BusCategories requires DPV1. Failures are thrown after the
    // child has been given back to the frame.
    CCmArray<CCmGuid> GetProtocolsRequiredByChild(const CCmString& systemTag);

private:
    friend class CcChannelTestAccess;

    // The life-cycle state must be one of those given; else "Called in wrong
    // state %d" and E_FAIL (no environment: E_POINTER).
    void RequireState(LPCWSTR method, std::initializer_list<ULONG> accepted) const;

    using ConnectionMap = CCmMap<CCmGuid, CCmRef<CcConnection>>;
    using TransactionMap = CCmMap<LONG, CCmRef<CcTransaction>>;

    // What Stop takes out of a stopped channel, answered outside the lock.
    struct Outstanding {
        CCmArray<CCmRef<CcTransaction>> transactions;
        CCmArray<CCmRef<CcConnection>> connections;
    };

    CdsDataSetPtr RequiredDataSet() const;
    // Throws the own code with the environment's texts.
    template <class... A>
    [[noreturn]] void Throw(HRESULT code, const A&... args) const;
    // Run's steps outside the lock: the data set's board, its I/O channel.
    CCmRef<IdtmIoChannel> FindIoChannel() const;
    Outstanding TakeOutstanding();
    void AnswerStopped(const Outstanding& outstanding);

    // The setters' and the values' common forms (ChannelProperties.cpp).
    HRESULT SetBusParameter(LPCWSTR method, ULONG context, LONG TdsBusParameters::*field, LONG value);
    HRESULT GetBusParameter(LPCWSTR method, LONG TdsBusParameters::*field, LONG* value);
    template <class Change>
    HRESULT Modify(LPCWSTR method, ULONG context, Change&& change);

    CCmRef<ICmLockable> m_lock;
    // A transaction of the map taken out under the lock (none: empty).
    template <class T>
    CCmRef<T> TakeTransaction(TransactionMap& map, LONG transactionId);
    // With the lock held: the connection of the reference, or
    // CM_E_INVALID_COMMUNICATION_REFERENCE.
    CCmRef<CcConnection> LookupConnection(LPCWSTR method, const CCmGuid& communicationReference);
    // With the lock held: another connection of the map leads to the station.
    bool IsStationShared(const TioStationAddress& station) const;
    // With the lock held: the connection of the reference, taken out of
    // the map.
    CCmRef<CcConnection> TakeConnection(LPCWSTR method, const CCmGuid& communicationReference);
    // With the lock held: the transactions of the map on the connection,
    // taken out into `dropped`.
    void DropTransactionsOf(TransactionMap& map, const CcConnection& connection,
                            CCmArray<CCmRef<CcTransaction>>& dropped);
    // Calls the I/O channel, outside the lock (none: E_POINTER thrown); a
    // refusal is traced with `refused` (node, hr) and given back.
    using IoChannelRequest = std::function<HRESULT(IdtmIoChannel&)>;
    HRESULT CallIoChannel(LPCWSTR method, LPCWSTR refused, const CCmRef<IdtmIoChannel>& ioChannel,
                          const IoChannelRequest& request);
    // Asks the I/O channel for the request of a transaction already in its
    // map; when it is not taken, the transaction leaves the map and the
    // failure is thrown.
    void AskIoChannel(LPCWSTR method, LPCWSTR refused, TransactionMap& map, LONG transactionId,
                      const CCmRef<IdtmIoChannel>& ioChannel, const IoChannelRequest& request);
    // A transfer on a connection: Read and Write share every step but their
    // texts, transaction and request.
    struct TransferTexts {
        LPCWSTR method;
        LPCWSTR requested;   // node, invoke id, reference, slot, index
        LPCWSTR asking;      // node, transaction id
        LPCWSTR refused;     // node, hr
    };
    template <class T, class Request>
    void Transfer(const TransferTexts& texts, TransactionMap& map, const CCmGuid& invokeId,
                  const CCmGuid& communicationReference, LONG slot, LONG index, Request&& request);
    // A completion: takes the transaction out of its map and answers it
    // (an id the map does not hold is traced and dropped). CompleteConnect
    // lets nothing out; the others throw a failure of the answer.
    void CompleteConnect(LONG transactionId, const TccCompletion& completion, ULONG maxLenDataUnit) noexcept;
    void CompleteDisconnect(LONG transactionId, const TccCompletion& completion);
    void CompleteRead(LONG transactionId, const TccCompletion& completion, const CCmByteBuffer& data);
    void CompleteWrite(LONG transactionId, const TccCompletion& completion);
    // The TLQ log of a completed request (nothing on success).
    void LogCompletion(const TccCompletion& completion, LPCWSTR abortedKey, LPCWSTR failedKey,
                       const CCmRef<CcConnection>& connection, const CcTransferTransaction* transfer);
    // The error a failed completion is logged with.
    CCmRef<CCmError> CompletionError(const TccCompletion& completion) const;
    CCmString DeviceTag() const;
    // A scan's common start; the frame scan's list is built after the kind
    // is set.
    void StartScanning(LPCWSTR method, TccScanKind kind, const CCmGuid& invokeId, CCmArray<UCHAR> addresses,
                       IQuamberBusScanEvents* callback);
    CCmArray<UCHAR> FrameScanAddresses() const;
    // The scan under way (kind none: no scan).
    struct TccScan {
        TccScanKind kind = ccScanKindNone;
        CCmGuid invokeId;
        CCmComPtr<IQuamberBusScanEvents> callback;
    };
    // With the lock held: the scan under way; EndScan also ends it (what
    // it found stays).
    TccScan CurrentScan() const;
    TccScan EndScan();
    // A frame scan's progress after the station at `position` of `count`.
    void FireScanProgress(LONG position, LONG count);
    // The FDT methods' life-cycle check (6 to 9), the clients' (8).
    void CheckFdtState(LPCWSTR method) const;
    void CheckClientState(LPCWSTR method) const;
    // A null pointer argument: traced with `missing`, thrown as E_POINTER.
    void RequirePointer(LPCWSTR method, const void* pointer, LPCWSTR missing) const;
    // An FDT request's result flag and the life-cycle check.
    void CheckFdtRequest(LPCWSTR method, const VARIANT_BOOL* result) const;
    // An FDT request: body(method) between the entry and exit traces, the
    // accepted request dumped after them; a failure is reported through
    // FdtRequestFailed.
    template <class Body, class Dump>
    HRESULT FdtRequest(LPCWSTR method, LPCWSTR logKey, VARIANT_BOOL* result, Body&& body, Dump&& dump);
    // The FDT requests' common failure report.
    HRESULT FdtRequestFailed(LPCWSTR method, LPCWSTR logKey, VARIANT_BOOL* result) noexcept;

    CCmRef<CdtmGate> m_gate;
    CCmRef<CdtmEnvironment> m_environment;
    CdsDataSetPtr m_dataSet;
    TccRunState m_runState = ccRunStateStopped;
    bool m_changing = false;
    CCmRef<IdtmIoChannel> m_ioChannel;
    // Its board name, read when it is bound (the I/O channel's own lock is
    // never taken under the channel's).
    CCmString m_nodeName;
    CCmRef<CcIOResponseSink> m_responseSink;
    ConnectionMap m_connections{17};
    TransactionMap m_connectTransactions{17};
    TransactionMap m_disconnectTransactions{17};
    TransactionMap m_readTransactions{17};
    TransactionMap m_writeTransactions{17};
    TransactionMap m_setAddressTransactions{17};
    LONG m_nextTransactionId = 1;
    TccScanKind m_scanKind = ccScanKindNone;
    CCmGuid m_scanInvokeId;
    CCmComPtr<IQuamberBusScanEvents> m_scanCallback;
    CCmArray<TioStationInfo> m_stationsFound;
    CCmString m_lastAddedChild;
    // Reasons whose bus-error message is on its way or open.
    std::vector<LONG> m_busErrorMessages;
};

template <class T>
inline CCmRef<T> CcChannel::TakeTransaction(TransactionMap& map, LONG transactionId)
{
    CCmScopedLock guard(m_lock);
    CCmRef<CcTransaction> transaction;
    if (!map.Lookup(transactionId, transaction))
        return nullptr;
    map.RemoveKey(transactionId);
    return CCmRef<T>(static_cast<T*>(transaction.Get()));
}

using CcChannelObject = CComObject<CcChannel>;
using CcChannelPtr = CCmComPtr<CcChannelObject>;
