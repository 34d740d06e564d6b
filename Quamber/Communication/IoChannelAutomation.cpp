// The channel as a COM automation object: IQuamberIOChannel's four read-only
// properties, for the frame and the gateway view browsing the I/O manager.
#include "Quamber/Communication/IoChannel.h"

#include "Platform/Win32/Threads.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"

namespace {

// Bundles the module, the class and the method name into the tag set that each CmComMethod call
// below takes for tracing.
constexpr CmMethodTags Tags(LPCWSTR method) { return {IO_TRACE_MODULE, IO_TRACE_CHANNEL_CLASS, method}; }

template <class T>
void CheckOutput(T* output)
{
    // Throws instead of returning an HRESULT, so each property lambda can reject a null
    // out-pointer in one line before it writes through it.
    if (!output)
        throw CCmCodeException(E_POINTER);
}

} // namespace

HRESULT CioChannel::QueryInterface(REFIID iid, void** object)
{
    // The out-pointer is cleared before the interface match, so an unsupported iid leaves the
    // caller with null and E_NOINTERFACE.
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // IUnknown, IDispatch and IQuamberIOChannel all resolve to the same base pointer, so identity
    // queries compare equal.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDispatch) || IsEqualGUID(iid, IQuamberIOChannel::Iid))
        *object = static_cast<IQuamberIOChannel*>(this);
    else if (IsEqualGUID(iid, IID_ISupportErrorInfo))
        *object = static_cast<ISupportErrorInfo*>(this);
    else
        return E_NOINTERFACE;
    // A successful query hands the caller one reference, which the caller must release.
    AddRef();
    return S_OK;
}

HRESULT CioChannel::InterfaceSupportsErrorInfo(REFIID iid)
{
    // Only IQuamberIOChannel reports rich error info; every other iid, IUnknown included, gets
    // S_FALSE.
    return IsEqualGUID(iid, IQuamberIOChannel::Iid) ? S_OK : S_FALSE;
}

bool CioChannel::IsWorkerThread() const
{
    // The member is read once, so both tests see the same value; zero means no worker is recorded
    // and never matches.
    const DWORD worker = m_runningWorkerId;
    return worker != 0 && worker == GetCurrentThreadId();
}

HRESULT CioChannel::get_BoardNumber(LONG* boardNumber)
{
    return CmComMethod(Tags(u"get_BoardNumber"), IQuamberIOChannel::Iid, CmErrorSource::None, [&] {
        CheckOutput(boardNumber);
        *boardNumber = GetBoardNumber();
    });
}

HRESULT CioChannel::get_BoardName(BSTR* boardName)
{
    return CmComMethod(Tags(u"get_BoardName"), IQuamberIOChannel::Iid, CmErrorSource::None, [&] {
        CheckOutput(boardName);
        *boardName = CCmBstr(GetBoardName()).Detach(true);
    });
}

HRESULT CioChannel::get_BoardTypeId(ULONG* boardTypeId)
{
    return CmComMethod(Tags(u"get_BoardTypeId"), IQuamberIOChannel::Iid, CmErrorSource::None, [&] {
        CheckOutput(boardTypeId);
        *boardTypeId = GetBoardTypeId();
    });
}

HRESULT CioChannel::get_KolmagateAddress(BSTR* address)
{
    return CmComMethod(Tags(u"get_KolmagateAddress"), IQuamberIOChannel::Iid, CmErrorSource::None, [&] {
        CheckOutput(address);
        *address = CCmBstr(GetGatewayName()).Detach(true);
    });
}
