/*
 * Drives device access in two layers. A CdevAccessor runs one step: Run makes it RUNNING, it asks
 * for reads through its owner's events, and Complete reports it exactly once before dropping those
 * events. A CdevExplorer connects through a CdevCommunication, registering itself as the receiver.
 * Once connected, it runs the accessors QueryAccessor yields for step 0, 1 and so on, handing each
 * finished one to ReapAccessor. It ends with one ExplorerComplete to its sink, aborting the
 * connection and letting go of the communication. Channel answers are routed by the explorer's
 * state, and a connection that arrives after completion is aborted.
 */
#include "Quamber/UserInterface/AxDeviceExplorer.h"

#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"

namespace {

// Accessor lines carry module PA and explorer lines carry module AX, each with its own class tag.
constexpr const char16_t* kPaModule = u"PA";
constexpr const char16_t* kAccessorClass = u"DA";
constexpr const char16_t* kAxModule = u"AX";
constexpr const char16_t* kExplorerClass = u"DE";

constexpr CmMethodTags AccessorTags(LPCWSTR method) { return CmMethodTags{kPaModule, kAccessorClass, method}; }
constexpr CmMethodTags ExplorerTags(LPCWSTR method) { return CmMethodTags{kAxModule, kExplorerClass, method}; }

template <class... A>
void AccessorTrace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kPaModule, kAccessorClass, method, format, args...);
}
template <class... A>
void ExplorerTrace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kAxModule, kExplorerClass, method, format, args...);
}

// The default CCmGuid stands for "none", both for the outstanding connect id and for the
// connection reference.
bool IsNull(const CCmGuid& id) { return id == CCmGuid(); }

// Entry and exit lines around a method that lets nothing escape: a failure
// is traced and swallowed.
template <class Body>
void Swallowing(const CmMethodTags& tags, Body&& body) noexcept
{
    // Unlike the plain CmTracedCall used elsewhere, nothing leaves this wrapper. It serves
    // Abandon, the accessor's Complete, and the channel notifications that must not fail.
    try {
        CmTracedCall(tags, body);
    } catch (...) {
    }
}

} // namespace

// ---- CdevAccessor ----

template <class Body>
void CdevAccessor::Guarded(LPCWSTR method, Body&& body)
{
    // A failing step handler ends the accessor with the failure's code rather than throwing back
    // into the explorer's callback.
    try {
        body();
    } catch (...) {
        Complete(CmCurrentExceptionCode(AccessorTags(method)));
    }
}

void CdevAccessor::Run(const CCmRef<CdevAccessorEvents>& events)
{
    CmTracedCall(AccessorTags(u"Run"), [&] {
        // Reset first clears the result and events of a previous run, so an accessor can run
        // again. The state becomes RUNNING only after that, because Reset leaves it IDLE.
        Reset();
        m_state = DEV_ACCESSOR_RUNNING;
        m_events = events;
        // m_events is set before DoRun, so a Read or Complete issued from inside DoRun finds the
        // owner.
        DoRun();
    });
}

void CdevAccessor::Reset()
{
    CmTracedCall(AccessorTags(u"Reset"), [&] {
        m_state = DEV_ACCESSOR_IDLE;
        m_result = S_OK;
        m_events = nullptr;
        // A failing DoReset is only traced, so Reset leaves the accessor IDLE with no events.
        try {
            DoReset();
        } catch (...) {
            AccessorTrace(CM_TRACE_WARN, u"Reset", u"Exception in DoReset (hr=0x%08lx)",
                          ULONG(CmCurrentExceptionCode(AccessorTags(u"Reset"))));
        }
    });
}

void CdevAccessor::ReadComplete(const CCmGuid& invocationId, const CCmByteBuffer& data)
{
    CmTracedCall(AccessorTags(u"ReadComplete"), [&] {
        AccessorTrace(CM_TRACE_INFO, u"ReadComplete", u"Read complete (inv=%s)", invocationId.ToString());
        // The invocation id is passed on unchecked. The explorer forwards these answers only to
        // its current accessor.
        Guarded(u"ReadComplete", [&] { DoReadComplete(invocationId, data); });
    });
}

