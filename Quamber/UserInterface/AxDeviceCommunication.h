// The controls' internal communication client: each request of a device
// explorer becomes a call of the channel's IQuamberCommunication, and the
// channel's answers come back through a COM sink of its own.
//
// The sink is an object of the window thread's single-threaded apartment:
// the channel's event thread calls it, and the call is carried to the window
// thread (plat::ui::CallOnGuiThread) before it reaches the explorer, so the
// explorer and its user see every answer on their own thread, one at a time.
// Once the client has gone, answers stay on the event thread: nothing waits
// for the window thread, and a late connection is aborted there.
#pragma once

#include "Platform/Com/ComObject.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/UserInterface/AxDeviceExplorer.h"

#include <atomic>
#include <functional>

class CaxDeviceCommunication;

class CaxDeviceCommunicationEventSink final : public plat::com::ComObject<IQuamberCommunicationEvents> {
public:
    // The channel whose answers it takes: it aborts the connections that
    // complete with nobody to take them.
    explicit CaxDeviceCommunicationEventSink(IQuamberCommunication* communication);

    // Owner: set by the client (on the window thread); without one every
    // event is answered S_OK and goes nowhere.
    void SetOwner(CaxDeviceCommunication* owner) { m_owner = owner; }
    // The client has gone (on the window thread): from now on the answers
    // are not carried to the window thread at all, and a connection that
    // completes is aborted at once on the channel's thread.
    void Orphan();

    HRESULT ConnectComplete(BSTR invokeId, BSTR communicationReference, BYTE maxLenDataUnit) override;
    HRESULT DisconnectComplete(BSTR invokeId) override;
    HRESULT ReadComplete(BSTR invokeId, BSTR value) override;
    HRESULT WriteComplete(BSTR invokeId) override;
    HRESULT TransactionError(BSTR invokeId, LONG localError, LONG communicationError, BYTE errorDecode,
                             BYTE errorCode1, BYTE errorCode2) override;
    HRESULT ConnectionAborted(BSTR communicationReference) override;

private:
    ~CaxDeviceCommunicationEventSink() override = default;
    // Runs the call on the window thread when there is a receiver; false
    // when there was none (the client has gone, or has no explorer).
    bool Deliver(LPCWSTR method, const std::function<void(CdevCommunicationEvents&)>& call, HRESULT& result);

    CaxDeviceCommunication* m_owner = nullptr;   // read and written on the window thread
    std::atomic<bool> m_orphaned{false};
    CCmComPtr<IQuamberCommunication> m_communication;
};

class CaxDeviceCommunication final : public CdevCommunication {
public:
    explicit CaxDeviceCommunication(IQuamberCommunication* communication);
    ~CaxDeviceCommunication() override;

    void Connect(const CCmGuid& invocationId, BYTE address, BYTE api) override;
    void Disconnect(const CCmGuid& invocationId, const CCmGuid& communicationReference) override;
    void AbortConnection(const CCmGuid& communicationReference) override;
    void Read(const CCmGuid& invocationId, const CCmGuid& communicationReference, BYTE slot, BYTE index) override;
    void Write(const CCmGuid& invocationId, const CCmGuid& communicationReference, BYTE slot, BYTE index,
               const CCmByteBuffer& data) override;

    IQuamberCommunicationEvents* GetSink() const { return m_sink.Get(); }

private:
    IQuamberCommunication& Required() const;

    CCmComPtr<IQuamberCommunication> m_communication;
    CCmComPtr<CaxDeviceCommunicationEventSink> m_sink;
};
