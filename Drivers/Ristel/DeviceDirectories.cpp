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

} // namespace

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
    MakeDirectoryTemporary(u"\\Device\\", name);
    return MakeDirectoryTemporary(u"\\DosDevices\\", name);
}

void deleteDriverDirectories() { deleteDirectoryPair(kRootName); }

} // namespace DRIVER_MODULE_NAMESPACE