void CdevAccessor::WriteComplete(const CCmGuid& invocationId)
{
    CmTracedCall(AccessorTags(u"WriteComplete"), [&] {
        AccessorTrace(CM_TRACE_INFO, u"WriteComplete", u"Write complete (inv=%s)", invocationId.ToString());
        Guarded(u"WriteComplete", [&] { DoWriteComplete(invocationId); });
    });
}

void CdevAccessor::TransactionError(const CCmGuid& invocationId, HRESULT localError, LONG communicationError,
                                    BYTE errorDecode, BYTE errorCode1, BYTE errorCode2)
{
    CmTracedCall(AccessorTags(u"TransactionError"), [&] {
        AccessorTrace(CM_TRACE_INFO, u"TransactionError",
                      u"Transaction failed (inv=%s,local=0x%08lx,comm=0x%04x,dec=%u,c1=%u,c2=%u)",
                      invocationId.ToString(), ULONG(localError), ULONG(communicationError), unsigned(errorDecode),
                      unsigned(errorCode1), unsigned(errorCode2));
        Guarded(u"TransactionError", [&] {
            DoTransactionError(invocationId, localError, communicationError, errorDecode, errorCode1, errorCode2);
        });
    });
}

void CdevAccessor::Read(const CCmGuid& invocationId, BYTE slot, BYTE index)
{
    CmTracedCall(AccessorTags(u"Read"), [&] {
        // The read goes through the owner, which adds the connection's reference. Without events,
        // before Run or after Complete, the read throws E_POINTER.
        const CCmRef<CdevAccessorEvents> events = m_events;
        if (!events)
            throw CCmCodeException(E_POINTER);
        events->AccessorReadRequest(this, invocationId, slot, index);
    });
}

void CdevAccessor::Complete(HRESULT code)
{
    Swallowing(AccessorTags(u"Complete"), [&] {
        // Only a running accessor completes. A second Complete, or one after Reset, is traced and
        // ignored, so the owner hears once per run.
        if (m_state != DEV_ACCESSOR_RUNNING) {
            AccessorTrace(CM_TRACE_WARN, u"Complete", u"Already complete");
            return;
        }
        m_result = code;
        m_state = DEV_ACCESSOR_COMPLETE;
        try {
            DoComplete();
        } catch (...) {
            AccessorTrace(CM_TRACE_WARN, u"Complete", u"Exception in DoComplete (hr=0x%08lx)",
                          ULONG(CmCurrentExceptionCode(AccessorTags(u"Complete"))));
        }
        // Keep this accessor alive through the owner's handling, which drops
        // the owner's reference to it.
        const CCmRef<CdevAccessor> self = this;
        // After this move the accessor holds no reference to its owner, and any later Read throws
        // E_POINTER.
        CCmRef<CdevAccessorEvents> events = std::move(m_events);
        if (!events)
            return;
        try {
            // The owner's handler clears its m_accessor and may start the next step. A failure
            // there is traced and never reaches whoever called Complete.
            events->AccessorComplete(self);
        } catch (...) {
            AccessorTrace(CM_TRACE_WARN, u"Complete", u"Exception in event sink (hr=0x%08lx)",
                          ULONG(CmCurrentExceptionCode(AccessorTags(u"Complete"))));
        }
    });
}

// ---- CdevExplorer ----

template <class Body>
void CdevExplorer::CompletingOnFailure(LPCWSTR method, Body&& body)
{
    // The sink may drop the user's last reference while this runs.
    const CCmRef<CdevExplorer> self = this;
    // Any failure ends the explorer with that failure's code. A Complete that itself throws, as it
    // does while IDLE, is ignored.
    try {
        CmTracedCall(ExplorerTags(method), body);
    } catch (...) {
        const HRESULT code = CmCurrentExceptionCode(ExplorerTags(method));
        try {
            Complete(code);
        } catch (...) {
        }
    }
}

