// Firmware loading at a board's arrival with whatever the machine holds: any
// firmware file names in the installation key, any file content, any
// FirmwareFlag, and any version text the board itself shows. A classic PCI
// board (record download) and a PRO PCI board (flash) are unplugged and
// plugged in again for each input; the arrival must end, with the board
// created or its Status saying why not.
//
// Input: byte 0 picks the board (bit 0) and whether the file gets the name
// the key gives (bit 1); byte 1 the FirmwareFlag; then a length byte and the
// file name, a length byte and the board's version text; the rest is the file.
#include "Drivers/HardwareDriver/fuzz/FuzzMachine.h"
#include "Platform/Base/WideString.h"
#include "Platform/Testing/FuzzTarget.h"
#include "Platform/Win32/Registry.h"
#include "Simulation/Boards/Board.h"
#include "Simulation/Firmware/FirmwareFiles.h"

#include <cstdlib>
#include <string>

namespace {

namespace fw = sim::firmware;
using plat::fuzz::Input;

constexpr char kDescription[] = "pci serial=1 eeprom=0x0303\npro-pci serial=2";

struct Family {
    const char16_t* key;        // below SOFTWARE\Corvane\PROFIBUS\RTS
    const char16_t* values[3];  // the names the driver reads
};
const Family kFamilies[2] = {
    {u"KOLMApci", {u"Firmware", u"UpdateLoader", u"Boot"}},
    {u"KolmaProPci", {u"DpFdlFirmware", nullptr, nullptr}},
};

void SetValue(const std::u16string& key, const char16_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) != 0)
        std::abort();
    RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(h);
}

std::vector<uint8_t> SeedInput(uint8_t board, uint8_t flag, std::string_view name, std::string_view text,
                          const std::vector<uint8_t>& file)
{
    std::vector<uint8_t> s{static_cast<uint8_t>(board | 2), flag, static_cast<uint8_t>(name.size())};
    s.insert(s.end(), name.begin(), name.end());
    s.push_back(static_cast<uint8_t>(text.size()));
    s.insert(s.end(), text.begin(), text.end());
    s.insert(s.end(), file.begin(), file.end());
    return s;
}

} // namespace

// Small packages as the firmware tests build them.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    fw::ClassicFirmware classic;
    classic.codeSize = 600;
    classic.recordSize = 200;
    return {
        {"classic-newer", SeedInput(0, 1, "pcifw.sbn", "PROFIBUS FIRMWARE DP/FMS V5.10", fw::BuildClassicFirmware(classic))},
        {"classic-same", SeedInput(0, 1, "pcifw.sbn", "PROFIBUS FIRMWARE V5.20 DP/FMS", fw::BuildClassicFirmware(classic))},
        {"pro-flash", SeedInput(1, 1, "pbprodp.bin", "PROFIBUS PRO FIRMWARE DP/FDL V2.00",
                           fw::BuildProFlashImage("PROFIBUS PRO FIRMWARE DP/FDL V2.10", 5000))},
        {"path-in-name", SeedInput(0, 1, "..\\pcifw.sbn", "PROFIBUS FIRMWARE DP/FMS V5.10", {})},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sim::machine::Machine& machine = tavlon::fuzz::TheMachine(
        {{TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER}, {TYPE_KOLMAPRO_PCI, OPERATION_MODE_DP_MASTER}}, kDescription);
    Input input(data, size);
    const uint8_t choice = input.Byte();
    const unsigned board = choice & 1;
    const DWORD flag = input.Byte() % 4;
    const std::vector<uint8_t> nameBytes = input.Bytes(input.Byte());
    const std::vector<uint8_t> textBytes = input.Bytes(input.Byte());
    const std::vector<uint8_t> file = input.Rest();

    // The package as the installer left it: every value names the file.
    const std::u16string name = plat::Utf8ToUtf16(std::string(nameBytes.begin(), nameBytes.end()));
    const Family& family = kFamilies[board];
    const std::u16string key = std::u16string(u"SOFTWARE\\Corvane\\PROFIBUS\\RTS\\") + family.key;
    for (const char16_t* value : family.values)
        if (value)
            SetValue(key, value, REG_SZ, name.data(), static_cast<DWORD>(name.size() * sizeof(char16_t)));
    SetValue(u"SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters\\" + plat::Utf8ToUtf16(std::to_string(board)),
             u"FirmwareFlag", REG_DWORD, &flag, sizeof flag);
    if (choice & 2) {
        const std::string fileName(nameBytes.begin(), nameBytes.end());
        if (!fileName.empty() && fileName.find_first_of("/\\:") == std::string::npos && fileName != "." &&
            fileName != "..")
            fw::WriteFirmwareFile(fileName, file);
    }
    const std::string text(textBytes.begin(), textBytes.end());
    machine.Board(board).Channel(0).UpdateBootblock([&](sim::boards::BootblockSpec& spec) {
        spec.firmwareText = text;
        spec.proVersionBlock = text;
    });

    machine.Unplug(board);
    tavlon::fuzz::Settle();
    machine.PlugIn(board);
    tavlon::fuzz::Settle();
    return 0;
}
