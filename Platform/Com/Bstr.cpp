#include "Platform/Com/OleAuto.h"
#include "Platform/Com/detail/ComAlloc.h"

#include <algorithm>
#include <cstring>

namespace {

// The byte count lives in the 4 bytes before the text.
constexpr size_t kPrefix = sizeof(uint32_t);
// Largest byte count a BSTR can hold.
constexpr size_t kMaxBytes = 0x7FFFFFF0u;

uint32_t* PrefixOf(BSTR text) { return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - kPrefix); }

// A block for `bytes` bytes of text: prefix, text, then three zero bytes, so
// that the text is terminated by a whole zero character even when `bytes` is
// odd. The text bytes are zero-filled.
BSTR AllocateBytes(size_t bytes)
{
    if (bytes > kMaxBytes)
        return nullptr;
    char* block = static_cast<char*>(plat::com::detail::AllocateZeroed(kPrefix + bytes + 3));
    if (!block)
        return nullptr;
    const uint32_t count = static_cast<uint32_t>(bytes);
    std::memcpy(block, &count, sizeof(count));
    return reinterpret_cast<BSTR>(block + kPrefix);
}

size_t TextLength(const OLECHAR* text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

} // namespace

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length)
{
    BSTR result = AllocateBytes(length);
    if (result && bytes)
        std::memcpy(result, bytes, length);
    return result;
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length)
{
    if (length > kMaxBytes / sizeof(OLECHAR))
        return nullptr;
    return SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), static_cast<UINT>(length * sizeof(OLECHAR)));
}

BSTR SysAllocString(const OLECHAR* text)
{
    if (!text)
        return nullptr;
    const size_t length = TextLength(text);
    if (length > kMaxBytes / sizeof(OLECHAR))
        return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(length));
}

void SysFreeString(BSTR text)
{
    if (text)
        plat::com::detail::Free(PrefixOf(text));
}

UINT SysStringByteLen(BSTR text)
{
    if (!text)
        return 0;
    uint32_t count;
    std::memcpy(&count, PrefixOf(text), sizeof(count));
    return count;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length)
{
    if (!target)
        return FALSE;
    // The new string is built before the old one is freed: text may point into it.
    BSTR fresh = SysAllocStringLen(nullptr, length);
    if (!fresh)
        return FALSE;
    if (text)
        std::memcpy(fresh, text, size_t(length) * sizeof(OLECHAR));
    else if (*target)
        std::memcpy(fresh, *target, size_t(std::min(length, SysStringLen(*target))) * sizeof(OLECHAR));
    SysFreeString(*target);
    *target = fresh;
    return TRUE;
}

INT SysReAllocString(BSTR* target, const OLECHAR* text)
{
    if (!target)
        return FALSE;
    if (!text) {
        SysFreeString(*target);
        *target = nullptr;
        return TRUE;
    }
    const size_t length = TextLength(text);
    if (length > kMaxBytes / sizeof(OLECHAR))
        return FALSE;
    return SysReAllocStringLen(target, text, static_cast<UINT>(length));
}