void CdevExplorer::Run(BYTE address, const CCmRef<CdevCommunication>& communication,
                       const CCmRef<CdevExplorerEvents>& sink)
{
    // This keeps the explorer alive while Run completes it or notifies a sink that drops it.
    const CCmRef<CdevExplorer> self = this;
    CmTracedCall(ExplorerTags(u"Run"), [&] {
        ExplorerTrace(CM_TRACE_INFO, u"Run", u"Running (adr=%u)", unsigned(address));
        // A run may start only when none is active. COMPLETE is allowed so an explorer can be run
        // again, and every field of the previous run is cleared first.
        if (m_state != DEV_EXPLORER_IDLE && m_state != DEV_EXPLORER_COMPLETE) {
            ExplorerTrace(CM_TRACE_ERROR, u"Run", u"Wrong state %d", int(m_state));
            throw CCmCodeException(E_FAIL);
        }
        m_state = DEV_EXPLORER_IDLE;
        m_result = S_OK;
        m_communication = nullptr;
        m_sink = nullptr;
        m_connectInvocationId = CCmGuid();
        m_communicationReference = CCmGuid();
        m_step = 0;

        if (!communication)
            throw CCmCodeException(E_POINTER);
        m_communication = communication;
        // The explorer becomes the communication's receiver before connecting, so the connect's
        // answer reaches ConnectComplete or TransactionError.
        m_communication->SetEvents(this);
        m_sink = sink;

        ExplorerTrace(CM_TRACE_INFO, u"Run", u"Connecting (adr=%u)", unsigned(address));
        m_state = DEV_EXPLORER_CONNECTING;
        // Answers are matched against this id. While it is not null, a connect is outstanding.
        m_connectInvocationId = CCmGuid(true);
        try {
            m_communication->Connect(m_connectInvocationId, address, 0);
        } catch (...) {
            const HRESULT code = CmCurrentExceptionCode(ExplorerTags(u"Run"));
            // A refused connect will never be answered, so its id is cleared first. Complete then
            // goes straight to COMPLETE instead of waiting in COMPLETING, and lets the
            // communication go.
            m_connectInvocationId = CCmGuid();
            Complete(code);
        }
    });
}

void CdevExplorer::Cancel()
{
    CmTracedCall(ExplorerTags(u"Cancel"), [&] {
        // Cancelling an explorer that is not running is traced and does nothing.
        if (m_state == DEV_EXPLORER_IDLE || m_state == DEV_EXPLORER_COMPLETE) {
            ExplorerTrace(CM_TRACE_WARN, u"Cancel", u"Wrong state %d", int(m_state));
            return;
        }
        // S_FALSE marks a cancelled run. With a connect outstanding, the explorer waits in
        // COMPLETING and keeps the communication, so the late connection can be aborted. The sink
        // is told at once.
        Complete(S_FALSE);
    });
}

void CdevExplorer::Abandon()
{
    const CCmRef<CdevExplorer> self = this;
    Swallowing(ExplorerTags(u"Abandon"), [&] {
        ExplorerTrace(CM_TRACE_INFO, u"Abandon", u"Abandoned in state %d", int(m_state));
        // The sink is dropped first, so unlike Cancel, the user's sink never hears
        // ExplorerComplete.
        m_sink = nullptr;
        // The accessor is moved out and reset. A late completion from it then finds it not RUNNING
        // and reports to nobody.
        if (const CCmRef<CdevAccessor> accessor = std::move(m_accessor))
            accessor->Reset();
        if (!IsNull(m_communicationReference)) {
            AbortQuietly(m_communicationReference);
            m_communicationReference = CCmGuid();
        }
        // An outstanding connect is not waited for. The communication is let go right away, with
        // the receiver detached.
        m_connectInvocationId = CCmGuid();
        // An active run ends as cancelled (S_FALSE) without notification. An IDLE or COMPLETE
        // explorer keeps its state and result.
        if (m_state != DEV_EXPLORER_IDLE && m_state != DEV_EXPLORER_COMPLETE) {
            m_result = S_FALSE;
            m_state = DEV_EXPLORER_COMPLETE;
        }
        m_step = 0;
        LetGoOfCommunication();
    });
}

void CdevExplorer::AbortQuietly(const CCmGuid& communicationReference)
{
    try {
        // With no communication there is nothing to abort. A failing abort is ignored, since its
        // callers are already discarding the connection.
        if (m_communication)
            m_communication->AbortConnection(communicationReference);
    } catch (...) {
    }
}

void CdevExplorer::LetGoOfCommunication()
{
    // Detaching the receiver first stops the communication from calling this explorer with any
    // later answer.
    if (m_communication)
        m_communication->SetEvents(nullptr);
    m_communication = nullptr;
}

