/*
 * The driver's registry access: RegistryInit builds, once, the driver key path, the Parameters
 * path (driver path plus a trailing "\Parameters\") and a shared board-path buffer in nonpaged
 * pool, and RegistryRelease frees them. Almost every other routine first checks that these paths
 * exist. A board key path is the Parameters path followed by the board number in decimal. It is
 * built either in a fresh pool buffer, in the caller's buffer, or in the shared buffer. The
 * open-device counter and the load guard are DWORD values that are read and then written back, and
 * counter updates run under a mutex.
 */
#include "Drivers/Ristel/DriverRegistry.h"
#include "Drivers/Ristel/ModuleLog.h"

#include "Include/BoardRegistry.h"
#include "Platform/Registry/RegistryTypes.h"

namespace DRIVER_MODULE_NAMESPACE {
namespace {

constexpr WCHAR kParametersSuffix[] = u"\\Parameters\\";
// The suffix has 12 characters, so this is 24 bytes without the terminator. It is the same 24 that
// RegistryInit adds to the Parameters path's capacity.
constexpr USHORT kParametersSuffixBytes = sizeof(kParametersSuffix) - sizeof(WCHAR);
constexpr WCHAR kLoadGuardName[] = DRIVER_MODULE_WSTR(DRIVER_LOAD_GUARD);
constexpr ULONG kBoardPathDigitBytes = 6;   // at most three decimal digits
// Bytes behind the Parameters path for the board number and its terminator; board 12, for example,
// takes 4 bytes plus 2.
constexpr ULONG kBoardPathBufferExtra = 10;

// Copy of the registry path handed to RegistryInit.
PUNICODE_STRING DrvRegPath;
// DrvRegPath plus kParametersSuffix; it always ends in a separator.
PUNICODE_STRING DrvParamRegPath;
// The buffer RegistryGetBoardParameterPath builds into, so each call overwrites the string the
// previous call returned.
PWCHAR DrvParamBoardPath;

// OpenDeviceCounter is read, changed and written back; opens of different
// boards run on different threads, so the update is serialised.
KMUTEX CounterMutex;

// True only when the Parameters path and its buffer exist; otherwise the operation's name is
// logged.
bool PathsAvailable(const char* operation)
{
    if (DrvParamRegPath && DrvParamRegPath->Buffer)
        return true;
    ModuleLog(operation, "DrvParamRegPath not available");
    return false;
}

// A counted string in pool: header and buffer, with room for a terminator
// behind its capacity.
PUNICODE_STRING AllocateCountedString(USHORT capacity, const char* headerMessage, const char* bufferMessage)
{
    // MaximumLength is the capacity; the buffer gets one extra zeroed WCHAR, so a copy that fills
    // the capacity stays terminated. If the buffer allocation fails, the header is freed too, so
    // null means nothing is left allocated.
    auto* s = static_cast<PUNICODE_STRING>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UNICODE_STRING), DRIVER_POOL_TAG));
    if (!s) {
        ModuleLog("RegistryInit", headerMessage);
        return nullptr;
    }
    s->Length = 0;
    s->MaximumLength = capacity;
    s->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, capacity + sizeof(WCHAR), DRIVER_POOL_TAG));
    if (!s->Buffer) {
        ModuleLog("RegistryInit", bufferMessage);
        ExFreePoolWithTag(s, DRIVER_POOL_TAG);
        return nullptr;
    }
    RtlZeroMemory(s->Buffer, capacity + sizeof(WCHAR));
    return s;
}

// Takes the pointer by reference and nulls it, so a second call on the same pointer does nothing.
void FreeCountedString(PUNICODE_STRING& s)
{
    if (!s)
        return;
    if (s->Buffer)
        ExFreePoolWithTag(s->Buffer, DRIVER_POOL_TAG);
    ExFreePoolWithTag(s, DRIVER_POOL_TAG);
    s = nullptr;
}

