// The request methods of the FDT communication interface (device DTMs, with
// request documents of the DPV1 communication schema) and of the DTM's own
// IQuamberCommunication (its controls and device explorer). Both hand the
// request to the connection operations; the answer comes through the
// user's callback on the event thread, possibly before the request method
// has returned.
#include "Quamber/Communication/Channel.h"

#include "Quamber/Communication/EvCommunicationEvents.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Framework/CmDump.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Xml/NxmlFDTProfibusDPV1Communication.h"

namespace {

// The module and class tags identify this file's methods in trace output, COM method wrappers and
// TLQ logs.
constexpr const char16_t* kModule = u"CH";
constexpr const char16_t* kClass = u"LOG";

CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

TraceContext Context(ULONG category, LPCWSTR method) { return {category, kModule, kClass, method}; }

using namespace NxmlFDTProfibusDPV1Communication;

// A null BSTR becomes an empty string, so the parsers and dumps below never see a null text.
CCmString TextOf(BSTR text) { return text ? CCmString(text) : CCmString(); }

// Whatever Parse leaves in the guid is returned as is; nothing here checks whether the text was a
// valid GUID.
CCmGuid ParseGuid(BSTR text)
{
    CCmGuid guid;
    guid.Parse(TextOf(text));
    return guid;
}

// Each IQuamberCommunication method below runs its body through CmComMethod and returns that
// call's HRESULT, under this file's tags and the IQuamberCommunication interface id.
HRESULT CommunicationMethod(LPCWSTR method, const std::function<void()>& body) noexcept
{
    return CmComMethod(Tags(method), IQuamberCommunication::Iid, CmErrorSource::None, body);
}

template <class Address>
void ReadNetworkAddress(Address& parent, LONG& api, LONG& scl, CCmByteBuffer& mac)
{
    // Only the first network address of the element is read, even if the element holds more.
    CCmRef<CNetworkAddress> address = parent.GetNetworkAddress(0);
    api = address->GetApi();
    scl = address->GetScl();
    mac = address->GetNetworkMACAddress();
}

// The station of a ConnectRequest: its api and bus address, replaced by
// the source and destination network addresses where they are given.
TioStationAddress StationOf(CConnectRequest& request)
{
    TioStationAddress station;
    station.DestinationApi = request.GetApi();
    station.BusAddress = request.GetBusAddress();
    // The source fields are filled only when a source network address exists; otherwise they keep
    // their default values.
    if (request.GetSrcNetworkAddressCount() > 0)
        ReadNetworkAddress(*request.GetSrcNetworkAddress(0), station.SourceApi, station.SourceScl, station.SourceMac);
    // A destination network address overrides the request's api. For example, a request with api 0
    // and a destination address with api 3 yields DestinationApi 3.
    if (request.GetDestNetworkAddressCount() > 0)
        ReadNetworkAddress(*request.GetDestNetworkAddress(0), station.DestinationApi, station.DestinationScl,
                           station.DestinationMac);
    return station;
}

} // namespace

// ---- checks ----

void CcChannel::CheckFdtState(LPCWSTR method) const
{
    // A missing environment fails with E_POINTER before any state is read.
    if (!m_environment)
        throw CCmCodeException(E_POINTER);
    const ULONG state = m_environment->GetState();
    // The accepted states are a numeric range, inclusive at both ends, so this test depends on the
    // order of the DTM state constants.
    if (state >= DTM_STATE_COMMUNICATION && state <= DTM_STATE_GOING_OFFLINE)
        return;
    TracePrintf(Context(CM_TRACE_ERROR, method), u"Called in wrong state %d", state);
    throw CCmCodeException(E_FAIL);
}

