/*
 * Executes the events that answer FDT callers, the frame and the set-address client. Every Execute
 * runs its steps inside RunEvent, checks its callee with Require, makes one call to the caller and
 * only traces a failed HRESULT. The connect, disconnect and transaction responses build their XML
 * through CommunicationDocument in up to three forms: the normal response element, the same
 * element carrying the three DPV1 error bytes, or a lone communication error with a tag. After its
 * call returns, every event except progress and set-address assigns a dump closure over copied
 * strings, which RunEvent runs after the leave trace.
 */
#include "Quamber/Communication/EvCommunicationEvents.h"

#include "Quamber/Communication/Channel.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmDump.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Xml/NxmlDTMInformation.h"
#include "Quamber/Xml/NxmlDTMTopologyScan.h"
#include "Quamber/Xml/NxmlFDTDataTypes.h"
#include "Quamber/Xml/NxmlFDTProfibusDPV1Communication.h"

namespace {

// Module name shared by every trace of this file.
constexpr const char16_t* kModule = u"EV";

// Trace context for TracePrintf: the given category with this module, the event's short class name
// and the method Execute.
TraceContext Context(ULONG category, LPCWSTR className) { return {category, kModule, className, u"Execute"}; }

// The common frame of every Execute: entry, the steps, exit; a framework
// failure ends the event and is traced with the exit. `dump` runs after the
// exit, only when the callback was reached.
template <class Steps>
void RunEvent(LPCWSTR className, Steps&& steps)
{
    // Entry is traced before any step, so a failing Require is still matched by a leave trace
    // carrying its code.
    TraceEnter(kModule, className, u"Execute");
    // Stays empty unless a step assigns it, which every step does only after its callback
    // returned. A throw before that point leaves nothing to dump.
    std::function<void()> dump;
    // Only CCmException is caught here. Other exception types leave Execute without a leave trace
    // and without the dump.
    try {
        steps(dump);
        TraceLeave(kModule, className, u"Execute", S_OK);
    } catch (const CCmException& e) {
        // A step after the callback (the abort's drop) may fail: the call
        // was made all the same and is dumped.
        TraceLeave(kModule, className, u"Execute", e.GetCode());
    }
    // This sits outside the try, so the dump runs after the leave trace whether or not a late step
    // threw, and its own exceptions are not caught here.
    if (dump)
        dump();
}

// Throws E_POINTER for an empty pointer. It serves CCmComPtr and CCmRef alike because it only
// tests the pointer in a boolean context.
template <class P>
void Require(const P& pointer)
{
    if (!pointer)
        throw CCmCodeException(E_POINTER);
}

// Succeeding results, S_FALSE included, are not traced. A failure is traced at error level with
// the HRESULT cast to unsigned, matching the 0x%08lx in each format.
void TraceCallFailure(LPCWSTR className, LPCWSTR format, HRESULT hr)
{
    if (FAILED(hr))
        TracePrintf(Context(CM_TRACE_ERROR, className), format, static_cast<ULONG>(hr));
}

using namespace NxmlFDTProfibusDPV1Communication;

// A new communication document: its root with "fdt" declared.
struct CommunicationDocument {
    // Initialised before the constructor body runs, so the document exists when CreateRoot is
    // called on it.
    CCmRef<CXMLDocument> document = CXMLDocument::NewDocument();
    CCmRef<CFDT> root;

    CommunicationDocument()
    {
        root = document->CreateRoot();
        // Declared once on the root for the fdt data-type elements added beneath it, such as the
        // communication error.
        root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
    }
    // In the error form this element is the root's only child: no response element is created
    // beside it.
    void AddCommunicationError(LONG error, const CCmString& tag)
    {
        CCmRef<NxmlFDTDataTypes::CCommunicationError> element = root->CreateCommunicationError();
        // The LONG is cast to the enumeration unchecked, so the value the event was built with is
        // written as it stands.
        element->SetCommunicationError(static_cast<NxmlFDTDataTypes::CommunicationError>(error));
        element->SetTag(tag);
    }
    CCmString Text() const { return document->GetXml(); }
};

// A template, so the same filling serves whatever wrapper element CreateSrcNetworkAddress and
// CreateDestNetworkAddress return. Each wrapper gets one NetworkAddress child with api, scl and
// MAC.
template <class Address>
void FillNetworkAddress(Address& parent, LONG api, LONG scl, const CCmByteBuffer& mac)
{
    CCmRef<CNetworkAddress> address = parent.CreateNetworkAddress();
    address->SetApi(api);
    address->SetScl(scl);
    address->SetNetworkMACAddress(mac);
}

} // namespace

