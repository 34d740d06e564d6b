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
#include <mutex>
#include <vector>

class CaxDeviceCommunication;

class CaxDeviceCommunicationEventSink final : public plat::com::ComObject<IQuamberCommunicationEvents> {
public:
    // Owner: set by the client (on the window thread); without one every
    // event is answered S_OK and goes nowhere.
    void SetOwner(CaxDeviceCommunication* owner) { m_owner = owner; }
    // The client asks the channel for a connection (before the request, so
    // that an answer given at once finds it), or the request failed.
    void ConnectRequested(const CCmGuid& invocationId);
    void ConnectRefused(const CCmGuid& invocationId);
    // The client has gone (on the window thread): from now on the answers
    // are not carried to the window thread at all. The channel is kept only
    // while a connect of the client is unanswered; the connection it brings
    // is aborted at once on the channel's thread, and the channel let go.
    void Orphan(IQuamberCommunication* communication);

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

    // The connect's answer has come; the channel to abort its connection
    // with when nobody takes it (empty while the client is there).
    CCmComPtr<IQuamberCommunication> ConnectAnswered(BSTR invokeId);

    CaxDeviceCommunication* m_owner = nullptr;   // read and written on the window thread
    std::atomic<bool> m_orphaned{false};
    std::mutex m_lock;                            // guards the two below
    std::vector<CCmGuid> m_pendingConnects;
    CCmComPtr<IQuamberCommunication> m_orphanChannel;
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
