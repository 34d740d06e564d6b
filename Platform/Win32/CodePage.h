// Code pages: conversion between UTF-16 and the narrow character sets.
//
// The ANSI code page is fixed at 1252 (GetACP), so stored narrow text and
// tests behave the same on every machine; the OEM code page is 437.
//
// Tables: 1252 is the layer's own table and maps all 256 bytes as Windows
// does (0x81, 0x8D, 0x8F, 0x90 and 0x9D to U+0081, U+008D, U+008F, U+0090 and
// U+009D), so decoding 1252 never fails. 28591 is Latin-1. UTF-8 is the
// layer's own code with Windows' handling of bad input. The other single-byte
// pages (874, 1250-1258, 437, 737, 775, 850, 852, 855, 857, 858, 862, 866,
// 28592-28599, 28605) and the double-byte pages 932, 936, 949 and 950 are
// tables the layer builds once, byte by byte and pair by pair, from the C
// library's converters; the lead bytes of the double-byte pages are the
// layer's own (932: 81-9F and E0-FC; 936, 949, 950: 81-FE). A page the C
// library lacks (720, for one) is not available: ERROR_INVALID_PARAMETER.
//
// Deviations from Windows, all documented choices:
// - no best-fit mapping: a character the page lacks becomes the default
//   character (and sets *usedDefaultChar) even with flags 0, and
//   WC_NO_BEST_FIT_CHARS changes nothing;
// - bytes a non-UTF-8 page does not define decode to '?' (U+003F) without
//   MB_ERR_INVALID_CHARS; a lead byte takes its following byte with it, so
//   a bad pair is one character, and a lead byte at the end is one character;
// - MB_COMPOSITE, MB_USEGLYPHCHARS and the WC_ composition flags are not
//   supported (ERROR_INVALID_FLAGS);
// - a code unit outside the page (a surrogate half included) becomes one
//   default character each.
#pragma once

#include "Platform/Base/WinTypes.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_MACCP = 2;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF7 = 65000;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_PRECOMPOSED = 0x01;
inline constexpr DWORD MB_COMPOSITE = 0x02;
inline constexpr DWORD MB_USEGLYPHCHARS = 0x04;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;

inline constexpr DWORD WC_DISCARDNS = 0x010;
inline constexpr DWORD WC_SEPCHARS = 0x020;
inline constexpr DWORD WC_DEFAULTCHAR = 0x040;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x080;
inline constexpr DWORD WC_COMPOSITECHECK = 0x200;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;

using LPBOOL = BOOL*;

// Windows' calling rules: srcLength -1 means "up to and including the
// terminating NUL"; a destination size of 0 asks for the needed count; the
// result is the count written (or needed), 0 on failure with the last error:
// ERROR_INVALID_PARAMETER (bad pointers or sizes, a page not available,
// defaultChar/usedDefaultChar given for UTF-8), ERROR_INVALID_FLAGS,
// ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION (invalid input with
// MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS). Nothing is written on failure.
//
// UTF-8 input: each maximal ill-formed subsequence (overlong forms, encoded
// surrogates, values above U+10FFFF, truncated sequences) becomes one U+FFFD,
// or fails with MB_ERR_INVALID_CHARS. UTF-16 input to UTF-8: an unpaired
// surrogate becomes U+FFFD, or fails with WC_ERR_INVALID_CHARS.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstLength);
// defaultChar: the bytes used for characters the page lacks (its first
// character; null: '?'); *usedDefaultChar tells whether any was used.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst, int dstLength,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar);

// TRUE when `byte` starts a two-byte character of the page. FALSE for
// single-byte pages; FALSE with ERROR_INVALID_PARAMETER for UTF-8 and pages
// that are not available.
BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte);
// In the ANSI code page (1252: always FALSE).
BOOL IsDBCSLeadByte(BYTE byte);
UINT GetACP();
UINT GetOEMCP();
// TRUE when the page can be converted here.
BOOL IsValidCodePage(UINT codePage);
