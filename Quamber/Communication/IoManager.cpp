/*
 * Keeps the process-wide I/O manager and its channels. Startup clears the channel array, turns
 * each DP-master board key below the boards' registry key into one CioChannel, then publishes the
 * manager as the instance; Shutdown withdraws the instance and drops the channels. g_instanceLock
 * guards the instance and m_lock guards the array. Readers take a copy through GetChannels and
 * walk it without any lock. The automation getters run inside CmComMethod, which turns a thrown
 * code into the returned HRESULT.
 */
#include "Quamber/Communication/IoManager.h"

#include "Include/BoardRegistry.h"
#include "Quamber/Communication/IoTrace.h"
#include "Quamber/Framework/CmErrorInfo.h"

#include <mutex>

namespace {

// The process-wide instance.
std::mutex g_instanceLock;
// The reference is allocated on first use and never deleted. Callers hold g_instanceLock around
// every access.
CCmRef<CioManager>& Instance()
{
    static auto* instance = new CCmRef<CioManager>;
    return *instance;
}

constexpr WCHAR kIsDpMaster[] = u"IsDPMaster";
constexpr WCHAR kBoardType[] = u"BoardType";

constexpr CmMethodTags Tags(LPCWSTR method) { return {IO_TRACE_MODULE, IO_TRACE_MANAGER_CLASS, method}; }

// A board number: decimal digits only, 0..255.
bool ParseBoardNumber(const CCmString& name, LONG& number)
{
    // The 1 to 3 digit limit keeps value small before the range check. Example: "12" gives 12 and
    // "012" also gives 12, while "300" has three digits but is over the maximum.
    const ULONG length = name.GetLength();
    if (length == 0 || length > 3)
        return false;
    ULONG value = 0;
    for (ULONG i = 0; i < length; ++i) {
        const WCHAR c = name.GetAt(i);
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c - u'0');
    }
    if (value > MAX_BOARD_NUMBER)
        return false;
    number = LONG(value);
    return true;
}

// Modes in which the board's DP master is the V5 driver's or the V6 driver's.
bool IsDpMasterMode(DWORD mode)
{
    return mode == OPERATION_MODE_DP_FMS_MASTER || mode == OPERATION_MODE_RISTEL_MASTER ||
           mode == OPERATION_MODE_DP_MASTER || mode == OPERATION_MODE_RISTEL_MASTER_PA;
}

} // namespace

CCmRef<CioManager> CioManager::GetInstance()
{
    // The reference is copied under the lock, so the caller keeps the manager alive even if
    // Shutdown clears the instance afterwards.
    std::lock_guard<std::mutex> guard(g_instanceLock);
    return Instance();
}

CCmRef<IdtmIoManager> CioManager::Create() { return CCmRef<IdtmIoManager>(new CioManager); }

void CioManager::Startup()
{
    CioMethodTrace trace(u"Startup", IO_TRACE_MANAGER_CLASS);
    {
        CCmScopedLock lock(m_lock);
        // Old channels are removed first, so a second Startup does not append duplicates.
        m_channels.RemoveAll();
    }
    // The board keys are read without m_lock; each append takes the lock itself.
    ReadBoards(false);
    std::lock_guard<std::mutex> guard(g_instanceLock);
    // The manager is published only after its boards are read.
    Instance() = this;
}

void CioManager::Shutdown()
{
    CioMethodTrace trace(u"Shutdown", IO_TRACE_MANAGER_CLASS);
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        // Only this manager's own registration is cleared, so a newer manager's Startup is not
        // undone.
        if (Instance().Get() == this)
            Instance() = nullptr;
    }
    CCmScopedLock lock(m_lock);
    m_channels.RemoveAll();
}

bool CioManager::IsWorkerThread() const
{
    const ChannelArray channels = GetChannels();
    for (ULONG i = 0; i < channels.GetCount(); ++i) {
        if (channels.GetAt(LONG(i))->IsWorkerThread())
            return true;
    }
    return false;
}

CCmArray<CCmString> CioManager::GetBoardNames() const
{
    const ChannelArray channels = GetChannels();
    CCmArray<CCmString> names;
    for (ULONG i = 0; i < channels.GetCount(); ++i)
        names.Append(channels.GetAt(LONG(i))->GetBoardName());
    return names;
}

CCmArray<CCmRef<IdtmIoChannel>> CioManager::GetIoChannels() const
{
    const ChannelArray channels = GetChannels();
    CCmArray<CCmRef<IdtmIoChannel>> out;
    for (ULONG i = 0; i < channels.GetCount(); ++i)
        out.Append(CCmRef<IdtmIoChannel>(channels.GetAt(LONG(i)).Get()));
    return out;
}

CioManager::ChannelArray CioManager::GetChannels() const
{
    CCmScopedLock lock(m_lock);
    return m_channels;
}

