// The channel interface's values: each put is its Set method with context
// 0, each Set changes the data set inside a modification context. Values are
// stored as given: what reaches a board is checked by its I/O channel, which
// gets the bus parameters only with the next Run.
#include "Quamber/Communication/Channel.h"

#include "Quamber/Core/DtmInformation.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"

namespace {

constexpr const char16_t* kModule = u"CH";
constexpr const char16_t* kClass = u"LOG";

CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

// The channel interface's methods report as IQuamberChannel, those added by
// a later version of the interface as that version.
template <class Body>
HRESULT ChannelMethod(LPCWSTR method, Body&& body, REFIID iid = IQuamberChannel::Iid) noexcept
{
    // The body is forwarded unchanged, together with CmErrorSource::None and the interface the
    // failure is reported against.
    return CmComMethod(Tags(method), iid, CmErrorSource::None, std::forward<Body>(body));
}

} // namespace

// ---- modification context ----

CcModificationContext::CcModificationContext(CdsDataSetPtr dataSet, ULONG context)
    : m_dataSet(dataSet), m_context(context)
{
    // A non-zero context is a modification the caller already opened. It is only carried here:
    // nothing is begun, and nothing will be ended. Context 0 opens a new modification and marks it
    // owned. For example, put_MasterAddress passes 0 and gets its own begin and end, while
    // SetMasterAddress(7, …) changes inside context 7 and leaves it open.
    if (context != 0)
        return;
    if (!m_dataSet)
        throw CCmCodeException(E_POINTER);
    m_context = m_dataSet->BeginChanges(true);
    m_owned = true;
}

CcModificationContext::~CcModificationContext()
{
    // m_owned is still set here only when the change threw before End ran. The context is then
    // closed here, and a failure while closing is traced and dropped, because a destructor must
    // not throw during unwinding.
    if (!m_owned)
        return;
    try {
        End();
    } catch (...) {
        CmCurrentExceptionCode(Tags(u"~CcModificationContext"));
    }
}

void CcModificationContext::End()
{
    if (!m_owned)
        return;
    // Cleared before EndChanges, so that a throwing EndChanges is not tried again by the
    // destructor.
    m_owned = false;
    m_dataSet->EndChanges(m_context, true);
}

// ---- setters ----

template <class Change>
HRESULT CcChannel::Modify(LPCWSTR method, ULONG context, Change&& change)
{
    return ChannelMethod(method, [&] {
        // The data set is fetched for the scope and again for the change. End is called explicitly
        // so that a failure of EndChanges becomes the method's result. If the change throws, the
        // destructor ends an owned context instead.
        CcModificationContext scope(RequiredDataSet(), context);
        change(*RequiredDataSet());
        scope.End();
    });
}

HRESULT CcChannel::SetBusParameter(LPCWSTR method, ULONG context, LONG TdsBusParameters::*field, LONG value)
{
    return Modify(method, context, [&](CdsDataSet& dataSet) {
        // The whole configuration is read, changed and written back, with only the field named by
        // the member pointer altered. For example, &TdsBusParameters::SlotTime with 300 copies the
        // configuration, sets SlotTime to 300 and stores all of it.
        TdsBusParameters parameters = dataSet.GetConfiguration();
        parameters.*field = value;
        dataSet.SetConfiguration(parameters);
    });
}

HRESULT CcChannel::GetBusParameter(LPCWSTR method, LONG TdsBusParameters::*field, LONG* value)
{
    return ChannelMethod(method, [&] {
        // A null output fails in CmRequired before the data set is read.
        CmRequired(value);
        *value = RequiredDataSet()->GetConfiguration().*field;
    });
}

HRESULT CcChannel::SetBoardName(ULONG modificationContext, BSTR boardName)
{
    // A null BSTR stores an empty name.
    return Modify(u"SetBoardName", modificationContext,
                  [&](CdsDataSet& dataSet) {
                      // Every character of the BSTR: an embedded NUL is refused
                      // by the data set, not cut off here.
                      dataSet.SetBoardName(boardName ? CCmString(boardName, SysStringLen(boardName)) : CCmString());
                  });
}