// Digits are gathered least significant first and then written out reversed: 105 is stored as
// 5,0,1 and written as "105" plus a terminator. The do-while makes 0 give "0", and ten digits hold
// any ULONG.
void AppendDecimal(PWCHAR out, ULONG value)
{
    WCHAR digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<WCHAR>(u'0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        *out++ = digits[--n];
    *out = 0;
}

// Board key path built in the caller's buffer (at least the Parameters path
// plus kBoardPathBufferExtra bytes), so that the module's own users never
// share a buffer.
void BuildBoardPath(USHORT board, PWCHAR out)
{
    // The Parameters path is copied without its terminator, then the number is appended, so board
    // 7 gives "...\Parameters\7".
    RtlCopyMemory(out, DrvParamRegPath->Buffer, DrvParamRegPath->Length);
    AppendDecimal(out + DrvParamRegPath->Length / sizeof(WCHAR), board);
}

// Needs DrvParamRegPath to be non-null; callers check PathsAvailable or the pointer first.
ULONG BoardPathBufferBytes() { return DrvParamRegPath->Length + kBoardPathBufferExtra; }

// A terminated board key path in its own pool buffer; null without pool.
PWCHAR AllocateBoardPath(USHORT board)
{
    // The caller frees the result with DRIVER_POOL_TAG.
    auto* path = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, BoardPathBufferBytes(), DRIVER_POOL_TAG));
    if (path) {
        RtlZeroMemory(path, BoardPathBufferBytes());
        BuildBoardPath(board, path);
    }
    return path;
}

NTSTATUS OpenKey(PUNICODE_STRING path, ACCESS_MASK access, PHANDLE key)
{
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle, so user-mode code of the current process cannot use it.
    InitializeObjectAttributes(&attributes, path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

// The Parameters key: DrvParamRegPath without its trailing separator.
NTSTATUS OpenParametersKey(PHANDLE key)
{
    // The header copy shares the buffer; shortening Length by one WCHAR drops the trailing
    // separator without writing to the buffer.
    UNICODE_STRING path = *DrvParamRegPath;
    path.Length -= sizeof(WCHAR);
    return OpenKey(&path, KEY_ALL_ACCESS, key);
}

NTSTATUS WriteDword(HANDLE key, PCWSTR name, ULONG value)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value));
}

// Reads a REG_DWORD through the full value information, as the counter and
// the guard do. Other types and short data count as unreadable.
NTSTATUS ReadDwordValue(HANDLE key, PCWSTR name, ULONG bufferSize, PULONG value)
{
    // Callers pass bufferSize 200 or 100, so the query never writes past this array.
    alignas(8) UCHAR buffer[200];
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, buffer, bufferSize, &resultLength);
    if (!NT_SUCCESS(status))
        return status;
    auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
    // DataOffset plus four beyond bufferSize would read bytes the query did not fill, so it counts
    // as a mismatch.
    if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG) ||
        info->DataOffset + sizeof(ULONG) > bufferSize)
        return STATUS_OBJECT_TYPE_MISMATCH;
    RtlCopyMemory(value, buffer + info->DataOffset, sizeof(ULONG));
    return STATUS_SUCCESS;
}

using QueryRoutine = NTSTATUS (*)(ULONG, PCWSTR, PRTL_QUERY_REGISTRY_TABLE, PVOID, PVOID);

// The extended query when the system has it, else the plain one.
NTSTATUS QueryOneValue(PCWSTR keyPath, RTL_QUERY_REGISTRY_TABLE& entry)
{
    // The zeroed second entry ends the table. Both routines take the same arguments, and the
    // lookup is repeated on every call.
    RTL_QUERY_REGISTRY_TABLE table[2] = {entry, {}};
    UNICODE_STRING routineName = RTL_CONSTANT_STRING(u"RtlQueryRegistryValuesEx");
    auto query = reinterpret_cast<QueryRoutine>(MmGetSystemRoutineAddress(&routineName));
    if (!query)
        query = &RtlQueryRegistryValues;
    return query(RTL_REGISTRY_ABSOLUTE, keyPath, table, nullptr, nullptr);
}

