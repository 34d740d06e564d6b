// What the driver publishes for a board: the controller object, the board's
// directories, its devices with their links and alias links, and the one
// hardware control device of the driver.
#include "Drivers/HardwareDriver/Driver.h"

#include <iterator>

namespace tavlon {
namespace {

// Root directory of every board's names, below both \Device and \DosDevices, and the first
// directory that createBoardDirectories makes.
constexpr WCHAR kRoot[] = u"PROFIBUS";
constexpr ULONG kDeviceTypeKolma = FILE_DEVICE_KOLMA;

// A fresh, zeroed name buffer of DEVICE_NAME_BUFFER_SIZE bytes.
bool AllocateName(PUNICODE_STRING name)
{
    // The buffer comes from nonpaged pool under the driver's tag, and FreeName returns it with the
    // same tag.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, DEVICE_NAME_BUFFER_SIZE, DRIVER_POOL_TAG));
    if (!buffer) {
        *name = UNICODE_STRING{};
        return false;
    }
    // Lengths grow in whole characters, so with a maximum one byte short of the buffer the last
    // character is never written. The zeroing therefore keeps the text terminated for callers that
    // pass Buffer as a plain string, as createBoardDirectories does.
    RtlZeroMemory(buffer, DEVICE_NAME_BUFFER_SIZE);
    *name = UNICODE_STRING{0, DEVICE_NAME_BUFFER_SIZE - 1, buffer};
    return true;
}

// Frees only a buffer that exists and leaves an empty string, so freeing a name whose allocation
// failed, or freeing it twice, does nothing more.
void FreeName(PUNICODE_STRING name)
{
    if (name->Buffer)
        ExFreePoolWithTag(name->Buffer, DRIVER_POOL_TAG);
    *name = UNICODE_STRING{};
}

// The Rtl append routines refuse text that would pass MaximumLength, so a too-long name shows up
// here as false rather than as a cut-off string.
bool Append(PUNICODE_STRING name, PCWSTR text) { return NT_SUCCESS(RtlAppendUnicodeToString(name, text)); }
bool Append(PUNICODE_STRING name, PCUNICODE_STRING text)
{
    return NT_SUCCESS(RtlAppendUnicodeStringToString(name, text));
}
bool AppendNumber(PUNICODE_STRING name, ULONG value)
{
    // Twelve characters hold the ten digits of the largest ULONG, 4294967295. The number is
    // written in base 10, so board 7 appends "7".
    WCHAR digits[12];
    UNICODE_STRING number{0, sizeof(digits), digits};
    return NT_SUCCESS(RtlIntegerToUnicodeString(value, 10, &number)) && Append(name, &number);
}

// "PROFIBUS\Board<n>" (or the alias) into a fresh buffer.
bool BuildBoardPart(CtrlExt* c, bool alias, PUNICODE_STRING name)
{
    // Board 3 gives "PROFIBUS\Board3"; with the alias "Line1" it gives "PROFIBUS\Line1".
    if (!AllocateName(name))
        return false;
    bool ok = Append(name, kRoot) && Append(name, u"\\");
    if (alias)
        ok = ok && Append(name, &c->SymbolicNodeName);
    else
        ok = ok && Append(name, u"Board") && AppendNumber(name, c->BoardNumber);
    // Any failed append frees the half-built buffer and leaves the name empty, so callers free the
    // name only after success.
    if (!ok)
        FreeName(name);
    return ok;
}

// The device's name below \Device and \DosDevices (the caller frees it).
bool buildDeviceName(ULONG deviceType, bool alias, CtrlExt* c, PUNICODE_STRING name)
{
    // A service device on board 3 becomes "PROFIBUS\Board3\Pb0\" plus its leaf. The board device
    // stays directly in "PROFIBUS\Board3", and alias names never get the Pb0 level.
    if (!BuildBoardPart(c, alias, name))
        return false;
    bool ok = true;
    if (!alias && deviceType != TYPE_BOARD)
        ok = Append(name, u"\\Pb0");
    // A leaf is appended only when V5DeviceLeafName returns one; otherwise the name ends at the
    // directory.
    if (const WCHAR* leaf = V5DeviceLeafName(deviceType))
        ok = ok && Append(name, u"\\") && Append(name, leaf);
    if (!ok)
        FreeName(name);
    return ok;
}

// prefix + name into a fresh buffer.
bool Prefixed(PCWSTR prefix, PCUNICODE_STRING name, PUNICODE_STRING result)
{
    // On failure the result is left empty, so callers may free it unconditionally.
    if (!AllocateName(result))
        return false;
    if (Append(result, prefix) && Append(result, name))
        return true;
    FreeName(result);
    return false;
}

// Returns STATUS_INSUFFICIENT_RESOURCES when the link name cannot be built, and otherwise whatever
// IoDeleteSymbolicLink returns.
NTSTATUS DeleteLink(PCWSTR prefix, PCUNICODE_STRING name)
{
    UNICODE_STRING link;
    if (!Prefixed(prefix, name, &link))
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoDeleteSymbolicLink(&link);
    FreeName(&link);
    return status;
}

// Gives the controller field that holds the device of each type. It returns null for any other
// type, including TYPE_HARDWARE. createOtherDevices dereferences the result only for types taken
// from its own tables, all of which are mapped here.
PDEVICE_OBJECT* DeviceSlot(CtrlExt* c, ULONG deviceType)
{
    switch (deviceType) {
    case TYPE_BOARD: return &c->BoardDevice;
    case TYPE_SERVICE: return &c->ServiceDevice;
    case TYPE_DPDATA: return &c->DpDataDevice;
    case DEVICETYPE_DPS_INPUT_DATA: return &c->DpsInputDevice;
    case DEVICETYPE_DPS_OUTPUT_DATA: return &c->DpsOutputDevice;
    case DEVICETYPE_ANALYZER: return &c->AnalyzerDevice;
    default: return nullptr;
    }
}

// Compares ignoring case, so "hardware" matches "Hardware".
bool EqualsNoCase(PCUNICODE_STRING a, PCWSTR b)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, b);
    return RtlEqualUnicodeString(a, &s, TRUE);
}

} // namespace

