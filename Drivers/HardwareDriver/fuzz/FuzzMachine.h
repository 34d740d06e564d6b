// The machine the V5 driver's fuzz targets run on, set up once per process:
// the kernel layer in real time, the target's boards declared as the applet
// declares them and plugged into the simulated machine, and the driver
// loaded as a built-in driver. Devices are opened and requests sent through
// the I/O manager's user-mode entry points, as a program's CreateFile,
// ReadFile, WriteFile and DeviceIoControl reach them.
#pragma once

#include "Include/BoardRegistry.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Kernel/UserIo.h"
#include "Simulation/Machine/Machine.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tavlon::fuzz {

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

// Waits until the kernel has nothing queued or running.
void Settle();

// Three PCI boards with the classic firmware: 0 DP/FMS master, 1 DP slave,
// 2 analyzer (keeps its analyzer firmware).
sim::machine::Machine& ThreeBoards();
inline constexpr unsigned kBoards = 3;

// The user-mode name below \??\ of a device: `device` picks Board, Service,
// DpData, DpSlaveInputData, DpSlaveOutputData, Analyzer or the hardware
// control device.
inline constexpr unsigned kDeviceKinds = 7;
std::u16string DeviceName(unsigned board, unsigned device);

// Handles and requests of one input. Requests may stay pending; Finish()
// closes every handle (their cleanup must end what still pends) and waits
// until every request has ended, aborting when one never does.
class Session {
public:
    ~Session() { Finish(); }
    // An asynchronous handle with the access; null when the open fails.
    PFILE_OBJECT Open(unsigned board, unsigned device, ACCESS_MASK access);
    void Read(PFILE_OBJECT file, uint32_t length, uint32_t key);
    void Write(PFILE_OBJECT file, std::vector<uint8_t> data, uint32_t key);
    void Control(PFILE_OBJECT file, uint32_t code, std::vector<uint8_t> in, uint32_t outLength);
    void Finish();

private:
    struct Request {
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        std::atomic<bool> ended{false};
    };
    Request& NewRequest();
    plat::kernel::io::RequestSink SinkOf(Request& request);

    std::vector<PFILE_OBJECT> files_;
    std::deque<Request> requests_;
};

} // namespace tavlon::fuzz
