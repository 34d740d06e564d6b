// Bus scans, station addresses and bus errors. One scan runs at a time: the
// frame's (the data set's address range, with progress and the topology
// scan response) or a client's (its own list, every address reported).
// Every report reaches its receiver through the event thread; so does the
// bus-error message, which must not hold up the board's worker while the
// user reads it.
#include "Quamber/Communication/Channel.h"

#include "Quamber/Communication/EvClientEvents.h"
#include "Quamber/Communication/EvCommunicationEvents.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Framework/CmErrorInfo.h"

#include <algorithm>

namespace {

constexpr const char16_t* kModule = u"CH";
constexpr const char16_t* kClass = u"LOG";

CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

TraceContext Context(ULONG category, LPCWSTR method) { return {category, kModule, kClass, method}; }

// Runs an IQuamberBusScan method body inside CmComMethod under this file's tags and returns the
// HRESULT that CmComMethod produces for it.
HRESULT BusScanMethod(LPCWSTR method, const std::function<void()>& body) noexcept
{
    return CmComMethod(Tags(method), IQuamberBusScan::Iid, CmErrorSource::None, body);
}

// A null BSTR is parsed as an empty string instead of being wrapped directly.
CCmGuid ParseGuid(BSTR text)
{
    CCmGuid guid;
    guid.Parse(text ? CCmString(text) : CCmString());
    return guid;
}

// Maps a bus-error reason to a text key. Unlisted negative reasons fall to the fatal key and all
// other unlisted reasons, zero included, fall to the generic one: -5 gives buserror_fatal_failure,
// 3 gives buserror_other.
LPCWSTR BusErrorMessageKey(LONG reason)
{
    switch (reason) {
    case -1: return u"buserror_tcpip_failure";
    case 1: return u"buserror_faultaddress";
    case 2: return u"buserror_faultphy";
    case 4: return u"buserror_faultsyn";
    case 19: return u"buserror_macerror";
    case 20: return u"buserror_hwerror";
    default: return reason < 0 ? u"buserror_fatal_failure" : u"buserror_other";
    }
}

// Shows one bus-error message on the event thread and tells the channel
// when the user has closed it.
class CevBusErrorMessageEvent : public CevEvent {
public:
    CevBusErrorMessageEvent(CCmRef<CcChannel> channel, LONG reason, const CCmString& node)
        : m_channel(std::move(channel)), m_reason(reason), m_node(node) {}
    // BusErrorMessageClosed runs after ShowTextKeyMessage returns, and also when there is no
    // environment, so the reason leaves m_busErrorMessages and a later bus error with the same
    // reason can show its message again.
    void Execute() override
    {
        if (CCmRef<CdtmEnvironment> environment = m_channel->GetEnvironment())
            environment->ShowTextKeyMessage(u"buserror_message_title", BusErrorMessageKey(m_reason), m_node);
        m_channel->BusErrorMessageClosed(m_reason);
    }

private:
    // Holds a reference to the channel, so the channel stays alive until the event has run on the
    // event thread.
    CCmRef<CcChannel> m_channel;
    LONG m_reason;
    CCmString m_node;
};

} // namespace

// ---- starting and stopping scans ----

