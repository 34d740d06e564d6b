// The board's objects: its controller object, its directories below the
// driver's root, its four devices with their links and alias links.
#include "Drivers/Ristel/Driver.h"

namespace ristel {
namespace {

// The driver's device list: walked by board deletion, changed by every
// device creation and deletion, from the arrival threads of several layers.
KMUTEX DeviceListMutex;

// Every object name is built in a buffer of DEVICE_NAME_BUFFER_SIZE bytes;
// on the stack, so that building a name can never fail for want of pool.
struct NameBuffer {
    // 255 / 2 gives 127 characters; the zeroed last one is never written, because MaximumLength
    // leaves it out.
    WCHAR chars[DEVICE_NAME_BUFFER_SIZE / sizeof(WCHAR)];
    UNICODE_STRING name;

    // Example: 127 characters hold at most 126 of text, so name.Buffer always ends in a zero and
    // can be passed on as a PCWSTR.
    NameBuffer() : chars{}, name{0, static_cast<USHORT>(sizeof(chars) - sizeof(WCHAR)), chars} {}
    NameBuffer(const NameBuffer&) = delete;
    NameBuffer& operator=(const NameBuffer&) = delete;

    bool Append(PCWSTR text) { return NT_SUCCESS(RtlAppendUnicodeToString(&name, text)); }
    bool Append(PCUNICODE_STRING text) { return NT_SUCCESS(RtlAppendUnicodeStringToString(&name, text)); }
    bool AppendNumber(ULONG value)
    {
        // A ULONG has at most 10 decimal digits, so 12 characters always hold the number.
        WCHAR digits[12];
        UNICODE_STRING number{0, sizeof(digits), digits};
        return NT_SUCCESS(RtlIntegerToUnicodeString(value, 10, &number)) && Append(&number);
    }
};

PCWSTR LeafName(ULONG deviceType)
{
    switch (deviceType) {
    case DEVICETYPE_BOARD: return V6_NAME_BOARD;
    case DEVICETYPE_SERVICE: return V6_NAME_SERVICE;
    case DEVICETYPE_DATA: return V6_NAME_DATA;
    case DEVICETYPE_EVENT: return V6_NAME_EVENT;
    default: return nullptr;
    }
}

bool HasAlias(const CtrlExt* c) { return c->SymbolicNodeName.Length != 0; }

// "RISTEL\Board<n>", "RISTEL\Board<n>\Pb<c>" or "RISTEL\<alias>".
bool BuildDirectoryName(const CtrlExt* c, bool channel, bool alias, NameBuffer& out)
{
    if (!out.Append(DriverRootName()) || !out.Append(u"\\"))
        return false;
    if (alias)
        return out.Append(&c->SymbolicNodeName);
    if (!out.Append(u"Board") || !out.AppendNumber(c->BoardNumber))
        return false;
    return !channel || (out.Append(u"\\Pb") && out.AppendNumber(c->Channel));
}

// "RISTEL\" followed by "Board<n>" or the alias, "\Pb<c>" for the channel
// devices (not with the alias), then the device's leaf name.
bool buildDeviceName(ULONG deviceType, bool alias, const CtrlExt* c, NameBuffer& out)
{
    const PCWSTR leaf = LeafName(deviceType);
    // Only the channel devices get "\Pb<c>", and only without the alias. Example: board 3, channel
    // 1, non-alias service device gives "<root>\Board3\Pb1\" followed by the service leaf.
    return leaf && BuildDirectoryName(c, deviceType != DEVICETYPE_BOARD && !alias, alias, out) && out.Append(u"\\") &&
           out.Append(leaf);
}

bool Prefixed(PCWSTR prefix, PCUNICODE_STRING name, NameBuffer& out) { return out.Append(prefix) && out.Append(name); }

PDEVICE_OBJECT* DeviceSlot(CtrlExt* c, ULONG deviceType)
{
    switch (deviceType) {
    case DEVICETYPE_BOARD: return &c->BoardDevice;
    case DEVICETYPE_SERVICE: return &c->ServiceDevice;
    case DEVICETYPE_DATA: return &c->DataDevice;
    case DEVICETYPE_EVENT: return &c->EventDevice;
    default: return nullptr;
    }
}

void WriteStatus(const CtrlExt* c, ULONG status) { RegistrySetBoardConfigStatus(c->BoardNumber, status); }

// The alias link of the device, "\DosDevices\RISTEL\<alias>\<leaf>".
NTSTATUS CreateAliasLink(PDEVICE_OBJECT device, ULONG deviceType, CtrlExt* c, PUNICODE_STRING deviceName)
{
    NameBuffer name, link;
    if (!buildDeviceName(deviceType, true, c, name) || !Prefixed(u"\\DosDevices\\", &name.name, link))
        return STATUS_OBJECT_NAME_INVALID;
    // The alias link targets the same \Device name as the board's own link.
    return IoCreateSymbolicLink(&link.name, deviceName);
}

NTSTATUS createDeviceAndSymbolicLink(ULONG deviceType, PDRIVER_OBJECT driver, CtrlExt* c, PDEVICE_OBJECT* result)
{
    NameBuffer name, deviceName, linkName;
    // One relative name feeds both the \Device name and the \DosDevices link, so the two always
    // match.
    if (!buildDeviceName(deviceType, false, c, name) || !Prefixed(u"\\Device\\", &name.name, deviceName) ||
        !Prefixed(u"\\DosDevices\\", &name.name, linkName))
        return STATUS_OBJECT_NAME_INVALID;

    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &deviceName.name, FILE_DEVICE_RISTEL, 0,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) {
        WriteStatus(c, BOARD_STATUS_CREATE_DEVICE_ERROR);
        return status;
    }
    // Reads and writes then arrive with an MDL in MdlAddress; the data device maps its transfer
    // buffer from there.
    device->Flags |= DO_DIRECT_IO;
    PDEVICE_EXTENSION e = DeviceExtension(device);
    RtlZeroMemory(e, sizeof(*e));
    e->Controller = c->Controller;
    e->Device = device;
    e->BoardNumber = static_cast<SHORT>(c->BoardNumber);
    e->Channel = c->Channel;
    e->DeviceType = deviceType;
    // Valid is set last, after the extension is filled in, because the dispatch checks read it
    // with acquire before using Controller.
    InterlockedExchange(&e->Valid, 1u);