void CdevExplorer::ConnectComplete(const CCmGuid& invocationId, const CCmGuid& communicationReference,
                                   BYTE maxLenDataUnit)
{
    CompletingOnFailure(u"ConnectComplete", [&] {
        ExplorerTrace(CM_TRACE_INFO, u"ConnectComplete", u"Connect complete (inv=%s,cr=%s)", invocationId.ToString(),
                      communicationReference.ToString());
        // A connect answer is taken only when its id is the outstanding connect's and the explorer
        // still waits for it. Any other connection is aborted at once so it does not stay open.
        if (IsNull(m_connectInvocationId) || invocationId != m_connectInvocationId ||
            (m_state != DEV_EXPLORER_CONNECTING && m_state != DEV_EXPLORER_COMPLETING)) {
            ExplorerTrace(CM_TRACE_WARN, u"ConnectComplete", u"Stray connect response (inv=%s,cr=%s)",
                          invocationId.ToString(), communicationReference.ToString());
            AbortQuietly(communicationReference);
            return;
        }
        m_connectInvocationId = CCmGuid();
        // The run was completed while the connect was under way, so the connection is not used.
        // Aborting it and letting go of the communication finishes what Complete left in
        // COMPLETING.
        if (m_state == DEV_EXPLORER_COMPLETING) {
            ExplorerTrace(CM_TRACE_WARN, u"ConnectComplete", u"Late connect response (inv=%s,cr=%s)",
                          invocationId.ToString(), communicationReference.ToString());
            m_state = DEV_EXPLORER_COMPLETE;
            AbortQuietly(communicationReference);
            LetGoOfCommunication();
            return;
        }
        // This reference goes with every read and write the accessors ask for, starting at step 0.
        m_communicationReference = communicationReference;
        m_state = DEV_EXPLORER_ACCESSING;
        m_step = 0;
        RunStep();
    });
}

void CdevExplorer::RunStep()
{
    ExplorerTrace(CM_TRACE_INFO, u"RunStep", u"Running step %u", unsigned(m_step));
    // QueryAccessor gives the accessor for a step, or none when the steps are done. Example: with
    // accessors only for steps 0 and 1, the third RunStep finds none and completes with S_OK.
    m_accessor = QueryAccessor(m_step);
    if (m_accessor) {
        // The local reference keeps the accessor alive if it completes inside Run and
        // AccessorComplete clears m_accessor.
        const CCmRef<CdevAccessor> accessor = m_accessor;
        accessor->Run(this);
        return;
    }
    ExplorerTrace(CM_TRACE_INFO, u"RunStep", u"Completing as there is no accessor (step=%u)", unsigned(m_step));
    Complete(S_OK);
}

void CdevExplorer::AccessorReadRequest(const CCmRef<CdevAccessor>& accessor, const CCmGuid& invocationId, BYTE slot,
                                       BYTE index)
{
    CmTracedCall(ExplorerTags(u"AccessorReadRequest"), [&] {
        ExplorerTrace(CM_TRACE_INFO, u"AccessorReadRequest", u"Accessor read request (inv=%s,slot=%u,index=%u)",
                      invocationId.ToString(), unsigned(slot), unsigned(index));
        if (!m_communication)
            throw CCmCodeException(E_POINTER);
        // The accessor supplies its own invocation id; the explorer adds the reference of the
        // current connection.
        m_communication->Read(invocationId, m_communicationReference, slot, index);
    });
}

void CdevExplorer::AccessorWriteRequest(const CCmRef<CdevAccessor>& accessor, const CCmGuid& invocationId, BYTE slot,
                                        BYTE index, const CCmByteBuffer& data)
{
    CmTracedCall(ExplorerTags(u"AccessorWriteRequest"), [&] {
        if (!m_communication)
            throw CCmCodeException(E_POINTER);
        m_communication->Write(invocationId, m_communicationReference, slot, index, data);
    });
}

void CdevExplorer::ReadComplete(const CCmGuid& invocationId, const CCmByteBuffer& data)
{
    CompletingOnFailure(u"ReadComplete", [&] {
        ExplorerTrace(CM_TRACE_INFO, u"ReadComplete", u"Read complete (inv=%s)", invocationId.ToString());
        // Answers reach the accessor only while ACCESSING with an accessor running. Any other
        // answer is traced as stray and has no effect.
        if (m_state == DEV_EXPLORER_ACCESSING && m_accessor) {
            const CCmRef<CdevAccessor> accessor = m_accessor;
            accessor->ReadComplete(invocationId, data);
        } else {
            ExplorerTrace(CM_TRACE_WARN, u"ReadComplete", u"Stray read response (inv=%s)", invocationId.ToString());
        }
    });
}

