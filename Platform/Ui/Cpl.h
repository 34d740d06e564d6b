// The Control Panel's interface to its applets: the messages it sends to an
// applet's exported entry "CPlApplet" and the record an applet fills to
// describe itself.
#pragma once

#include "Platform/Ui/WinUser.h"

#include <cstddef>

inline constexpr UINT CPL_INIT = 1;
inline constexpr UINT CPL_GETCOUNT = 2;
inline constexpr UINT CPL_INQUIRE = 3;
inline constexpr UINT CPL_SELECT = 4;
inline constexpr UINT CPL_DBLCLK = 5;
inline constexpr UINT CPL_STOP = 6;
inline constexpr UINT CPL_EXIT = 7;
inline constexpr UINT CPL_NEWINQUIRE = 8;

// The applet's description (ANSI). The data word and the icon handle are
// pointer-wide on this 64-bit system, which makes the record 256 bytes.
struct NEWCPLINFOA {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwHelpContext;
    DWORD reserved;   // alignment of the pointer-wide fields
    LONG_PTR lData;
    HICON hIcon;
    char szName[32];
    char szInfo[64];
    char szHelpFile[128];
};
static_assert(offsetof(NEWCPLINFOA, lData) == 16);
static_assert(offsetof(NEWCPLINFOA, szName) == 32);
static_assert(sizeof(NEWCPLINFOA) == 256);

using APPLET_PROC = LONG (*)(HWND parent, UINT message, LPARAM parameter1, LPARAM parameter2);
