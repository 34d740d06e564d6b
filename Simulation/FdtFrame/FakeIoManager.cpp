/*
 * Fakes the runtime's I/O manager and one I/O channel per board, and installs the manager as the
 * runtime's factory for a scope's lifetime. Each channel keeps its running state, sink, bus
 * parameters, hooks, responder and request history under its own mutex; counters and one-shot
 * failure codes are atomics used without it. Run stores the sink through which later requests are
 * answered and Stop drops it; every request kind funnels into Request, which records it and hands
 * it to the responder. The scope publishes the manager through a global pointer that the factory
 * reads under a lock.
 */
#include "Simulation/FdtFrame/FakeIoManager.h"

#include <mutex>

namespace fdtframe {

namespace {

std::mutex g_lock;
FakeIoManager* g_current = nullptr;

CCmRef<IdtmIoManager> CurrentManager()
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Yields a null reference when no scope is alive.
    return CCmRef<IdtmIoManager>(g_current);
}

} // namespace

HRESULT FakeIoChannel::Run(const TdtmBusParameters& parameters, CCmRef<CioResponseSink> sink)
{
    // Counted before any check, so failed and refused runs count too.
    ++m_runs;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        hook = m_onRun;
    }
    // The hook is copied out and called without m_lock held, so it may call IsRunning, Sink or
    // OnRun on this channel without deadlocking.
    if (hook)
        hook();
    if (!sink)
        return E_POINTER;
    // A scripted failure is used up here even when the run is then refused: FailRun(E_FAIL) then
    // Run on a running channel answers E_ACCESSDENIED, and the next Run succeeds; a null sink
    // returns earlier and leaves the failure pending.
    const HRESULT failure = m_runFailure.exchange(S_OK);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_running)
        return E_ACCESSDENIED;
    if (FAILED(failure))
        return failure;
    m_running = true;
    m_sink = sink;
    m_parameters = parameters;
    return S_OK;
}

HRESULT FakeIoChannel::Stop()
{
    ++m_stops;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        hook = m_onStop;
    }
    if (hook)
        hook();
    // Used up before the running check, so a Stop on a stopped channel still consumes the scripted
    // failure.
    const HRESULT failure = m_stopFailure.exchange(S_OK);
    CCmRef<CioResponseSink> sink;   // released outside the lock
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running)
        return E_ACCESSDENIED;
    if (FAILED(failure))
        return failure;
    m_running = false;
    // The local holds the last reference until return; being declared before the guard, it is
    // destroyed after the unlock.
    sink = m_sink;
    m_sink = nullptr;
    return S_OK;
}

CCmString FakeIoChannel::GetBoardName()
{
    return CCmString(m_boardName.c_str(), static_cast<ULONG>(m_boardName.size()));
}

HRESULT FakeIoChannel::Request(FakeIoRequest request)
{
    FakeIoResponder responder;
    CCmRef<CioResponseSink> sink;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Recorded before the running check, so requests made while stopped appear in Requests()
        // too.
        m_requests.push_back(request);
        responder = m_responder;
        sink = m_sink;
    }
    if (!sink)
        return E_FAIL;   // not running
    // The responder runs outside the lock and may report through the sink before returning; with
    // none, the request stays pending until the test reports through Sink().
    return responder ? responder(request, *sink) : S_OK;
}

HRESULT FakeIoChannel::Connect(LONG transactionId, const TioStationAddress& station)
{
    FakeIoRequest r;
    r.kind = FakeIoRequest::Connect;
    r.transactionId = transactionId;
    r.station = station;
    return Request(std::move(r));
}

HRESULT FakeIoChannel::Disconnect(LONG transactionId, const TioStationAddress& station)
{
    FakeIoRequest r;
    r.kind = FakeIoRequest::Disconnect;
    r.transactionId = transactionId;
    r.station = station;
    return Request(std::move(r));
}

HRESULT FakeIoChannel::Read(LONG transactionId, const TioStationAddress& station, ULONG slot, ULONG index,
                            ULONG length)
{
    FakeIoRequest r;
    r.kind = FakeIoRequest::Read;
    r.transactionId = transactionId;
    r.station = station;
    r.slot = slot;
    r.index = index;
    r.length = length;
    return Request(std::move(r));
}

HRESULT FakeIoChannel::Write(LONG transactionId, const TioStationAddress& station, ULONG slot, ULONG index,
                             const CCmByteBuffer& value)
{
    FakeIoRequest r;
    r.kind = FakeIoRequest::Write;
    r.transactionId = transactionId;
    r.station = station;
    r.slot = slot;
    r.index = index;
    r.data.assign(value.GetData(), value.GetData() + value.GetLength());
    return Request(std::move(r));
}

