/*
 * Turns each device request of a CdevCommunication into a call on the channel's
 * IQuamberCommunication, and turns the channel's answers back into CdevCommunicationEvents calls.
 * On the way out, ids go as GUID text and data as hex text. A failed HRESULT is traced and thrown.
 * On the way back, the sink parses that text and hands each answer to its owner's receiver on the
 * window thread. The sink also tracks, under a mutex, which connects the channel has accepted but
 * not yet answered. When the client goes away through Orphan, the sink uses that list to abort any
 * connection that still arrives.
 */
#include "Quamber/UserInterface/AxDeviceCommunication.h"

#include "Platform/Ui/UiThread.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"

namespace {

// Every trace line and every CmMethodTags of this file carries these module and class tags, so the
// lines of the client and the sink read as one class.
constexpr const char16_t* kAxModule = u"AX";
constexpr const char16_t* kClass = u"DC";

constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kAxModule, kClass, method}; }

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kAxModule, kClass, method, format, args...);
}

// The channel takes every id as a BSTR of the GUID's text. The sink's CCmGuid(BSTR) reads the same
// text back.
CCmBstr Text(const CCmGuid& id) { return CCmBstr(id.ToString()); }

// A channel call that failed is traced with the call's own values and thrown.
template <class... A>
void Check(HRESULT hr, LPCWSTR method, LPCWSTR failure, const A&... args)
{
    // The failed HRESULT goes first into the format, so each failure text starts with hr=0x%08lx.
    // For example, a Connect failing with 0x80004005 traces hr=0x80004005, then inv, adr and api.
    // It then throws CCmCodeException with that code.
    if (SUCCEEDED(hr))
        return;
    Trace(CM_TRACE_ERROR, method, failure, ULONG(hr), args...);
    throw CCmCodeException(hr);
}

} // namespace

// ---- the sink ----

void CaxDeviceCommunicationEventSink::ConnectRequested(const CCmGuid& invocationId)
{
    // This runs on the client's thread before the channel is asked. An answer arriving at once on
    // the event thread therefore already finds the id, and the mutex covers both threads.
    std::lock_guard<std::mutex> hold(m_lock);
    m_pendingConnects.push_back(invocationId);
}

void CaxDeviceCommunicationEventSink::ConnectRefused(const CCmGuid& invocationId)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // std::erase removes every copy of the id. An id that is not pending leaves the list as it is.
    std::erase(m_pendingConnects, invocationId);
}

void CaxDeviceCommunicationEventSink::Orphan(IQuamberCommunication* communication)
{
    // This runs on the window thread, where Deliver reads m_owner, so clearing it needs no lock.
    // Any delivery that runs after this finds no owner and reports nothing delivered.
    m_owner = nullptr;
    std::lock_guard<std::mutex> hold(m_lock);
    // From here on, Deliver returns before reaching the window thread. The channel is kept only
    // while some connect is unanswered; with none pending, no later ConnectComplete can need it.
    m_orphaned = true;
    if (!m_pendingConnects.empty())
        m_orphanChannel = communication;
}

CCmComPtr<IQuamberCommunication> CaxDeviceCommunicationEventSink::ConnectAnswered(BSTR invokeId)
{
    CCmGuid id;
    try {
        // A null BSTR becomes empty text. Text that CCmGuid cannot parse throws, and the answer is
        // no channel, with the pending list untouched.
        id = CCmGuid(invokeId ? invokeId : u"");
    } catch (...) {
        return {};   // not an id this client asked with
    }
    std::lock_guard<std::mutex> hold(m_lock);
    // Comparing the size before and after the erase shows whether this id was pending. Example:
    // pending {A,B} with kept channel C. An answer for A leaves {B} and returns C. Then B empties
    // the list, clears m_orphanChannel and still returns C from the local copy. An answer for an
    // unknown X returns nothing.
    const size_t before = m_pendingConnects.size();
    std::erase(m_pendingConnects, id);
    CCmComPtr<IQuamberCommunication> channel = m_orphanChannel;
    // The last unanswered connect lets the channel go.
    if (m_pendingConnects.empty())
        m_orphanChannel = nullptr;
    return m_pendingConnects.size() < before ? channel : CCmComPtr<IQuamberCommunication>();
}

bool CaxDeviceCommunicationEventSink::Deliver(LPCWSTR method,
                                              const std::function<void(CdevCommunicationEvents&)>& call,
                                              HRESULT& result)
{
    // Once orphaned, every answer gets S_OK and never goes to the window thread.
    result = S_OK;
    if (m_orphaned)
        return false;
    bool delivered = false;
    // result and delivered are captured by reference and read once CallOnGuiThread has returned.
    plat::ui::CallOnGuiThread([&] {
        result = CmComMethod(Tags(method), IQuamberCommunicationEvents::Iid, CmErrorSource::None, [&] {
            // The owner and its receiver are read on the window thread, where
            // they change.
            if (!m_owner)
                return;
            const CCmRef<CdevCommunicationEvents> events = m_owner->GetEvents();
            if (!events)
                return;
            // This is set before the receiver is called. What counts is that a receiver was found,
            // not how it handled the answer.
            delivered = true;
            call(*events);
        });
    });
    return delivered;
}

