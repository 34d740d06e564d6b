#include "Platform/Com/ErrorInfo.h"

#include "Platform/Com/ComObject.h"
#include "Platform/Com/detail/ComAlloc.h"
#include "Platform/Win32/FaultInjection.h"

#include <mutex>
#include <optional>
#include <string>

namespace {

using plat::fault::Point;

HRESULT Injected(Point point)
{
    uint32_t code = 0;
    return plat::fault::ShouldFail(point, &code) ? static_cast<HRESULT>(code) : S_OK;
}

class ErrorObject final : public plat::com::ComObject<ICreateErrorInfo, IErrorInfo> {
public:
    HRESULT SetGUID(REFGUID guid) override
    {
        if (const HRESULT hr = Injected(Point::ErrorInfoSetGuid); FAILED(hr))
            return hr;
        std::lock_guard lock(mutex_);
        guid_ = guid;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR source) override
    {
        if (const HRESULT hr = Injected(Point::ErrorInfoSetSource); FAILED(hr))
            return hr;
        return Store(source_, source);
    }
    HRESULT SetDescription(LPOLESTR description) override
    {
        if (const HRESULT hr = Injected(Point::ErrorInfoSetDescription); FAILED(hr))
            return hr;
        return Store(description_, description);
    }
    HRESULT SetHelpFile(LPOLESTR helpFile) override { return Store(helpFile_, helpFile); }
    HRESULT SetHelpContext(DWORD helpContext) override
    {
        std::lock_guard lock(mutex_);
        helpContext_ = helpContext;
        return S_OK;
    }

    HRESULT GetGUID(GUID* guid) override
    {
        if (!guid)
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *guid = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* source) override { return Load(source_, source); }
    HRESULT GetDescription(BSTR* description) override { return Load(description_, description); }
    HRESULT GetHelpFile(BSTR* helpFile) override { return Load(helpFile_, helpFile); }
    HRESULT GetHelpContext(DWORD* helpContext) override
    {
        if (!helpContext)
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *helpContext = helpContext_;
        return S_OK;
    }

    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (iid == IID_IErrorInfo && ppv) {
            if (const HRESULT hr = Injected(Point::ErrorInfoQueryInterface); FAILED(hr)) {
                *ppv = nullptr;
                return hr;
            }
        }
        return ComObject::QueryInterface(iid, ppv);
    }

private:
    HRESULT Store(std::optional<std::u16string>& field, LPOLESTR text)
    {
        std::lock_guard lock(mutex_);
        field = text ? std::u16string(text) : std::u16string();
        return S_OK;
    }

    HRESULT Load(const std::optional<std::u16string>& field, BSTR* out)
    {
        if (!out)
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *out = nullptr;
        if (!field)
            return S_OK;
        *out = SysAllocStringLen(field->data(), static_cast<UINT>(field->size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    std::mutex mutex_;
    GUID guid_ = GUID_NULL;
    std::optional<std::u16string> source_;
    std::optional<std::u16string> description_;
    std::optional<std::u16string> helpFile_;
    DWORD helpContext_ = 0;
};

// The calling thread's error object; released when the thread ends.
struct ThreadSlot {
    IErrorInfo* info = nullptr;
    ~ThreadSlot()
    {
        if (info)
            info->Release();
    }
};
thread_local ThreadSlot t_slot;

} // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** info)
{
    if (!info)
        return E_INVALIDARG;
    *info = nullptr;
    if (const HRESULT hr = Injected(Point::CreateErrorInfo); FAILED(hr))
        return hr;
    ErrorObject* object = plat::com::detail::NewObject<ErrorObject>();
    if (!object)
        return E_OUTOFMEMORY;
    *info = object;
    return S_OK;
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info)
{
    if (reserved != 0)
        return E_INVALIDARG;
    if (const HRESULT hr = Injected(Point::SetErrorInfo); FAILED(hr))
        return hr;
    if (info)
        info->AddRef();
    IErrorInfo* previous = t_slot.info;
    t_slot.info = info;
    if (previous)
        previous->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info)
{
    if (!info)
        return E_INVALIDARG;
    *info = nullptr;
    if (reserved != 0)
        return E_INVALIDARG;
    if (const HRESULT hr = Injected(Point::GetErrorInfo); FAILED(hr))
        return hr;
    *info = t_slot.info;
    t_slot.info = nullptr;
    return *info ? S_OK : S_FALSE;
}
