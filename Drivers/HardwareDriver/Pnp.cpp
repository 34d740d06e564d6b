// PnP arrival and removal of PCI-family, PC Card and USB boards, and the
// requests to the drivers outside the system (the PnP hardware driver's
// configuration query, the protocol driver's removal notice).
#include "Drivers/HardwareDriver/Driver.h"
#include "Drivers/Ristel/PnpQuery.h"

#include "Platform/Kernel/Pnp.h"

#include <iterator>
#include <type_traits>

namespace tavlon {
namespace {

constexpr NTSTATUS kBoardAlreadyExists = STATUS_OBJECT_NAME_EXISTS;   // 0x40000000

// What differs between the three families' handlers.
struct Family {
    const char* area;          // "Pcicard", "Kolmacard", "Kolmausb"
    bool byChannel;            // the PCI family tells its two channels apart
    bool rewritesGeneric;      // a generic PnP card's key may be claimed
    ULONG onlyType;            // USB: the one type code accepted (0: the arrived type)
};
constexpr Family kPci{"Pcicard", true, true, 0};
constexpr Family kPcCard{"Kolmacard", false, true, 0};
constexpr Family kUsb{"Kolmausb", false, false, TYPE_KOLMAUSB};

bool SameLink(PCUNICODE_STRING a, PCUNICODE_STRING b) { return RtlEqualUnicodeString(a, b, TRUE) != FALSE; }

// The board that holds this interface link name (and, PCI family, channel).
// Boards already gone are not found: their interface has left.
CtrlExt* SearchControllerExtension(const Family& family, PDRIVER_OBJECT driver, PCUNICODE_STRING link,
                                   ULONG channel)
{
    return FindBoard(driver, [&](CtrlExt* c) {
        if (c->Gone)
            return false;
        if (!family.byChannel) {
            DbgPrint("Tavlon/%s/SearchControllerExtension()  CtrlExtLinkName=%ws\n", family.area,
                     &c->DeviceLinkName);
            DbgPrint("Tavlon/%s/SearchControllerExtension()  LinkName       =%ws\n", family.area, link);
        }
        return SameLink(&c->DeviceLinkName, link) && (!family.byChannel || c->Channel == channel);
    });
}

bool BoardNumberUsed(PDRIVER_OBJECT driver, ULONG board)
{
    return FindBoard(driver, [&](CtrlExt* c) { return c->BoardNumber == board; }) != nullptr;
}

// Arrival: the lowest free board key of the arrived type. The board number
// comes back in *board; kBoardAlreadyExists when this interface (and channel)
// is served already, STATUS_DEVICE_DOES_NOT_EXIST when no key is free.
NTSTATUS SearchForArrival(const Family& family, PDRIVER_OBJECT driver, PCUNICODE_STRING link, ULONG type,
                          ULONG channel, PULONG board)
{
    DbgPrint("Tavlon/%s/SearchConfiguredBoardNumber() (InterfaceArrival) - enter - \n", family.area);
    WCHAR path[256];
    ULONG n = 0;
    for (; n <= MAX_BOARD_NUMBER; ++n) {
        if (!NT_SUCCESS(RegistryBuildBoardParameterPath(static_cast<USHORT>(n), path, sizeof(path))))
            break;
        ULONG typeId = 0;
        if (!NT_SUCCESS(RegistryReadDWord(path, BoardValue::TypeId, &typeId, 0)))
            continue;
        if (family.onlyType) {
            if (typeId != family.onlyType)
                continue;
        } else if (typeId == TYPE_KOLMA_GEN_PNP_CARD && family.rewritesGeneric) {
            rewriteGenericBoardKey(path, type);
        } else if (typeId != type) {
            continue;
        }
        if (BoardNumberUsed(driver, n))
            continue;
        if (SearchControllerExtension(family, driver, link, channel)) {
            DbgPrint("Tavlon/%s/SearchConfiguredBoardNumber() leave - BoardNumber=0x%x PciChannel=0x%x already exists",
                     family.area, n, channel);
            return kBoardAlreadyExists;
        }
        RegistrySetBoardConfigStatus(static_cast<USHORT>(n), BOARD_STATUS_OK);
        DbgPrint("Tavlon/%s/SearchConfiguredBoardNumber() - leave - BoardNumber=0x%x PciChannel=0x%x", family.area, n,
                 channel);
        *board = n;
        return STATUS_SUCCESS;
    }
    DbgPrint("Tavlon/%s/SearchConfiguredBoardNumber() leave - BoardNumber=0x%x PciChannel=0x%x not configured",
             family.area, n, channel);
    return STATUS_DEVICE_DOES_NOT_EXIST;
}

// Removal: the board that holds the link (and channel); its Status becomes 3.
NTSTATUS SearchForRemoval(const Family& family, PDRIVER_OBJECT driver, PCUNICODE_STRING link, ULONG channel,
                          PULONG board)
{
    DbgPrint("Tavlon/%s/SearchConfiguredBoardNumber (InterfaceRemove) - enter - \n", family.area);
    CtrlExt* c = SearchControllerExtension(family, driver, link, channel);
    if (!c) {
        DbgPrint("Tavlon/%s/SearchConfiguredBoardNumber() - leave - Status: 0x%x", family.area,
                 STATUS_DEVICE_DOES_NOT_EXIST);
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    *board = c->BoardNumber;
    RegistrySetBoardConfigStatus(static_cast<USHORT>(c->BoardNumber), BOARD_STATUS_NOT_FOUND);
    DbgPrint("Tavlon/%s/SearchConfiguredBoardNumber() - leave - BoardNumber: 0x%x Status: %x", family.area,
             c->BoardNumber, BOARD_STATUS_NOT_FOUND);
    return STATUS_SUCCESS;
}

NTSTATUS CreateArrivedBoard(const Family& family, PDRIVER_OBJECT driver, PCUNICODE_STRING link, ULONG type,
                            ULONG channel, USHORT subType, const char* newLine)
{
    ULONG board = 0;
    NTSTATUS status = SearchForArrival(family, driver, link, type, channel, &board);
    if (status != STATUS_SUCCESS)
        return status;
    WCHAR path[256];
    RegistryBuildBoardParameterPath(static_cast<USHORT>(board), path, sizeof(path));
    DbgPrint(newLine, board);
    return Driver_CreateBoard(driver, link, type, board, channel, RegistryDriverPath(), path, subType);
}

NTSTATUS PciArrival(PDRIVER_OBJECT driver, PCUNICODE_STRING link)
{
    pnp_device_configuration cfg;
    NTSTATUS status = sendIoctlToPnp(link, &cfg);
    if (!NT_SUCCESS(status))
        return status;
    ULONG channels = cfg.DprAddress1 ? 2 : 1;
    for (ULONG channel = 0; channel < channels; ++channel)
        status = CreateArrivedBoard(kPci, driver, link, cfg.BoardType, channel, cfg.SubType,
                                    "Tavlon/Pcicard/PciOnPnpNotify() - new PCI device -> Board %d\n");
    return status;
}

NTSTATUS PciRemoval(PDRIVER_OBJECT driver, PCUNICODE_STRING link)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG channel = 0; channel < 2; ++channel) {
        ULONG board = 0;
        status = SearchForRemoval(kPci, driver, link, channel, &board);
        if (!NT_SUCCESS(status))
            continue;
        DbgPrint("Tavlon/Pcicard/PciOnPnpNotify() - remove PCI device -> Board %d PciChannel %d\n", board, channel);
        status = Driver_RemoveBoard(driver, board);
    }
    return status;
}

NTSTATUS KolmacardArrival(PDRIVER_OBJECT driver, PCUNICODE_STRING link)
{
    pnp_device_configuration cfg;
    NTSTATUS status = sendIoctlToPnp(link, &cfg);
    if (!NT_SUCCESS(status))
        return status;
    return CreateArrivedBoard(kPcCard, driver, link, cfg.BoardType, 0, cfg.SubType,
                              "Tavlon/Kolmacard/KolmacardOnPnpNotify() - new KOLMAcard2 device -> Board %d\n");
}

NTSTATUS KolmausbArrival(PDRIVER_OBJECT driver, PCUNICODE_STRING link)
{
    return CreateArrivedBoard(kUsb, driver, link, TYPE_KOLMAUSB, 0, 0xFFFF,
                              "Tavlon/Kolmausb/KolmausbOnPnpNotify() - new Kolmausb2 device -> Board %d\n");
}

NTSTATUS SingleRemoval(const Family& family, PDRIVER_OBJECT driver, PCUNICODE_STRING link, const char* line)
{
    ULONG board = 0;
    NTSTATUS status = SearchForRemoval(family, driver, link, 0, &board);
    if (!NT_SUCCESS(status))
        return status;
    DbgPrint(line, board);
    return Driver_RemoveBoard(driver, board);
}

using Handler = NTSTATUS (*)(PDRIVER_OBJECT, PCUNICODE_STRING);

// Every arrival and removal of every family runs under the arrival mutex.
NTSTATUS OnPnpNotify(PVOID notificationStructure, PVOID context, const char* name, Handler arrival,
                     Handler removal)
{
    auto* notification = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(notificationStructure);
    auto* driver = static_cast<PDRIVER_OBJECT>(context);
    PCUNICODE_STRING link = notification->SymbolicLinkName;
    DbgPrint("Tavlon/%s() - enter - LinkName=%ws\n", name, link);
    Handler handler = nullptr;
    if (IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_ARRIVAL))
        handler = arrival;
    else if (IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_REMOVAL))
        handler = removal;
    NTSTATUS status = STATUS_SUCCESS;
    if (handler) {
        KeWaitForSingleObject(&Globals().ArrivalMutex, Executive, KernelMode, FALSE, nullptr);
        status = handler(driver, link);
        KeReleaseMutex(&Globals().ArrivalMutex, FALSE);
    }
    DbgPrint("Tavlon/%s() leave - Status=%x\n", name, status);
    return status;
}