void CioManager::ReadBoards(bool windows9x)
{
    CioMethodTrace trace(u"ReadBoards", IO_TRACE_MANAGER_CLASS);
    CCmRef<CCmRegKey> boards;
    try {
        // A missing boards key means no boards are configured, which is traced as info, not as an
        // error.
        boards = new CCmRegKey(CM_REG_LOCAL_MACHINE, windows9x ? IO_BOARDS_KEY_9X : IO_BOARDS_KEY, KEY_READ, false);
    } catch (const CCmException& e) {
        trace.Info(u"No PROFIBUS boards configured (error=0x%08lx)", e.GetCode());
        return;
    }
    ULONG count = 0;
    try {
        count = boards->GetSubKeyCount();
    } catch (const CCmException& e) {
        trace.Error(u"Failed to enumerate boards (error=0x%08lx)", e.GetCode());
        return;
    }
    for (ULONG index = 0; index < count; ++index) {
        // One board's failure skips that board only.
        try {
            const CCmString name = boards->GetSubKeyName(index);
            CCmRef<CCmRegKey> key = boards->OpenSubKey(name, KEY_READ);
            ReadBoardFromRegistry(*key, name, windows9x);
        } catch (const CCmException& e) {
            trace.Warn(u"Skipping board key (index=%u,error=0x%08lx)", index, e.GetCode());
        }
    }
    boards->Close();
}

bool CioManager::ReadBoardFromRegistry(CCmRegKey& key, const CCmString& name, bool windows9x)
{
    CioMethodTrace trace(u"ReadBoardFromRegistry", IO_TRACE_MANAGER_CLASS);
    LONG number = 0;
    if (!ParseBoardNumber(name, number))
        return trace.Succeeded(false);
    DWORD flag = 0;
    // When IsDPMaster exists it decides alone, even against the operation mode. The mode is
    // consulted only when that value is absent.
    if (key.QueryDWord(kIsDpMaster, flag)) {
        if (flag == 0)
            return trace.Succeeded(false);
    } else {
        DWORD mode = 0;
        if (!key.QueryDWord(BoardValue::OperationMode, mode) || !IsDpMasterMode(mode))
            return trace.Succeeded(false);
    }
    CCmString boardName;
    if (!key.QueryString(BoardValue::SymbolicLinkName, boardName))
        boardName.Format(u"Node%d", number);
    CCmString type;
    DWORD typeId = 0;
    // Both the type string and the type id are required. On Windows 9x the id comes from
    // BoardType.
    if (!key.QueryString(BoardValue::Type, type) ||
        !key.QueryDWord(windows9x ? kBoardType : BoardValue::TypeId, typeId))
        return trace.Succeeded(false);
    CCmString gatewayName;
    if (!key.QueryString(BoardValue::KolmaGateName, gatewayName))
        gatewayName = CCmString();
    trace.Info(u"Detected PROFIBUS master board (number=%d,type=%s,name=%s)", number, type, boardName);
    CCmRef<CioChannel> channel = new CioChannel;
    channel->SetBoard(number, boardName, typeId, gatewayName);
    // The lock is held only for the append.
    CCmScopedLock lock(m_lock);
    m_channels.Append(channel);
    return true;
}

HRESULT CioManager::QueryInterface(REFIID iid, void** object)
{
    // The null check comes first; then *object is cleared so every failure leaves null. IUnknown,
    // IDispatch and IQuamberIOManager all map to the same pointer.
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDispatch) || IsEqualGUID(iid, IQuamberIOManager::Iid))
        *object = static_cast<IQuamberIOManager*>(this);
    else if (IsEqualGUID(iid, IID_ISupportErrorInfo))
        *object = static_cast<ISupportErrorInfo*>(this);
    else
        return E_NOINTERFACE;
    // A reference is added only on success.
    AddRef();
    return S_OK;
}

HRESULT CioManager::InterfaceSupportsErrorInfo(REFIID iid)
{
    // Error info is claimed for the manager interface only.
    return IsEqualGUID(iid, IQuamberIOManager::Iid) ? S_OK : S_FALSE;
}

HRESULT CioManager::get_IOChannelCount(ULONG* count)
{
    return CmComMethod(Tags(u"get_IOChannelCount"), IQuamberIOManager::Iid, CmErrorSource::None, [&] {
        // A null out-pointer is thrown as E_POINTER, and CmComMethod returns that code.
        if (!count)
            throw CCmCodeException(E_POINTER);
        *count = GetChannels().GetCount();
    });
}

HRESULT CioManager::get_IOChannel(ULONG index, IQuamberIOChannel** channel)
{
    return CmComMethod(Tags(u"get_IOChannel"), IQuamberIOManager::Iid, CmErrorSource::None, [&] {
        if (!channel)
            throw CCmCodeException(E_POINTER);
        *channel = nullptr;
        // The bounds check and the element come from the same copy, so a concurrent change of
        // m_channels cannot move the element.
        const ChannelArray channels = GetChannels();
        if (index >= channels.GetCount())
            throw CCmCodeException(E_INVALIDARG);
        IQuamberIOChannel* element = channels.GetAt(LONG(index)).Get();
        // The caller receives an added reference, as COM out-parameters require.
        element->AddRef();
        *channel = element;
    });
}
