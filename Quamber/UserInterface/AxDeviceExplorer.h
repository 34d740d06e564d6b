// Reading field devices from the DTM's own windows: an internal client of the
// DTM's channel (CdevCommunication), units of reading work on one connection
// (CdevAccessor) and the state machine that connects to a station, runs one
// accessor per step and completes towards its user (CdevExplorer).
//
// Every request only starts work; its answer comes back later as an event,
// one at a time on the thread of the explorer's user. Ownership cycles
// (communication -> explorer, accessor -> explorer) exist only while
// attached and are broken when the explorer completes.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Quamber/Framework/CmBuffer.h"
#include "Quamber/Framework/CmGuid.h"
#include "Quamber/Framework/CmObject.h"

class CdevAccessor;
class CdevExplorer;

// Answers of the communication client, in the order of the channel's
// IQuamberCommunicationEvents.
class CdevCommunicationEvents : public virtual ICmRefCounted {
public:
    virtual void ConnectComplete(const CCmGuid& invocationId, const CCmGuid& communicationReference,
                                 BYTE maxLenDataUnit) = 0;
    virtual void DisconnectComplete(const CCmGuid& invocationId) = 0;
    virtual void ReadComplete(const CCmGuid& invocationId, const CCmByteBuffer& data) = 0;
    virtual void WriteComplete(const CCmGuid& invocationId) = 0;
    virtual void TransactionError(const CCmGuid& invocationId, HRESULT localError, LONG communicationError,
                                  BYTE errorDecode, BYTE errorCode1, BYTE errorCode2) = 0;
    virtual void ConnectionAborted(const CCmGuid& communicationReference) = 0;
};

// The internal communication client: each request starts work and returns;
// one that cannot be started throws its code.
class CdevCommunication : public CCmObject {
public:
    virtual void Connect(const CCmGuid& invocationId, BYTE address, BYTE api) = 0;
    virtual void Disconnect(const CCmGuid& invocationId, const CCmGuid& communicationReference) = 0;
    virtual void AbortConnection(const CCmGuid& communicationReference) = 0;
    virtual void Read(const CCmGuid& invocationId, const CCmGuid& communicationReference, BYTE slot,
                      BYTE index) = 0;
    virtual void Write(const CCmGuid& invocationId, const CCmGuid& communicationReference, BYTE slot, BYTE index,
                       const CCmByteBuffer& data) = 0;

    void SetEvents(const CCmRef<CdevCommunicationEvents>& events) { m_events = events; }
    CCmRef<CdevCommunicationEvents> GetEvents() const { return m_events; }

private:
    CCmRef<CdevCommunicationEvents> m_events;
};

// What an accessor asks of the explorer that runs it.
class CdevAccessorEvents : public virtual ICmRefCounted {
public:
    virtual void AccessorReadRequest(const CCmRef<CdevAccessor>& accessor, const CCmGuid& invocationId, BYTE slot,
                                     BYTE index) = 0;
    virtual void AccessorWriteRequest(const CCmRef<CdevAccessor>& accessor, const CCmGuid& invocationId, BYTE slot,
                                      BYTE index, const CCmByteBuffer& data) = 0;
    virtual void AccessorComplete(const CCmRef<CdevAccessor>& accessor) = 0;
};

// The explorer's user learns of the end of a run; GetResult tells how.
class CdevExplorerEvents : public virtual ICmRefCounted {
public:
    virtual void ExplorerComplete(const CCmRef<CdevExplorer>& explorer) = 0;
};

inline constexpr LONG DEV_ACCESSOR_IDLE = 0;
inline constexpr LONG DEV_ACCESSOR_RUNNING = 1;
inline constexpr LONG DEV_ACCESSOR_COMPLETE = 2;

class CdevAccessor : public CCmObject {
public:
    // ---- for the explorer ----
    void Run(const CCmRef<CdevAccessorEvents>& events);
    void Reset();
    void ReadComplete(const CCmGuid& invocationId, const CCmByteBuffer& data);
    void WriteComplete(const CCmGuid& invocationId);
    void TransactionError(const CCmGuid& invocationId, HRESULT localError, LONG communicationError,
                          BYTE errorDecode, BYTE errorCode1, BYTE errorCode2);
    HRESULT GetResult() const { return m_result; }
    LONG GetState() const { return m_state; }

protected:
    CdevAccessor() = default;

    virtual void DoReset() {}
    virtual void DoRun() = 0;
    virtual void DoComplete() {}
    virtual void DoReadComplete(const CCmGuid& invocationId, const CCmByteBuffer& data) {}
    virtual void DoWriteComplete(const CCmGuid& invocationId) {}
    virtual void DoTransactionError(const CCmGuid& invocationId, HRESULT localError, LONG communicationError,
                                    BYTE errorDecode, BYTE errorCode1, BYTE errorCode2)
    {
    }