// All three bytes are kept when any is nonzero, and none when all are zero. For example, (0, 0, 5)
// gives the bytes 00 00 05 and (0, 0, 0) gives an empty buffer, so a success writes an empty
// errorCode.
CCmByteBuffer MakeThreeByteBuffer(BYTE decode, BYTE code1, BYTE code2)
{
    CCmByteBuffer bytes;
    if (decode || code1 || code2) {
        const BYTE three[] = {decode, code1, code2};
        bytes.Assign(three, 3);
    }
    return bytes;
}

// The zero-count case returns before the null check. So (nullptr, 0) yields an empty string, while
// a null pointer with a nonzero count throws E_POINTER.
CCmString BytesToString(const BYTE* bytes, ULONG count)
{
    if (count == 0)
        return CCmString();
    if (!bytes)
        throw CCmCodeException(E_POINTER);
    // Widens byte by byte: the bytes 0x41 0xE9 become the two units U+0041 U+00E9.
    std::u16string text(bytes, bytes + count);
    return CCmString(text.c_str(), count);
}

// Without a running manager it throws E_POINTER and the event is not fired.
void FireEvent(CCmRef<CevEvent> event)
{
    CCmRef<CevManager> manager = CevManager::GetInstance();
    if (!manager)
        throw CCmCodeException(E_POINTER);
    manager->Fire(event);
}

// ---- connect ----

CevConnectResponseEvent::CevConnectResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                                 const TioStationAddress& station,
                                                 const CCmGuid& communicationReference, ULONG maxLenDataUnit)
    : m_callback(callback), m_invokeId(invokeId), m_station(station), m_communicationReference(communicationReference),
      m_maxLenDataUnit(maxLenDataUnit)
{
}

// Refusal form: the communication reference stays default and the maximum length stays 0, and
// Execute writes both into the response together with the error bytes.
CevConnectResponseEvent::CevConnectResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                                 const TioStationAddress& station, BYTE decode, BYTE code1, BYTE code2)
    : m_callback(callback), m_invokeId(invokeId), m_station(station), m_decode(decode), m_code1(code1), m_code2(code2)
{
}

// Sets m_communicationErrorForm, so Execute writes only a CommunicationError element; the
// error-byte members stay 0.
CevConnectResponseEvent::CevConnectResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                                 const TioStationAddress& station, LONG communicationError,
                                                 const CCmString& tag)
    : m_callback(callback), m_invokeId(invokeId), m_station(station), m_communicationErrorForm(true),
      m_communicationError(communicationError), m_tag(tag)
{
}

void CevConnectResponseEvent::Execute()
{
    constexpr LPCWSTR className = u"CR";
    RunEvent(className, [&](std::function<void()>& dump) {
        // Checked before any XML is built, so a missing callback throws at once and leaves dump
        // empty.
        Require(m_callback);
        CommunicationDocument response;
        if (m_communicationErrorForm) {
            response.AddCommunicationError(m_communicationError, m_tag);
            TracePrintf(Context(CM_TRACE_INFO, className),
                        u"Calling OnConnectResponse for communication error (inv=%s,api=%d,adr=%d,error=%d)",
                        m_invokeId.ToString(), m_station.DestinationApi, m_station.BusAddress, m_communicationError);
        } else {
            CCmRef<CConnectResponse> element = response.root->CreateConnectResponse();
            element->SetApi(m_station.DestinationApi);
            element->SetBusAddress(m_station.BusAddress);
            element->SetCommunicationReference(m_communicationReference);
            // The connected form leaves the three bytes at 0, so errorCode is empty; the refusal
            // form writes all three.
            element->SetErrorCode(MakeThreeByteBuffer(m_decode, m_code1, m_code2));
            element->SetMaxLenDataUnit(static_cast<LONG>(m_maxLenDataUnit));
            // A network address element is written only for a nonempty MAC; an empty MAC leaves it
            // out, for source and destination alike.
            if (m_station.SourceMac.GetLength())
                FillNetworkAddress(*element->CreateSrcNetworkAddress(), m_station.SourceApi, m_station.SourceScl,
                                   m_station.SourceMac);
            if (m_station.DestinationMac.GetLength())
                FillNetworkAddress(*element->CreateDestNetworkAddress(), m_station.DestinationApi,
                                   m_station.DestinationScl, m_station.DestinationMac);
            TracePrintf(Context(CM_TRACE_INFO, className),
                        u"Calling OnConnectResponse (inv=%s,cr=%s,api=%d,adr=%d,decode=0x%02x,code1=0x%02x,code2=0x%02x)",
                        m_invokeId.ToString(), m_communicationReference.ToString(), m_station.DestinationApi,
                        m_station.BusAddress, m_decode, m_code1, m_code2);
        }
        // Taken once, so the call and the later dump carry the same text.
        const CCmString xml = response.Text();
        TraceCallFailure(className, u"OnConnectResponse failed (hr=0x%08lx)",
                         m_callback->OnConnectResponse(CCmBstr(m_invokeId.ToString()), CCmBstr(xml)));
        // Captured by value because xml is local to this lambda and is gone by the time RunEvent
        // calls dump.
        dump = [invokeId = m_invokeId.ToString(), xml] { DumpWriteOnConnectResponse(invokeId, xml); };
    });
}

