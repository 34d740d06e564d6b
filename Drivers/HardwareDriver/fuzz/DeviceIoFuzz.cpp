// A hostile program against the driver's devices: any sequence of opens with
// any access, reads and writes at any byte offset with any key and device
// controls with any code, buffers and lengths, on the board, service, DP
// data, DP-slave data and analyzer devices of three boards and on the
// hardware control device. Every request must end (at the latest when its
// handle closes), once, within its buffers. Input: the steps of a hostile
// program (Simulation/Machine/FuzzMachine.h).
#include "Drivers/HardwareDriver/fuzz/FuzzMachine.h"
#include "Include/V5Interface.h"
#include "Platform/Testing/FuzzTarget.h"
#include "Simulation/Boards/RequestBlocks.h"

#include <vector>

namespace {

using plat::fuzz::Join;
using enum sim::machine::fuzz::What;
constexpr uint8_t kReader = sim::machine::fuzz::kReadAccess, kWriter = sim::machine::fuzz::kWriteAccess,
                  kBoth = sim::machine::fuzz::kBothAccess;

// The driver's known control codes and its devices' names.
const std::vector<ULONG> kCodes = {
    IOCTL_KOLMA_GET_DEVICE_NAME_1, IOCTL_KOLMA_GET_DEVICE_NAME_9, IOCTL_KOLMA_SET_TIMEOUTS,
    IOCTL_KOLMA_GET_TIMEOUTS, IOCTL_KOLMA_SET_QUEUE_SIZE, IOCTL_KOLMA_READ_MULTI, IOCTL_KOLMA_GET_DATA,
    IOCTL_KOLMA_SET_DPS_INPUT_DATA, IOCTL_KOLMA_SET_OUTPUT_BIT, IOCTL_KOLMA_CLEAR_OUTPUT_BIT,
    IOCTL_KOLMA_GET_LINK_STATE, IOCTL_KOLMA_WRITE_PORT, IOCTL_KOLMA_READ_PORT, IOCTL_KOLMA_WRITE_DPRAM,
    IOCTL_KOLMA_READ_DPRAM, IOCTL_KOLMA_GET_STATISTICS, IOCTL_KOLMA_NOP_2282, IOCTL_KOLMA_CLEAR_STATISTICS,
    IOCTL_KOLMA_GET_BOARD_CONFIGURATION, IOCTL_KOLMA_GET_DEVICE_CONFIGURATION, IOCTL_KOLMA_BOARD_REMOVAL,
    IOCTL_KOLMA_GET_SYMBOLIC_NODE_NAME, IOCTL_KOLMA_GET_OPERATION_MODE, IOCTL_KOLMA_PNP_GET_CONFIGURATION,
    IOCTL_KOLMA_GET_BOARD_TYPE, IOCTL_KOLMA_ANALYZER_SEND, IOCTL_KOLMA_ANALYZER_READ,
    IOCTL_KOLMA_ANALYZER_SET_TIMEOUT, IOCTL_KOLMA_ANALYZER_GET_TIMEOUT,
};
const sim::machine::fuzz::ProgramShape kProgram{kCodes, tavlon::fuzz::DeviceName};

enum Device : uint8_t { kBoardDevice, kService, kDpData, kDpsInput, kDpsOutput, kAnalyzer, kHardware };

} // namespace

// Request sequences from the driver's tests.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    namespace b = sim::boards;
    const service_timeouts timeouts{10, 10};
    const data_object_request object{130, 0, 0, 0, 0};
    const output_bit_request bit{0, 0x01, 0};
    const ULONG dpramAt[2] = {0x100, 16};
    return {
        {"board-queries",
         Join({kProgram.Step(KnownControl, 0, kBoardDevice, kReader, IOCTL_KOLMA_GET_BOARD_CONFIGURATION, {}, 128),
               kProgram.Step(KnownControl, 0, kBoardDevice, kReader, IOCTL_KOLMA_GET_STATISTICS, {}, 64),
               kProgram.Step(KnownControl, 0, kBoardDevice, kReader, IOCTL_KOLMA_GET_DATA, BytesOf(object), 8),
               kProgram.Step(KnownControl, 0, kBoardDevice, kBoth, IOCTL_KOLMA_READ_DPRAM, BytesOf(dpramAt), 16)})},
        {"service-start-up",
         Join({kProgram.Step(KnownControl, 0, kService, kBoth, IOCTL_KOLMA_SET_TIMEOUTS, BytesOf(timeouts), 0),
               kProgram.Step(Write, 0, kService, kBoth, 0, b::svc::Encode(b::FmbSetConfiguration()), 0),
               kProgram.Step(Read, 0, kService, kBoth, 0, {}, 300),
               kProgram.Step(Write, 0, kService, kBoth, 0, b::svc::Encode(b::DpInitMaster(1)), 0),
               kProgram.Step(Read, 0, kService, kBoth, 0, {}, 300),
               kProgram.Step(Write, 0, kService, kBoth, 0, b::svc::Encode(b::DpActParamLoc(0x40)), 0),
               kProgram.Step(Read, 0, kService, kBoth, 0, {}, 300)})},
        {"dp-data",
         Join({kProgram.Step(Read, 0, kDpData, kReader, 0, {}, 32),
               kProgram.Step(Write, 0, kDpData, kWriter, 0, {1, 2, 3, 4}, 0),
               kProgram.Step(KnownControl, 0, kDpData, kWriter, IOCTL_KOLMA_SET_OUTPUT_BIT, BytesOf(bit), 0)})},
        {"dp-slave",
         Join({kProgram.Step(Write, 1, kService, kBoth, 0,
                             b::svc::Encode(b::DpsStart(9, 0x4711, {0x13, 0x23}, true, {}, 4)), 0),
               kProgram.Step(Read, 1, kService, kBoth, 0, {}, 300),
               kProgram.Step(KnownControl, 1, kDpsInput, kBoth, IOCTL_KOLMA_SET_DPS_INPUT_DATA, {1, 2, 3, 4}, 4),
               kProgram.Step(Read, 1, kDpsOutput, kReader, 0, {}, 256)})},
        {"analyzer",
         Join({kProgram.Step(KnownControl, 2, kAnalyzer, kBoth, IOCTL_KOLMA_ANALYZER_SET_TIMEOUT, {10, 0, 0, 0}, 0),
               kProgram.Step(KnownControl, 2, kAnalyzer, kBoth, IOCTL_KOLMA_ANALYZER_SEND,
                             {0x00, 0x10, 2, 0, 253, 0, 0, 0, 0, 0, 0, 0, 1, 2}, 64),
               kProgram.Step(KnownControl, 2, kAnalyzer, kBoth, IOCTL_KOLMA_ANALYZER_READ, {}, 512)})},
        {"raw-code", kProgram.Step(Control, 0, kHardware, kBoth, 0x80002000u, {1, 2, 3}, 16)},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tavlon::fuzz::ThreeBoards();
    sim::machine::fuzz::RunProgram(kProgram, data, size);
    return 0;
}
