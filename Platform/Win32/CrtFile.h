// The runtime library's file streams as the trace and dump files use them,
// by Windows path (mapped below the system root like every file call).
//
// The functions keep their runtime names inside plat::crt and take a
// plat::crt::CrtFile*, so unqualified calls such as fclose(file) find them by
// argument-dependent lookup and never mix with glibc's FILE functions.
//
// Modes: "r", "w", "a", each with optional "+", and "t" (text, the default)
// or "b" (binary); then optionally ", ccs=UTF-16LE" (also "UNICODE") or
// ", ccs=UTF-8" for a Unicode text file (not with "b", and for writing or
// appending only, so not with "r").
// - Text mode stores each "\n" as "\r\n" and reading gives "\r\n" back as
//   "\n" (Ctrl-Z has no meaning).
// - A Unicode file is written with fputws: UTF-16LE (or UTF-8) text with the
//   same line-end translation. A new or empty file first gets the byte-order
//   mark (FF FE, or EF BB BF); appending to a non-empty file adds none.
// - "w" empties the file, "a" writes every piece at the end; the position
//   starts at the end for "a", so _ftelli64 gives the file size.
// - Writes are not buffered: each call reaches the file before it returns.
// Sharing: _wfsopen with _SH_DENYWR or _SH_DENYRW keeps other writers out
// while the file is open (they fail with EACCES and ERROR_SHARING_VIOLATION),
// also across processes; readers are never kept out. _wfopen is _SH_DENYNO.
// A failed open returns null with errno and the last error set (fault point
// FileOpen: the armed Win32 error).
#pragma once

#include "Platform/Base/WinTypes.h"

#include <cstddef>
#include <cstdint>

inline constexpr int _SH_DENYRW = 0x10;
inline constexpr int _SH_DENYWR = 0x20;
inline constexpr int _SH_DENYRD = 0x30;
inline constexpr int _SH_DENYNO = 0x40;

namespace plat::crt {

struct CrtFile;

CrtFile* _wfopen(const WCHAR* path, const WCHAR* mode);
CrtFile* _wfsopen(const WCHAR* path, const WCHAR* mode, int shareFlag);
// 0, or EOF when the file was not open correctly; the stream is gone either way.
int fclose(CrtFile* file);
// Nothing is buffered: 0.
int fflush(CrtFile* file);

// Narrow data; not on Unicode files (EINVAL). Text mode translates "\n".
size_t fwrite(const void* data, size_t size, size_t count, CrtFile* file);
// Non-negative on success, EOF on failure.
int fputs(const char* text, CrtFile* file);
// Wide text: UTF-16LE/UTF-8 on Unicode files, raw UTF-16LE on binary files,
// converted to the ANSI code page (1252, '?' for what it lacks) on narrow
// text files.
int fputws(const WCHAR* text, CrtFile* file);
// Narrow data; not on Unicode files.
size_t fread(void* data, size_t size, size_t count, CrtFile* file);
// Non-zero after a read reached the end of the file.
int feof(CrtFile* file);

// The byte position; -1 with errno on failure. ftell also fails (EOVERFLOW)
// beyond 2 GB, as its 32-bit result on Windows does.
int64_t _ftelli64(CrtFile* file);
LONG ftell(CrtFile* file);

} // namespace plat::crt