void CdevExplorer::WriteComplete(const CCmGuid& invocationId)
{
    CompletingOnFailure(u"WriteComplete", [&] {
        ExplorerTrace(CM_TRACE_INFO, u"WriteComplete", u"Write complete (inv=%s)", invocationId.ToString());
        if (m_state == DEV_EXPLORER_ACCESSING && m_accessor) {
            const CCmRef<CdevAccessor> accessor = m_accessor;
            accessor->WriteComplete(invocationId);
        } else {
            ExplorerTrace(CM_TRACE_WARN, u"WriteComplete", u"Stray write response (inv=%s)", invocationId.ToString());
        }
    });
}

void CdevExplorer::TransactionError(const CCmGuid& invocationId, HRESULT localError, LONG communicationError,
                                    BYTE errorDecode, BYTE errorCode1, BYTE errorCode2)
{
    CompletingOnFailure(u"TransactionError", [&] {
        ExplorerTrace(CM_TRACE_INFO, u"TransactionError",
                      u"Transaction failed (inv=%s,local=0x%08lx,comm=0x%04x,dec=%u,c1=%u,c2=%u)",
                      invocationId.ToString(), ULONG(localError), ULONG(communicationError), unsigned(errorDecode),
                      unsigned(errorCode1), unsigned(errorCode2));
        // An error answering the outstanding connect means the connect was refused and brought no
        // connection.
        const bool isConnect = !IsNull(m_connectInvocationId) && invocationId == m_connectInvocationId;
        if (m_state == DEV_EXPLORER_CONNECTING && isConnect) {
            ExplorerTrace(CM_TRACE_INFO, u"TransactionError", u"Connect failed");
            m_connectInvocationId = CCmGuid();
            // A negative localError is already a failure code and is kept. Any other value becomes
            // E_FAIL; for example, localError 0 completes with E_FAIL.
            Complete(localError < 0 ? localError : E_FAIL);
        } else if (m_state == DEV_EXPLORER_COMPLETING && isConnect) {
            ExplorerTrace(CM_TRACE_INFO, u"TransactionError", u"Connect failed in state <completing>");
            // The run was completed while connecting and the connect is now refused. There is no
            // connection to abort, so only the communication is let go.
            m_state = DEV_EXPLORER_COMPLETE;
            m_connectInvocationId = CCmGuid();
            LetGoOfCommunication();
        } else if (m_state == DEV_EXPLORER_ACCESSING && m_accessor) {
            const CCmRef<CdevAccessor> accessor = m_accessor;
            accessor->TransactionError(invocationId, localError, communicationError, errorDecode, errorCode1,
                                       errorCode2);
        } else {
            ExplorerTrace(CM_TRACE_WARN, u"TransactionError", u"Stray error response (inv=%s)",
                          invocationId.ToString());
        }
    });
}

void CdevExplorer::ConnectionAborted(const CCmGuid& communicationReference)
{
    const CCmRef<CdevExplorer> self = this;
    Swallowing(ExplorerTags(u"ConnectionAborted"), [&] {
        ExplorerTrace(CM_TRACE_INFO, u"ConnectionAborted", u"Connection aborted (cr=%s)",
                      communicationReference.ToString());
        // Only the connection this run is using ends it. Aborts of other references, or aborts
        // arriving while connecting, are traced as stray.
        if (m_state == DEV_EXPLORER_ACCESSING && !IsNull(m_communicationReference) &&
            communicationReference == m_communicationReference) {
            // Completing aborts the reference, which releases it at the
            // channel (a client's references outlive a lost station).
            Complete(E_ABORT);
        } else {
            ExplorerTrace(CM_TRACE_WARN, u"ConnectionAborted", u"Stray abort indication (cr=%s)",
                          communicationReference.ToString());
        }
    });
}