HRESULT CcChannel::SetMasterAddress(ULONG context, LONG value)
{
    return SetBusParameter(u"SetMasterAddress", context, &TdsBusParameters::MasterAddress, value);
}
HRESULT CcChannel::SetBaudRate(ULONG context, TioBaudRate value)
{
    // The enumeration is stored in the LONG BaudRate field by the same read-modify-write as the
    // other bus parameters.
    return SetBusParameter(u"SetBaudRate", context, &TdsBusParameters::BaudRate, value);
}
HRESULT CcChannel::SetHighestAddress(ULONG context, LONG value)
{
    return SetBusParameter(u"SetHighestAddress", context, &TdsBusParameters::HighestAddress, value);
}
HRESULT CcChannel::SetMaxRetryCount(ULONG context, LONG value)
{
    return SetBusParameter(u"SetMaxRetryCount", context, &TdsBusParameters::MaxRetryCount, value);
}
HRESULT CcChannel::SetGapUpdateRate(ULONG context, LONG value)
{
    return SetBusParameter(u"SetGapUpdateRate", context, &TdsBusParameters::GapUpdateRate, value);
}
HRESULT CcChannel::SetSlotTime(ULONG context, LONG value)
{
    return SetBusParameter(u"SetSlotTime", context, &TdsBusParameters::SlotTime, value);
}
HRESULT CcChannel::SetQuietTime(ULONG context, LONG value)
{
    return SetBusParameter(u"SetQuietTime", context, &TdsBusParameters::QuietTime, value);
}
HRESULT CcChannel::SetTargetRotationTime(ULONG context, LONG value)
{
    return SetBusParameter(u"SetTargetRotationTime", context, &TdsBusParameters::TargetRotationTime, value);
}
HRESULT CcChannel::SetSetupTime(ULONG context, LONG value)
{
    return SetBusParameter(u"SetSetupTime", context, &TdsBusParameters::SetupTime, value);
}
HRESULT CcChannel::SetMinDelay(ULONG context, LONG value)
{
    return SetBusParameter(u"SetMinDelay", context, &TdsBusParameters::MinDelay, value);
}
HRESULT CcChannel::SetMaxDelay(ULONG context, LONG value)
{
    return SetBusParameter(u"SetMaxDelay", context, &TdsBusParameters::MaxDelay, value);
}
HRESULT CcChannel::SetScanStartAddress(ULONG context, BYTE address)
{
    // The scan addresses are kept outside the bus configuration, so they go through their own data
    // set setters.
    return Modify(u"SetScanStartAddress", context,
                  [&](CdsDataSet& dataSet) { dataSet.SetScanStartAddress(address); });
}
HRESULT CcChannel::SetScanEndAddress(ULONG context, BYTE address)
{
    return Modify(u"SetScanEndAddress", context, [&](CdsDataSet& dataSet) { dataSet.SetScanEndAddress(address); });
}

// ---- properties ----

HRESULT CcChannel::get_BoardName(BSTR* boardName)
{
    return ChannelMethod(u"get_BoardName", [&] {
        CmRequired(boardName);
        *boardName = CCmBstr(RequiredDataSet()->GetBoardName()).Detach();
    });
}
HRESULT CcChannel::put_BoardName(BSTR boardName) { return SetBoardName(0, boardName); }

HRESULT CcChannel::get_MasterAddress(LONG* value)
{
    return GetBusParameter(u"get_MasterAddress", &TdsBusParameters::MasterAddress, value);
}
HRESULT CcChannel::put_MasterAddress(LONG value) { return SetMasterAddress(0, value); }
HRESULT CcChannel::get_BaudRate(TioBaudRate* value)
{
    // This does not go through GetBusParameter, whose output is a LONG. The stored LONG is cast
    // back to the enumeration instead.
    return ChannelMethod(u"get_BaudRate", [&] {
        CmRequired(value);
        *value = static_cast<TioBaudRate>(RequiredDataSet()->GetConfiguration().BaudRate);
    });
}
HRESULT CcChannel::put_BaudRate(TioBaudRate value) { return SetBaudRate(0, value); }
HRESULT CcChannel::get_HighestAddress(LONG* value)
{
    return GetBusParameter(u"get_HighestAddress", &TdsBusParameters::HighestAddress, value);
}
HRESULT CcChannel::put_HighestAddress(LONG value) { return SetHighestAddress(0, value); }
HRESULT CcChannel::get_MaxRetryCount(LONG* value)
{
    return GetBusParameter(u"get_MaxRetryCount", &TdsBusParameters::MaxRetryCount, value);
}
HRESULT CcChannel::put_MaxRetryCount(LONG value) { return SetMaxRetryCount(0, value); }
HRESULT CcChannel::get_GapUpdateRate(LONG* value)
{
    return GetBusParameter(u"get_GapUpdateRate", &TdsBusParameters::GapUpdateRate, value);
}
HRESULT CcChannel::put_GapUpdateRate(LONG value) { return SetGapUpdateRate(0, value); }
HRESULT CcChannel::get_SlotTime(LONG* value)
{
    return GetBusParameter(u"get_SlotTime", &TdsBusParameters::SlotTime, value);
}
HRESULT CcChannel::put_SlotTime(LONG value) { return SetSlotTime(0, value); }
HRESULT CcChannel::get_QuietTime(LONG* value)
{
    return GetBusParameter(u"get_QuietTime", &TdsBusParameters::QuietTime, value);
}
HRESULT CcChannel::put_QuietTime(LONG value) { return SetQuietTime(0, value); }
HRESULT CcChannel::get_TargetRotationTime(LONG* value)
{
    return GetBusParameter(u"get_TargetRotationTime", &TdsBusParameters::TargetRotationTime, value);
}
HRESULT CcChannel::put_TargetRotationTime(LONG value) { return SetTargetRotationTime(0, value); }
HRESULT CcChannel::get_SetupTime(LONG* value)
{
    return GetBusParameter(u"get_SetupTime", &TdsBusParameters::SetupTime, value);
}
HRESULT CcChannel::put_SetupTime(LONG value) { return SetSetupTime(0, value); }
HRESULT CcChannel::get_MinDelay(LONG* value)
{
    return GetBusParameter(u"get_MinDelay", &TdsBusParameters::MinDelay, value);
}
HRESULT CcChannel::put_MinDelay(LONG value) { return SetMinDelay(0, value); }
HRESULT CcChannel::get_MaxDelay(LONG* value)
{
    return GetBusParameter(u"get_MaxDelay", &TdsBusParameters::MaxDelay, value);
}
HRESULT CcChannel::put_MaxDelay(LONG value) { return SetMaxDelay(0, value); }