// The key is opened before the mutex is taken. The read, change and write happen under the mutex,
// so two threads cannot both write back the same old value. A decrement stops at 0. A missing or
// non-DWORD value leaves the key unwritten.
void ChangeOpenDeviceCounter(LONG delta)
{
    HANDLE key;
    if (!NT_SUCCESS(OpenParametersKey(&key)))
        return;
    KeWaitForSingleObject(&CounterMutex, Executive, KernelMode, FALSE, nullptr);
    ULONG value = 0;
    if (NT_SUCCESS(ReadDwordValue(key, BoardValue::OpenDeviceCounter, 200, &value))) {
        if (delta > 0)
            ++value;
        else if (value > 0)
            --value;
        WriteDword(key, BoardValue::OpenDeviceCounter, value);
        ZwFlushKey(key);
    }
    KeReleaseMutex(&CounterMutex, FALSE);
    ZwClose(key);
}

} // namespace

// The mutex is initialised first. The length limit keeps the later +4 and +24 capacities within a
// USHORT.
NTSTATUS RegistryInit(PUNICODE_STRING registryPath)
{
    KeInitializeMutex(&CounterMutex, 0);
    if (registryPath->Length > 0xFFFF - 64)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A failed allocation leaves the later pointers null. The check on DrvParamBoardPath then
    // catches any failure, and RegistryRelease frees whatever was made.
    DrvRegPath = AllocateCountedString(registryPath->Length + 4, "DrvRegPath not available",
                                       "DrvRegBuffer not available");
    if (DrvRegPath) {
        RtlCopyUnicodeString(DrvRegPath, registryPath);
        DrvParamRegPath = AllocateCountedString(DrvRegPath->Length + 24, "DrvParamRegPath not available",
                                                "DrvParamRegBuffer not available");
    }
    if (DrvParamRegPath) {
        RtlCopyUnicodeString(DrvParamRegPath, DrvRegPath);
        // The 24 suffix bytes exactly fill the capacity added above; the extra zeroed WCHAR behind
        // it keeps the path terminated.
        RtlCopyMemory(DrvParamRegPath->Buffer + DrvParamRegPath->Length / sizeof(WCHAR), kParametersSuffix,
                      kParametersSuffixBytes);
        DrvParamRegPath->Length += kParametersSuffixBytes;
        DrvParamBoardPath = static_cast<PWCHAR>(
            ExAllocatePoolWithTag(NonPagedPool, BoardPathBufferBytes(), DRIVER_POOL_TAG));
        if (!DrvParamBoardPath)
            ModuleLog("RegistryInit", "DrvParamBoardPath not available");
    }
    if (!DrvParamBoardPath) {
        RegistryRelease();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(DrvParamBoardPath, BoardPathBufferBytes());
    return STATUS_SUCCESS;
}

void RegistryRelease()
{
    if (DrvParamBoardPath) {
        ExFreePoolWithTag(DrvParamBoardPath, DRIVER_POOL_TAG);
        DrvParamBoardPath = nullptr;
    }
    FreeCountedString(DrvParamRegPath);
    FreeCountedString(DrvRegPath);
}

// Returns a static empty string instead of null, so callers can always read Length.
PCUNICODE_STRING RegistryDriverPath()
{
    static const UNICODE_STRING empty{};
    return DrvRegPath ? DrvRegPath : &empty;
}

PCUNICODE_STRING RegistryParametersPath()
{
    static const UNICODE_STRING empty{};
    return DrvParamRegPath ? DrvParamRegPath : &empty;
}

// When starting: a missing value or 0 is set to 1 and TRUE is returned. Any other DWORD is reset
// to 0 and FALSE is returned, so the following start goes through. Any other read failure gives
// FALSE without writing. When not starting, 0 is written. RistelDriverEntry calls it with TRUE
// first and FALSE at its end.
BOOLEAN RegistryCheckLoadGuard(PDRIVER_OBJECT driver, BOOLEAN starting)
{
    if (!DrvParamRegPath || !DrvRegPath)
        return FALSE;
    HANDLE key;
    if (!NT_SUCCESS(OpenKey(DrvRegPath, KEY_ALL_ACCESS, &key)))
        return FALSE;
    BOOLEAN result = TRUE;
    if (!starting) {
        WriteDword(key, kLoadGuardName, 0);
    } else {
        ULONG value = 0;
        NTSTATUS status = ReadDwordValue(key, kLoadGuardName, 100, &value);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND || (NT_SUCCESS(status) && value == 0)) {
            WriteDword(key, kLoadGuardName, 1);
        } else if (NT_SUCCESS(status)) {
            // An earlier start never reached its end.
            WriteDword(key, kLoadGuardName, 0);
            result = FALSE;
        } else {
            result = FALSE;
        }
    }
    ZwClose(key);
    return result;
}