    // When the link cannot be made, the device is deleted again, so no device is left without its
    // link.
    status = IoCreateSymbolicLink(&linkName.name, &deviceName.name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        WriteStatus(c, BOARD_STATUS_CREATE_LINK_ERROR);
        return status;
    }
    if (HasAlias(c)) {
        status = CreateAliasLink(device, deviceType, c, &deviceName.name);
        if (!NT_SUCCESS(status)) {
            WriteStatus(c, BOARD_STATUS_CREATE_LINK_ERROR);
            // The alias belongs to another board: this board must not remove it.
            c->SymbolicNodeName.Length = 0;
            IoDeleteSymbolicLink(&linkName.name);
            IoDeleteDevice(device);
            return status;
        }
    }
    *result = device;
    return STATUS_SUCCESS;
}

void CreateDirectoryPair(PCUNICODE_STRING name)
{
    // Both results are ignored, so a directory that already exists is reused.
    createDeviceDirectory(name->Buffer);
    createDosDevicesDirectory(name->Buffer);
}

} // namespace

void devices_init() { KeInitializeMutex(&DeviceListMutex, 0); }

void LockDeviceList()
{
    KeWaitForSingleObject(&DeviceListMutex, Executive, KernelMode, FALSE, nullptr);
}

void UnlockDeviceList() { KeReleaseMutex(&DeviceListMutex, FALSE); }

NTSTATUS createController(PDRIVER_OBJECT driver, PCONTROLLER_OBJECT* controller)
{
    PCONTROLLER_OBJECT object = IoCreateController(sizeof(CtrlExt));
    if (!object)
        return STATUS_INSUFFICIENT_RESOURCES;
    CtrlExt* c = ControllerExtension(object);
    RtlZeroMemory(c, sizeof(*c));
    KeInitializeSpinLock(&c->Lock);
    c->DriverObject = driver;
    c->Controller = object;
    *controller = object;
    return STATUS_SUCCESS;
}

