#include "Quamber/Communication/Channel.h"

#include "Quamber/Core/Gate.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/Framework/CmErrorInfo.h"

#include <limits>

namespace {

constexpr const char16_t* kModule = u"CH";
constexpr const char16_t* kClass = u"LOG";

CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

TraceContext Context(ULONG category, LPCWSTR method) { return {category, kModule, kClass, method}; }

// The data set's record as the I/O channel takes it (the same eleven values
// in the same order).
TdtmBusParameters ToIoParameters(const TdsBusParameters& p)
{
    TdtmBusParameters io;
    io.MasterAddress = p.MasterAddress;
    io.BaudRate = p.BaudRate;
    io.HighestAddress = p.HighestAddress;
    io.MaxRetryCount = p.MaxRetryCount;
    io.GapUpdateRate = p.GapUpdateRate;
    io.SlotTime = p.SlotTime;
    io.QuietTime = p.QuietTime;
    io.TargetRotationTime = p.TargetRotationTime;
    io.SetupTime = p.SetupTime;
    io.MinDelay = p.MinDelay;
    io.MaxDelay = p.MaxDelay;
    return io;
}

template <class K, class V>
void CollectValues(const CCmMap<K, V>& map, CCmArray<V>& into)
{
    for (CCmMapIterator<K, V> it(map); it.HasCurrent(); it.MoveNext())
        into.Append(it.GetValue());
}

} // namespace

CcConnection::CcConnection(const TioStationAddress& station) : m_station(station), m_communicationReference(true) {}

CcChannel::CcChannel() : m_lock(new CCmCriticalSection) {}

CcChannel::~CcChannel() = default;

CCmComPtr<CcChannelObject> CcChannel::Create()
{
    CcChannelObject* object = nullptr;
    const HRESULT hr = CcChannelObject::CreateInstance(&object);
    if (FAILED(hr))
        throw CCmCodeException(hr);
    return CcChannelPtr(object);
}

template <class... A>
void CcChannel::Throw(HRESULT code, const A&... args) const
{
    ThrowError(static_cast<ICmEnvironment*>(m_environment.Get()), code, args...);
}

// ---- binding ----

void CcChannel::Initialize(CdtmGate* gate)
{
    CmTracedCall(Tags(u"Initialize"), [&] {
        try {
            m_gate = gate;
            if (!gate)
                throw CCmCodeException(E_POINTER);
            m_environment = gate->GetEnvironment();
            m_dataSet = gate->GetDataSet();
        } catch (...) {
            m_dataSet = nullptr;
            m_environment = nullptr;
            m_gate = nullptr;
            throw;
        }
    });
}

CdsDataSetPtr CcChannel::RequiredDataSet() const
{
    if (!m_dataSet)
        throw CCmCodeException(E_POINTER);
    return m_dataSet;
}

// ---- run state ----

void CcChannel::CheckRunning()
{
    if (m_changing) {
        TracePrintf(Context(CM_TRACE_ERROR, u"CheckRunning"), u"Called while changing run state");
        Throw(CM_E_WRONG_RUN_STATE);
    }
    if (m_runState == ccRunStateRunning)
        return;
    TracePrintf(Context(CM_TRACE_ERROR, u"CheckRunning"), u"Called in state <Stopped>");
    Throw(CC_E_STOPPED);
}

LONG CcChannel::NextTransactionId()
{
    const LONG id = m_nextTransactionId;
    m_nextTransactionId = id == std::numeric_limits<LONG>::max() ? 1 : id + 1;
    return id;
}

bool CcChannel::IsRunning() const
{
    CCmScopedLock guard(m_lock);
    return m_runState == ccRunStateRunning;
}

CCmRef<IdtmIoChannel> CcChannel::FindIoChannel() const
{
    const CdsDataSetPtr dataSet = RequiredDataSet();
    const CCmString boardName = dataSet->GetBoardName();
    if (boardName.IsEmpty())
        Throw(CC_E_NO_BOARD_NAME, dataSet->GetChannelId());
    CCmRef<CMain> runtime = CMain::GetInstance();
    if (!runtime)
        throw CCmCodeException(E_POINTER);
    CCmRef<IdtmIoManager> manager = runtime->GetIoManager();
    if (!manager)
        throw CCmCodeException(E_POINTER);
    const CCmArray<CCmRef<IdtmIoChannel>> channels = manager->GetIoChannels();
    for (ULONG i = 0; i < channels.GetCount(); ++i) {
        const CCmRef<IdtmIoChannel>& channel = channels.GetAt(static_cast<LONG>(i));
        if (channel && channel->GetBoardName().CompareNoCase(boardName.c_str()) == 0)
            return channel;
    }
    Throw(CC_E_BOARD_NOT_FOUND, boardName, dataSet->GetChannelId());
}