void CcChannel::CheckClientState(LPCWSTR method) const
{
    if (!m_environment)
        throw CCmCodeException(E_POINTER);
    const ULONG state = m_environment->GetState();
    // The DTM's own clients are served only in the online state.
    if (state == DTM_STATE_ONLINE)
        return;
    TracePrintf(Context(CM_TRACE_ERROR, method), u"Called in wrong state %d", state);
    throw CCmCodeException(E_FAIL);
}

void CcChannel::RequirePointer(LPCWSTR method, const void* pointer, LPCWSTR missing) const
{
    if (pointer)
        return;
    TracePrintf(Context(CM_TRACE_ERROR, method), missing);
    throw CCmCodeException(E_POINTER);
}

// The result pointer is checked before the state. A null pbResult therefore reaches
// FdtRequestFailed with no flag to clear, and the caller gets the error code itself.
void CcChannel::CheckFdtRequest(LPCWSTR method, const VARIANT_BOOL* result) const
{
    RequirePointer(method, result, u"NULL pbResult");
    CheckFdtState(method);
}

// The body receives the method name for its own checks and traces. The dump runs only after the
// body has succeeded, so failed requests are never dumped.
template <class Body, class Dump>
HRESULT CcChannel::FdtRequest(LPCWSTR method, LPCWSTR logKey, VARIANT_BOOL* result, Body&& body, Dump&& dump)
{
    TraceEnter(kModule, kClass, method);
    try {
        body(method);
        TraceLeave(kModule, kClass, method, S_OK);
        dump();
        return S_OK;
    } catch (...) {
        return FdtRequestFailed(method, logKey, result);
    }
}

// Inside catch (...): the TLQ log, the result flag and the trace exit of a
// failed FDT request.
HRESULT CcChannel::FdtRequestFailed(LPCWSTR method, LPCWSTR logKey, VARIANT_BOOL* result) noexcept
{
    // The code is taken from the exception that is currently being handled, which is why this is
    // only called from inside a catch block.
    const HRESULT code = CmCurrentExceptionCode(Tags(method));
    const CCmRef<CCmError> error = CmCurrentExceptionError(code);
    if (m_environment) {
        CCmString board;
        // If the board name cannot be obtained, the TLQ log is still written, with an empty board
        // name.
        try {
            board = GetEffectiveBoardName();
        } catch (...) {
        }
        m_environment->WriteTLQLog(u"Connection", logKey, error, board);
    }
    TraceLeave(kModule, kClass, method, code);
    // With a result flag, a failure is reported as VARIANT_FALSE and S_OK. This also clears a
    // VARIANT_TRUE that the body had set before a later step threw.
    if (!result)
        return code;
    *result = VARIANT_FALSE;
    return S_OK;
}

namespace {

// The request is validated against the environment's schema set. Callers check the state first,
// which has already rejected a null environment.
CCmRef<CFDT> ParseRequest(const CCmRef<CdtmEnvironment>& environment, BSTR request)
{
    CCmRef<CXMLDocument> document = CXMLDocument::ParseDocument(TextOf(request), environment->GetSchemaSet().Get());
    return document->GetRoot();
}

} // namespace

// ---- FDT communication ----

