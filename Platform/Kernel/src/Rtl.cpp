// Run-time library: counted strings, bounded string calls, status
// translation, debug output and the system routine table.
#include "Platform/Kernel/src/Internal.h"

#include "Platform/Base/WideString.h"

#include <algorithm>

namespace plat::kernel::detail {
namespace {

constexpr SIZE_T kMaxStringBytes = 0x7FFFFFFE;

size_t Units(PCWSTR text) { return text ? ::wcslen(text) : 0; }

NTSTATUS AppendBytes(PUNICODE_STRING destination, const WCHAR* source, size_t bytes)
{
    if (destination->Length + bytes > destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

// Turns %wZ (a PUNICODE_STRING, already captured as counted text) into %ws.
std::string DebugFormat(const char* format)
{
    std::string text(format ? format : "");
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        size_t j = i + 1;
        if (j < text.size() && text[j] == '%') {
            i = j;
            continue;
        }
        while (j < text.size() && std::strchr("-+ #0123456789.*", text[j]))
            ++j;
        if (j + 1 < text.size() && text[j] == 'w' && text[j + 1] == 'Z')
            text[j + 1] = 's';
        i = j;
    }
    return text;
}

} // namespace

ULONG DbgPrintArgs(const char* format, plat::FormatArgs args)
{
    const std::string fixed = DebugFormat(format);
    LogWrite(plat::FormatV(plat::NarrowFormat(std::string_view(fixed)), args).text);
    return STATUS_SUCCESS;
}

NTSTATUS StringPrintfW(PWSTR destination, SIZE_T cbDestination, const char16_t* format, plat::FormatArgs args)
{
    if (!destination || cbDestination < sizeof(WCHAR) || cbDestination > kMaxStringBytes)
        return STATUS_INVALID_PARAMETER;
    const size_t capacity = cbDestination / sizeof(WCHAR);
    plat::FormatCount count = plat::FormatToBufferV(destination, capacity, plat::WideFormat(format), args);
    return count.length >= capacity ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS StringPrintfA(PCHAR destination, SIZE_T cbDestination, const char* format, plat::FormatArgs args)
{
    if (!destination || cbDestination == 0 || cbDestination > kMaxStringBytes)
        return STATUS_INVALID_PARAMETER;
    plat::FormatCount count = plat::FormatToBufferV(destination, cbDestination, plat::NarrowFormat(format), args);
    return count.length >= cbDestination ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    destination->Buffer = const_cast<PWSTR>(source);
    if (!source) {
        destination->Length = destination->MaximumLength = 0;
        return;
    }
    const size_t bytes = std::min<size_t>(Units(source) * sizeof(WCHAR), 0xFFFC);
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

void RtlInitAnsiString(PANSI_STRING destination, PCSTR source)
{
    destination->Buffer = const_cast<PCHAR>(source);
    if (!source) {
        destination->Length = destination->MaximumLength = 0;
        return;
    }
    const size_t bytes = std::min<size_t>(std::strlen(source), 0xFFFE);
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + 1);
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    if (!source || !source->Buffer) {
        destination->Length = 0;
        return;
    }
    const USHORT bytes = std::min(source->Length, destination->MaximumLength);
    std::memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[bytes / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source)
{
    if (!source)
        return STATUS_SUCCESS;
    return AppendBytes(destination, source, Units(source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    if (!source || !source->Length)
        return STATUS_SUCCESS;
    return AppendBytes(destination, source->Buffer, source->Length);
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string)
{
    if (base == 0)
        base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16)
        return STATUS_INVALID_PARAMETER;
    char16_t digits[33];
    size_t n = 0;
    do {
        const ULONG d = value % base;
        digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10);
        value /= base;
    } while (value);
    if ((n + 1) * sizeof(WCHAR) > string->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < n; ++i)
        string->Buffer[i] = digits[n - 1 - i];
    string->Buffer[n] = 0;
    string->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value)
{
    const WCHAR* p = string->Buffer;
    const WCHAR* end = p + string->Length / sizeof(WCHAR);
    while (p < end && (*p == u' ' || *p == u'\t'))
        ++p;
    bool negative = false;
    if (p < end && (*p == u'+' || *p == u'-'))
        negative = *p++ == u'-';
    if (base == 0) {
        base = 10;
        if (end - p >= 2 && p[0] == u'0') {
            const WCHAR c = plat::AsciiToLower(p[1]);
            if (c == u'x' || c == u'o' || c == u'b') {
                base = c == u'x' ? 16 : c == u'o' ? 8 : 2;
                p += 2;
            }
        }
    } else if (base != 2 && base != 8 && base != 10 && base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG result = 0;
    for (; p < end; ++p) {
        const WCHAR c = plat::AsciiToLower(*p);
        ULONG d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else
            break;
        if (d >= base)
            break;
        result = result * base + d;
    }
    *value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN caseInSensitive)
{
    const size_t n1 = string1->Length / sizeof(WCHAR);
    const size_t n2 = string2->Length / sizeof(WCHAR);
    for (size_t i = 0; i < std::min(n1, n2); ++i) {
        WCHAR a = string1->Buffer[i];
        WCHAR b = string2->Buffer[i];
        if (caseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b)
            return static_cast<LONG>(a) - static_cast<LONG>(b);
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN caseInSensitive)
{
    return string1->Length == string2->Length && RtlCompareUnicodeString(string1, string2, caseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING string, BOOLEAN caseInSensitive)
{
    if (prefix->Length > string->Length)
        return FALSE;
    UNICODE_STRING head{prefix->Length, prefix->Length, string->Buffer};
    return RtlCompareUnicodeString(prefix, &head, caseInSensitive) == 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) { return plat::AsciiToUpper(c); }

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source, BOOLEAN allocate)
{
    const std::u16string wide = plat::AnsiToWide(std::string_view(source->Buffer, source->Length));
    const size_t bytes = wide.size() * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > 0xFFFE)
        return STATUS_INVALID_PARAMETER;
    if (allocate) {
        destination->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR),
                                                                       plat::kernel::PoolTag("Rtl ")));
        if (!destination->Buffer)
            return STATUS_NO_MEMORY;
        destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes + sizeof(WCHAR) > destination->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(destination->Buffer, wide.data(), bytes);
    destination->Buffer[wide.size()] = 0;
    destination->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate)
{
    const std::string narrow = plat::WideToAnsi(std::u16string_view(source->Buffer, source->Length / sizeof(WCHAR)));
    if (narrow.size() + 1 > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    if (allocate) {
        destination->Buffer =
            static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, narrow.size() + 1, plat::kernel::PoolTag("Rtl ")));
        if (!destination->Buffer)
            return STATUS_NO_MEMORY;
        destination->MaximumLength = static_cast<USHORT>(narrow.size() + 1);
    } else if (narrow.size() + 1 > destination->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(destination->Buffer, narrow.data(), narrow.size());
    destination->Buffer[narrow.size()] = 0;
    destination->Length = static_cast<USHORT>(narrow.size());
    return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING string)
{
    if (string->Buffer)
        ExFreePool(string->Buffer);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING string)
{
    if (string->Buffer)
        ExFreePool(string->Buffer);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

NTSTATUS RtlStringCbCopyW(PWSTR destination, SIZE_T cbDestination, PCWSTR source)
{
    if (!destination || cbDestination < sizeof(WCHAR) || cbDestination > kMaxStringBytes)
        return STATUS_INVALID_PARAMETER;
    const size_t capacity = cbDestination / sizeof(WCHAR);
    const size_t n = Units(source);
    const size_t copied = std::min(n, capacity - 1);
    std::memmove(destination, source, copied * sizeof(WCHAR));
    destination[copied] = 0;
    return copied < n ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbCatW(PWSTR destination, SIZE_T cbDestination, PCWSTR source)
{
    if (!destination || cbDestination < sizeof(WCHAR) || cbDestination > kMaxStringBytes)
        return STATUS_INVALID_PARAMETER;
    const size_t capacity = cbDestination / sizeof(WCHAR);
    const size_t used = ::wcsnlen(destination, capacity);
    if (used == capacity)
        return STATUS_INVALID_PARAMETER;
    return RtlStringCbCopyW(destination + used, (capacity - used) * sizeof(WCHAR), source);
}

NTSTATUS RtlStringCbLengthW(PCWSTR string, SIZE_T cbMax, PSIZE_T cbLength)
{
    if (!string || cbMax > kMaxStringBytes)
        return STATUS_INVALID_PARAMETER;
    const size_t n = ::wcsnlen(string, cbMax / sizeof(WCHAR));
    if (n == cbMax / sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER;
    if (cbLength)
        *cbLength = n * sizeof(WCHAR);
    return STATUS_SUCCESS;
}

ULONG RtlNtStatusToDosError(NTSTATUS status)
{
    const auto value = static_cast<ULONG>(status);
    if (value & STATUS_CUSTOMER_BIT)
        return value;
    if ((value & 0xFFFF0000u) == 0x80070000u || (value & 0xFFFF0000u) == 0xC0070000u)
        return value & 0xFFFFu;
    struct Entry {
        NTSTATUS status;
        ULONG error;
    };
    static constexpr Entry kTable[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_TIMEOUT, WAIT_TIMEOUT},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
        {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
        {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
        {STATUS_MORE_PROCESSING_REQUIRED, ERROR_MORE_DATA},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
        {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_MUTANT_NOT_OWNED, ERROR_NOT_OWNER},
        {STATUS_PROCEDURE_NOT_FOUND, ERROR_PROC_NOT_FOUND},
        {STATUS_INVALID_IMAGE_FORMAT, ERROR_BAD_EXE_FORMAT},
        {STATUS_SERVER_DISABLED, ERROR_SERVER_DISABLED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_DEVICE_DOES_NOT_EXIST, ERROR_DEV_NOT_EXIST},
        {STATUS_IMAGE_ALREADY_LOADED, ERROR_SERVICE_ALREADY_RUNNING},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_FILE_CLOSED, ERROR_INVALID_HANDLE},
        {STATUS_DLL_NOT_FOUND, ERROR_MOD_NOT_FOUND},
        {STATUS_INVALID_LEVEL, ERROR_INVALID_LEVEL},
        {STATUS_DEVICE_CONFIGURATION_ERROR, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
        {STATUS_IO_DEVICE_ERROR, ERROR_IO_DEVICE},
        {STATUS_DEVICE_REMOVED, ERROR_DEV_NOT_EXIST},
        {STATUS_CONNECTION_DISCONNECTED, ERROR_NETNAME_DELETED},
        {STATUS_CONNECTION_RESET, ERROR_NETNAME_DELETED},
        {STATUS_CONNECTION_REFUSED, ERROR_CONNECTION_REFUSED},
        {STATUS_GRACEFUL_DISCONNECT, ERROR_GRACEFUL_DISCONNECT},
        {STATUS_NETWORK_UNREACHABLE, ERROR_NETWORK_UNREACHABLE},
        {STATUS_HOST_UNREACHABLE, ERROR_HOST_UNREACHABLE},
        {STATUS_CONNECTION_ABORTED, ERROR_CONNECTION_ABORTED},
        {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
    };
    for (const Entry& e : kTable) {
        if (e.status == status)
            return e.error;
    }
    return ERROR_MR_MID_NOT_FOUND;
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING systemRoutineName)
{
    const std::u16string name = ToU16(systemRoutineName);
    if (RoutineWithdrawn(name))
        return nullptr;
    struct Entry {
        const char16_t* name;
        PVOID routine;
    };
    static const Entry kRoutines[] = {
        {u"RtlQueryRegistryValuesEx", reinterpret_cast<PVOID>(&RtlQueryRegistryValuesEx)},
        {u"RtlQueryRegistryValues", reinterpret_cast<PVOID>(&RtlQueryRegistryValues)},
        {u"KeFlushQueuedDpcs", reinterpret_cast<PVOID>(&KeFlushQueuedDpcs)},
        {u"IoReuseIrp", reinterpret_cast<PVOID>(&IoReuseIrp)},
    };
    for (const Entry& e : kRoutines) {
        if (name == e.name)
            return e.routine;
    }
    return nullptr;
}
