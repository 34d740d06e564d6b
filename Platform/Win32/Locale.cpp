#include "Platform/Win32/Locale.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"

#include <atomic>
#include <optional>

namespace {

constexpr LCID kEnglishUnitedStates = 1033;

std::atomic<LCID> g_systemDefault{kEnglishUnitedStates};
std::atomic<LCID> g_userDefault{kEnglishUnitedStates};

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
