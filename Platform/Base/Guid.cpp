#include "Platform/Base/Guid.h"

namespace plat {

std::u16string GuidToString(REFGUID g)
{
    std::u16string text(kGuidTextLength, u'-');
    size_t pos = 1;
    const auto put = [&](uint32_t value, int digits) {
        if (pos == 9 || pos == 14 || pos == 19 || pos == 24)
            ++pos;   // leave the dash
        for (int i = digits - 1; i >= 0; --i)
            text[pos++] = u"0123456789ABCDEF"[(value >> (4 * i)) & 0xF];
    };
    text.front() = u'{';
    text.back() = u'}';
    put(g.Data1, 8);
    put(g.Data2, 4);
    put(g.Data3, 4);
    for (uint8_t b : g.Data4)
        put(b, 2);
    return text;
}

} // namespace plat

int StringFromGUID2(REFGUID guid, LPWSTR buffer, int cchMax)
{
    const std::u16string text = plat::GuidToString(guid);
    const int needed = static_cast<int>(text.size()) + 1;
    if (!buffer || cchMax < needed)
        return 0;
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    return needed;
}

namespace {

HRESULT ParseOrNull(LPCWSTR text, GUID* out, HRESULT malformed)
{
    if (!out)
        return E_INVALIDARG;
    if (!text) {
        *out = GUID_NULL;
        return S_OK;
    }
    return plat::GuidFromString(text, *out) == S_OK ? S_OK : malformed;
}

} // namespace

HRESULT CLSIDFromString(LPCWSTR text, CLSID* clsid) { return ParseOrNull(text, clsid, CO_E_CLASSSTRING); }

HRESULT IIDFromString(LPCWSTR text, IID* iid) { return ParseOrNull(text, iid, E_INVALIDARG); }