// RistelDriverEntry and unload both set the counter to 0.
void RegistryResetOpenDeviceCounter()
{
    if (!PathsAvailable("RegistryResetOpenDeviceCounter"))
        return;
    HANDLE key;
    if (!NT_SUCCESS(OpenParametersKey(&key)))
        return;
    WriteDword(key, BoardValue::OpenDeviceCounter, 0);
    ZwFlushKey(key);
    ZwClose(key);
}

void RegistryIncrementOpenDeviceCounter()
{
    if (PathsAvailable("RegistryIncrementOpenDeviceCounter"))
        ChangeOpenDeviceCounter(+1);
}

void RegistryDecrementOpenDeviceCounter()
{
    if (PathsAvailable("RegistryDecrementOpenDeviceCounter"))
        ChangeOpenDeviceCounter(-1);
}

// The returned string points into the shared DrvParamBoardPath, so it stays valid only until the
// next call. Length is measured from the terminated result, and MaximumLength is the Parameters
// length plus room for three digits.
UNICODE_STRING RegistryGetBoardParameterPath(USHORT board)
{
    UNICODE_STRING path{};
    if (!DrvParamRegPath || !DrvParamBoardPath) {
        ModuleLog("RegistryGetBoardParameterPath", "DrvParamRegPath not available");
        return path;
    }
    RtlZeroMemory(DrvParamBoardPath, BoardPathBufferBytes());
    BuildBoardPath(board, DrvParamBoardPath);
    path.Buffer = DrvParamBoardPath;
    path.MaximumLength = static_cast<USHORT>(DrvParamRegPath->Length + kBoardPathDigitBytes);
    SIZE_T bytes = 0;
    RtlStringCbLengthW(DrvParamBoardPath, BoardPathBufferBytes(), &bytes);
    path.Length = static_cast<USHORT>(bytes);
    return path;
}

// The caller's buffer must hold BoardPathBufferBytes; MarkBoardsNotFound passes 512 bytes (256
// WCHARs).
NTSTATUS RegistryBuildBoardParameterPath(USHORT board, PWCHAR buffer, ULONG bufferBytes)
{
    if (!PathsAvailable("RegistryBuildBoardParameterPath"))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (bufferBytes < BoardPathBufferBytes())
        return STATUS_BUFFER_TOO_SMALL;
    RtlZeroMemory(buffer, bufferBytes);
    BuildBoardPath(board, buffer);
    return STATUS_SUCCESS;
}

// *value is set to the default before anything else, and DefaultData points at value itself, so a
// missing value leaves the default in place.
NTSTATUS RegistryReadDWord(PCWSTR keyPath, PCWSTR valueName, PULONG value, ULONG defaultValue)
{
    *value = defaultValue;
    if (!PathsAvailable("RegistryReadDWord"))
        return STATUS_INSUFFICIENT_RESOURCES;
    RTL_QUERY_REGISTRY_TABLE entry{};
    entry.Flags = RTL_QUERY_REGISTRY_DIRECT;
    entry.Name = const_cast<PWSTR>(valueName);
    entry.EntryContext = value;
    entry.DefaultType = REG_DWORD;
    entry.DefaultData = value;
    entry.DefaultLength = sizeof(ULONG);
    return QueryOneValue(keyPath, entry);
}