// An alias is accepted only when it is a plain node name and none of the driver's own root names.
// Because the comparison ignores case, "PROTOCOL" is refused as well.
bool IsUsableSymbolicNodeName(PCUNICODE_STRING name)
{
    // Names of what the driver itself creates at the root.
    return IsPlainNodeName(name) && !EqualsNoCase(name, V5_NAME_ANALYZER) && !EqualsNoCase(name, u"Hardware") &&
           !EqualsNoCase(name, u"Protocol");
}

NTSTATUS createController(PDRIVER_OBJECT driver, PCONTROLLER_OBJECT* controller)
{
    // The controller object carries a CtrlExt. It is zeroed first, and then its locks, event,
    // mutex and queues are set up before any dispatch routine can reach them. *controller is
    // written only on success.
    PCONTROLLER_OBJECT object = IoCreateController(sizeof(CtrlExt));
    if (!object)
        return STATUS_INSUFFICIENT_RESOURCES;
    CtrlExt* c = ControllerExtension(object);
    RtlZeroMemory(c, sizeof(CtrlExt));
    KeInitializeSpinLock(&c->BoardSpinLock);
    KeInitializeSpinLock(&c->SpareSpinLock);
    KeInitializeEvent(&c->SyncEvent, SynchronizationEvent, FALSE);
    KeInitializeMutex(&c->BoardMutex, 0);
    c->WriteRetry = 0;
    c->DriverObject = driver;
    c->Controller = object;
    InitializeListHead(&c->ReadQueue);
    InitializeListHead(&c->WriteQueue);
    KeInitializeSpinLock(&c->QueueLock);
    *controller = object;
    return STATUS_SUCCESS;
}

