// A hostile program against the V6 driver's devices: any sequence of opens
// with any access, reads and writes at any byte offset and device controls
// with any code, buffers and lengths, on the board, service, event and data
// devices of a PRO-PCI board in operation mode 1 and of two USB adapters.
// Every request must end (at the latest when its handle closes), once,
// within its buffers. Input: the steps of a hostile program
// (Simulation/Machine/FuzzMachine.h).
#include "Drivers/Ristel/fuzz/FuzzMachine.h"
#include "Drivers/Ristel/tests/ServiceEntries.h"
#include "Include/V6Interface.h"
#include "Platform/Testing/FuzzTarget.h"
#include "Simulation/Boards/V6Services.h"

#include <vector>

namespace {

using plat::fuzz::BytesOf;
using plat::fuzz::Join;
using enum sim::machine::fuzz::What;
using ristel::fuzz::Device;
using ristel::fuzz::kBoardDevice;
using ristel::fuzz::kData;
using ristel::fuzz::kEvent;
using ristel::fuzz::kService;

// The driver's known control codes and its devices' names.
const std::vector<ULONG> kCodes = {
    IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION, IOCTL_KOLMA_GET_SERIAL_NUMBER, IOCTL_KOLMA_GET_BOARD_INFO,
    IOCTL_KOLMA_RESET_BOARD, IOCTL_KOLMA_OPEN_CHANNEL, IOCTL_KOLMA_CLOSE_CHANNEL, IOCTL_KOLMA_SET_PENDING_READ,
    IOCTL_KOLMA_SET_V5_COMPATIBILITY_MODE, IOCTL_KOLMA_WAIT_EVENT, IOCTL_KOLMA_SET_OPERATION_MODE,
    IOCTL_KOLMA_SET_SLAVE_STATE, IOCTL_KOLMA_SET_TIME, IOCTL_KOLMA_FLUSH_SLAVE_DIAG_HISTORY,
    IOCTL_KOLMA_SET_EVENT_MASK, IOCTL_KOLMA_SET_GLOBAL_CONTROL, IOCTL_KOLMA_SET_DYNAMIC_BUS_PARAMETERS,
    IOCTL_KOLMA_SET_DATA_MASK, IOCTL_KOLMA_GET_DATA_INFO, IOCTL_KOLMA_READ_SLAVE_DATA, IOCTL_KOLMA_WRITE_SLAVE_DATA,
};
const sim::machine::fuzz::ProgramShape kProgram{kCodes, ristel::fuzz::DeviceName};

constexpr uint8_t kReader = sim::machine::fuzz::kReadAccess, kBoth = sim::machine::fuzz::kBothAccess;

constexpr uint8_t kMaster = 1;
constexpr uint32_t kStation = 5;

std::vector<uint8_t> Open(unsigned board, USHORT mode, USHORT v5)
{
    return kProgram.Step(KnownControl, board, kEvent, kBoth, IOCTL_KOLMA_OPEN_CHANNEL,
                         BytesOf(v6_channel_open{mode, v5}), 0);
}

// A service written and its confirmation read, as the channel tests do.
std::vector<uint8_t> ServiceExchange(unsigned board)
{
    namespace r = ristel::testing;
    const ULONG pendingRead = 100;
    return Join(
        {Open(board, 1, 1),
         kProgram.Step(KnownControl, board, kService, kBoth, IOCTL_KOLMA_SET_PENDING_READ, BytesOf(pendingRead), 0),
         kProgram.Step(Read, board, kService, kBoth, 0, {}, sizeof(v6_service_read_block)),
         kProgram.Step(Write, board, kService, kBoth, 0,
                       r::Encode(r::Request(CLIENT_ID_FMB, sim::boards::v6::kFmbBusParameters, 0,
                                            sim::boards::V6MasterBusParameters(kMaster), 0, 7)),
                       0)});
}

// Settings through the event device and an event wait.
std::vector<uint8_t> Events(unsigned board)
{
    const ULONG mode = 1;
    const ULONG mask = 0;
    return Join({Open(board, 0, 0),
                 kProgram.Step(KnownControl, board, kEvent, kBoth, IOCTL_KOLMA_WAIT_EVENT, {}, V6_EVENT_RECORD_EX_SIZE),
                 kProgram.Step(KnownControl, board, kEvent, kBoth, IOCTL_KOLMA_SET_OPERATION_MODE, BytesOf(mode), 0),
                 kProgram.Step(KnownControl, board, kEvent, kBoth, IOCTL_KOLMA_SET_EVENT_MASK, BytesOf(mask), 0),
                 kProgram.Step(KnownControl, board, kEvent, kBoth, IOCTL_KOLMA_SET_TIME, BytesOf(v6_time{1, 2, 3}), 0),
                 kProgram.Step(KnownControl, board, kEvent, kBoth, IOCTL_KOLMA_WAIT_EVENT, {}, V6_EVENT_RECORD_SIZE)});
}

// Process data through the data device: by byte offset and by request record.
std::vector<uint8_t> ProcessData(unsigned board)
{
    const uint32_t at = kStation << V6_DATA_STATION_SHIFT;
    const v6_slave_data_request request{kStation, 4};
    return Join({Open(board, 0, 0), kProgram.Step(Read, board, kData, kBoth, at, {}, 16),
                 kProgram.Step(Write, board, kData, kBoth, at, {0xA1, 0xA2, 0xA3}, 0),
                 kProgram.Step(KnownControl, board, kData, kBoth, IOCTL_KOLMA_GET_DATA_INFO, {}, V6_DATA_INFO_SIZE),
                 kProgram.Step(KnownControl, board, kData, kBoth, IOCTL_KOLMA_READ_SLAVE_DATA, BytesOf(request),
                               sizeof request + 4)});
}

} // namespace

// Request sequences from the driver's tests, on the board and on each adapter.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    const USHORT hold = 0;
    return {
        {"board-queries",
         Join(
             {kProgram.Step(KnownControl, 0, kBoardDevice, kReader, IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION, {},
                            sizeof(v6_device_configuration)),
              kProgram.Step(KnownControl, 1, kBoardDevice, kReader, IOCTL_KOLMA_GET_SERIAL_NUMBER, {}, 4),
              kProgram.Step(KnownControl, 2, kBoardDevice, kReader, IOCTL_KOLMA_GET_BOARD_INFO, {}, V6_BOARD_INFO_SIZE),
              kProgram.Step(KnownControl, 1, kBoardDevice, kBoth, IOCTL_KOLMA_RESET_BOARD, BytesOf(hold), 0)})},
        {"service-exchange", ServiceExchange(0)},
        {"usb-service-exchange", ServiceExchange(1)},
        {"events", Events(0)},
        {"usb-events", Events(2)},
        {"process-data", ProcessData(0)},
        {"usb-process-data", ProcessData(1)},
        {"raw-code", kProgram.Step(Control, 1, kEvent, kBoth, 0x80002490u, {1, 2, 3}, 16)},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ristel::fuzz::TheMachine();
    sim::machine::fuzz::RunProgram(kProgram, data, size);
    return 0;
}