HRESULT CcChannel::ScanRequest(BSTR invokeId, VARIANT_BOOL* result)
{
    // Only a null result pointer makes this return an error code; every other failure is logged
    // and reported as S_OK with VARIANT_FALSE.
    TraceEnter(kModule, kClass, u"ScanRequest");
    try {
        if (!result) {
            TracePrintf(Context(CM_TRACE_ERROR, u"ScanRequest"), u"NULL pbResult");
            throw CCmCodeException(E_POINTER);
        }
        CheckFdtState(u"ScanRequest");
        // Besides whatever CheckFdtState refuses, only the going-offline state is refused here.
        const ULONG state = m_environment->GetState();
        if (state == DTM_STATE_GOING_OFFLINE) {
            TracePrintf(Context(CM_TRACE_ERROR, u"ScanRequest"), u"Called in wrong state %d", state);
            throw CCmCodeException(E_FAIL);
        }
        // VARIANT_TRUE means the scan was started; the frame's answer comes later from
        // IOScanComplete as a scan response event.
        RunFrameScan(ParseGuid(invokeId));
        *result = VARIANT_TRUE;
        TraceLeave(kModule, kClass, u"ScanRequest", S_OK);
        return S_OK;
    } catch (...) {
        // A failure to get the board name is swallowed, so the log entry is still written, with an
        // empty board name.
        const HRESULT code = CmCurrentExceptionCode(Tags(u"ScanRequest"));
        if (m_environment) {
            CCmString board;
            try {
                board = GetEffectiveBoardName();
            } catch (...) {
            }
            m_environment->WriteTLQLog(u"Scan", u"log_error_scanrequest", CmCurrentExceptionError(code), board);
        }
        TraceLeave(kModule, kClass, u"ScanRequest", code);
        if (!result)
            return code;
        *result = VARIANT_FALSE;
        return S_OK;
    }
}

HRESULT CcChannel::StartScan(BSTR invokeId, SAFEARRAY* addresses, IQuamberBusScanEvents* callback)
{
    return BusScanMethod(u"StartScan", [&] {
        CheckClientState(u"StartScan");
        if (!callback)
            throw CCmCodeException(E_POINTER);
        // With upper at -1 the loop below runs zero times; these values are replaced only when the
        // array checks succeed.
        VARTYPE type = VT_EMPTY;
        LONG lower = 0;
        LONG upper = -1;
        // The array must be one-dimensional, of unsigned bytes and start at index 0; bounds 0..2
        // give three addresses.
        if (!addresses || FAILED(SafeArrayGetVartype(addresses, &type)) || type != VT_UI1 ||
            SafeArrayGetDim(addresses) != 1 || FAILED(SafeArrayGetLBound(addresses, 1, &lower)) || lower != 0 ||
            FAILED(SafeArrayGetUBound(addresses, 1, &upper)))
            throw CCmCodeException(E_INVALIDARG);
        CCmArray<UCHAR> list;
        // An empty array (upper bound -1) yields an empty list, which is still passed on as a
        // scan.
        for (LONG i = 0; i <= upper; ++i) {
            UCHAR address = 0;
            const HRESULT hr = SafeArrayGetElement(addresses, &i, &address);
            if (FAILED(hr))
                throw CCmCodeException(hr);
            // The I/O channel is given station addresses only.
            if (address > CC_MAX_STATION_ADDRESS)
                throw CCmCodeException(E_INVALIDARG);
            list.Append(address);
        }
        RunClientScan(ParseGuid(invokeId), list, callback);
    });
}

HRESULT CcChannel::StopScan()
{
    return BusScanMethod(u"StopScan", [&] { StopBusScan(); });
}

CCmArray<UCHAR> CcChannel::FrameScanAddresses() const
{
    // Example: a start of 10 and an end of 12 give 10, 11, 12, while a start of 20 and an end of 5
    // give an empty list.
    const CdsDataSetPtr dataSet = RequiredDataSet();
    // Wider than a byte: an end of 255 must not wrap; nothing above the
    // highest station address goes to the board, and a start above the end
    // is an empty scan.
    const LONG first = dataSet->GetScanStartAddress();
    const LONG last = std::min<LONG>(dataSet->GetScanEndAddress(), CC_MAX_STATION_ADDRESS);
    CCmArray<UCHAR> list;
    for (LONG address = first; address <= last; ++address)
        list.Append(static_cast<UCHAR>(address));
    return list;
}

