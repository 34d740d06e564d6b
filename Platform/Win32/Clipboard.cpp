#include "Platform/Win32/Clipboard.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr UINT kFirstFormat = 0xC000;
constexpr UINT kLastFormat = 0xFFFF;

struct Formats {
    std::mutex lock;
    std::vector<std::u16string> names;   // index = format - kFirstFormat
};

Formats& Table()
{
    static Formats formats;
    return formats;
}

bool SameName(const std::u16string& a, const std::u16string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

} // namespace

UINT RegisterClipboardFormatW(LPCWSTR name)
{
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string text(name);
    Formats& formats = Table();
    std::lock_guard guard(formats.lock);
    for (size_t i = 0; i < formats.names.size(); ++i)
        if (SameName(formats.names[i], text))
            return kFirstFormat + static_cast<UINT>(i);
    if (formats.names.size() > kLastFormat - kFirstFormat) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    formats.names.push_back(text);
    return kFirstFormat + static_cast<UINT>(formats.names.size() - 1);
}

int GetClipboardFormatNameW(UINT format, LPWSTR buffer, int capacity)
{
    Formats& formats = Table();
    std::lock_guard guard(formats.lock);
    if (format < kFirstFormat || format - kFirstFormat >= formats.names.size() || !buffer || capacity <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string& name = formats.names[format - kFirstFormat];
    const size_t count = std::min<size_t>(name.size(), static_cast<size_t>(capacity - 1));
    std::copy_n(name.begin(), count, buffer);
    buffer[count] = 0;
    return static_cast<int>(count);
}
