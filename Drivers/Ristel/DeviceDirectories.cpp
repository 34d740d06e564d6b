/*
 * Builds object directories under \Device and \DosDevices from a prefix and a name, and checks
 * whether a registry node name may become such a directory. Each path is assembled in pool by
 * BuildName, used once, then freed. CreateDirectory makes a permanent directory and closes its
 * handle at once. MakeDirectoryTemporary reopens the directory and drops its permanent flag, so it
 * goes once nothing refers to it. The driver root is made at \Device before \DosDevices, and both
 * are removed together.
 */
#include "Drivers/Ristel/DeviceDirectories.h"

namespace DRIVER_MODULE_NAMESPACE {
namespace {

constexpr WCHAR kRootName[] = DRIVER_MODULE_WSTR(DRIVER_ROOT_NAME);

// "<prefix><name>" in a new name buffer; false when it does not fit or there
// is no pool. The caller frees the buffer.
bool BuildName(PCWSTR prefix, PCWSTR name, PUNICODE_STRING result)
{
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, DEVICE_NAME_BUFFER_SIZE, DRIVER_POOL_TAG));
    if (!buffer)
        return false;
    RtlZeroMemory(buffer, DEVICE_NAME_BUFFER_SIZE);
    *result = UNICODE_STRING{0, DEVICE_NAME_BUFFER_SIZE - 1, buffer};
    if (!NT_SUCCESS(RtlAppendUnicodeToString(result, prefix)) ||
        !NT_SUCCESS(RtlAppendUnicodeToString(result, name))) {
        ExFreePoolWithTag(buffer, DRIVER_POOL_TAG);
        return false;
    }
    return true;
}

NTSTATUS CreateDirectory(PCWSTR prefix, PCWSTR name)
{
    UNICODE_STRING path;
    if (!BuildName(prefix, name, &path))
        return STATUS_INSUFFICIENT_RESOURCES;
    OBJECT_ATTRIBUTES attributes;
    // OBJ_PERMANENT keeps the directory alive after the handle closed below, until
    // MakeDirectoryTemporary clears it.
    InitializeObjectAttributes(&attributes, &path, OBJ_PERMANENT, nullptr, nullptr);
    HANDLE directory;
    NTSTATUS status = ZwCreateDirectoryObject(&directory, DIRECTORY_CREATE_OBJECT, &attributes);
    if (NT_SUCCESS(status))
        ZwClose(directory);
    ExFreePoolWithTag(path.Buffer, DRIVER_POOL_TAG);
    return status;
}

NTSTATUS MakeDirectoryTemporary(PCWSTR prefix, PCWSTR name)
{
    UNICODE_STRING path;
    if (!BuildName(prefix, name, &path))
        return STATUS_INSUFFICIENT_RESOURCES;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_OPENIF, nullptr, nullptr);
    HANDLE directory;
    NTSTATUS status = ZwOpenDirectoryObject(&directory, DIRECTORY_ALL_ACCESS, &attributes);
    if (NT_SUCCESS(status)) {
        status = ZwMakeTemporaryObject(directory);
        ZwClose(directory);
    }
    ExFreePoolWithTag(path.Buffer, DRIVER_POOL_TAG);
    return status;
}

bool IsPlainChar(WCHAR ch)
{
    return (ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || (ch >= u'0' && ch <= u'9') || ch == u'_' ||
           ch == u'-';
}

// "Board" followed by decimal digits only, in any letter case.
bool IsBoardDirectoryName(PCUNICODE_STRING name)
{
    constexpr USHORT prefixChars = 5;
    const USHORT chars = name->Length / sizeof(WCHAR);
    // A bare "Board" has no number and is therefore not a board's directory.
    if (chars <= prefixChars)
        return false;
    // A view of the first five characters only, so "Board" compares without copying.
    UNICODE_STRING head{prefixChars * sizeof(WCHAR), prefixChars * sizeof(WCHAR), name->Buffer};
    UNICODE_STRING board = RTL_CONSTANT_STRING(u"Board");
    if (!RtlEqualUnicodeString(&head, &board, TRUE))
        return false;
    // Example: "board07" matches the head case-insensitively and ends in digits, so it is rejected
    // as a node name.
    for (USHORT i = prefixChars; i < chars; ++i)
        if (name->Buffer[i] < u'0' || name->Buffer[i] > u'9')
            return false;
    return true;
}

} // namespace

BOOLEAN IsPlainNodeName(PCUNICODE_STRING name)
{
    const USHORT chars = name->Length / sizeof(WCHAR);
    // The division drops an odd trailing byte; empty names and names over 32 characters fail here.
    if (!name->Buffer || chars == 0 || chars > NODE_NAME_MAX_CHARS)
        return FALSE;
    for (USHORT i = 0; i < chars; ++i)
        if (!IsPlainChar(name->Buffer[i]))
            return FALSE;
    return !IsBoardDirectoryName(name);
}

PCWSTR DriverRootName() { return kRootName; }

NTSTATUS createDeviceDirectory(PCWSTR name) { return CreateDirectory(u"\\Device\\", name); }

NTSTATUS createDosDevicesDirectory(PCWSTR name) { return CreateDirectory(u"\\DosDevices\\", name); }

NTSTATUS createDriverDirectories()
{
    NTSTATUS status = createDeviceDirectory(kRootName);
    if (!NT_SUCCESS(status))
        return status;
    return createDosDevicesDirectory(kRootName);
}

NTSTATUS deleteDirectoryPair(PCWSTR name)
{
    // The \Device result is dropped; only the \DosDevices result is returned.
    MakeDirectoryTemporary(u"\\Device\\", name);
    return MakeDirectoryTemporary(u"\\DosDevices\\", name);
}

void deleteDriverDirectories() { deleteDirectoryPair(kRootName); }

} // namespace DRIVER_MODULE_NAMESPACE