bool CcChannel::Run()
{
    return CmTracedCall(Tags(u"Run"), [&] {
        {
            // A Run or Stop under way is refused before the state is looked
            // at: its outcome is not known yet.
            CCmScopedLock guard(m_lock);
            if (m_changing) {
                guard.Unlock();
                Throw(CM_E_WRONG_RUN_STATE);
            }
            if (m_runState == ccRunStateRunning)
                return false;
            m_changing = true;
        }
        try {
            CCmRef<IdtmIoChannel> ioChannel = FindIoChannel();
            const TdtmBusParameters parameters = ToIoParameters(RequiredDataSet()->GetConfiguration());
            CCmRef<CcIOResponseSink> sink(new CcIOResponseSink(this));
            const CCmString nodeName = ioChannel->GetBoardName();
            const HRESULT hr = ioChannel->Run(parameters, sink);
            if (FAILED(hr)) {
                TracePrintf(Context(CM_TRACE_ERROR, u"Run"), u"Failed to run I/O channel (node=%s,hr=0x%08lx)",
                            nodeName, static_cast<ULONG>(hr));
                Throw(hr);
            }
            CCmScopedLock guard(m_lock);
            m_ioChannel = ioChannel;
            m_nodeName = nodeName;
            m_responseSink = sink;
            m_changing = false;
            m_runState = ccRunStateRunning;
        } catch (...) {
            CCmScopedLock guard(m_lock);
            m_changing = false;
            m_ioChannel = nullptr;
            m_responseSink = nullptr;
            throw;
        }
        return true;
    });
}

void CcChannel::Stop()
{
    CmTracedCall(Tags(u"Stop"), [&] {
        CCmRef<IdtmIoChannel> ioChannel;
        {
            CCmScopedLock guard(m_lock);
            if (m_changing) {
                guard.Unlock();
                Throw(CM_E_WRONG_RUN_STATE);
            }
            if (m_runState == ccRunStateStopped)
                return;
            m_changing = true;
            ioChannel = m_ioChannel;
        }
        Outstanding outstanding;
        try {
            if (!ioChannel)
                throw CCmCodeException(E_POINTER);
            // The connections and transactions stay in place meanwhile: what
            // the I/O channel ends while it stops is answered through them.
            const HRESULT hr = ioChannel->Stop();
            if (FAILED(hr)) {
                TracePrintf(Context(CM_TRACE_ERROR, u"Stop"), u"Failed to stop I/O channel (node=%s,hr=0x%08lx)",
                            GetNodeName(), static_cast<ULONG>(hr));
                Throw(hr);
            }
            outstanding = TakeOutstanding();
        } catch (...) {
            CCmScopedLock guard(m_lock);
            m_changing = false;
            throw;
        }
        AnswerStopped(outstanding);
    });
}

CcChannel::Outstanding CcChannel::TakeOutstanding()
{
    Outstanding outstanding;
    CCmRef<IdtmIoChannel> ioChannel;
    CCmRef<CcIOResponseSink> sink;
    CCmScopedLock guard(m_lock);
    for (TransactionMap* map : {&m_connectTransactions, &m_disconnectTransactions, &m_readTransactions,
                                &m_writeTransactions, &m_setAddressTransactions}) {
        CollectValues(*map, outstanding.transactions);
        map->RemoveAll();
    }
    CollectValues(m_connections, outstanding.connections);
    m_connections.RemoveAll();
    m_scanKind = ccScanKindNone;
    // Released after the lock is left (declared before the guard).
    ioChannel = m_ioChannel;
    sink = m_responseSink;
    m_ioChannel = nullptr;
    m_nodeName = CCmString();
    m_responseSink = nullptr;
    m_changing = false;
    m_runState = ccRunStateStopped;
    return outstanding;
}

void CcChannel::AnswerStopped(const Outstanding& outstanding)
{
    // Requests first, then the connections they ran on.
    for (ULONG i = 0; i < outstanding.transactions.GetCount(); ++i)
        outstanding.transactions.GetAt(static_cast<LONG>(i))->AnswerStopped(*this);
    for (ULONG i = 0; i < outstanding.connections.GetCount(); ++i)
        outstanding.connections.GetAt(static_cast<LONG>(i))->AnswerStopped(*this);
}

// ---- accessors ----

CCmRef<IdtmIoChannel> CcChannel::GetIOChannel() const
{
    CCmScopedLock guard(m_lock);
    return m_ioChannel;
}

CCmString CcChannel::GetNodeName() const
{
    CCmScopedLock guard(m_lock);
    return m_nodeName;
}

CCmString CcChannel::GetEffectiveBoardName() const
{
    const CCmString node = GetNodeName();
    return node.IsEmpty() ? GetDataSetBoardName() : node;
}

CCmString CcChannel::GetDataSetBoardName() const { return RequiredDataSet()->GetBoardName(); }

CCmString CcChannel::GetChannelId() const { return RequiredDataSet()->GetChannelId(); }

CCmString CcChannel::GetPath() const
{
    const CdsDataSetPtr dataSet = RequiredDataSet();
    if (!m_environment)
        throw CCmCodeException(E_POINTER);
    CCmString path = m_environment->GetSystemTag();
    path += u"/";
    path += dataSet->GetChannelId();
    return path;
}