HRESULT CcChannel::get_ScanStartAddress(BYTE* address)
{
    // Read directly from the data set, since the scan addresses are not part of the configuration.
    return ChannelMethod(u"get_ScanStartAddress", [&] {
        CmRequired(address);
        *address = RequiredDataSet()->GetScanStartAddress();
    });
}
HRESULT CcChannel::put_ScanStartAddress(BYTE address) { return SetScanStartAddress(0, address); }
HRESULT CcChannel::get_ScanEndAddress(BYTE* address)
{
    return ChannelMethod(u"get_ScanEndAddress", [&] {
        CmRequired(address);
        *address = RequiredDataSet()->GetScanEndAddress();
    });
}
HRESULT CcChannel::put_ScanEndAddress(BYTE address) { return SetScanEndAddress(0, address); }

HRESULT CcChannel::get_LastAddedChild(BSTR* systemTag)
{
    return ChannelMethod(u"get_LastAddedChild", [&] {
        CmRequired(systemTag);
        CCmString child;
        {
            // The tag is copied under m_lock, which OnAddChild holds while writing it. The BSTR is
            // built after the lock is released. Failures are reported against IQuamberChannel2.
            CCmScopedLock guard(m_lock);
            child = m_lastAddedChild;
        }
        *systemTag = CCmBstr(child).Detach();
    }, IQuamberChannel2::Iid);
}

// The board's I/O channel as its automation object, while the channel runs
// on one (none: E_POINTER; one without automation: E_NOINTERFACE).
HRESULT CcChannel::get_IOChannel(IQuamberIOChannel** ioChannel)
{
    return ChannelMethod(u"get_IOChannel", [&] {
        CmRequired(ioChannel);
        *ioChannel = nullptr;
        // A channel that is not running has no I/O channel: null, and the
        // caller finds the board by name.
        const CCmRef<IdtmIoChannel> channel = GetIOChannel();
        if (!channel)
            return;
        // The automation interface is looked up on the same object. AddRef gives the caller its
        // own reference, because the local reference is released on return. Failures are reported
        // against IQuamberChannel3.
        auto* automation = dynamic_cast<IQuamberIOChannel*>(channel.Get());
        if (!automation)
            throw CCmCodeException(E_NOINTERFACE);
        automation->AddRef();
        *ioChannel = automation;
    }, IQuamberChannel3::Iid);
}

// ---- queries ----

HRESULT CcChannel::IsDuplicateBoardName(VARIANT_BOOL* duplicate)
{
    // The board name is compared with the names from CollectUsedBoardNames for this data set. The
    // comparison ignores case and stops at the first match, so "Board1" against a used "BOARD1" is
    // a duplicate. An empty list gives false.
    return ChannelMethod(u"IsDuplicateBoardName", [&] {
        CmRequired(duplicate);
        const CdsDataSetPtr dataSet = RequiredDataSet();
        const CCmString boardName = dataSet->GetBoardName();
        const CCmArray<CCmString> used = CollectUsedBoardNames(dataSet.Get());
        bool found = false;
        for (ULONG i = 0; i < used.GetCount() && !found; ++i)
            found = used.GetAt(static_cast<LONG>(i)).CompareNoCase(boardName.c_str()) == 0;
        *duplicate = found ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

HRESULT CcChannel::IsOnline(VARIANT_BOOL* online)
{
    // Online here means IsRunning, not the FDT environment state.
    return ChannelMethod(u"IsOnline", [&] {
        CmRequired(online);
        *online = IsRunning() ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

HRESULT CcChannel::InterfaceSupportsErrorInfo(REFIID iid)
{
    // S_OK for the three channel interfaces these methods report against, S_FALSE for any other.
    return iid == IQuamberChannel::Iid || iid == IQuamberChannel2::Iid || iid == IQuamberChannel3::Iid ? S_OK
                                                                                                        : S_FALSE;
}