HRESULT CcChannel::ConnectRequest(IFdtCommunicationEvents* callback, BSTR invokeId, BSTR protocolId, BSTR request,
                                  VARIANT_BOOL* result)
{
    // The invoke id is declared outside the lambdas so that the dump can print it after the body
    // has filled it in.
    CCmGuid invoke;
    return FdtRequest(
        u"ConnectRequest", u"log_error_connectrequest", result,
        [&](LPCWSTR method) {
            RequirePointer(method, callback, u"NULL pCallback");
            CheckFdtRequest(method, result);
            // Only the PROFIBUS DPV1 protocol category is accepted; any other protocol id fails
            // the request.
            if (ParseGuid(protocolId) != CCmGuid(CATID_FdtProfibusDpv1))
                Throw(CC_E_UNSUPPORTED_PROTOCOL);
            CCmRef<CFDT> root = ParseRequest(m_environment, request);
            // Only the first ConnectRequest of the document is used.
            const TioStationAddress station = StationOf(*root->GetConnectRequest(0));
            invoke = ParseGuid(invokeId);
            // The response may come before this returns.
            *result = VARIANT_TRUE;
            // The address is checked only after the result flag is set. An out-of-range address
            // still returns S_OK with VARIANT_TRUE, and its failure arrives as an event.
            if (station.BusAddress < 0 || station.BusAddress > CC_MAX_STATION_ADDRESS) {
                // An address no station can have never reaches the board:
                // the device DTM gets a communication error instead.
                TracePrintf(Context(CM_TRACE_ERROR, method), u"Invalid bus address (node=%s,adr=%d)", GetNodeName(),
                            station.BusAddress);
                // The abort response goes to the same callback that a real connect would answer,
                // tagged with this channel's device tag.
                FireEvent(new CevConnectResponseEvent(callback, invoke, station, EV_COMMUNICATION_ERROR_ABORT,
                                                      DeviceTag()));
            } else {
                // Valid addresses go to the connection operations, whose response reaches the
                // callback on the event thread.
                FellowConnect(invoke, station, callback);
            }
        },
        [&] { DumpWriteConnectRequest(invoke.ToString(), TextOf(protocolId), TextOf(request)); });
}

HRESULT CcChannel::DisconnectRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result)
{
    CCmGuid invoke;
    return FdtRequest(
        u"DisconnectRequest", u"log_error_disconnectrequest", result,
        [&](LPCWSTR method) {
            CheckFdtRequest(method, result);
            CCmRef<CFDT> root = ParseRequest(m_environment, request);
            // Only the first DisconnectRequest's communication reference is used.
            const CCmGuid reference = root->GetDisconnectRequest(0)->GetCommunicationReference();
            invoke = ParseGuid(invokeId);
            *result = VARIANT_TRUE;
            // This calls the GUID overload of Disconnect, not the BSTR client method of the same
            // name further down.
            Disconnect(invoke, reference);
        },
        [&] { DumpWriteDisconnectRequest(invoke.ToString(), TextOf(request)); });
}

HRESULT CcChannel::TransactionRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result)
{
    CCmGuid invoke;
    return FdtRequest(
        u"TransactionRequest", u"log_error_transactionrequest", result,
        [&](LPCWSTR method) {
            CheckFdtRequest(method, result);
            CCmRef<CFDT> root = ParseRequest(m_environment, request);
            invoke = ParseGuid(invokeId);
            // A document with both kinds is a read.
            const bool read = root->GetReadRequestCount() > 0;
            // A document with neither a read nor a write request fails before the flag is set, so
            // the caller gets VARIANT_FALSE.
            if (!read && root->GetWriteRequestCount() == 0)
                throw CCmCodeException(E_FAIL);
            *result = VARIANT_TRUE;
            // The traced call is tagged with the branch that was taken, so a failure can be traced
            // to the read or the write handler.
            CmTracedCall(Tags(read ? u"HandleReadRequest" : u"HandleWriteRequest"), [&] {
                if (read) {
                    CCmRef<CReadRequest> element = root->GetReadRequest(0);
                    // The read asks for the fixed CC_READ_LENGTH, whatever the request document
                    // contains.
                    Read(invoke, element->GetCommunicationReference(), element->GetSlot(), element->GetIndex(),
                         CC_READ_LENGTH);
                } else {
                    CCmRef<CWriteRequest> element = root->GetWriteRequest(0);
                    const CCmGuid reference = element->GetCommunicationReference();
                    const LONG slot = element->GetSlot();
                    const LONG index = element->GetIndex();
                    // The data written is the byte array of the first CommunicationData element.
                    Write(invoke, reference, slot, index, element->GetCommunicationData(0)->GetByteArray());
                }
            });
        },
        [&] { DumpWriteTransactionRequest(invoke.ToString(), TextOf(request)); });
}

