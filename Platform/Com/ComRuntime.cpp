#include "Platform/Com/ComBase.h"
#include "Platform/Com/detail/ComAlloc.h"
#include "Platform/Win32/FaultInjection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace plat::com::detail {

void* Allocate(size_t size)
{
    if (fault::ShouldFail(fault::Point::Allocation))
        return nullptr;
    return std::malloc(size ? size : 1);
}

void* AllocateZeroed(size_t size)
{
    if (fault::ShouldFail(fault::Point::Allocation))
        return nullptr;
    return std::calloc(size ? size : 1, 1);
}

void* Reallocate(void* block, size_t size)
{
    if (fault::ShouldFail(fault::Point::Allocation))
        return nullptr;
    return std::realloc(block, size ? size : 1);
}

void Free(void* block) { std::free(block); }

} // namespace plat::com::detail

void* CoTaskMemAlloc(SIZE_T size) { return plat::com::detail::Allocate(size); }

void* CoTaskMemRealloc(void* block, SIZE_T size)
{
    return block ? plat::com::detail::Reallocate(block, size) : plat::com::detail::Allocate(size);
}

void CoTaskMemFree(void* block) { plat::com::detail::Free(block); }

namespace {
thread_local ULONG t_initCount = 0;
thread_local APTTYPE t_apartment = APTTYPE_MTA;
} // namespace

HRESULT CoInitializeEx(void*, DWORD coInit)
{
    const APTTYPE wanted = (coInit & COINIT_APARTMENTTHREADED) ? APTTYPE_STA : APTTYPE_MTA;
    if (t_initCount == 0) {
        t_apartment = wanted;
        t_initCount = 1;
        return S_OK;
    }
    if (wanted != t_apartment)
        return RPC_E_CHANGED_MODE;
    ++t_initCount;
    return S_FALSE;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize()
{
    if (t_initCount > 0)
        --t_initCount;
}

HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier)
{
    if (!type || !qualifier)
        return E_INVALIDARG;
    *qualifier = APTTYPEQUALIFIER_NONE;
    if (t_initCount == 0) {
        *type = APTTYPE_CURRENT;
        return CO_E_NOTINITIALIZED;
    }
    *type = t_apartment;
    return S_OK;
}

HRESULT CoCreateGuid(GUID* guid)
{
    if (!guid)
        return E_INVALIDARG;
    uint32_t code = 0;
    if (plat::fault::ShouldFail(plat::fault::Point::CreateGuid, &code))
        return static_cast<HRESULT>(code);
    uint8_t bytes[sizeof(GUID)];
    size_t have = 0;
    while (have < sizeof(bytes)) {
        const ssize_t n = getrandom(bytes + have, sizeof(bytes) - have, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
        }
        have += static_cast<size_t>(n);
    }
    std::memcpy(guid, bytes, sizeof(GUID));
    guid->Data3 = static_cast<uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);   // version 4
    guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    return S_OK;
}