NTSTATUS Register(PDRIVER_OBJECT driver, const GUID& interfaceClass, PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback,
                  PVOID* entry)
{
    return IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                          PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                          const_cast<GUID*>(&interfaceClass), driver, callback, driver, entry);
}

bool OtherBoardOnChannel(PDRIVER_OBJECT driver, CtrlExt* self, ULONG channel)
{
    return FindBoard(driver, [&](CtrlExt* c) {
               return c != self && !c->Gone && c->Config.BoardType == self->Config.BoardType &&
                      c->Config.PciBusNumber == self->Config.PciBusNumber &&
                      c->Config.PciDeviceNumber == self->Config.PciDeviceNumber && c->Config.PciChannel == channel;
           }) != nullptr;
}

// The board of the same PCI device that holds the device's register lock.
CtrlExt* PciLockHolder(PDRIVER_OBJECT driver, CtrlExt* c)
{
    return FindBoard(driver, [&](CtrlExt* o) {
        return o != c && o->PciLock && o->Config.BoardType == c->Config.BoardType &&
               o->Config.PciBusNumber == c->Config.PciBusNumber &&
               o->Config.PciDeviceNumber == c->Config.PciDeviceNumber;
    });
}

// One step of the EEPROM protocol: the control register also holds both
// channels' reset and doorbell bits, so only the EEPROM lines change, read
// and written under the device's register lock; the 3 ms wait after each
// step runs outside it.
void EepromLines(PciRegisterLock* lock, volatile ULONG* reg, ULONG lines)
{
    constexpr ULONG kLines = dpram::EEPROM_CLOCK | dpram::EEPROM_CHIP_SELECT | dpram::EEPROM_DATA_IN;
    {
        PciRegisterGuard guard(lock);
        WRITE_REGISTER_ULONG(reg, (READ_REGISTER_ULONG(reg) & ~kLines) | lines);
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -3 * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

} // namespace

NTSTATUS PciOnPnpNotify(PVOID notification, PVOID context)
{
    return OnPnpNotify(notification, context, "Pcicard/PciOnPnpNotify", PciArrival, PciRemoval);
}

NTSTATUS KolmacardOnPnpNotify(PVOID notification, PVOID context)
{
    return OnPnpNotify(notification, context, "Kolmacard/KolmacardOnPnpNotify", KolmacardArrival,
                       [](PDRIVER_OBJECT d, PCUNICODE_STRING l) {
                           return SingleRemoval(kPcCard, d, l,
                                                "Tavlon/Kolmacard/KolmacardOnPnpNotify() - remove KOLMAcard2 device -> "
                                                "Board %d \n");
                       });
}

NTSTATUS KolmausbOnPnpNotify(PVOID notification, PVOID context)
{
    return OnPnpNotify(notification, context, "Kolmausb/KolmausbOnPnpNotify", KolmausbArrival,
                       [](PDRIVER_OBJECT d, PCUNICODE_STRING l) {
                           return SingleRemoval(kUsb, d, l,
                                                "Tavlon/Kolmausb/KolmausbOnPnpNotify() - remove Kolmausb2 device -> "
                                                "Board %d \n");
                       });
}

void RegisterPlugPlayNotifications(PDRIVER_OBJECT driver)
{
    struct Slot {
        const GUID* guid;
        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
        const char* failure;
    };
    // In the order of registration: the PCI family, USB, PC Card.
    static const Slot slots[] = {
        {&INTERFACE_KOLMA_PCI, PciOnPnpNotify,
         "Tavlon/PciCard/PciRegisterPlugPlayNotification() - register PlugPlayNotification "
         "INTERFACE_KOLMA_PCI failt - Status=%x\n"},
        {&INTERFACE_KOLMA_PCI_PRO, PciOnPnpNotify,
         "Tavlon/PciRegisterPlugPlayNotification() register PlugPlayNotification "
         "INTERFACE_KOLMA_PCI_PRO failt - Status=%x\n"},
        {&INTERFACE_KOLMA_PC104_PRO, PciOnPnpNotify,
         "Tavlon/PciRegisterPlugPlayNotification() register PlugPlayNotification "
         "INTERFACE_KOLMA_PC104_PRO failt - Status=%x\n"},
        {&INTERFACE_KOLMA_PCI_E_PRO, PciOnPnpNotify,
         "Tavlon/PciRegisterPlugPlayNotification() register PlugPlayNotification "
         "INTERFACE_KOLMA_PCI_E_PRO failt - Status=%x\n"},
        {&INTERFACE_KOLMAUSB, KolmausbOnPnpNotify,
         "Tavlon/Kolmausb/KolmausbRegisterPlugPlayNotification() - register PlugPlayNotification "
         "INTERFACE_KOLMAUSB failt - Status=%x\n"},
        {&INTERFACE_KOLMA_CARD2, KolmacardOnPnpNotify,
         "Tavlon/Kolmacard/KolmacardRegisterPlugPlayNotification() - register PlugPlayNotification "
         "INTERFACE_KOLMA_CARD2 failt - Status=%x\n"},
    };
    static_assert(std::size(slots) == std::extent_v<decltype(DriverGlobals::Notification)>);
    for (size_t i = 0; i < std::size(slots); ++i) {
        PVOID& entry = Globals().Notification[i];
        NTSTATUS status = Register(driver, *slots[i].guid, slots[i].callback, &entry);
        if (!NT_SUCCESS(status)) {
            entry = nullptr;
            DbgPrint(slots[i].failure, status);
        }
    }
}

void UnregisterPlugPlayNotifications()
{
    for (PVOID& entry : Globals().Notification) {
        if (entry)
            IoUnregisterPlugPlayNotification(entry);
        entry = nullptr;
    }
}

NTSTATUS sendIoctlToPnp(PCUNICODE_STRING linkName, pnp_device_configuration* configuration)
{
    BOOLEAN missing = FALSE;
    NTSTATUS status = PnpQueryConfiguration(linkName, configuration, &missing);
    if (missing)
        DbgPrint("Tavlon/sendIoctlToPnp() - SULMEK driver is not running - Status=0x%x\n", status);
    return status;
}

void sendBoardRemovalNotice(ULONG boardNumber)
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(PROTOCOL_DEVICE_NAME);
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, 0, &file, &device)))
        return;   // no protocol driver: nothing to tell
    board_removal_notice notice{boardNumber};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_KOLMA_BOARD_REMOVAL, device, &notice, sizeof(notice), nullptr, 0,
                                             TRUE, &event, &iosb);
    if (irp) {
        IoGetNextIrpStackLocation(irp)->FileObject = file;
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    ObDereferenceObject(file);
}