// ---- disconnect ----

CevDisconnectResponseEvent::CevDisconnectResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                                       const TioStationAddress& station,
                                                       const CCmGuid& communicationReference)
    : m_callback(callback), m_invokeId(invokeId), m_station(station), m_communicationReference(communicationReference)
{
}

// Error form: the communication reference is still stored and traced, though the document carries
// only the error.
CevDisconnectResponseEvent::CevDisconnectResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                                       const TioStationAddress& station,
                                                       const CCmGuid& communicationReference,
                                                       LONG communicationError, const CCmString& tag)
    : m_communicationErrorForm(true), m_callback(callback), m_invokeId(invokeId), m_station(station),
      m_communicationReference(communicationReference), m_communicationError(communicationError), m_tag(tag)
{
}

void CevDisconnectResponseEvent::Execute()
{
    constexpr LPCWSTR className = u"DR";
    RunEvent(className, [&](std::function<void()>& dump) {
        Require(m_callback);
        CommunicationDocument response;
        if (m_communicationErrorForm) {
            response.AddCommunicationError(m_communicationError, m_tag);
        } else {
            CCmRef<CDisconnectResponse> element = response.root->CreateDisconnectResponse();
            element->SetApi(m_station.DestinationApi);
            element->SetBusAddress(m_station.BusAddress);
            element->SetCommunicationReference(m_communicationReference);
            // Always empty: the disconnect event has no error-byte form.
            element->SetErrorCode(CCmByteBuffer());
        }
        // One trace serves both forms; only the wording differs.
        TracePrintf(Context(CM_TRACE_INFO, className),
                    m_communicationErrorForm
                        ? u"Calling OnDisconnectResponse for communication error (inv=%s,cr=%s,api=%d,adr=%d)"
                        : u"Calling OnDisconnectResponse for disconnect response (inv=%s,cr=%s,api=%d,adr=%d)",
                    m_invokeId.ToString(), m_communicationReference.ToString(), m_station.DestinationApi,
                    m_station.BusAddress);
        const CCmString xml = response.Text();
        TraceCallFailure(className, u"OnDisconnectResponse failed (hr=0x%08lx)",
                         m_callback->OnDisconnectResponse(CCmBstr(m_invokeId.ToString()), CCmBstr(xml)));
        dump = [invokeId = m_invokeId.ToString(), xml] { DumpWriteOnDisconnectResponse(invokeId, xml); };
    });
}

// ---- transactions ----

CevTransactionResponseEvent::CevTransactionResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                                         const CCmGuid& communicationReference, LONG slot, LONG index,
                                                         const CCmByteBuffer& data)
    : m_kind(ReadResponse), m_callback(callback), m_invokeId(invokeId),
      m_communicationReference(communicationReference), m_slot(slot), m_index(index), m_data(data)
{
}

CevTransactionResponseEvent::CevTransactionResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                                         const CCmGuid& communicationReference, LONG slot, LONG index)
    : m_kind(WriteResponse), m_callback(callback), m_invokeId(invokeId),
      m_communicationReference(communicationReference), m_slot(slot), m_index(index)
{
}

CevTransactionResponseEvent::CevTransactionResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                                         const CCmGuid& communicationReference, LONG slot, LONG index,
                                                         LONG communicationError, const CCmString& tag)
    : m_kind(CommunicationError), m_callback(callback), m_invokeId(invokeId),
      m_communicationReference(communicationReference), m_slot(slot), m_index(index),
      m_communicationError(communicationError), m_tag(tag)
{
}

