/*
 * Builds the simulated machine that the fuzz targets drive and names its devices. TheMachine
 * declares each board in the registry under its index and can set FirmwareFlag 2 for it, then
 * hands that step and the driver entry to BuildOnce. ThreeBoards fixes one three-board layout, and
 * DeviceName turns any board and device number into a device path.
 */
#include "Drivers/HardwareDriver/fuzz/FuzzMachine.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/HardwareDriver/DriverEntry.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/Registry.h"

namespace tavlon::fuzz {
namespace {

using sim::machine::fuzz::Die;

// The board keeps its own firmware (FirmwareFlag 2: never download).
void KeepBoardFirmware(DWORD board)
{
    const std::u16string key =
        u"SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters\\" + plat::Utf8ToUtf16(std::to_string(board));
    HKEY h = nullptr;
    const DWORD never = 2;
    // Opening rather than creating the key means the board's key must already exist, which is why
    // declare calls DeclareBoard before this.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &h) != 0 ||
        RegSetValueExW(h, u"FirmwareFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&never), sizeof never) != 0)
        Die("cannot set the board's firmware flag");
    RegCloseKey(h);
}

} // namespace

sim::machine::Machine& TheMachine(const std::vector<BoardDeclaration>& boards, std::string_view description)
{
    // The declarations run inside a lambda, so BuildOnce decides when they run.
    const auto declare = [&boards] {
        for (DWORD n = 0; n < boards.size(); ++n) {
            if (!olvane::testing::DeclareBoard(n, boards[n].typeId, boards[n].operationMode))
                Die("cannot declare the boards");
            if (boards[n].keepFirmware)
                KeepBoardFirmware(n);
        }
    };
    return sim::machine::fuzz::BuildOnce({u"Tavlon", TavlonDriverEntry}, declare, description);
}

sim::machine::Machine& ThreeBoards()
{
    // Only the third, analyzer board sets keepFirmware, so it keeps the firmware text its
    // description line gives it.
    return TheMachine({{TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER},
                       {TYPE_KOLMAPCI, OPERATION_MODE_DP_SLAVE},
                       {TYPE_KOLMAPCI, OPERATION_MODE_ANALYZER, true}},
                      "pci serial=1 eeprom=0x0303\n"
                      "pci serial=2 eeprom=0x0303\n"
                      "pci serial=3 eeprom=0x0303 bootblock=260 firmware=\"PROFIBUS FIRMWARE Analyzer V1.00\"");
}

std::u16string DeviceName(unsigned board, unsigned device)
{
    static const char16_t* const kDevices[kDeviceKinds] = {u"Board",          u"Pb0\\Service",
                                                           u"Pb0\\DpData",    u"Pb0\\DpSlaveInputData",
                                                           u"Pb0\\DpSlaveOutputData", u"Pb0\\Analyzer",
                                                           nullptr};
    // Any number wraps, so device kDeviceKinds + 1 becomes 1 and yields
    // PROFIBUS\Board0\Pb0\Service for board 0. The null entry maps to the single hardware device,
    // which belongs to no board.
    device %= kDeviceKinds;
    if (!kDevices[device])
        return u"PROFIBUS\\Hardware";
    return u"PROFIBUS\\Board" + plat::Utf8ToUtf16(std::to_string(board % kBoards)) + u"\\" + kDevices[device];
}

} // namespace tavlon::fuzz