HRESULT CaxDeviceCommunicationEventSink::ConnectComplete(BSTR invokeId, BSTR communicationReference,
                                                         BYTE maxLenDataUnit)
{
    HRESULT result = S_OK;
    // Delivery comes first. The pending id is removed afterwards whether or not anyone took the
    // connection.
    const bool delivered = Deliver(u"ConnectComplete", [&](CdevCommunicationEvents& events) {
        events.ConnectComplete(CCmGuid(invokeId), CCmGuid(communicationReference), maxLenDataUnit);
    }, result);
    // A connection nobody takes is given back at once: it would stay open on
    // the channel until the channel stops.
    const CCmComPtr<IQuamberCommunication> channel = ConnectAnswered(invokeId);
    // channel is non-empty only when the sink is orphaned and the id was pending. A client with no
    // receiver therefore never triggers this abort, and a null reference has nothing to abort.
    if (!delivered && channel && communicationReference) {
        // This runs on the channel's event thread. A failure is only traced, since the channel's
        // answer for this event is result.
        const HRESULT hr = channel->AbortConnection(communicationReference);
        if (FAILED(hr))
            Trace(CM_TRACE_WARN, u"ConnectComplete", u"Failed to abort a connection nobody takes (hr=0x%08lx)",
                  ULONG(hr));
    }
    return result;
}

HRESULT CaxDeviceCommunicationEventSink::DisconnectComplete(BSTR invokeId)
{
    HRESULT result = S_OK;
    Deliver(u"DisconnectComplete",
            [&](CdevCommunicationEvents& events) { events.DisconnectComplete(CCmGuid(invokeId)); }, result);
    return result;
}

HRESULT CaxDeviceCommunicationEventSink::ReadComplete(BSTR invokeId, BSTR value)
{
    HRESULT result = S_OK;
    Deliver(u"ReadComplete", [&](CdevCommunicationEvents& events) {
        const CCmGuid id(invokeId);
        CCmByteBuffer data;
        // A null value reads as no bytes. The channel's hex text is the same form Write sends.
        data.SetHexText(value ? value : u"");
        events.ReadComplete(id, data);
    }, result);
    return result;
}

HRESULT CaxDeviceCommunicationEventSink::WriteComplete(BSTR invokeId)
{
    HRESULT result = S_OK;
    Deliver(u"WriteComplete", [&](CdevCommunicationEvents& events) { events.WriteComplete(CCmGuid(invokeId)); },
            result);
    return result;
}

HRESULT CaxDeviceCommunicationEventSink::TransactionError(BSTR invokeId, LONG localError, LONG communicationError,
                                                          BYTE errorDecode, BYTE errorCode1, BYTE errorCode2)
{
    // Removing the id keeps the pending list exact, so a kept channel is released when the last
    // unanswered connect ends in an error instead of a connection. The returned channel is not
    // needed, because no connection exists.
    ConnectAnswered(invokeId);   // a refused connect brings no connection
    HRESULT result = S_OK;
    Deliver(u"TransactionError", [&](CdevCommunicationEvents& events) {
        events.TransactionError(CCmGuid(invokeId), localError, communicationError, errorDecode, errorCode1,
                                errorCode2);
    }, result);
    return result;
}

HRESULT CaxDeviceCommunicationEventSink::ConnectionAborted(BSTR communicationReference)
{
    HRESULT result = S_OK;
    Deliver(u"ConnectionAborted", [&](CdevCommunicationEvents& events) {
        events.ConnectionAborted(CCmGuid(communicationReference));
    }, result);
    return result;
}

// ---- the client ----

CaxDeviceCommunication::CaxDeviceCommunication(IQuamberCommunication* communication)
    : m_communication(communication)
{
    // A new COM object starts with its count at 1; the pointer takes it over.
    auto* sink = new CaxDeviceCommunicationEventSink();
    m_sink = sink;
    sink->Release();
    // From here the sink forwards answers to this client. The destructor takes that back through
    // Orphan.
    m_sink->SetOwner(this);
}

CaxDeviceCommunication::~CaxDeviceCommunication()
{
    if (m_sink) {
        // Cleared on the window thread, where the sink reads it.
        CaxDeviceCommunicationEventSink* sink = m_sink.Get();
        IQuamberCommunication* communication = m_communication.Get();
        // The channel goes to the sink with the call, so a connect still unanswered when the
        // client ends can later have its connection aborted by the sink.
        plat::ui::CallOnGuiThread([sink, communication] { sink->Orphan(communication); });
    }
    m_sink = nullptr;
    m_communication = nullptr;
}