// Refusal form: write picks the element kind, and m_data stays empty either way.
CevTransactionResponseEvent::CevTransactionResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                                         const CCmGuid& communicationReference, LONG slot, LONG index,
                                                         bool write, BYTE decode, BYTE code1, BYTE code2)
    : m_kind(write ? WriteResponse : ReadResponse), m_callback(callback), m_invokeId(invokeId),
      m_communicationReference(communicationReference), m_slot(slot), m_index(index), m_decode(decode),
      m_code1(code1), m_code2(code2)
{
}

void CevTransactionResponseEvent::Execute()
{
    constexpr LPCWSTR className = u"TR";
    RunEvent(className, [&](std::function<void()>& dump) {
        Require(m_callback);
        CommunicationDocument response;
        // Built before the branch, and left unused for the CommunicationError kind. It is empty
        // unless the refusal constructor stored a nonzero byte.
        const CCmByteBuffer errorCode = MakeThreeByteBuffer(m_decode, m_code1, m_code2);
        if (m_kind == CommunicationError) {
            response.AddCommunicationError(m_communicationError, m_tag);
            TracePrintf(Context(CM_TRACE_INFO, className),
                        u"Calling OnTransactionResponse for communication error (inv=%s,cr=%s,slot=%d,index=%d,error=%d)",
                        m_invokeId.ToString(), m_communicationReference.ToString(), m_slot, m_index,
                        m_communicationError);
        } else if (m_kind == ReadResponse) {
            CCmRef<CReadResponse> element = response.root->CreateReadResponse();
            element->SetCommunicationReference(m_communicationReference);
            element->SetSlot(m_slot);
            element->SetIndex(m_index);
            element->SetErrorCode(errorCode);
            // A station's refusal carries no data, whatever arrived.
            element->CreateCommunicationData()->SetByteArray(errorCode.GetLength() ? CCmByteBuffer() : m_data);
            TracePrintf(Context(CM_TRACE_INFO, className),
                        u"Calling OnTransactionResponse for read response (inv=%s,cr=%s,slot=%d,index=%d,decode=0x%02x,code1=0x%02x,code2=0x%02x)",
                        m_invokeId.ToString(), m_communicationReference.ToString(), m_slot, m_index, m_decode,
                        m_code1, m_code2);
        } else {
            // Covers WriteResponse: the written element has no communication data, only the error
            // code.
            CCmRef<CWriteResponse> element = response.root->CreateWriteResponse();
            element->SetCommunicationReference(m_communicationReference);
            element->SetSlot(m_slot);
            element->SetIndex(m_index);
            element->SetErrorCode(errorCode);
            TracePrintf(Context(CM_TRACE_INFO, className),
                        u"Calling OnTransactionResponse for write response (inv=%s,cr=%s,slot=%d,index=%d,decode=0x%02x,code1=0x%02x,code2=0x%02x)",
                        m_invokeId.ToString(), m_communicationReference.ToString(), m_slot, m_index, m_decode,
                        m_code1, m_code2);
        }
        const CCmString xml = response.Text();
        TraceCallFailure(className, u"OnTransactionResponse failed (hr=0x%08lx)",
                         m_callback->OnTransactionResponse(CCmBstr(m_invokeId.ToString()), CCmBstr(xml)));
        dump = [invokeId = m_invokeId.ToString(), xml] { DumpWriteOnTransactionResponse(invokeId, xml); };
    });
}

// ---- connection abort ----

CevConnectionAbortEvent::CevConnectionAbortEvent(IFdtCommunicationEvents* callback,
                                                 const CCmGuid& communicationReference, CCmRef<CcChannel> channel)
    : m_callback(callback), m_communicationReference(communicationReference), m_channel(std::move(channel))
{
}

void CevConnectionAbortEvent::Execute()
{
    constexpr LPCWSTR className = u"CA";
    RunEvent(className, [&](std::function<void()>& dump) {
        Require(m_callback);
        // Converted once and reused for the trace, the call and the dump.
        const CCmString reference = m_communicationReference.ToString();
        TracePrintf(Context(CM_TRACE_INFO, className), u"Calling OnAbort (cr=%s)", reference);
        TraceCallFailure(className, u"OnAbort failed (hr=0x%08lx)", m_callback->OnAbort(CCmBstr(reference)));
        // Set before the channel is asked, so OnAbort is still dumped when AbortConnection throws
        // and RunEvent catches it.
        dump = [reference] { DumpWriteOnAbort(reference); };
        // Without a channel (the channel stopped meanwhile) there is nothing
        // to drop. The I/O channel is asked too unless another connection
        // still uses the station: it may have reconnected for requests that
        // went with the connection.
        if (m_channel)
            m_channel->AbortConnection(m_communicationReference, true);
    });
}