// Scan state is set under m_lock before RunScan, and the I/O call is made outside the lock. A
// report arriving during the request therefore finds the scan, and a failure undoes only the state
// set here.
void CcChannel::StartScanning(LPCWSTR method, TccScanKind kind, const CCmGuid& invokeId, CCmArray<UCHAR> addresses,
                              IQuamberBusScanEvents* callback)
{
    CmTracedCall(Tags(method), [&] {
        CCmRef<IdtmIoChannel> ioChannel;
        {
            CCmScopedLock guard(m_lock);
            CheckRunning();
            // One scan at a time, whether frame or client. A second request fails with
            // CC_E_SCANNING and leaves the running scan untouched; the guard is released before
            // throwing.
            if (m_scanKind != ccScanKindNone) {
                TracePrintf(Context(CM_TRACE_ERROR, method), u"Called while already scanning (node=%s)",
                            GetNodeName());
                guard.Unlock();
                Throw(CC_E_SCANNING);
            }
            m_scanKind = kind;
            m_scanInvokeId = invokeId;
            // Only a client scan keeps a callback, because a frame scan reports to the container.
            if (kind == ccScanKindClient)
                m_scanCallback = callback;
            // The found list is cleared so that stations from an earlier scan never reach this
            // scan's response.
            m_stationsFound.RemoveAll();
            // A reference to the I/O channel is copied under the lock, so the call after unlocking
            // uses it even if m_ioChannel changes.
            ioChannel = m_ioChannel;
        }
        try {
            // The frame's addresses are read after the state is set. A data-set failure thrown
            // here goes through the same rollback as a failed RunScan.
            if (kind == ccScanKindFrame)
                addresses = FrameScanAddresses();
            const HRESULT hr =
                CallIoChannel(method, u"Failed to start scanning at I/O channel (node=%s,hr=0x%08lx)", ioChannel,
                              [&](IdtmIoChannel& io) { return io.RunScan(addresses); });
            if (FAILED(hr))
                Throw(hr);
        } catch (...) {
            CCmScopedLock guard(m_lock);
            // Only this scan's kind: an empty list may have completed it
            // already inside the request.
            if (m_scanKind == kind && m_scanInvokeId == invokeId)
                m_scanKind = ccScanKindNone;
            throw;
        }
    });
}

void CcChannel::RunFrameScan(const CCmGuid& invokeId)
{
    StartScanning(u"RunFrameScan", ccScanKindFrame, invokeId, CCmArray<UCHAR>(), nullptr);
}

void CcChannel::RunClientScan(const CCmGuid& invokeId, const CCmArray<UCHAR>& addresses,
                              IQuamberBusScanEvents* callback)
{
    StartScanning(u"RunClientScan", ccScanKindClient, invokeId, addresses, callback);
}

CcChannel::TccScan CcChannel::CurrentScan() const
{
    // Snapshot of the scan fields; every caller shown holds m_lock while calling it.
    return {m_scanKind, m_scanInvokeId, m_scanCallback};
}

// Clears the scan and hands back what it was, so the caller can answer that scan's receiver after
// releasing the lock.
CcChannel::TccScan CcChannel::EndScan()
{
    TccScan scan = CurrentScan();
    m_scanKind = ccScanKindNone;
    m_scanInvokeId = CCmGuid();
    m_scanCallback = nullptr;
    return scan;
}

void CcChannel::FireScanProgress(LONG position, LONG count)
{
    // The position is zero-based: position 9 of count 20 gives (10*100)/20 = 50 percent, and a
    // count of 0 gives 100.
    const LONG percent = count > 0 ? (position + 1) * 100 / count : 100;
    FireEvent(new CevProgressEvent(m_environment->GetContainer(), m_environment->ResolveTextKey(u"scanprogress_title"),
                                   percent, true));
}