// Directories are created parent first: PROFIBUS, then the board, then its channel, each under
// \Device and \DosDevices. The results of the directory calls are not checked, so the status
// reports only failures to build the names.
NTSTATUS createBoardDirectories(CtrlExt* c)
{
    UNICODE_STRING board, channel;
    if (!BuildBoardPart(c, false, &board))
        return STATUS_INSUFFICIENT_RESOURCES;
    // The channel name is a copy of the board part plus "\Pb0", for example "PROFIBUS\Board3\Pb0".
    if (!Prefixed(u"", &board, &channel) || !Append(&channel, u"\\Pb0")) {
        FreeName(&channel);
        FreeName(&board);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    createDeviceDirectory(kRoot);
    createDosDevicesDirectory(kRoot);
    createDeviceDirectory(board.Buffer);
    createDosDevicesDirectory(board.Buffer);
    createDeviceDirectory(channel.Buffer);
    createDosDevicesDirectory(channel.Buffer);
    FreeName(&channel);
    FreeName(&board);
    // The alias exists only as DOS links, so it gets a \DosDevices directory and no \Device one.
    if (c->SymbolicNodeName.Length) {
        UNICODE_STRING alias;
        if (!BuildBoardPart(c, true, &alias))
            return STATUS_INSUFFICIENT_RESOURCES;
        createDosDevicesDirectory(alias.Buffer);
        FreeName(&alias);
    }
    return STATUS_SUCCESS;
}

// Deletes the child channel directory before its board parent. The board's devices should be
// deleted before this call, because deleteDeviceAndSymbolicLink builds alias link names from
// SymbolicNodeName, which is released at the end here.
void deleteBoardDirectories(CtrlExt* c)
{
    UNICODE_STRING board, channel;
    if (BuildBoardPart(c, false, &board)) {
        // The channel directory goes too, so that an unloaded driver leaves
        // nothing behind; a board that arrives again creates it anew.
        if (Prefixed(u"", &board, &channel) && Append(&channel, u"\\Pb0"))
            deleteDirectoryPair(channel.Buffer);
        FreeName(&channel);
        deleteDirectoryPair(board.Buffer);
        FreeName(&board);
    }
    if (c->SymbolicNodeName.Length) {
        UNICODE_STRING alias;
        if (BuildBoardPart(c, true, &alias)) {
            deleteDirectoryPair(alias.Buffer);
            FreeName(&alias);
        }
    }
    RegistryFreeSymbolicNodeName(&c->SymbolicNodeName);
}

// Builds the names, creates the device, fills its extension, then creates the global analyzer
// link, the main link and the alias link in that order. *device stays null unless every step
// succeeds.
NTSTATUS createDeviceAndSymbolicLink(ULONG deviceType, PDRIVER_OBJECT driver, CtrlExt* c, PDEVICE_OBJECT* device)
{
    *device = nullptr;
    UNICODE_STRING name, deviceName, linkName, aliasName{}, aliasLink{};
    if (!buildDeviceName(deviceType, false, c, &name))
        return STATUS_INSUFFICIENT_RESOURCES;
    // For a service device on board 3 these are "\Device\PROFIBUS\Board3\Pb0\<leaf>" and the
    // matching "\DosDevices\..." link.
    if (!Prefixed(u"\\Device\\", &name, &deviceName) || !Prefixed(u"\\DosDevices\\", &name, &linkName)) {
        FreeName(&deviceName);
        FreeName(&name);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PDEVICE_OBJECT object = nullptr;
    // Records whether this call made the global analyzer link, so that the failure path removes
    // only a link it created itself.
    bool globalAnalyzerLink = false;

    status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &deviceName, kDeviceTypeKolma, 0, FALSE, &object);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Tavlon/Init/createDeviceAndSymbolicLink() - IoCreateDevice failed - Status=0x%x DrvObj=0x%p\n",
                 status, driver);
        // The failure is recorded as the board's configuration status in the registry.
        RegistrySetBoardConfigStatus(static_cast<USHORT>(c->BoardNumber), BOARD_STATUS_CREATE_DEVICE_ERROR);
        goto done;
    }
    // Direct I/O makes the I/O manager describe read and write buffers with MDLs.
    object->Flags |= DO_DIRECT_IO;
    {
        // The extension ties the device back to its board and controller. Valid = 1 is what lets
        // the dispatch routines serve it.
        PDEVICE_EXTENSION e = DeviceExtension(object);
        RtlZeroMemory(e, sizeof(DEVICE_EXTENSION));
        e->DeviceType = deviceType;
        e->BoardNumber = c->BoardNumber;
        e->Channel = c->Channel;
        e->Device = object;
        e->Controller = c->Controller;
        e->Valid = 1;
    }
    if (deviceType == DEVICETYPE_ANALYZER) {
        // Only the first analyzer created gets the link without a number.
        UNICODE_STRING global = RTL_CONSTANT_STRING(V5_ANALYZER_GLOBAL_LINK);
        globalAnalyzerLink = NT_SUCCESS(IoCreateSymbolicLink(&global, &deviceName));
    }
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        RegistrySetBoardConfigStatus(static_cast<USHORT>(c->BoardNumber), BOARD_STATUS_CREATE_LINK_ERROR);
        goto fail;
    }
    if (c->SymbolicNodeName.Length) {
        if (!buildDeviceName(deviceType, true, c, &aliasName) ||
            !Prefixed(u"\\DosDevices\\", &aliasName, &aliasLink)) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            status = IoCreateSymbolicLink(&aliasLink, &deviceName);
        }
        if (!NT_SUCCESS(status)) {
            RegistrySetBoardConfigStatus(static_cast<USHORT>(c->BoardNumber), BOARD_STATUS_CREATE_LINK_ERROR);
            // On an alias failure the main link is removed too, so the deleted device leaves no
            // link behind.
            IoDeleteSymbolicLink(&linkName);
            goto fail;
        }
        // AliasLinked tells deleteDeviceAndSymbolicLink to remove the alias link as well.
        DeviceExtension(object)->AliasLinked = 1;
    }
    *device = object;
    goto done;