// ---- the frame's scan ----

CevScanResponseEvent::CevScanResponseEvent(CCmRef<CdtmContainer> container, const CCmGuid& invokeId,
                                           const CCmArray<TioStationInfo>& stations)
    : m_container(std::move(container)), m_invokeId(invokeId), m_stations(stations)
{
}

// The answer goes to the container's IDtmEvents, not to a stored callback.
void CevScanResponseEvent::Execute()
{
    constexpr LPCWSTR className = u"SR";
    RunEvent(className, [&](std::function<void()>& dump) {
        Require(m_container);
        CCmRef<NxmlDTMTopologyScan::CXMLDocument> document = NxmlDTMTopologyScan::CXMLDocument::NewDocument();
        CCmRef<NxmlDTMTopologyScan::CTopologyScan> root = document->CreateRoot();
        root->DeclareNamespace(u"dtminfo", NxmlDTMInformation::GetNamespaceURI());
        root->DeclareNamespace(u"fdtkolmadevice", NxmlDTMProfibusDevice::GetNamespaceURI());
        root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
        // One ProfibusDevice per station, in array order. An empty array still yields a document
        // holding only the root.
        for (ULONG i = 0; i < m_stations.GetCount(); ++i) {
            const TioStationInfo& station = m_stations.GetAt(static_cast<LONG>(i));
            CCmRef<NxmlDTMProfibusDevice::CProfibusDevice> device = root->CreateProfibusDevice();
            device->SetBusAddress(station.Address.BusAddress);
            device->SetDeviceTypeId(static_cast<ULONG>(station.IdentNumber));
        }
        const CCmString xml = document->GetXml();
        // Fetched only after the document is built. An empty result throws E_POINTER from Require,
        // and the frame gets no answer and no dump.
        CCmComPtr<IDtmEvents> events = m_container->GetDtmEvents();
        Require(events);
        TracePrintf(Context(CM_TRACE_INFO, className), u"Calling OnScanResponse (inv=%s,count=%d)",
                    m_invokeId.ToString(), static_cast<LONG>(m_stations.GetCount()));
        TraceCallFailure(className, u"OnScanResponse failed (hr=0x%08lx)",
                         events->OnScanResponse(CCmBstr(m_invokeId.ToString()), CCmBstr(xml)));
        dump = [invokeId = m_invokeId.ToString(), xml] { DumpWriteOnScanResponse(invokeId, xml); };
    });
}

void CevProgressEvent::Execute()
{
    constexpr LPCWSTR className = u"PRO";
    // The dump parameter is ignored: progress is never dumped.
    RunEvent(className, [&](std::function<void()>&) {
        Require(m_container);
        CCmComPtr<IDtmEvents> events = m_container->GetDtmEvents();
        Require(events);
        const CCmString systemTag = m_container->GetSystemTag();
        TracePrintf(Context(CM_TRACE_INFO, className), u"Calling OnProgress (sys=%s,p=%d)", systemTag, m_percent);
        // m_percent is narrowed to SHORT, so values outside -32768..32767 wrap; for example, 70000
        // arrives as 4464.
        TraceCallFailure(className, u"OnProgress failed (hr=0x%08lx)",
                         events->OnProgress(CCmBstr(systemTag), CCmBstr(m_title), static_cast<SHORT>(m_percent),
                                            m_show ? VARIANT_TRUE : VARIANT_FALSE));
    });
}

// ---- address setting ----

void CevSetAddressResponseEvent::Execute()
{
    constexpr LPCWSTR className = u"CR";
    RunEvent(className, [&](std::function<void()>&) {
        Require(m_callback);
        // An empty m_error means success: S_OK goes out with no error info. Otherwise the error's
        // code goes out with an IErrorInfo built from it.
        const HRESULT result = m_error ? m_error->GetCode() : S_OK;
        CCmComPtr<IErrorInfo> info;
        if (m_error)
            info = FCreateErrorInfo(u"", IQuamberChannel::Iid, m_error);
        TracePrintf(Context(CM_TRACE_INFO, className), u"Calling Complete (inv=%s,result=0x%08lx)",
                    m_invokeId.ToString(), static_cast<ULONG>(result));
        TraceCallFailure(className, u"Complete failed (hr=0x%08lx)",
                         m_callback->Complete(CCmBstr(m_invokeId.ToString()), result, info.Get()));
    });
}