// With a direct query, a string is copied into value's own buffer up to its MaximumLength; an
// absent value gives the empty default.
NTSTATUS RegistryReadString(PCWSTR keyPath, PCWSTR valueName, PUNICODE_STRING value)
{
    value->Length = 0;
    if (!PathsAvailable("RegistryReadString"))
        return STATUS_INSUFFICIENT_RESOURCES;
    static WCHAR emptyDefault[1] = {0};
    RTL_QUERY_REGISTRY_TABLE entry{};
    entry.Flags = RTL_QUERY_REGISTRY_DIRECT;
    entry.Name = const_cast<PWSTR>(valueName);
    entry.EntryContext = value;
    entry.DefaultType = REG_SZ;
    entry.DefaultData = emptyDefault;
    entry.DefaultLength = 0;
    return QueryOneValue(keyPath, entry);
}

// name is cleared first, so every failure returns an empty string. On success the caller owns
// Buffer and frees it with RegistryFreeSymbolicNodeName. An empty value frees the buffer, so a
// non-null Buffer always means a non-empty name.
void RegistryGetSymbolicNodeName(USHORT board, PUNICODE_STRING name)
{
    *name = UNICODE_STRING{};
    if (!PathsAvailable("RegistryGetSymbolicNodeName"))
        return;
    auto* buffer = static_cast<PWSTR>(
        ExAllocatePoolWithTag(NonPagedPool, SYMBOLIC_NODE_NAME_BUFFER_SIZE, DRIVER_POOL_TAG));
    if (!buffer) {
        ModuleLog("RegistryGetSymbolicNodeName", "- Allocate SymbolicNodeNmaeBuffer failed");
        return;
    }
    RtlZeroMemory(buffer, SYMBOLIC_NODE_NAME_BUFFER_SIZE);
    // An even capacity: the buffer's last byte cannot hold half a character.
    UNICODE_STRING value{0, SYMBOLIC_NODE_NAME_BUFFER_SIZE - 1, buffer};

    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (PWCHAR path = AllocateBoardPath(board)) {
        status = RegistryReadString(path, BoardValue::SymbolicLinkName, &value);
        ExFreePoolWithTag(path, DRIVER_POOL_TAG);
    }
    if (!NT_SUCCESS(status)) {
        ModuleLog("RegistryGetSymbolicNodeName", "- RegistryReadString failed Status=0x%x", status);
        ExFreePoolWithTag(buffer, DRIVER_POOL_TAG);
        return;
    }
    if (value.Length == 0) {
        ExFreePoolWithTag(buffer, DRIVER_POOL_TAG);
        return;
    }
    *name = value;
}

void RegistryFreeSymbolicNodeName(PUNICODE_STRING name)
{
    if (name->Buffer)
        ExFreePoolWithTag(name->Buffer, DRIVER_POOL_TAG);
    *name = UNICODE_STRING{};
}

// Writes the Status value only into a board key that already exists; a missing key is just logged.
// The path buffer is freed on both branches.
void RegistrySetBoardConfigStatus(USHORT board, ULONG status)
{
    if (!PathsAvailable("RegistrySetBoardConfigStatus"))
        return;
    PWCHAR path = AllocateBoardPath(board);
    if (!path)
        return;
    UNICODE_STRING keyPath;
    RtlInitUnicodeString(&keyPath, path);
    HANDLE key;
    NTSTATUS result = OpenKey(&keyPath, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(result)) {
        ModuleLog("RegistrySetBoardConfigStatus", "- ZwOpenKey failed Status=0x%x", result);
    } else {
        // Whoever waits for the board (the applet, a program) learns only from this line why no status comes.
        if (NTSTATUS written = WriteDword(key, BoardValue::Status, status); !NT_SUCCESS(written))
            ModuleLog("RegistrySetBoardConfigStatus", "- ZwSetValueKey failed Status=0x%x", written);
        ZwFlushKey(key);
        ZwClose(key);
    }
    ExFreePoolWithTag(path, DRIVER_POOL_TAG);
}

