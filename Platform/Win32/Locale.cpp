#include "Platform/Win32/Locale.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/CodePage.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace {

constexpr LCID kEnglishUnitedStates = 1033;

std::atomic<LCID> g_systemDefault{kEnglishUnitedStates};
std::atomic<LCID> g_userDefault{kEnglishUnitedStates};

std::mutex g_separatorLock;
std::u16string g_listSeparator = u",";

// Empty until the thread sets a locale of its own.
thread_local std::optional<LCID> t_locale;

LCID Resolve(LCID locale)
{
    if (locale == LOCALE_SYSTEM_DEFAULT)
        return GetSystemDefaultLCID();
    if (locale == LOCALE_USER_DEFAULT)
        return GetUserDefaultLCID();
    return locale;
}

} // namespace

LCID GetSystemDefaultLCID() { return g_systemDefault.load(); }

LCID GetUserDefaultLCID() { return g_userDefault.load(); }

LCID GetThreadLocale() { return t_locale.value_or(GetUserDefaultLCID()); }

BOOL SetThreadLocale(LCID locale)
{
    const LCID resolved = Resolve(locale);
    if ((resolved & 0x3FF) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t_locale = resolved;
    return TRUE;
}

void plat::win32::SetDefaultLocales(LCID systemDefault, LCID userDefault)
{
    g_systemDefault = systemDefault ? systemDefault : kEnglishUnitedStates;
    g_userDefault = userDefault ? userDefault : kEnglishUnitedStates;
}

int GetLocaleInfoW(LCID, LCTYPE type, LPWSTR data, int size)
{
    if (type != LOCALE_SLIST || size < 0 || (size > 0 && !data)) {
        SetLastError(type != LOCALE_SLIST ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string value;
    {
        std::lock_guard<std::mutex> guard(g_separatorLock);
        value = g_listSeparator;
    }
    const int needed = static_cast<int>(value.size()) + 1;
    if (size == 0)
        return needed;
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    value.copy(data, value.size());
    data[value.size()] = 0;
    return needed;
}

void plat::win32::SetListSeparator(const char16_t* separator)
{
    std::lock_guard<std::mutex> guard(g_separatorLock);
    g_listSeparator = separator && *separator ? separator : u",";
}