// This is reached only after IoCreateDevice succeeded, so object is a real device here.
fail:
    if (globalAnalyzerLink) {
        UNICODE_STRING global = RTL_CONSTANT_STRING(V5_ANALYZER_GLOBAL_LINK);
        IoDeleteSymbolicLink(&global);
    }
    IoDeleteDevice(object);
// All five names are freed on every path. Names that were never built are empty, and FreeName
// skips them.
done:
    FreeName(&aliasLink);
    FreeName(&aliasName);
    FreeName(&linkName);
    FreeName(&deviceName);
    FreeName(&name);
    return status;
}

NTSTATUS createBoardDevice(PDRIVER_OBJECT driver, CtrlExt* c)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = createDeviceAndSymbolicLink(TYPE_BOARD, driver, c, &device);
    // c->BoardDevice is set only on success and stays unchanged otherwise.
    if (NT_SUCCESS(status))
        c->BoardDevice = device;
    return status;
}

NTSTATUS createOtherDevices(PDRIVER_OBJECT driver, CtrlExt* c)
{
    struct Step {
        ULONG type;
        const char* failure;
    };
    static const Step master[] = {
        {TYPE_SERVICE, "Tavlon/Init/createOtherDevices/createDeviceAndSymbolicLink() - MASTER_MODE DEVICE -> "
                       "TYPE_SERVICE failed - Status=0x%x \n"},
        {TYPE_DPDATA, "Tavlon/Init/createOtherDevices/createDeviceAndSymbolicLink() - MASTER_MODE DEVICE -> "
                      "TYPE_DPDATA failed - Status=0x%x \n"},
    };
    static const Step slave[] = {
        {TYPE_SERVICE, "Tavlon/Init/createOtherDevices/createDeviceAndSymbolicLink() - DPV0_SLAVE_MODE DEVICE -> "
                       "TYPE_SERVICE failed - Status=0x%x\n"},
        {DEVICETYPE_DPS_INPUT_DATA, "Tavlon/Init/createOtherDevices/createDeviceAndSymbolicLink() - DPV0_SLAVE_MODE "
                                    "DEVICE -> DEVICETYPE_DPS_INPUT_DATA failed - Status=0x%x \n"},
        {DEVICETYPE_DPS_OUTPUT_DATA, "Tavlon/Init/createOtherDevices/createDeviceAndSymbolicLink() - DPV0_SLAVE_MODE "
                                     "DEVICE -> DEVICETYPE_DPS_OUTPUT_DATA failed - Status=0x%x \n"},
    };
    static const Step analyzer[] = {
        {DEVICETYPE_ANALYZER, "Tavlon/Init/createOtherDevices/createDeviceAndSymbolicLink() - ANALYZER_MODE -> "
                              "DEVICETYPE_ANALYZER failed - Status=0x%x \n"},
    };

    const Step* steps = nullptr;
    size_t count = 0;
    // The operation mode picks the devices. DP slave creates service, DPS input and DPS output;
    // analyzer creates only the analyzer device.
    switch (c->Config.OperationMode) {
    case OPERATION_MODE_DP_SLAVE: steps = slave; count = std::size(slave); break;
    case OPERATION_MODE_ANALYZER: steps = analyzer; count = std::size(analyzer); break;
    default:
        // Every other mode up to OPERATION_MODE_RISTEL_MASTER_PA gets service and DP data. Higher
        // modes create nothing and still return STATUS_SUCCESS.
        if (c->Config.OperationMode <= OPERATION_MODE_RISTEL_MASTER_PA) {
            steps = master;
            count = std::size(master);
        }
        break;
    }
    // Stops at the first failure. Devices created before it stay in their controller fields, where
    // deleteOtherDevices finds and removes them.
    for (size_t i = 0; i < count; ++i) {
        PDEVICE_OBJECT device;
        NTSTATUS status = createDeviceAndSymbolicLink(steps[i].type, driver, c, &device);
        if (!NT_SUCCESS(status)) {
            DbgPrint(steps[i].failure, status);
            return status;
        }
        *DeviceSlot(c, steps[i].type) = device;
    }
    return STATUS_SUCCESS;
}

