// A hostile program against the driver's devices: any sequence of opens with
// any access, reads, writes and device controls with any code, buffers and
// lengths, on the board, service, DP data, DP-slave data and analyzer devices
// of three boards and on the hardware control device. Every request must end
// (at the latest when its handle closes), once, within its buffers.
//
// Input: steps until the input ends. Each step:
//   byte  request (bits 0-2 device, bits 3-4 board, bits 5-7 what)
//   byte  access of the handle (bit 0 read data, bit 1 write data)
//   what 0: control with the code (dword), 1: control with a known code (byte
//   index into the driver's codes), 2: read, else write;
//   then the input length (word), output length (word) and the input bytes.
#include "Drivers/HardwareDriver/fuzz/FuzzMachine.h"
#include "Include/V5Interface.h"
#include "Platform/Testing/FuzzTarget.h"
#include "Simulation/Boards/RequestBlocks.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>

namespace {

using plat::fuzz::Input;

constexpr uint32_t kMaxLength = 4096;

const ULONG kCodes[] = {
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

enum What : uint8_t { kControl, kKnownControl, kRead, kWrite };
enum Device : uint8_t { kBoardDevice, kService, kDpData, kDpsInput, kDpsOutput, kAnalyzer, kHardware };

uint8_t Request(What what, unsigned board, Device device)
{
    return static_cast<uint8_t>(what << 5 | board << 3 | device);
}

// One step of the input format, for the seeds.
std::vector<uint8_t> Step(What what, unsigned board, Device device, uint8_t access, uint32_t code,
                          std::vector<uint8_t> in, uint16_t outLength)
{
    std::vector<uint8_t> s{Request(what, board, device), access};
    if (what == kControl)
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<uint8_t>(code >> 8 * i));
    if (what == kKnownControl)
        s.push_back(static_cast<uint8_t>(std::find(std::begin(kCodes), std::end(kCodes), code) - std::begin(kCodes)));
    const uint16_t inLength = static_cast<uint16_t>(in.size());
    for (uint16_t v : {inLength, outLength}) {
        s.push_back(static_cast<uint8_t>(v));
        s.push_back(static_cast<uint8_t>(v >> 8));
    }
    s.insert(s.end(), in.begin(), in.end());
    return s;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> steps)
{
    std::vector<uint8_t> all;
    for (const auto& s : steps)
        all.insert(all.end(), s.begin(), s.end());
    return all;
}

// Access of the handle a step uses.
constexpr uint8_t kReader = 1, kWriter = 2, kBoth = 3;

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
        {"board-queries", Join({Step(kKnownControl, 0, kBoardDevice, kReader, IOCTL_KOLMA_GET_BOARD_CONFIGURATION, {}, 128),
                                Step(kKnownControl, 0, kBoardDevice, kReader, IOCTL_KOLMA_GET_STATISTICS, {}, 64),
                                Step(kKnownControl, 0, kBoardDevice, kReader, IOCTL_KOLMA_GET_DATA, BytesOf(object), 8),
                                Step(kKnownControl, 0, kBoardDevice, kBoth, IOCTL_KOLMA_READ_DPRAM,
                                     BytesOf(dpramAt), 16)})},
        {"service-start-up", Join({Step(kKnownControl, 0, kService, kBoth, IOCTL_KOLMA_SET_TIMEOUTS, BytesOf(timeouts), 0),
                                   Step(kWrite, 0, kService, kBoth, 0, b::svc::Encode(b::FmbSetConfiguration()), 0),
                                   Step(kRead, 0, kService, kBoth, 0, {}, 300),
                                   Step(kWrite, 0, kService, kBoth, 0, b::svc::Encode(b::DpInitMaster(1)), 0),
                                   Step(kRead, 0, kService, kBoth, 0, {}, 300),
                                   Step(kWrite, 0, kService, kBoth, 0, b::svc::Encode(b::DpActParamLoc(0x40)), 0),
                                   Step(kRead, 0, kService, kBoth, 0, {}, 300)})},
        {"dp-data", Join({Step(kRead, 0, kDpData, kReader, 0, {}, 32),
                          Step(kWrite, 0, kDpData, kWriter, 0, {1, 2, 3, 4}, 0),
                          Step(kKnownControl, 0, kDpData, kWriter, IOCTL_KOLMA_SET_OUTPUT_BIT, BytesOf(bit), 0)})},
        {"dp-slave", Join({Step(kWrite, 1, kService, kBoth, 0,
                                b::svc::Encode(b::DpsStart(9, 0x4711, {0x13, 0x23}, true, {}, 4)), 0),
                           Step(kRead, 1, kService, kBoth, 0, {}, 300),
                           Step(kKnownControl, 1, kDpsInput, kBoth, IOCTL_KOLMA_SET_DPS_INPUT_DATA, {1, 2, 3, 4}, 4),
                           Step(kRead, 1, kDpsOutput, kReader, 0, {}, 256)})},
        {"analyzer", Join({Step(kKnownControl, 2, kAnalyzer, kBoth, IOCTL_KOLMA_ANALYZER_SET_TIMEOUT, {10, 0, 0, 0}, 0),
                           Step(kKnownControl, 2, kAnalyzer, kBoth, IOCTL_KOLMA_ANALYZER_SEND,
                                {0x00, 0x10, 2, 0, 253, 0, 0, 0, 0, 0, 0, 0, 1, 2}, 64),
                           Step(kKnownControl, 2, kAnalyzer, kBoth, IOCTL_KOLMA_ANALYZER_READ, {}, 512)})},
        {"raw-code", Step(kControl, 0, kHardware, kBoth, 0x80002000u, {1, 2, 3}, 16)},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tavlon::fuzz::ThreeBoards();
    tavlon::fuzz::Session session;
    std::map<std::tuple<unsigned, unsigned, uint8_t>, PFILE_OBJECT> handles;
    Input input(data, size);
    for (int steps = 0; !input.Empty() && steps < 64; ++steps) {
        const uint8_t request = input.Byte();
        const uint8_t access = input.Byte() & 3;
        const unsigned device = request & 7, board = request >> 3 & 3;
        const uint8_t what = request >> 5;
        uint32_t code = 0;
        if (what == kControl)
            code = input.Dword();
        else if (what == kKnownControl)
            code = kCodes[input.Byte() % std::size(kCodes)];
        const uint32_t inLength = std::min<uint32_t>(input.Word(), kMaxLength);
        const uint32_t outLength = std::min<uint32_t>(input.Word(), kMaxLength);
        std::vector<uint8_t> in = input.Bytes(inLength);

        PFILE_OBJECT& file = handles[{board, device, access}];
        if (!file)
            file = session.Open(board, device, (access & 1 ? FILE_READ_DATA : 0) | (access & 2 ? FILE_WRITE_DATA : 0));
        if (!file)
            continue;
        switch (what) {
        case kControl:
        case kKnownControl: session.Control(file, code, std::move(in), outLength); break;
        case kRead: session.Read(file, outLength, code); break;
        default: session.Write(file, std::move(in), code); break;
        }
    }
    session.Finish();
    return 0;
}
