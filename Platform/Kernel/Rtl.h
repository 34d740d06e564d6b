// Run-time library: counted strings, safe string formatting, registry
// queries, status translation and debug output.
#pragma once

#include "Platform/Base/Format.h"
#include "Platform/Kernel/NtDef.h"

#include <string_view>

// ---- Counted strings (byte lengths) ----
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
void RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
// Copies what fits into the destination's buffer.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// Append without growing the buffer: STATUS_BUFFER_TOO_SMALL when it does not
// fit (the destination is then unchanged). A terminator is added when room
// is left.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// Digits of value in the base (0 means 10; 2, 8, 10, 16) and a terminator;
// STATUS_BUFFER_OVERFLOW when the buffer has no room for both.
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);
LONG RtlCompareUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN caseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN caseInSensitive);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING string, BOOLEAN caseInSensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR c);
// With allocate TRUE the buffer comes from the pool; free it with the Free call.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source, BOOLEAN allocate);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate);
void RtlFreeUnicodeString(PUNICODE_STRING string);
void RtlFreeAnsiString(PANSI_STRING string);

// ---- Bounded string calls (byte counts, always terminated) ----
NTSTATUS RtlStringCbCopyW(PWSTR destination, SIZE_T cbDestination, PCWSTR source);
NTSTATUS RtlStringCbCatW(PWSTR destination, SIZE_T cbDestination, PCWSTR source);
NTSTATUS RtlStringCbLengthW(PCWSTR string, SIZE_T cbMax, PSIZE_T cbLength);

// ---- Status translation ----
// The Win32 error for a status; a status with the customer bit comes back
// unchanged; ERROR_MR_MID_NOT_FOUND when there is none.
ULONG RtlNtStatusToDosError(NTSTATUS status);

// ---- Registry queries ----
inline constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
inline constexpr ULONG RTL_REGISTRY_SERVICES = 1;
inline constexpr ULONG RTL_REGISTRY_CONTROL = 2;
inline constexpr ULONG RTL_REGISTRY_WINDOWS_NT = 3;
inline constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;
inline constexpr ULONG RTL_REGISTRY_USER = 5;
inline constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;
inline constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;

inline constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
inline constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;
inline constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
inline constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;
inline constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;
inline constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
inline constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x00000040;
inline constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;
inline constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;

using RTL_QUERY_REGISTRY_ROUTINE = NTSTATUS(PWSTR valueName, ULONG valueType, PVOID valueData, ULONG valueLength,
                                            PVOID context, PVOID entryContext);
using PRTL_QUERY_REGISTRY_ROUTINE = RTL_QUERY_REGISTRY_ROUTINE*;

struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

// A missing value takes its default (or fails when REQUIRED). With DIRECT a
// value is checked against its destination: REG_DWORD into a ULONG, REG_SZ
// or REG_EXPAND_SZ into a UNICODE_STRING (up to its MaximumLength, terminated
// when room is left); a value of another type or size fails with
// STATUS_OBJECT_TYPE_MISMATCH or STATUS_BUFFER_TOO_SMALL and copies nothing.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable, PVOID context,
                                PVOID environment);
NTSTATUS RtlQueryRegistryValuesEx(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                  PVOID context, PVOID environment);
NTSTATUS RtlCheckRegistryKey(ULONG relativeTo, PWSTR path);
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType, PVOID valueData,
                               ULONG valueLength);
// The named kernel routine, or null when this system does not have it (tests
// can withdraw routines, see Control.h).
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING systemRoutineName);

// ---- Debug output ----
// Formats like the kernel's debug print (%s narrow, %ws or %S wide, %wZ a
// PUNICODE_STRING, %ld and %lx 32-bit, %I64x, %p...) and appends the text to
// the kernel log that tests read (Control.h). A directive that does not fit
// its argument is marked in the text, never undefined behaviour.
namespace plat::kernel::detail {
ULONG DbgPrintArgs(const char* format, plat::FormatArgs args);
NTSTATUS StringPrintfW(PWSTR destination, SIZE_T cbDestination, const char16_t* format, plat::FormatArgs args);
NTSTATUS StringPrintfA(PCHAR destination, SIZE_T cbDestination, const char* format, plat::FormatArgs args);
template <class T>
const T& Loggable(const T& value) { return value; }
template <class T>
T Loggable(const plat::kernel::AtomicField<T>& value) { return value.load(); }
inline std::u16string_view Loggable(const UNICODE_STRING* s)
{
    return s && s->Buffer ? std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR)) : std::u16string_view();
}
inline std::u16string_view Loggable(UNICODE_STRING* s) { return Loggable(static_cast<const UNICODE_STRING*>(s)); }
} // namespace plat::kernel::detail

template <class... A>
ULONG DbgPrint(const char* format, const A&... args)
{
    return plat::kernel::detail::DbgPrintArgs(format, plat::MakeFormatArgs(plat::kernel::detail::Loggable(args)...));
}
template <class... A>
ULONG DbgPrintEx(ULONG componentId, ULONG level, const char* format, const A&... args)
{
    return DbgPrint(format, args...);
}
#define KdPrint(args) DbgPrint args

// Formats into a byte-counted buffer, always terminated; STATUS_BUFFER_OVERFLOW
// when the text was cut.
template <class... A>
NTSTATUS RtlStringCbPrintfW(PWSTR destination, SIZE_T cbDestination, const char16_t* format, const A&... args)
{
    return plat::kernel::detail::StringPrintfW(destination, cbDestination, format,
                                               plat::MakeFormatArgs(plat::kernel::detail::Loggable(args)...));
}
template <class... A>
NTSTATUS RtlStringCbPrintfA(PCHAR destination, SIZE_T cbDestination, const char* format, const A&... args)
{
    return plat::kernel::detail::StringPrintfA(destination, cbDestination, format,
                                               plat::MakeFormatArgs(plat::kernel::detail::Loggable(args)...));
}