// The hardware device has no controller, board number or symbolic link. It clears
// DO_DEVICE_INITIALIZING itself and is published in Globals().
NTSTATUS createHardwareDevice(PDRIVER_OBJECT driver)
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(V5_HARDWARE_DEVICE_NAME);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &name, kDeviceTypeKolma, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    device->Flags |= DO_DIRECT_IO;
    PDEVICE_EXTENSION e = DeviceExtension(device);
    RtlZeroMemory(e, sizeof(DEVICE_EXTENSION));
    e->DeviceType = TYPE_HARDWARE;
    e->Device = device;
    e->Valid = 1;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    Globals().HardwareDevice = device;
    return STATUS_SUCCESS;
}

NTSTATUS deleteDeviceAndSymbolicLink(PDEVICE_OBJECT device)
{
    PDEVICE_EXTENSION e = DeviceExtension(device);
    CtrlExt* c = ControllerExtension(e->Controller);
    // The hardware device, or a device without a controller extension, has no board links to
    // remove and is simply deleted.
    if (e->DeviceType == TYPE_HARDWARE || !c) {
        e->Valid = 0;
        IoDeleteDevice(device);
        return STATUS_SUCCESS;
    }
    UNICODE_STRING name;
    // If the name cannot be built, the call returns before Valid is cleared, and the device and
    // its links remain.
    if (!buildDeviceName(e->DeviceType, false, c, &name))
        return STATUS_INSUFFICIENT_RESOURCES;
    // Valid is cleared first, so requests that arrive while the links are being removed are
    // refused by the dispatch checks.
    e->Valid = 0;
    DeleteLink(u"\\DosDevices\\", &name);
    FreeName(&name);
    if (e->DeviceType == DEVICETYPE_ANALYZER) {
        UNICODE_STRING global = RTL_CONSTANT_STRING(V5_ANALYZER_GLOBAL_LINK);
        IoDeleteSymbolicLink(&global);
    }
    if (e->AliasLinked && c->SymbolicNodeName.Length && buildDeviceName(e->DeviceType, true, c, &name)) {
        DeleteLink(u"\\DosDevices\\", &name);
        FreeName(&name);
    }
    // The field is cleared only when it still holds this very device, so deleteOtherDevices does
    // not visit it again.
    PDEVICE_OBJECT* slot = DeviceSlot(c, e->DeviceType);
    if (slot && *slot == device)
        *slot = nullptr;
    IoDeleteDevice(device);
    return STATUS_SUCCESS;
}

void deleteOtherDevices(CtrlExt* c)
{
    // The board device is not in this list and has to be deleted separately.
    PDEVICE_OBJECT* others[] = {&c->ServiceDevice, &c->DpDataDevice, &c->DpsInputDevice, &c->DpsOutputDevice,
                                &c->AnalyzerDevice};
    for (PDEVICE_OBJECT* slot : others)
        if (*slot)
            deleteDeviceAndSymbolicLink(*slot);
}

} // namespace tavlon