bool getPciConfiguration(PDRIVER_OBJECT driver, CtrlExt* c)
{
    pnp_device_configuration cfg;
    NTSTATUS status = sendIoctlToPnp(&c->DeviceLinkName, &cfg);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Tavlon/pcicard/getPciConfiguration() SendIoctlToPnp failt: %x", status);
        return false;
    }
    if (cfg.BoardType != c->Config.BoardType) {
        DbgPrint("Tavlon/pcicard/getPciConfiguration() no valid PROFIBUS PCI interface: Configured %x  real %x",
                 c->Config.BoardType, cfg.BoardType);
        return false;
    }
    // Other boards are compared by the bus and device of this answer.
    c->Config.PciBusNumber = cfg.PciBus;
    c->Config.PciDeviceNumber = cfg.PciDevice;
    ULONG wanted = c->Config.PciChannel;
    c->Config.PciChannel = BOARD_VALUE_AUTOMATIC;   // not counted as taken while choosing
    bool twoChannel = cfg.DprAddress0 && cfg.DprAddress1;
    ULONG channel = BOARD_VALUE_AUTOMATIC;
    if (wanted == 0 || wanted == BOARD_VALUE_AUTOMATIC) {
        if (!OtherBoardOnChannel(driver, c, 0))
            channel = 0;
        else if (wanted == BOARD_VALUE_AUTOMATIC)
            wanted = 1;
    }
    if (wanted == 1 && cfg.DprAddress1 && !OtherBoardOnChannel(driver, c, 1))
        channel = 1;
    if (channel == BOARD_VALUE_AUTOMATIC) {
        DbgPrint("Tavlon/pcicard/getPciConfiguration() - configured PCI interface not found \n");
        return false;
    }
    c->Config.PciChannel = channel;
    c->PnpSubType = cfg.SubType;
    c->Config.InterruptLine = cfg.InterruptVector;
    c->Vector = cfg.InterruptVector;
    c->Level = cfg.InterruptLevel;
    c->Affinity = static_cast<KAFFINITY>(cfg.InterruptAffinity);
    c->InterruptMode = cfg.InterruptMode == PNP_INTERRUPT_LATCHED ? Latched : LevelSensitive;
    c->Shareable = cfg.InterruptShareable ? TRUE : FALSE;
    c->Config.PciCfgRegBaseAddr = cfg.CfgRegAddress;
    // On two-channel PRO boards the channels are wired the other way round.
    bool swapped = twoChannel && (c->Config.BoardType == TYPE_KOLMAPRO_PCI || c->Config.BoardType == TYPE_KOLMAPRO_PCI_E);
    bool useSecond = (channel == 1) != swapped;
    c->Config.PhysicalDpramAddr = useSecond ? cfg.DprAddress1 : cfg.DprAddress0;
    c->SecondChannel = useSecond ? 1 : 0;
    c->EepromSelector = useSecond ? 1 : 0;
    c->Config.ChannelCapability = readPciEeprom(c, c->EepromSelector);
    DbgPrint("Tavlon/pcicard/getPciConfiguration() - CHANNEL %d - configured PCI device found Type=0x%x Bus=%d "
             "Device=%d Channel=%d Irq=0x%x\n",
             c->SecondChannel, c->Config.BoardType, c->Config.PciBusNumber, c->Config.PciDeviceNumber,
             c->SecondChannel, c->Vector);
    return true;
}

