// A board key holding values of any name, type and length, as a damaged or
// hand-edited registry may: the driver's readers (type, numbers, strings,
// symbolic node name, a gateway's configuration) and the applet's record
// reader take it through the real registry layers without reading past a
// value or leaving a string unterminated.
//
// Input: values until the input ends; each is a name byte (an index into the
// board key's value names), a type byte, a length byte and that many bytes.
#include "ControlPanel/BoardRecord.h"
#include "Drivers/HardwareDriver/Driver.h"
#include "Drivers/Ristel/DriverRegistry.h"
#include "Include/BoardRegistry.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Testing/FuzzTarget.h"
#include "Platform/Win32/Registry.h"

#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <memory>

namespace {

using plat::fuzz::Input;

const WCHAR* const kNames[] = {
    BoardValue::TypeId,      BoardValue::SubTypeId,         BoardValue::Type,           BoardValue::OperationMode,
    BoardValue::SymbolicLinkName, BoardValue::FirmwareFlag, BoardValue::PciBus,         BoardValue::PciSlot,
    BoardValue::PciFunction, BoardValue::SerialDeviceNumber, BoardValue::IpAddress,     BoardValue::KolmaGateName,
    BoardValue::IpPort,      BoardValue::RemoteBoardNumber, BoardValue::MaxIdleTime,    BoardValue::ConnectTimeout,
    BoardValue::Status,      BoardValue::Interrupt,         BoardValue::PhysBaseAddress, BoardValue::Socket,
};
constexpr char16_t kService[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tavlon";

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void Initialise()
{
    plat::kernel::ResetKernel();
    HKEY h = nullptr;
    Check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters", 0, nullptr,
                          0, KEY_ALL_ACCESS, nullptr, &h, nullptr) == ERROR_SUCCESS);
    RegCloseKey(h);
    UNICODE_STRING path = RTL_CONSTANT_STRING(kService);
    Check(tavlon::RegistryInit(&path) == STATUS_SUCCESS);
}

// The driver's readers on board 0's key.
void DriverReads()
{
    UNICODE_STRING boardPath = tavlon::RegistryGetBoardParameterPath(0);
    Check(boardPath.Buffer != nullptr);
    const std::u16string path(boardPath.Buffer, boardPath.Length / sizeof(WCHAR));
    tavlon::RegistryGetBoardType(path.c_str());
    for (const WCHAR* name : kNames) {
        ULONG value = 0;
        tavlon::RegistryReadDWord(path.c_str(), name, &value, 7);
        WCHAR text[40];
        UNICODE_STRING s{0, sizeof text, text};
        tavlon::RegistryReadString(path.c_str(), name, &s);
        Check(s.Length <= s.MaximumLength);
    }
    UNICODE_STRING node{};
    tavlon::RegistryGetSymbolicNodeName(0, &node);
    Check(node.Length <= node.MaximumLength);
    tavlon::RegistryFreeSymbolicNodeName(&node);

    auto c = std::make_unique<tavlon::CtrlExt>();
    c->Config.BoardType = TYPE_KOLMAGATE;
    if (NT_SUCCESS(tavlon::readBoardConfiguration(nullptr, c.get(), path.c_str())))
        Check(std::char_traits<char16_t>::length(c->GatewayIpText) < std::size(c->GatewayIpText));
}

std::vector<uint8_t> Value(const WCHAR* name, DWORD type, std::vector<uint8_t> data)
{
    const size_t index = std::find(std::begin(kNames), std::end(kNames), name) - std::begin(kNames);
    std::vector<uint8_t> v{static_cast<uint8_t>(index), static_cast<uint8_t>(type), static_cast<uint8_t>(data.size())};
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

// The values of a key as its records are written, in the input format.
std::vector<uint8_t> KeyAsInput(const std::u16string& keyPath)
{
    std::vector<uint8_t> input;
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return input;
    for (const WCHAR* name : kNames) {
        BYTE data[255];
        DWORD type = 0, size = sizeof data;
        if (RegQueryValueExW(h, name, nullptr, &type, data, &size) == ERROR_SUCCESS) {
            const std::vector<uint8_t> v = Value(name, type, std::vector<uint8_t>(data, data + size));
            input.insert(input.end(), v.begin(), v.end());
        }
    }
    RegCloseKey(h);
    return input;
}

} // namespace

// Board keys as the applet writes them, one per family, and a gateway.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    std::vector<Seed> seeds;
    const std::pair<const char*, olvane::BoardRecord> records[] = {
        {"pci-master", olvane::MakeBoardRecord(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER)},
        {"pro-pci-slave", olvane::MakeBoardRecord(0, TYPE_KOLMAPRO_PCI, OPERATION_MODE_DP_SLAVE)},
        {"pccard", olvane::MakeBoardRecord(0, TYPE_KOLMACARD_2, OPERATION_MODE_DP_FMS_MASTER)},
        {"gateway", olvane::MakeGatewayRecord(0, SUBTYPE_KOLMAGATE_ETH, 0, u"192.168.10.20", 1)},
    };
    for (const auto& [name, record] : records) {
        olvane::WriteBoardRecord(record);
        seeds.push_back({name, KeyAsInput(olvane::V5BoardKeyPath(0))});
    }
    const std::u16string longName(200, u'N');
    seeds.push_back({"long-strings", Value(BoardValue::SymbolicLinkName, REG_SZ, BytesOf(longName))});
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = (Initialise(), true);
    (void)initialised;
    olvane::DeleteBoardRecord(0);
    HKEY h = nullptr;
    Check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, olvane::V5BoardKeyPath(0).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &h, nullptr) == ERROR_SUCCESS);
    Input input(data, size);
    while (!input.Empty()) {
        const WCHAR* name = kNames[input.Byte() % std::size(kNames)];
        const DWORD type = input.Byte() % 12;
        const std::vector<uint8_t> bytes = input.Bytes(input.Byte());
        RegSetValueExW(h, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    RegCloseKey(h);

    DriverReads();
    olvane::BoardRecord record;
    if (olvane::ReadBoardRecord(0, record))
        olvane::ReadBoardStatus(record);
    return 0;
}
