// Locales: the system's and the user's default locale and the locale of each
// thread, as the Windows calls of the same names give them.
//
// There is no national-language data behind the ids here: a locale is only
// its id, which code passes on and restores. The system and user defaults
// are 1033 (English, United States) unless a test sets others.
#pragma once

#include "Platform/Base/WinTypes.h"

// Pseudo ids that stand for the default locales.
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_INVARIANT = 0x007F;

LCID GetSystemDefaultLCID();
LCID GetUserDefaultLCID();

// The calling thread's locale; a thread starts with the user's default.
LCID GetThreadLocale();
// Sets the calling thread's locale. The pseudo ids above are resolved to the
// locale they stand for. FALSE with ERROR_INVALID_PARAMETER for an id
// without a primary language (the low 10 bits 0).
BOOL SetThreadLocale(LCID locale);

// Locale information. Only the list separator is kept (LOCALE_SLIST): the
// user's setting, "," unless a test sets another. Size 0 asks for the
// length with the terminating zero; a buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER, another type with ERROR_INVALID_FLAGS.
using LCTYPE = DWORD;
inline constexpr LCTYPE LOCALE_SLIST = 0x0000000C;
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);

namespace plat::win32 {
// Test hooks: the process's default locales (0 puts back 1033).
void SetDefaultLocales(LCID systemDefault, LCID userDefault);
// The user's list separator (empty puts back ",").
void SetListSeparator(const char16_t* separator);
} // namespace plat::win32