void deleteController(PCONTROLLER_OBJECT controller)
{
    CtrlExt* c = ControllerExtension(controller);
    // Valid drops first, so dispatch refuses new requests before the directories and the
    // controller go.
    InterlockedExchange(&c->Valid, 0u);
    deleteBoardDirectories(c);
    IoDeleteController(controller);
}

NTSTATUS createBoardDirectories(CtrlExt* c)
{
    NameBuffer root, board, channel;
    if (!root.Append(DriverRootName()) || !BuildDirectoryName(c, false, false, board) ||
        !BuildDirectoryName(c, true, false, channel))
        return STATUS_OBJECT_NAME_INVALID;
    // An existing directory is reused.
    CreateDirectoryPair(&root.name);
    CreateDirectoryPair(&board.name);
    CreateDirectoryPair(&channel.name);
    if (HasAlias(c)) {
        NameBuffer alias;
        if (BuildDirectoryName(c, false, true, alias))
            createDosDevicesDirectory(alias.name.Buffer);
    }
    return STATUS_SUCCESS;
}

void deleteBoardDirectories(CtrlExt* c)
{
    // Pb<c> first: a directory goes only once nothing permanent is left in it.
    NameBuffer channel, board;
    if (BuildDirectoryName(c, true, false, channel))
        deleteDirectoryPair(channel.name.Buffer);
    if (BuildDirectoryName(c, false, false, board))
        deleteDirectoryPair(board.name.Buffer);
    if (HasAlias(c)) {
        NameBuffer alias;
        if (BuildDirectoryName(c, false, true, alias))
            deleteDirectoryPair(alias.name.Buffer);
    }
    // deleteDeviceAndSymbolicLink rebuilds the alias link names from SymbolicNodeName; once it is
    // freed here they can no longer be built.
    RegistryFreeSymbolicNodeName(&c->SymbolicNodeName);
}

NTSTATUS createBoardDevice(PDRIVER_OBJECT driver, CtrlExt* c)
{
    return createDeviceAndSymbolicLink(DEVICETYPE_BOARD, driver, c, &c->BoardDevice);
}

NTSTATUS createChannelDevices(PDRIVER_OBJECT driver, CtrlExt* c)
{
    // Creation stops at the first failure. Devices made before it stay in their controller slots.
    for (ULONG type : {DEVICETYPE_SERVICE, DEVICETYPE_DATA, DEVICETYPE_EVENT}) {
        NTSTATUS status = createDeviceAndSymbolicLink(type, driver, c, DeviceSlot(c, type));
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS deleteDeviceAndSymbolicLink(PDEVICE_OBJECT device)
{
    PDEVICE_EXTENSION e = DeviceExtension(device);
    CtrlExt* c = ControllerExtension(e->Controller);
    // Handles may outlive the device: from here on nothing reaches the controller through it.
    InterlockedExchange(&e->Valid, 0u);
    e->Controller = nullptr;
    if (c) {
        NameBuffer name, link;
        // The link names are rebuilt from the controller's board and channel numbers. This needs
        // the controller, so nothing is removed when it is already gone.
        if (buildDeviceName(e->DeviceType, false, c, name) && Prefixed(u"\\DosDevices\\", &name.name, link))
            IoDeleteSymbolicLink(&link.name);
        NameBuffer aliasName, aliasLink;
        // HasAlias is false after a failed alias link, because that path cleared the length, so
        // another board's alias link is left alone.
        if (HasAlias(c) && buildDeviceName(e->DeviceType, true, c, aliasName) &&
            Prefixed(u"\\DosDevices\\", &aliasName.name, aliasLink))
            IoDeleteSymbolicLink(&aliasLink.name);
        // The slot is cleared only while it still holds this device.
        if (PDEVICE_OBJECT* slot = DeviceSlot(c, e->DeviceType); slot && *slot == device)
            *slot = nullptr;
    }
    IoDeleteDevice(device);
    return STATUS_SUCCESS;
}

} // namespace ristel