IQuamberCommunication& CaxDeviceCommunication::Required() const
{
    // Every request throws E_POINTER rather than calling through an empty channel pointer.
    if (!m_communication)
        throw CCmCodeException(E_POINTER);
    return *m_communication.Get();
}

void CaxDeviceCommunication::Connect(const CCmGuid& invocationId, BYTE address, BYTE api)
{
    // CmTracedCall frames the body with entry and exit trace lines. The exception thrown by Check
    // leaves through it to the caller.
    CmTracedCall(Tags(u"Connect"), [&] {
        const CCmString inv = invocationId.ToString();
        Trace(CM_TRACE_INFO, u"Connect", u"Start connecting to device (inv=%s,adr=%u,api=%u)", inv, unsigned(address),
              unsigned(api));
        IQuamberCommunication& communication = Required();
        // The id is registered before the channel is called and taken back when the call fails, so
        // only connects the channel accepted stay pending. Example: a Connect returning E_FAIL
        // removes the id, then throws E_FAIL.
        m_sink->ConnectRequested(invocationId);
        // The sink goes with each connect, and the channel answers this connect through it.
        const HRESULT hr = communication.Connect(Text(invocationId), address, api, m_sink.Get());
        if (FAILED(hr))
            m_sink->ConnectRefused(invocationId);
        Check(hr, u"Connect", u"Failed to start connecting to device (hr=0x%08lx,inv=%s,adr=%u,api=%u)", inv,
              unsigned(address), unsigned(api));
    });
}

void CaxDeviceCommunication::Disconnect(const CCmGuid& invocationId, const CCmGuid& communicationReference)
{
    // Disconnect, AbortConnection, Read and Write need no pending bookkeeping. Only a connect
    // brings a connection the sink may have to abort.
    CmTracedCall(Tags(u"Disconnect"), [&] {
        const CCmString inv = invocationId.ToString();
        const CCmString comm = communicationReference.ToString();
        Trace(CM_TRACE_INFO, u"Disconnect", u"Start disconnecting from device (inv=%s,comm=%s)", inv, comm);
        IQuamberCommunication& communication = Required();
        Check(communication.Disconnect(Text(invocationId), Text(communicationReference)), u"Disconnect",
              u"Failed to start disconnecting from device (hr=0x%08lx,inv=%s,comm=%s)", inv, comm);
    });
}

void CaxDeviceCommunication::AbortConnection(const CCmGuid& communicationReference)
{
    CmTracedCall(Tags(u"AbortConnection"), [&] {
        const CCmString comm = communicationReference.ToString();
        Trace(CM_TRACE_INFO, u"AbortConnection", u"Aborting connection to device (comm=%s)", comm);
        IQuamberCommunication& communication = Required();
        Check(communication.AbortConnection(Text(communicationReference)), u"AbortConnection",
              u"Failed to abort connection to device (hr=0x%08lx,comm=%s)", comm);
    });
}

void CaxDeviceCommunication::Read(const CCmGuid& invocationId, const CCmGuid& communicationReference, BYTE slot,
                                  BYTE index)
{
    CmTracedCall(Tags(u"Read"), [&] {
        const CCmString inv = invocationId.ToString();
        const CCmString comm = communicationReference.ToString();
        Trace(CM_TRACE_INFO, u"Read", u"Start reading from device (inv=%s,comm=%s,slot=%u,index=%u)", inv, comm,
              unsigned(slot), unsigned(index));
        IQuamberCommunication& communication = Required();
        Check(communication.Read(Text(invocationId), Text(communicationReference), slot, index), u"Read",
              u"Failed to start reading from device (hr=0x%08lx,inv=%s,comm=%s,slot=%u,index=%u)", inv, comm,
              unsigned(slot), unsigned(index));
    });
}

void CaxDeviceCommunication::Write(const CCmGuid& invocationId, const CCmGuid& communicationReference, BYTE slot,
                                   BYTE index, const CCmByteBuffer& data)
{
    CmTracedCall(Tags(u"Write"), [&] {
        const CCmString inv = invocationId.ToString();
        const CCmString comm = communicationReference.ToString();
        Trace(CM_TRACE_INFO, u"Write", u"Start writing to device (inv=%s,comm=%s,slot=%u,index=%u)", inv, comm,
              unsigned(slot), unsigned(index));
        IQuamberCommunication& communication = Required();
        // Upper-case digits, as every byte text of the channel.
        Check(communication.Write(Text(invocationId), Text(communicationReference), slot, index,
                                  CCmBstr(data.ToHexText(true))),
              u"Write", u"Failed to start writing to device (hr=0x%08lx,inv=%s,comm=%s,slot=%u,index=%u)", inv, comm,
              unsigned(slot), unsigned(index));
    });
}