HRESULT FakeIoChannel::RunScan(const CCmArray<UCHAR>& addresses)
{
    FakeIoRequest r;
    r.kind = FakeIoRequest::RunScan;
    for (ULONG i = 0; i < addresses.GetCount(); ++i)
        r.addresses.push_back(addresses.GetAt(static_cast<LONG>(i)));
    return Request(std::move(r));
}

HRESULT FakeIoChannel::StopScan()
{
    FakeIoRequest r;
    r.kind = FakeIoRequest::StopScan;
    return Request(std::move(r));
}

HRESULT FakeIoChannel::SetAddress(LONG transactionId, ULONG oldAddress, ULONG newAddress)
{
    FakeIoRequest r;
    r.kind = FakeIoRequest::SetAddress;
    r.transactionId = transactionId;
    r.oldAddress = oldAddress;
    r.newAddress = newAddress;
    return Request(std::move(r));
}

void FakeIoChannel::SetResponder(FakeIoResponder responder)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_responder = std::move(responder);
}

std::vector<FakeIoRequest> FakeIoChannel::Requests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

std::vector<FakeIoRequest> FakeIoChannel::RequestsOf(FakeIoRequest::Kind kind) const
{
    std::vector<FakeIoRequest> of;
    for (const FakeIoRequest& r : Requests())
        if (r.kind == kind)
            of.push_back(r);
    return of;
}

bool FakeIoChannel::IsRunning() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running;
}

CCmRef<CioResponseSink> FakeIoChannel::Sink() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sink;
}

TdtmBusParameters FakeIoChannel::Parameters() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_parameters;
}

void FakeIoChannel::OnRun(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_onRun = std::move(hook);
}

void FakeIoChannel::OnStop(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_onStop = std::move(hook);
}

FakeIoManager::FakeIoManager(std::vector<std::u16string> boards) : m_boards(std::move(boards))
{
    // One channel per board name in the same order, so Channel(i) belongs to Boards()[i].
    for (const auto& board : m_boards)
        m_channels.push_back(CCmRef<FakeIoChannel>(new FakeIoChannel(board)));
}

CCmArray<CCmRef<IdtmIoChannel>> FakeIoManager::GetIoChannels() const
{
    CCmArray<CCmRef<IdtmIoChannel>> channels;
    for (const auto& channel : m_channels)
        channels.Append(CCmRef<IdtmIoChannel>(channel.Get()));
    return channels;
}

void FakeIoManager::Startup()
{
    ++m_startups;
    // Counted first; a scripted failure is consumed by this one call and thrown, leaving m_started
    // as it was.
    const HRESULT failure = m_startupFailure.exchange(S_OK);
    if (FAILED(failure))
        throw CCmCodeException(failure);
    m_started = true;
}

CCmComPtr<IQuamberIOManager> FakeIoManager::GetAutomation()
{
    auto automation = plat::com::ComPtr<FakeIoManagerAutomation>::Adopt(
        new FakeIoManagerAutomation(static_cast<ULONG>(m_boards.size())));
    return CCmComPtr<IQuamberIOManager>(automation.Get());
}

HRESULT FakeIoManagerAutomation::get_IOChannelCount(ULONG* count)
{
    if (!count)
        return E_POINTER;
    *count = m_boards;
    return S_OK;
}

HRESULT FakeIoManagerAutomation::get_IOChannel(ULONG, IQuamberIOChannel** channel)
{
    // Always E_NOTIMPL, with the out-pointer cleared when one is given.
    if (channel)
        *channel = nullptr;
    return E_NOTIMPL;
}

CCmArray<CCmString> FakeIoManager::GetBoardNames() const
{
    CCmArray<CCmString> names;
    for (const auto& board : m_boards)
        names.Append(CCmString(board.c_str(), static_cast<ULONG>(board.size())));
    return names;
}

void FakeIoManager::Shutdown()
{
    ++m_shutdowns;
    m_started = false;
}

FakeIoManagerScope::FakeIoManagerScope(CCmRef<FakeIoManager> manager) : m_manager(manager)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The pointer is set before the factory and, in the destructor, the factory is cleared
        // before the pointer, so the factory never reads null while a scope lives; m_manager keeps
        // the manager alive while g_current points to it.
        g_current = m_manager.Get();
    }
    CMain::SetIoManagerFactory(&CurrentManager);
}

FakeIoManagerScope::~FakeIoManagerScope()
{
    CMain::SetIoManagerFactory(nullptr);
    std::lock_guard<std::mutex> guard(g_lock);
    g_current = nullptr;
}

} // namespace fdtframe
