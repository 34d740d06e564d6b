// The GDI subset the system draws with: device contexts over images,
// colour and monochrome bitmaps, pixel access, BitBlt with the raster
// operations SRCCOPY, SRCINVERT, SRCAND and SRCPAINT, fonts for measuring
// text, and the device capabilities.
//
// Colour conversions of BitBlt, as GDI does them:
// - colour source into a monochrome destination: a pixel equal to the
//   source context's background colour becomes 1 (white), every other 0;
// - monochrome source into a colour destination: 1 becomes the destination
//   context's background colour, 0 its text colour (black by default).
#pragma once

#include "Platform/Ui/WinUser.h"

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};

inline constexpr DWORD SRCCOPY = 0x00CC0020;
inline constexpr DWORD SRCPAINT = 0x00EE0086;
inline constexpr DWORD SRCAND = 0x008800C6;
inline constexpr DWORD SRCINVERT = 0x00660046;
inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFFu;

// A memory context; `compatible` may be null (the screen). It starts with a
// 1 x 1 monochrome bitmap selected, background white, text black.
HDC CreateCompatibleDC(HDC compatible);
BOOL DeleteDC(HDC dc);
// A bitmap of the context's format (colour for the screen and window
// contexts, the selected bitmap's format for memory contexts).
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// planes must be 1; bitsPerPixel 1 gives a monochrome bitmap, 24 or 32 a
// colour one. `bits` may be null (the bitmap starts black).
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
// Selecting a bitmap returns the one selected before (a bitmap can be in one
// context at a time); fonts likewise. Null on failure.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
// For a bitmap fills BITMAP (bmBits null); the size written, 0 on failure.
int GetObjectW(HGDIOBJ object, int size, LPVOID buffer);

COLORREF SetBkColor(HDC dc, COLORREF colour);
COLORREF GetBkColor(HDC dc);
COLORREF SetTextColor(HDC dc, COLORREF colour);
COLORREF GetTextColor(HDC dc);
COLORREF GetPixel(HDC dc, int x, int y);
COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour);
BOOL BitBlt(HDC destination, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop);
BOOL FillRect(HDC dc, LPCRECT rect, HBRUSH brush);
HBRUSH CreateSolidBrush(COLORREF colour);
HBRUSH GetSysColorBrush(int index);
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT step, HBRUSH background, UINT flags);

// Window contexts: a context whose drawing surface is the window's client
// area as an image; what is drawn shows once the context is released.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);

// Fonts: the dialog font of a window (WM_GETFONT) or a new one by height in
// pixels and weight. Text extents use the layer's pinned font family.
inline constexpr int FW_NORMAL = 400;
inline constexpr int FW_BOLD = 700;
HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                  DWORD quality, DWORD pitchAndFamily, LPCWSTR faceName);
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int length, LPSIZE size);

inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;
inline constexpr int BITSPIXEL = 12;
inline constexpr int PLANES = 14;
int GetDeviceCaps(HDC dc, int index);