#if DRIVER_V6_READERS

namespace {

// The board type texts and their codes, compared in this order.
struct TypePrefix {
    // A board type prefix and the code returned when the Type data begin with it.
    const WCHAR* text;
    USHORT code;
};
// A match is a prefix match, so data such as "KOLMApci2" also give 64.
constexpr TypePrefix kTypePrefixes[] = {
    {u"KOLMAcard", 4},      {u"KOLMA104", 16},       {u"KOLMApci", 64},
    {u"KOLMAusb", 8},       {u"KOLMA-PRO-PCI", 256}, {u"KOLMA-PRO-PC104", 512},
};
// Given when the key opens but Type cannot be read or matches no prefix; 0 is given only when the
// key cannot be opened. MarkBoardsNotFound therefore treats any existing key as a board.
constexpr USHORT kUnknownBoardType = 1;
constexpr ULONG kTypeQueryBufferSize = 200;

// Whether the value's data begin with the text (without its terminator).
bool DataBeginsWith(const UCHAR* data, ULONG dataLength, const WCHAR* text)
{
    SIZE_T bytes = 0;
    // Length of the text in bytes, at most 64.
    RtlStringCbLengthW(text, 64, &bytes);
    return bytes <= dataLength && RtlCompareMemory(data, text, bytes) == bytes;
}

} // namespace

USHORT RegistryGetBoardType(PCWSTR boardKeyPath)
{
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, boardKeyPath);
    HANDLE key;
    if (!NT_SUCCESS(OpenKey(&path, KEY_READ, &key)))
        return 0;
    alignas(8) UCHAR buffer[kTypeQueryBufferSize];
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, BoardValue::Type);
    ULONG resultLength = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValueFullInformation, buffer, sizeof(buffer), &resultLength);
    ZwClose(key);
    if (!NT_SUCCESS(status))
        return kUnknownBoardType;
    const auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
    // Keeps the compared data within the bytes that were queried.
    if (info->DataOffset > sizeof(buffer) || info->DataLength > sizeof(buffer) - info->DataOffset)
        return kUnknownBoardType;
    for (const TypePrefix& prefix : kTypePrefixes)
        if (DataBeginsWith(buffer + info->DataOffset, info->DataLength, prefix.text))
            return prefix.code;
    return kUnknownBoardType;
}

// *seconds keeps USB_TIMEOUT_DEFAULT_SECONDS unless the value reads successfully.
void RegistryReadUsbTimeout(PULONG seconds)
{
    *seconds = USB_TIMEOUT_DEFAULT_SECONDS;
    if (!PathsAvailable("RegistryReadUsbTimeout"))
        return;
    // The Parameters key without its trailing separator, terminated.
    const ULONG chars = DrvParamRegPath->Length / sizeof(WCHAR) - 1;
    auto* path = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, (chars + 1) * sizeof(WCHAR), DRIVER_POOL_TAG));
    if (!path)
        return;
    RtlCopyMemory(path, DrvParamRegPath->Buffer, chars * sizeof(WCHAR));
    path[chars] = 0;
    ULONG value = USB_TIMEOUT_DEFAULT_SECONDS;
    if (NT_SUCCESS(RegistryReadDWord(path, u"UsbTimeout", &value, USB_TIMEOUT_DEFAULT_SECONDS)))
        *seconds = value;
    ExFreePoolWithTag(path, DRIVER_POOL_TAG);
}

#endif

} // namespace DRIVER_MODULE_NAMESPACE
