/*
 * Offers a class factory for the log receiver class id whose receivers record each LogEvent in the
 * frame log; the scope registers it for multiple use on construction and revokes it on
 * destruction.
 */
#include "Simulation/FdtFrame/LogReceiver.h"

#include "Platform/Win32/Threads.h"
#include "Simulation/FdtFrame/ScriptedFrame.h"

namespace fdtframe {

namespace {

class FakeLogReceiver final : public plat::com::ComObject<ITlqLogReceiver> {
public:
    explicit FakeLogReceiver(FrameLog& log) : m_log(log) {}
    HRESULT LogEvent(BSTR event) override
    {
        m_log.Record({"ITlqLogReceiver", "LogEvent", {}, GetCurrentThreadId(), Text(event)});
        return S_OK;
    }

private:
    FrameLog& m_log;
};

} // namespace

class FakeLogReceiverClass final : public plat::com::ComObject<IClassFactory> {
public:
    explicit FakeLogReceiverClass(FrameLog& log) : m_log(log) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* receiver = new FakeLogReceiver(m_log);
        // QueryInterface gives the caller its own reference and Release drops the construction
        // one, so a failed query leaves no receiver; created counts only successes.
        const HRESULT hr = receiver->QueryInterface(iid, ppv);
        receiver->Release();
        if (SUCCEEDED(hr))
            ++created;
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
    std::atomic<int> created{0};

private:
    FrameLog& m_log;
};

LogReceiverScope::LogReceiverScope(FrameLog& log) : m_class(new FakeLogReceiverClass(log))
{
    CoRegisterClassObject(CLSID_TlqLogReceiver, m_class, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
}

LogReceiverScope::~LogReceiverScope()
{
    // Revoked before the scope's reference is released, so no creation can reach a freed class
    // object.
    CoRevokeClassObject(m_cookie);
    m_class->Release();
}

int LogReceiverScope::Created() const { return m_class->created; }

} // namespace fdtframe