// The scan state is ended under the lock before the I/O channel is asked to stop. An
// IOScanComplete arriving afterwards finds no scan and returns, so each scan is answered once.
void CcChannel::StopBusScan()
{
    CmTracedCall(Tags(u"StopScan"), [&] {
        CCmRef<IdtmIoChannel> ioChannel;
        TccScan scan;
        {
            CCmScopedLock guard(m_lock);
            CheckRunning();
            if (m_scanKind == ccScanKindNone)
                return;
            scan = EndScan();
            ioChannel = m_ioChannel;
        }
        const HRESULT hr =
            CallIoChannel(u"StopScan", u"Failed to stop scanning at I/O channel (node=%s,hr=0x%08lx)", ioChannel,
                          [](IdtmIoChannel& io) { return io.StopScan(); });
        if (FAILED(hr))
            Throw(hr);
        // The frame hears nothing of a stopped scan.
        if (scan.kind == ccScanKindClient)
            FireEvent(new CevClientScanErrorResponse(scan.callback.Get(), scan.invokeId, E_ABORT));
    });
}

// ---- scan reports ----

void CcChannel::IOStationFound(const TioStationInfo& station, LONG position, LONG count)
{
    TracePrintf(Context(CM_TRACE_INFO, u"IOStationFound"), u"Station found (node=%s,adr=%d,ident=%d)", GetNodeName(),
                station.Address.BusAddress, station.IdentNumber);
    TccScan scan;
    {
        CCmScopedLock guard(m_lock);
        // Reports that arrive with no scan running, for example after a stop, are dropped.
        if (m_scanKind == ccScanKindNone)
            return;
        // Stations are collected for both kinds, but only the frame's completion response passes
        // the list on.
        m_stationsFound.Append(station);
        scan = CurrentScan();
    }
    if (scan.kind == ccScanKindFrame) {
        FireScanProgress(position, count);
    } else if (scan.kind == ccScanKindClient) {
        // The client receives a one-based position: position 0 of 5 arrives as 1 of 5.
        FireEvent(new CevClientStationFoundResponse(scan.callback.Get(), scan.invokeId, station,
                                                    static_cast<ULONG>(position + 1), static_cast<ULONG>(count)));
    } else {
        TracePrintf(Context(CM_TRACE_WARN, u"IOStationFound"), u"Unrecognized scan kind");
    }
}

void CcChannel::IONoStationFound(const TioStationAddress& station, ULONG commError, LONG position, LONG count)
{
    TracePrintf(Context(CM_TRACE_INFO, u"IONoStationFound"), u"No station found (node=%s,adr=%d,comm=0x%04x)",
                GetNodeName(), station.BusAddress, commError);
    TccScan scan;
    {
        CCmScopedLock guard(m_lock);
        if (m_scanKind == ccScanKindNone)
            return;
        scan = CurrentScan();
    }
    if (scan.kind == ccScanKindFrame) {
        FireScanProgress(position, count);
    } else if (scan.kind == ccScanKindClient) {
        // Same one-based conversion as for a found station; no station is added to the found list.
        FireEvent(new CevClientNoStationFoundResponse(scan.callback.Get(), scan.invokeId, station, commError,
                                                      static_cast<ULONG>(position + 1), static_cast<ULONG>(count)));
    } else {
        TracePrintf(Context(CM_TRACE_WARN, u"IONoStationFound"), u"Unrecognized scan kind");
    }
}

