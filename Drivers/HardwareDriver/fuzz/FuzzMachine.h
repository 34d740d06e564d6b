// The machine the V5 driver's fuzz targets run on (Simulation/Machine/
// FuzzMachine.h), set up once per process: the kernel layer in real time,
// the target's boards declared as the applet declares them and plugged into
// the simulated machine, and the driver loaded as a built-in driver.
#pragma once

#include "Include/BoardRegistry.h"
#include "Simulation/Machine/FuzzMachine.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavlon::fuzz {

using sim::machine::fuzz::Settle;

// Board n of the machine: declared with this type and mode; keepFirmware
// sets FirmwareFlag 2 (the board keeps the firmware it runs).
struct BoardDeclaration {
    DWORD typeId;
    DWORD operationMode;
    bool keepFirmware = false;
};

// The machine, made at the first call from the boards and the machine
// description (one line per board, in board order).
sim::machine::Machine& TheMachine(const std::vector<BoardDeclaration>& boards, std::string_view description);

// Three PCI boards with the classic firmware: 0 DP/FMS master, 1 DP slave,
// 2 analyzer (keeps its analyzer firmware).
sim::machine::Machine& ThreeBoards();
inline constexpr unsigned kBoards = 3;

// The user-mode name below \??\ of a device: `device` picks Board, Service,
// DpData, DpSlaveInputData, DpSlaveOutputData, Analyzer or the hardware
// control device.
inline constexpr unsigned kDeviceKinds = 7;
std::u16string DeviceName(unsigned board, unsigned device);

// A hostile program's handles and requests on the driver's devices.
class Session : public sim::machine::fuzz::RequestSession {
public:
    using RequestSession::Open;
    // An asynchronous handle with the access; null when the open fails.
    PFILE_OBJECT Open(unsigned board, unsigned device, ACCESS_MASK access)
    {
        return Open(DeviceName(board, device), access);
    }
};

} // namespace tavlon::fuzz
