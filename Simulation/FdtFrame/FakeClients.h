// The DTM's own clients as the tests play them: a control registered at the
// gate, and sinks of the gate's, the data set's, the communication's, the
// bus scan's and the address setting's events. Every call is recorded in
// the frame log with its thread.
#pragma once

#include "Platform/Com/ComObject.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Simulation/FdtFrame/FrameLog.h"

#include <atomic>
#include <functional>
#include <string>

namespace fdtframe {

class FakeControl final : public plat::com::ComObject<IQuamberUserInterface> {
public:
    FakeControl(std::u16string invokeId, TQuamberGUI kind) : m_invokeId(std::move(invokeId)), m_kind(kind) {}
    HRESULT get_InvokeId(BSTR* invokeId) override;
    HRESULT get_Kind(TQuamberGUI* kind) override;

    // Runs inside every read of Kind before it answers (set before use).
    void OnKind(std::function<void()> hook) { m_onKind = std::move(hook); }
    // Kind fails with this code (S_OK: it answers).
    void FailKind(HRESULT code) { m_kindFailure = code; }

private:
    std::u16string m_invokeId;
    TQuamberGUI m_kind;
    std::function<void()> m_onKind;
    std::atomic<HRESULT> m_kindFailure{S_OK};
};

class RecordingGateEvents final : public plat::com::ComObject<IQuamberGateEvents2> {
public:
    explicit RecordingGateEvents(FrameLog& log) : m_log(log) {}
    HRESULT LanguageChanged(LONG language) override;
    HRESULT EnableStateChanged(TQuamberEnableState state) override;

private:
    FrameLog& m_log;
};

class RecordingDataSetEvents final : public plat::com::ComObject<IQuamberDataSetEvents> {
public:
    explicit RecordingDataSetEvents(FrameLog& log) : m_log(log) {}
    HRESULT DataSetModified() override;
    HRESULT ExternalLockChanged() override;

private:
    FrameLog& m_log;
};

class RecordingCommunicationEvents final : public plat::com::ComObject<IQuamberCommunicationEvents> {
public:
    explicit RecordingCommunicationEvents(FrameLog& log) : m_log(log) {}
    HRESULT ConnectComplete(BSTR invokeId, BSTR communicationReference, BYTE maxLenDataUnit) override;
    HRESULT DisconnectComplete(BSTR invokeId) override;
    HRESULT ReadComplete(BSTR invokeId, BSTR value) override;
    HRESULT WriteComplete(BSTR invokeId) override;
    HRESULT TransactionError(BSTR invokeId, LONG localError, LONG communicationError, BYTE errorDecode,
                             BYTE errorCode1, BYTE errorCode2) override;
    HRESULT ConnectionAborted(BSTR communicationReference) override;

private:
    FrameLog& m_log;
};

class RecordingBusScanEvents final : public plat::com::ComObject<IQuamberBusScanEvents> {
public:
    explicit RecordingBusScanEvents(FrameLog& log) : m_log(log) {}
    HRESULT StationFound(BSTR invokeId, BYTE address, ULONG identNumber, ULONG scanned, ULONG total) override;
    HRESULT NoStationFound(BSTR invokeId, BYTE address, LONG communicationError, ULONG scanned,
                           ULONG total) override;
    HRESULT ScanComplete(BSTR invokeId) override;
    HRESULT ScanError(BSTR invokeId, HRESULT error) override;

private:
    FrameLog& m_log;
};

class RecordingSetAddressEvents final : public plat::com::ComObject<IQuamberSetAddressEvents> {
public:
    explicit RecordingSetAddressEvents(FrameLog& log) : m_log(log) {}
    HRESULT Complete(BSTR invokeId, HRESULT result, IErrorInfo* errorInfo) override;

private:
    FrameLog& m_log;
};

} // namespace fdtframe