bool KolmacardGetConfiguration(PDRIVER_OBJECT driver, CtrlExt* c)
{
    pnp_device_configuration cfg;
    NTSTATUS status = sendIoctlToPnp(&c->DeviceLinkName, &cfg);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Tavlon/Kolmacard/KolmacardGetConfiguration() SendIoctlToPnp failt: %x", status);
        return false;
    }
    c->PnpSubType = cfg.SubType;
    c->Config.BoardType = static_cast<USHORT>(cfg.BoardType);
    c->Config.PhysicalDpramAddr = cfg.CfgRegAddress;
    c->Config.InterruptLine = cfg.InterruptVector;
    c->Vector = cfg.InterruptVector;
    c->Level = cfg.InterruptLevel;
    c->Affinity = static_cast<KAFFINITY>(cfg.InterruptAffinity);
    c->InterruptMode = cfg.InterruptMode == PNP_INTERRUPT_LATCHED ? Latched : LevelSensitive;
    c->Shareable = cfg.InterruptShareable ? TRUE : FALSE;
    return true;
}

UCHAR readPciEeprom(CtrlExt* c, UCHAR selector)
{
    if (IsProFamily(c->Config.BoardType))
        return dpram::CAPABILITY_MASTER;
    PHYSICAL_ADDRESS address;
    address.QuadPart = static_cast<LONGLONG>(c->Config.PciCfgRegBaseAddr);
    auto* regs = static_cast<PUCHAR>(MmMapIoSpace(address, dpram::kPci.cfgWindowSize, MmNonCached));
    if (!regs)
        return 0;
    auto* reg = reinterpret_cast<volatile ULONG*>(regs + dpram::PCI_REG_CONTROL);
    // The other channel's board, when it exists already, holds the lock.
    CtrlExt* holder = c->PciLock ? c : PciLockHolder(c->DriverObject, c);
    PciRegisterLock* lock = holder ? holder->PciLock : nullptr;
    const ULONG r = READ_REGISTER_ULONG(reg) & (dpram::EEPROM_CLOCK | dpram::EEPROM_CHIP_SELECT | dpram::EEPROM_DATA_IN);
    EepromLines(lock, reg, r | dpram::EEPROM_CHIP_SELECT);
    EepromLines(lock, reg, r | dpram::EEPROM_CHIP_SELECT | dpram::EEPROM_DATA_IN);
    for (UCHAR bit : dpram::EEPROM_READ_COMMAND) {
        ULONG data = r | dpram::EEPROM_CHIP_SELECT | (bit ? dpram::EEPROM_DATA_IN : 0);
        EepromLines(lock, reg, data | dpram::EEPROM_CLOCK);
        EepromLines(lock, reg, data);
    }
    USHORT word = 0;
    for (int i = 0; i < 16; ++i) {
        word = static_cast<USHORT>(word << 1 | ((READ_REGISTER_ULONG(reg) & dpram::EEPROM_DATA_OUT) ? 1 : 0));
        EepromLines(lock, reg, r | dpram::EEPROM_CHIP_SELECT | dpram::EEPROM_CLOCK);
        EepromLines(lock, reg, r | dpram::EEPROM_CHIP_SELECT);
    }
    EepromLines(lock, reg, r);
    EepromLines(lock, reg, r);
    MmUnmapIoSpace(regs, dpram::kPci.cfgWindowSize);
    return static_cast<UCHAR>(selector ? word >> 8 : word & 0xFF);
}