void CcChannel::IOScanComplete(HRESULT result)
{
    const CCmString node = GetNodeName();
    // A non-negative result counts as success, the same test SUCCEEDED makes.
    if (result >= 0)
        TracePrintf(Context(CM_TRACE_INFO, u"IOScanComplete"), u"Scan completed successfully (node=%s)", node);
    else
        TracePrintf(Context(CM_TRACE_INFO, u"IOScanComplete"), u"Scan completed with failure (node=%s,hr=0x%08lx)",
                    node, static_cast<ULONG>(result));
    TccScan scan;
    CCmArray<TioStationInfo> stations;
    {
        CCmScopedLock guard(m_lock);
        if (m_scanKind == ccScanKindNone)
            return;
        // The list is copied and cleared under the lock, and the events are fired after it is
        // released.
        stations = m_stationsFound;
        m_stationsFound.RemoveAll();
        scan = EndScan();
    }
    if (result < 0 && m_environment) {
        // An abort is logged as information text and any other failure as an error entry; both
        // happen only when an environment exists.
        if (result == E_ABORT)
            m_environment->WriteTLQLogText(u"Scan", u"log_info_scan_aborted", node);
        else
            m_environment->WriteTLQLog(u"Scan", u"log_error_scan_failed", CreateError(m_environment.Get(), result),
                                       node);
    }
    if (scan.kind == ccScanKindFrame) {
        // The frame gets its response also after a failure, with what was found.
        const CCmRef<CdtmContainer> container = m_environment->GetContainer();
        // The progress display is closed at 100 percent before the response carries the stations
        // found, even an empty list.
        FireEvent(new CevProgressEvent(container, CCmString(), 100, false));
        FireEvent(new CevScanResponseEvent(container, scan.invokeId, stations));
    } else if (scan.kind == ccScanKindClient) {
        // A client gets exactly one of the complete or error responses, the latter carrying the
        // failing result.
        if (result >= 0)
            FireEvent(new CevClientScanCompleteResponse(scan.callback.Get(), scan.invokeId));
        else
            FireEvent(new CevClientScanErrorResponse(scan.callback.Get(), scan.invokeId, result));
    } else {
        TracePrintf(Context(CM_TRACE_WARN, u"IOScanComplete"), u"Unrecognized scan kind");
    }
}

// ---- station addresses ----

HRESULT CcChannel::SetDeviceAddress(BSTR invokeId, LONG oldAddress, LONG newAddress,
                                    IQuamberSetAddressEvents* events)
{
    return CmComMethod(Tags(u"SetDeviceAddress"), IQuamberChannel::Iid, CmErrorSource::None, [&] {
        if (!events)
            throw CCmCodeException(E_POINTER);
        SetAddress(ParseGuid(invokeId), oldAddress, newAddress, events);
    });
}

void CcChannel::SetAddress(const CCmGuid& invokeId, LONG oldAddress, LONG newAddress,
                           IQuamberSetAddressEvents* callback)
{
    CmTracedCall(Tags(u"SetAddress"), [&] {
        CCmRef<IdtmIoChannel> ioChannel;
        LONG tid = 0;
        {
            CCmScopedLock guard(m_lock);
            CheckRunning();
            // The transaction is stored under its new id before the I/O channel is asked, so a
            // completion reported during the request can already find it by that id.
            tid = NextTransactionId();
            m_setAddressTransactions.SetAt(
                tid, CCmRef<CcTransaction>(new CcSetAddressTransaction(invokeId, tid, oldAddress, newAddress, callback)));
            ioChannel = m_ioChannel;
        }
        // The I/O channel checks the addresses itself (refusing one above
        // 126 as well as a negative one, which wraps above it here).
        AskIoChannel(u"SetAddress", u"Failed to start setting address at I/O channel (node=%s,hr=0x%08lx)",
                     m_setAddressTransactions, tid, ioChannel, [&](IdtmIoChannel& io) {
                         return io.SetAddress(tid, static_cast<ULONG>(oldAddress), static_cast<ULONG>(newAddress));
                     });
    });
}

void CcChannel::IOSetAddressComplete(LONG tid, HRESULT result, ULONG commError)
{
    const TraceContext info = Context(CM_TRACE_INFO, u"IOSetAddressComplete");
    if (result >= 0)
        TracePrintf(info, u"Set address completed successfully (node=%s,tid=%ld)", GetNodeName(), tid);
    else
        TracePrintf(info, u"Set address completed with failure (node=%s,tid=%ld,hr=0x%08lx,comm=0x%04x)",
                    GetNodeName(), tid, static_cast<ULONG>(result), commError);
    CCmRef<CcSetAddressTransaction> transaction =
        TakeTransaction<CcSetAddressTransaction>(m_setAddressTransactions, tid);
    // An id with no stored transaction is traced as a warning and gets no response.
    if (!transaction) {
        TracePrintf(Context(CM_TRACE_WARN, u"IOSetAddressComplete"),
                    u"Invalid set address transaction id (node=%s,tid=%ld)", GetNodeName(), tid);
        return;
    }
    AnswerSetAddress(*transaction, result, commError);
}