// Abort has no pbResult parameter, so it checks only the state, not a result pointer.
HRESULT CcChannel::Abort(BSTR request)
{
    // A failed abort is never reported to the caller.
    VARIANT_BOOL ignored = VARIANT_FALSE;
    // The returned code is discarded. Because a non-null flag is passed, a failure is still
    // written to the TLQ log and traced before S_OK is returned.
    FdtRequest(
        u"Abort", u"log_error_abort", &ignored,
        [&](LPCWSTR method) {
            CheckFdtState(method);
            CCmRef<CFDT> root = ParseRequest(m_environment, request);
            AbortConnection(root->GetAbort(0)->GetCommunicationReference(), true);
        },
        [] {});
    return S_OK;
}

// ---- the DTM's own clients ----

HRESULT CcChannel::Connect(BSTR invokeId, BYTE address, BYTE api, IQuamberCommunicationEvents* callback)
{
    // The checks run in this order: callback, then state, then address. A null callback is
    // therefore reported even when the DTM is offline.
    return CommunicationMethod(u"Connect", [&] {
        RequirePointer(u"Connect", callback, u"NULL pCallback");
        CheckClientState(u"Connect");
        // A BYTE cannot be negative, so only the upper bound needs checking. Unlike
        // ConnectRequest, a bad address here fails the call with E_INVALIDARG, and no event is
        // fired.
        if (address > CC_MAX_STATION_ADDRESS) {
            TracePrintf(Context(CM_TRACE_ERROR, u"Connect"), u"Invalid bus address (node=%s,adr=%d)", GetNodeName(),
                        static_cast<LONG>(address));
            throw CCmCodeException(E_INVALIDARG);
        }
        // Only the bus address and the destination api are set; the source fields and the MAC
        // fields keep their default values.
        TioStationAddress station;
        station.BusAddress = address;
        station.DestinationApi = api;
        ClientConnect(ParseGuid(invokeId), station, callback);
    });
}

HRESULT CcChannel::Disconnect(BSTR invokeId, BSTR communicationReference)
{
    return CommunicationMethod(u"Disconnect", [&] {
        CheckClientState(u"Disconnect");
        const CCmGuid reference = ParseGuid(communicationReference);
        // Both GUIDs are passed to the GUID overload of Disconnect, which is shared with
        // DisconnectRequest.
        Disconnect(ParseGuid(invokeId), reference);
    });
}

HRESULT CcChannel::AbortConnection(BSTR communicationReference)
{
    return CommunicationMethod(u"AbortConnection", [&] {
        CheckClientState(u"AbortConnection");
        // This shares the same GUID-based AbortConnection with the FDT Abort, including its true
        // argument.
        AbortConnection(ParseGuid(communicationReference), true);
    });
}

HRESULT CcChannel::Read(BSTR invokeId, BSTR communicationReference, BYTE slot, BYTE index)
{
    return CommunicationMethod(u"Read", [&] {
        CheckClientState(u"Read");
        const CCmGuid reference = ParseGuid(communicationReference);
        // The client read uses the same fixed length as an FDT read.
        Read(ParseGuid(invokeId), reference, slot, index, CC_READ_LENGTH);
    });
}

HRESULT CcChannel::Write(BSTR invokeId, BSTR communicationReference, BYTE slot, BYTE index, BSTR value)
{
    return CommunicationMethod(u"Write", [&] {
        CheckClientState(u"Write");
        // Pairs of hex digits; anything else is CM_E_INVALID_HEX_TEXT.
        CCmByteBuffer data;
        // The hex text is parsed before either GUID and before any connection call, so malformed
        // data fails the call without starting a write.
        data.SetHexText(TextOf(value));
        const CCmGuid reference = ParseGuid(communicationReference);
        const CCmGuid invoke = ParseGuid(invokeId);
        Write(invoke, reference, slot, index, data);
    });
}