bool checkPciOperationMode(CtrlExt* c)
{
    if (c->Config.BoardType != TYPE_KOLMAPCI)
        return true;
    ULONG& mode = c->Config.OperationMode;
    ULONG failure = BOARD_STATUS_OK;
    switch (c->Config.ChannelCapability) {
    case dpram::CAPABILITY_MASTER:
        if (mode == OPERATION_MODE_SCAN)
            mode = OPERATION_MODE_DP_FMS_MASTER;
        else if (mode != 0 && mode != 3 && mode != 4 && mode != 5)
            failure = BOARD_STATUS_NO_DP_SLAVE;
        break;
    case dpram::CAPABILITY_SLAVE:
        if (mode == OPERATION_MODE_SCAN)
            mode = OPERATION_MODE_DP_SLAVE;
        else if (mode != OPERATION_MODE_DP_SLAVE)
            failure = BOARD_STATUS_NO_DP_FMS_MASTER;
        break;
    case dpram::CAPABILITY_EITHER:
        break;
    default:
        failure = BOARD_STATUS_NO_OPERATION_MODE;
        break;
    }
    if (failure == BOARD_STATUS_OK)
        return true;
    RegistrySetBoardConfigStatus(static_cast<USHORT>(c->BoardNumber), failure);
    return false;
}

NTSTATUS sharePciRegisterLock(PDRIVER_OBJECT driver, CtrlExt* c)
{
    if (CtrlExt* other = PciLockHolder(driver, c)) {
        c->PciLock = other->PciLock;
        return STATUS_SUCCESS;
    }
    c->PciLock = static_cast<PciRegisterLock*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PciRegisterLock), DRIVER_POOL_TAG));
    if (!c->PciLock)
        return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeSpinLock(&c->PciLock->Lock);
    return STATUS_SUCCESS;
}

void releasePciRegisterLock(CtrlExt* c)
{
    if (!c->PciLock)
        return;
    bool shared = FindBoard(c->DriverObject, [&](CtrlExt* o) { return o != c && o->PciLock == c->PciLock; });
    if (!shared)
        ExFreePoolWithTag(c->PciLock, DRIVER_POOL_TAG);
    c->PciLock = nullptr;
}

} // namespace tavlon
