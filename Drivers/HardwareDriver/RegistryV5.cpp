// The V5 driver's own side of the registry: the Type map, a board's
// configuration with the V5 defaults per family, the rewriting of a generic
// PnP card's key and the writers.
#include "Drivers/HardwareDriver/Driver.h"

#include "Platform/Registry/RegistryTypes.h"

#include <iterator>

namespace tavlon {
namespace {

// Pairs the text stored in a board key's Type value with the board type number that
// RegistryGetBoardType returns for it.
struct TypeText {
    PCWSTR text;
    USHORT type;
};
// Compared in this order: a longer text sharing a prefix comes first.
constexpr TypeText kTypeMap[] = {
    {TYPE_TEXT_KOLMACARD_2, TYPE_KOLMACARD_2},
    {TYPE_TEXT_KOLMAUSB, TYPE_KOLMAUSB},
    {TYPE_TEXT_KOLMAPRO_PCI_E, TYPE_KOLMAPRO_PCI_E},
    {TYPE_TEXT_KOLMAPRO_PCI, TYPE_KOLMAPRO_PCI},
    {TYPE_TEXT_KOLMAPRO_PC104, TYPE_KOLMAPRO_PC104},
    {TYPE_TEXT_KOLMA104_S, TYPE_KOLMA104_S},
    {TYPE_TEXT_KOLMA104, TYPE_KOLMA104},
    {TYPE_TEXT_KOLMAPCI, TYPE_KOLMAPCI},
    {TYPE_TEXT_KOLMAGATE, TYPE_KOLMAGATE},
    {TYPE_TEXT_KOLMA_GEN_PNP_CARD, static_cast<USHORT>(TYPE_KOLMA_GEN_PNP_CARD)},
};

// One row of the generic PnP rewrite: the board type that selects it, the Type text written back,
// and the OperationMode value stored with it.
struct GenericRewrite {
    ULONG type;
    PCWSTR text;
    ULONG operationMode;
};
// Rows are looked up by type only. A type that has no row here leaves the key untouched in
// rewriteGenericBoardKey.
constexpr GenericRewrite kRewrites[] = {
    {TYPE_KOLMABOARD, TYPE_TEXT_KOLMABOARD, 0},      {TYPE_KOLMACARD_2, TYPE_TEXT_KOLMACARD_2, 0},
    {TYPE_KOLMAUSB, TYPE_TEXT_KOLMAUSB, 1},          {TYPE_KOLMA104, TYPE_TEXT_KOLMA104, 0},
    {TYPE_KOLMA104_S, TYPE_TEXT_KOLMA104_S, 2},      {TYPE_KOLMAPCI, TYPE_TEXT_KOLMAPCI, 0},
    {TYPE_KOLMAGATE, TYPE_TEXT_KOLMAGATE, 0},        {TYPE_KOLMAPRO_PCI, TYPE_TEXT_KOLMAPRO_PCI, 5},
    {TYPE_KOLMAPRO_PC104, TYPE_TEXT_KOLMAPRO_PC104, 5}, {TYPE_KOLMAPRO_PCI_E, TYPE_TEXT_KOLMAPRO_PCI_E, 5},
};

// Opens an absolute registry path as a kernel handle, matching names case-insensitively. The
// caller owns the handle and closes it with ZwClose.
NTSTATUS OpenKey(PCWSTR path, ACCESS_MASK access, PHANDLE key)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

// Opens the key with full access for each single write, sets one value, flushes and closes it. The
// key must already exist, because ZwOpenKey does not create keys. The status of the set is
// returned and the flush result is ignored.
NTSTATUS WriteValue(PCWSTR keyPath, PCWSTR valueName, ULONG type, PVOID data, ULONG size)
{
    HANDLE key;
    NTSTATUS status = OpenKey(keyPath, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    status = ZwSetValueKey(key, &name, 0, type, data, size);
    ZwFlushKey(key);
    ZwClose(key);
    return status;
}

// Reads every value of the table; the first failure is the result.
struct DwordValue {
    PCWSTR name;
    PULONG value;
    ULONG defaultValue;
};
// Each entry is read with its default even after an earlier entry failed, so every field ends up
// with a value. If entries 1 and 3 both fail, the status of entry 1 is returned.
NTSTATUS ReadDwords(PCWSTR keyPath, const DwordValue* values, size_t count)
{
    NTSTATUS result = STATUS_SUCCESS;
    for (size_t i = 0; i < count; ++i) {
        NTSTATUS status = RegistryReadDWord(keyPath, values[i].name, values[i].value, values[i].defaultValue);
        if (NT_SUCCESS(result) && !NT_SUCCESS(status))
            result = status;
    }
    return result;
}

// Records the registry error in the board's configuration status and reports it to the caller as
// STATUS_INVALID_PARAMETER.
NTSTATUS RegistryFailure(CtrlExt* c)
{
    RegistrySetBoardConfigStatus(static_cast<USHORT>(c->BoardNumber), BOARD_STATUS_REGISTRY_ERROR);
    return STATUS_INVALID_PARAMETER;
}

// Sets the PC card window size, socket 0 and DP/FMS master first, so these values hold when the
// registry has no OperationMode. A card for which KolmacardGetConfiguration fails is marked not
// found.
NTSTATUS ReadPcCardConfiguration(PDRIVER_OBJECT driver, CtrlExt* c, PCWSTR path)
{
    c->Config.DpramSize = dpram::kPcCard.windowSize;
    c->Config.PcCardSocket = 0;
    c->Config.OperationMode = OPERATION_MODE_DP_FMS_MASTER;
    if (!NT_SUCCESS(RegistryReadDWord(path, BoardValue::OperationMode, &c->Config.OperationMode, 0)))
        return RegistryFailure(c);
    if (!KolmacardGetConfiguration(driver, c)) {
        RegistrySetBoardConfigStatus(static_cast<USHORT>(c->BoardNumber), BOARD_STATUS_NOT_FOUND);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadPciConfiguration(PDRIVER_OBJECT driver, CtrlExt* c, PCWSTR path)
{
    // Both window sizes come from the family's DPRAM layout. The Pro family defaults to DP master
    // and the other families to DP/FMS master. Bus, slot and function default to automatic before
    // getPciConfiguration locates the board, and the operation mode is checked only after that.
    ULONG type = c->Config.BoardType;
    const dpram::FamilyLayout* layout = dpram::LayoutOf(type);
    c->Config.DpramSize = layout->windowSize;
    c->Config.PciCfgRegSize = layout->cfgWindowSize;
    ULONG defaultMode = IsProFamily(type) ? OPERATION_MODE_DP_MASTER : OPERATION_MODE_DP_FMS_MASTER;
    const DwordValue values[] = {
        {BoardValue::PciBus, &c->Config.PciBusNumber, BOARD_VALUE_AUTOMATIC},
        {BoardValue::PciSlot, &c->Config.PciDeviceNumber, BOARD_VALUE_AUTOMATIC},
        {BoardValue::PciFunction, &c->Config.PciChannel, BOARD_VALUE_AUTOMATIC},
        {BoardValue::OperationMode, &c->Config.OperationMode, defaultMode},
    };
    if (!NT_SUCCESS(ReadDwords(path, values, std::size(values))))
        return RegistryFailure(c);
    if (!getPciConfiguration(driver, c)) {
        RegistrySetBoardConfigStatus(static_cast<USHORT>(c->BoardNumber), BOARD_STATUS_NOT_FOUND);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    if (!checkPciOperationMode(c))
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    // Logs the resolved placement, interrupt and physical addresses for debugging.
    DbgPrint("registered pciBus:           %d\n", c->Config.PciBusNumber);
    DbgPrint("registered pciDevice:        %d\n", c->Config.PciDeviceNumber);
    DbgPrint("registered pciDeviceChannel: %d\n", c->Config.PciChannel);
    DbgPrint("registered operationMode:    %d\n", c->Config.OperationMode);
    DbgPrint("registered interrupt:        %d\n", c->Config.InterruptLine);
    DbgPrint("registered cfgAddr:          %I64x\n", c->Config.PciCfgRegBaseAddr);
    DbgPrint("registered dprAddr:          %I64x\n", c->Config.PhysicalDpramAddr);
    return STATUS_SUCCESS;
}

// The subtype is read before the table because it chooses the default operation mode: an Ethernet
// gateway gets DP/FMS master and any other gateway gets the RISTEL PA master. All reads run even
// after a failure, and the first failing status decides the result.
NTSTATUS ReadGatewayConfiguration(CtrlExt* c, PCWSTR path)
{
    ULONG subType = 0;
    ULONG remoteBoard = 0;
    // Describes the extension's own text buffer as empty, with its full size as the room. The
    // zeroing below means a shorter address leaves no old characters behind.
    UNICODE_STRING ip{0, sizeof(c->GatewayIpText), c->GatewayIpText};
    RtlZeroMemory(c->GatewayIpText, sizeof(c->GatewayIpText));
    NTSTATUS result = RegistryReadString(path, BoardValue::IpAddress, &ip);
    NTSTATUS status = RegistryReadDWord(path, BoardValue::SubTypeId, &subType, 0);
    if (NT_SUCCESS(result))
        result = status;
    const DwordValue values[] = {
        {BoardValue::OperationMode, &c->Config.OperationMode,
         subType == SUBTYPE_KOLMAGATE_ETH ? OPERATION_MODE_DP_FMS_MASTER : OPERATION_MODE_RISTEL_MASTER_PA},
        {BoardValue::RemoteBoardNumber, &remoteBoard, 0},
        {BoardValue::MaxIdleTime, &c->Config.MaxIdleTime, 32000},
        {BoardValue::MinDataIntervall, &c->Config.MinDataIntervall, 100},
        {BoardValue::MaxDataIntervall, &c->Config.MaxDataIntervall, 10000},
        {BoardValue::ConnectTimeout, &c->Config.ConnectTimeout, 3000},
        {BoardValue::ResponseTimeout, &c->Config.ResponseTimeout, 22000},
    };
    status = ReadDwords(path, values, std::size(values));
    if (NT_SUCCESS(result))
        result = status;
    if (!NT_SUCCESS(result))
        return RegistryFailure(c);
    // The gateway client parses the dotted address when it starts.
    c->Config.GatewayRemoteBoardNumber = static_cast<USHORT>(remoteBoard);
    // The gateway uses the PCI window size for its DPRAM image.
    c->Config.DpramSize = dpram::kPci.windowSize;
    return STATUS_SUCCESS;
}

} // namespace

// Returns 0 when the key cannot be opened. Returns the plain board type when the Type value is
// missing, does not fit the 200-byte buffer, or matches no entry.
USHORT RegistryGetBoardType(PCWSTR boardKeyPath)
{
    HANDLE key;
    if (!NT_SUCCESS(OpenKey(boardKeyPath, KEY_READ, &key)))
        return 0;
    alignas(8) UCHAR buffer[200];
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Type");
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, sizeof(buffer), &resultLength);
    ZwClose(key);
    if (!NT_SUCCESS(status))
        return TYPE_KOLMABOARD;
    auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
    // Rejects a data range that would reach past the buffer. The second test is written as a
    // subtraction so that DataOffset plus DataLength cannot wrap.
    if (info->DataOffset > sizeof(buffer) || info->DataLength > sizeof(buffer) - info->DataOffset)
        return TYPE_KOLMABOARD;
    const UCHAR* data = buffer + info->DataOffset;
    // A prefix match: the entry's bytes, without the terminator, are compared with the start of
    // the stored data. This is why longer texts that share a prefix come before shorter ones in
    // kTypeMap.
    for (const TypeText& entry : kTypeMap) {
        SIZE_T bytes = 0;
        // Measures the entry text in bytes without its terminator, looking at no more than 64
        // bytes.
        RtlStringCbLengthW(entry.text, 64, &bytes);
        if (bytes <= info->DataLength && RtlEqualMemory(data, entry.text, bytes))
            return entry.type;
    }
    return TYPE_KOLMABOARD;
}

// Dispatches on the board type already stored in the configuration. USB boards read nothing and
// take RISTEL master with the PCI window size. Any type not listed yields STATUS_UNSUCCESSFUL.
NTSTATUS readBoardConfiguration(PDRIVER_OBJECT driver, CtrlExt* c, PCWSTR boardKeyPath)
{
    switch (c->Config.BoardType) {
    case TYPE_KOLMACARD_2:
        return ReadPcCardConfiguration(driver, c, boardKeyPath);
    case TYPE_KOLMAUSB:
        c->Config.OperationMode = OPERATION_MODE_RISTEL_MASTER;
        c->Config.DpramSize = dpram::kPci.windowSize;
        return STATUS_SUCCESS;
    case TYPE_KOLMAPCI:
    case TYPE_KOLMAPRO_PCI:
    case TYPE_KOLMAPRO_PC104:
    case TYPE_KOLMAPRO_PCI_E:
        return ReadPciConfiguration(driver, c, boardKeyPath);
    case TYPE_KOLMAGATE:
        return ReadGatewayConfiguration(c, boardKeyPath);
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Turns a generic PnP card's key into the key of the detected type by writing the operation mode,
// the type and subtype ids, and the Type text. For example, KOLMAPRO_PCI gets OperationMode 5. The
// write results are not checked.
void rewriteGenericBoardKey(PCWSTR boardKeyPath, ULONG boardType)
{
    for (const GenericRewrite& entry : kRewrites) {
        if (entry.type != boardType)
            continue;
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, entry.text);
        RegistryWriteDWord(boardKeyPath, BoardValue::OperationMode, entry.operationMode);
        RegistryWriteDWord(boardKeyPath, BoardValue::TypeId, boardType);
        RegistryWriteDWord(boardKeyPath, BoardValue::SubTypeId, boardType);
        RegistryWriteString(boardKeyPath, BoardValue::Type, &text);
        return;
    }
}

// Builds the board's parameter path in a 256-character buffer and stores the mode there. If the
// path cannot be built, the method only logs and writes nothing.
void RegistrySetBoardOperationMode(USHORT board, ULONG mode)
{
    WCHAR path[256];
    if (!NT_SUCCESS(RegistryBuildBoardParameterPath(board, path, sizeof(path)))) {
        DbgPrint("Tavlon/Registry/RegistrySetBoardOperationMode() DrvParamRegPath not available\n");
        return;
    }
    WriteValue(path, BoardValue::OperationMode, REG_DWORD, &mode, sizeof(mode));
}

// A null path is reported as STATUS_INSUFFICIENT_RESOURCES without touching the registry.
NTSTATUS RegistryWriteDWord(PCWSTR keyPath, PCWSTR valueName, ULONG value)
{
    if (!keyPath) {
        DbgPrint("Tavlon/Registry/RegistryWriteDWord() registry path not available\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return WriteValue(keyPath, valueName, REG_DWORD, &value, sizeof(value));
}

// Follows the same null-path rule as RegistryWriteDWord. The size written is the string's Length
// in bytes.
NTSTATUS RegistryWriteString(PCWSTR keyPath, PCWSTR valueName, PCUNICODE_STRING value)
{
    if (!keyPath) {
        DbgPrint("Tavlon/Registry/RegistryWriteString() registry path not available\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The characters only, no terminator, as the applet writes them.
    return WriteValue(keyPath, valueName, REG_SZ, value->Buffer, value->Length);
}

} // namespace tavlon