void CcChannel::AnswerSetAddress(const CcSetAddressTransaction& transaction, HRESULT result, ULONG commError)
{
    // The raw environment pointer may be null; CreateError below receives it either way.
    ICmEnvironment* environment = m_environment.Get();
    if (result < 0 && m_environment) {
        const CCmString node = GetNodeName();
        if (result == E_ABORT) {
            m_environment->WriteTLQLogText(u"SetAddress", u"log_info_setaddress_aborted", node,
                                           transaction.GetOldAddress());
        } else {
            CCmRef<CCmError> error;
            // The log's error comes from the result when it lies in the own-code range; otherwise
            // it is a plain E_FAIL error with empty text when there is no comm error, or is built
            // from the comm error value.
            if (result >= CM_E_FIRST_OWN_CODE && result <= CM_E_LAST_OWN_CODE)
                error = CreateError(environment, result);
            else if (commError == 0)
                error = new CCmError(E_FAIL, CCmString());
            else
                error = CreateErrorFromValue(environment, commError);
            m_environment->WriteTLQLog(u"SetAddress", u"log_error_setaddress_failed", error, node,
                                       transaction.GetOldAddress());
        }
    }
    // The callback's error is built from the result alone and stays null on success, independent
    // of the logged error above.
    CCmRef<CCmError> error;
    if (result < 0)
        error = CreateError(environment, result);
    FireEvent(new CevSetAddressResponseEvent(transaction.GetCallback().Get(), transaction.GetInvokeId(), error));
}

// ---- bus errors ----

void CcChannel::IONotifyBusError(LONG reason)
{
    // The log entry is written for every bus error, repeats included; only the message shown to
    // the user is deduplicated.
    const CCmString node = GetNodeName();
    TracePrintf(Context(CM_TRACE_INFO, u"IONotifyBusError"), u"Bus error (node=%s,comm=0x%04x)", node,
                static_cast<ULONG>(reason));
    if (m_environment) {
        ICmEnvironment* environment = m_environment.Get();
        // A negative reason goes through CreateErrorFromValue as an unsigned value (-1 becomes
        // 0xFFFFFFFF); any other reason goes through CreateErrorFromStatus.
        const CCmRef<CCmError> error =
            reason < 0 ? CreateErrorFromValue(environment, static_cast<ULONG>(reason))
                       : CreateErrorFromStatus(environment, reason);
        m_environment->WriteTLQLog(u"Connection", u"log_error_communication_stopped", error, node);
    }
    {
        // One message per reason while the user has not closed it.
        CCmScopedLock guard(m_lock);
        if (std::find(m_busErrorMessages.begin(), m_busErrorMessages.end(), reason) != m_busErrorMessages.end())
            return;
        m_busErrorMessages.push_back(reason);
    }
    try {
        // If firing fails, the reason is released again so that a later bus error can still show
        // its message, and the exception is rethrown.
        FireEvent(new CevBusErrorMessageEvent(CCmRef<CcChannel>(this), reason, node));
    } catch (...) {
        BusErrorMessageClosed(reason);
        throw;
    }
}

void CcChannel::BusErrorMessageClosed(LONG reason)
{
    CCmScopedLock guard(m_lock);
    // Erase-remove drops every entry equal to the reason, so one close re-enables that reason even
    // if it was somehow listed twice.
    m_busErrorMessages.erase(std::remove(m_busErrorMessages.begin(), m_busErrorMessages.end(), reason),
                             m_busErrorMessages.end());
}