void CdevExplorer::DisconnectComplete(const CCmGuid& invocationId)
{
    Swallowing(ExplorerTags(u"DisconnectComplete"), [&] {
        // The explorer ends connections with AbortConnection and never asks for a disconnect, so
        // any disconnect answer is traced as stray.
        ExplorerTrace(CM_TRACE_INFO, u"DisconnectComplete", u"Disconnect complete (inv=%s)", invocationId.ToString());
        ExplorerTrace(CM_TRACE_WARN, u"DisconnectComplete", u"Stray disconnect response (inv=%s)",
                      invocationId.ToString());
    });
}

void CdevExplorer::AccessorComplete(const CCmRef<CdevAccessor>& accessor)
{
    CompletingOnFailure(u"AccessorComplete", [&] {
        // A completion from an accessor other than the current one, such as one reset by Abandon,
        // is ignored.
        if (!accessor || accessor.Get() != m_accessor.Get()) {
            ExplorerTrace(CM_TRACE_WARN, u"AccessorComplete", u"Stray accessor completion");
            return;
        }
        m_accessor = nullptr;
        const HRESULT result = accessor->GetResult();
        // A negative result ends the run with that code. Any other result, S_FALSE included, hands
        // the accessor and its step to ReapAccessor and moves on to the next step.
        if (result < 0) {
            ExplorerTrace(CM_TRACE_INFO, u"AccessorComplete",
                          u"Completing with failure due to failed accessor (err=0x%08lx,step=%u)", ULONG(result),
                          unsigned(m_step));
            Complete(result);
            return;
        }
        ReapAccessor(m_step, accessor);
        ++m_step;
        RunStep();
    });
}

void CdevExplorer::Complete(HRESULT code)
{
    const CCmRef<CdevExplorer> self = this;
    CmTracedCall(ExplorerTags(u"Complete"), [&] {
        // Completing an explorer that never ran throws E_FAIL. Completing one already finished is
        // traced and ignored, so the sink hears once per run.
        if (m_state == DEV_EXPLORER_IDLE) {
            ExplorerTrace(CM_TRACE_ERROR, u"Complete", u"Wrong state %d", int(m_state));
            throw CCmCodeException(E_FAIL);
        }
        if (m_state == DEV_EXPLORER_COMPLETING || m_state == DEV_EXPLORER_COMPLETE) {
            ExplorerTrace(CM_TRACE_WARN, u"Complete", u"Already completed");
            return;
        }
        ExplorerTrace(CM_TRACE_INFO, u"Complete", u"Completing (err=0x%08lx)", ULONG(code));
        m_result = code;
        m_step = 0;
        const bool wasAccessing = m_state == DEV_EXPLORER_ACCESSING;
        // COMPLETING is chosen only when a connect is still outstanding, and the communication is
        // kept until its answer comes. Example: Cancel during CONNECTING gives COMPLETING, while a
        // Run whose Connect threw has cleared the id and gives COMPLETE.
        m_state = m_state == DEV_EXPLORER_CONNECTING && !IsNull(m_connectInvocationId) ? DEV_EXPLORER_COMPLETING
                                                                                         : DEV_EXPLORER_COMPLETE;
        m_accessor = nullptr;
        // The sink is moved out before it is called, so ExplorerComplete is the last the sink
        // hears of this run.
        const CCmRef<CdevExplorerEvents> sink = std::move(m_sink);
        if (m_state == DEV_EXPLORER_COMPLETE) {
            // An open connection is aborted. A failed abort is traced but does not stop the
            // completion.
            if (!IsNull(m_communicationReference)) {
                try {
                    if (m_communication)
                        m_communication->AbortConnection(m_communicationReference);
                } catch (...) {
                    ExplorerTrace(CM_TRACE_ERROR, u"Complete", u"Failed to abort connection (hr=0x%08lx,cr=%s)",
                                  ULONG(CmCurrentExceptionCode(ExplorerTags(u"Complete"))),
                                  m_communicationReference.ToString());
                }
                m_communicationReference = CCmGuid();
            } else if (wasAccessing) {
                ExplorerTrace(CM_TRACE_WARN, u"Complete",
                              u"State was <accessing> but there is no communication reference");
            }
            LetGoOfCommunication();
        }
        // The sink is told in COMPLETING too, before the late connect answer is settled.
        if (sink)
            sink->ExplorerComplete(this);
    });
}