    // ---- for subclasses ----
    // Asks the owner to read; not running: E_POINTER.
    void Read(const CCmGuid& invocationId, BYTE slot, BYTE index);
    void Complete(HRESULT code);
    // The code a device error ends an accessor with: the local error when it
    // is one, else E_FAIL.
    static HRESULT TransactionFailure(HRESULT localError) { return localError < 0 ? localError : E_FAIL; }

private:
    // Runs a Do operation; its failure completes the accessor.
    template <class Body>
    void Guarded(LPCWSTR method, Body&& body);

    LONG m_state = DEV_ACCESSOR_IDLE;
    HRESULT m_result = S_OK;
    CCmRef<CdevAccessorEvents> m_events;
};

inline constexpr LONG DEV_EXPLORER_IDLE = 0;
inline constexpr LONG DEV_EXPLORER_CONNECTING = 1;
inline constexpr LONG DEV_EXPLORER_ACCESSING = 2;
inline constexpr LONG DEV_EXPLORER_COMPLETING = 3;
inline constexpr LONG DEV_EXPLORER_COMPLETE = 4;

class CdevExplorer : public CCmObject, public CdevCommunicationEvents, public CdevAccessorEvents {
public:
    // ---- for its user ----
    // Connects to the station and runs the steps; refused (E_FAIL) while a
    // run is in progress, E_POINTER without a communication. A connect that
    // cannot be started completes the run (the sink is told) and Run returns.
    void Run(BYTE address, const CCmRef<CdevCommunication>& communication, const CCmRef<CdevExplorerEvents>& sink);
    // Completes a running explorer with S_FALSE.
    void Cancel();
    // Its user lets it go for good (closing, or a new run in its place): the
    // sink is told nothing more, an open connection is aborted, and the
    // accessor, the sink and the communication are let go at once. A connect
    // still pending is left to the communication, which aborts the
    // connection when it comes (CaxDeviceCommunication). While a run waits
    // for an answer, the explorer, its accessor, its sink and its
    // communication hold each other; without this they would stay (with the
    // DTM's channel) until an answer that a stopped channel never gives.
    void Abandon();
    HRESULT GetResult() const { return m_result; }
    LONG GetState() const { return m_state; }
    ULONG GetStep() const { return m_step; }

    // ---- CdevCommunicationEvents ----
    void ConnectComplete(const CCmGuid& invocationId, const CCmGuid& communicationReference,
                         BYTE maxLenDataUnit) override;
    void DisconnectComplete(const CCmGuid& invocationId) override;
    void ReadComplete(const CCmGuid& invocationId, const CCmByteBuffer& data) override;
    void WriteComplete(const CCmGuid& invocationId) override;
    void TransactionError(const CCmGuid& invocationId, HRESULT localError, LONG communicationError,
                          BYTE errorDecode, BYTE errorCode1, BYTE errorCode2) override;
    void ConnectionAborted(const CCmGuid& communicationReference) override;

    // ---- CdevAccessorEvents ----
    void AccessorReadRequest(const CCmRef<CdevAccessor>& accessor, const CCmGuid& invocationId, BYTE slot,
                             BYTE index) override;
    void AccessorWriteRequest(const CCmRef<CdevAccessor>& accessor, const CCmGuid& invocationId, BYTE slot,
                              BYTE index, const CCmByteBuffer& data) override;
    void AccessorComplete(const CCmRef<CdevAccessor>& accessor) override;

protected:
    CdevExplorer() = default;

    // The accessor of a step, or none to end the run.
    virtual CCmRef<CdevAccessor> QueryAccessor(ULONG step) = 0;
    // Takes what the subclass needs from the accessor of a finished step.
    virtual void ReapAccessor(ULONG step, const CCmRef<CdevAccessor>& accessor) {}

    void Complete(HRESULT code);

private:
    void RunStep();
    void AbortQuietly(const CCmGuid& communicationReference);
    void LetGoOfCommunication();
    // Runs a handler; its failure completes the explorer.
    template <class Body>
    void CompletingOnFailure(LPCWSTR method, Body&& body);

    LONG m_state = DEV_EXPLORER_IDLE;
    HRESULT m_result = S_OK;
    CCmRef<CdevCommunication> m_communication;
    CCmRef<CdevExplorerEvents> m_sink;
    CCmGuid m_connectInvocationId;
    CCmGuid m_communicationReference;
    ULONG m_step = 0;
    CCmRef<CdevAccessor> m_accessor;
};
