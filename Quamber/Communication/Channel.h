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
// ChannelResponseSink.cpp (the I/O channel's reports).
#pragma once

#include "Platform/Com/AtlCom.h"
#include "Quamber/Communication/ChannelRecords.h"
#include "Quamber/Communication/IoChannelInterface.h"
#include "Quamber/Core/DataSet.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Framework/CmGuid.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmMap.h"

class CdtmGate;
class CcChannel;

// The channel's own codes (texts: the language file's "error_%08lx").
inline constexpr HRESULT CC_E_NO_BOARD_NAME = HResult(0xC2000000);      // argument: channel id
inline constexpr HRESULT CC_E_BOARD_NOT_FOUND = CM_E_IO_CHANNEL_NOT_FOUND;   // board name, channel id
inline constexpr HRESULT CC_E_STOPPED = HResult(0xC2000002);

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
                  public ISupportErrorInfo {
public:
    BEGIN_COM_MAP(CcChannel)
        COM_INTERFACE_ENTRY2(IQuamberChannel, IQuamberChannel4)
        COM_INTERFACE_ENTRY2(IQuamberChannel2, IQuamberChannel4)
        COM_INTERFACE_ENTRY2(IQuamberChannel3, IQuamberChannel4)
        COM_INTERFACE_ENTRY(IQuamberChannel4)
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberChannel4)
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
    // Binds to the data set's board and runs its I/O channel (at once when
    // running).
    void Run();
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

    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

private:
    friend class CcChannelTestAccess;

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
    CCmRef<CdtmGate> m_gate;
    CCmRef<CdtmEnvironment> m_environment;
    CdsDataSetPtr m_dataSet;
    TccRunState m_runState = ccRunStateStopped;
    bool m_changing = false;
    CCmRef<IdtmIoChannel> m_ioChannel;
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
};

using CcChannelObject = CComObject<CcChannel>;
using CcChannelPtr = CCmComPtr<CcChannelObject>;
