// A hostile board: its side of the DPRAM (confirmation blocks, data-object
// descriptor tables and objects, DP-slave rings, analyzer records, handshake
// words) overwritten with anything and interrupts of any type raised, while
// a program reads confirmations, data objects, process images, DP-slave
// output and analyzer records. The driver must check every length and
// offset it takes from the board: no read or write outside the DPRAM or a
// caller's buffer, and every request ends.
//
// Input: steps until the input ends. Each step: a byte (bits 0-1 what, bits
// 2-3 board), then for 0 (write DPRAM) an offset word, a length byte and the
// bytes; 1 (interrupt) the type word; 2 and 3 (request) a kind byte and a
// parameter word.
#include "Drivers/HardwareDriver/fuzz/FuzzMachine.h"
#include "Include/V5Interface.h"
#include "Platform/Testing/FuzzTarget.h"
#include "Simulation/Boards/Board.h"
#include "Simulation/Boards/ClassicLayout.h"

#include <mutex>

namespace {

using plat::fuzz::Input;
namespace classic = sim::boards::classic;

enum What : uint8_t { kWriteDpram, kInterrupt, kRequest };
enum Kind : uint8_t { kServiceRead, kGetData, kDpDataRead, kDpsOutputRead, kAnalyzerRead, kKinds };

void Request(tavlon::fuzz::Session& session, unsigned board, Kind kind, uint16_t parameter)
{
    using tavlon::fuzz::Session;
    switch (kind) {
    case kServiceRead:
        if (PFILE_OBJECT f = session.Open(board, 1, FILE_READ_DATA | FILE_WRITE_DATA)) {
            const service_timeouts timeouts{5, 5};
            session.Control(f, IOCTL_KOLMA_SET_TIMEOUTS,
                            std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&timeouts),
                                                 reinterpret_cast<const uint8_t*>(&timeouts) + sizeof timeouts),
                            0);
            session.Read(f, parameter % 2048, 0);
        }
        break;
    case kGetData:
        if (PFILE_OBJECT f = session.Open(board, 0, FILE_READ_DATA)) {
            const data_object_request r{static_cast<UCHAR>(parameter), 0, static_cast<USHORT>(parameter >> 8), 0, 0};
            session.Control(f, IOCTL_KOLMA_GET_DATA,
                            std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&r),
                                                 reinterpret_cast<const uint8_t*>(&r) + sizeof r),
                            parameter % 512);
        }
        break;
    case kDpDataRead:
        if (PFILE_OBJECT f = session.Open(board, 2, FILE_READ_DATA))
            session.Read(f, parameter % 2048, parameter >> 11);
        break;
    case kDpsOutputRead:
        if (PFILE_OBJECT f = session.Open(board, 4, FILE_READ_DATA))
            session.Read(f, parameter % 1024, 0);
        break;
    default:
        if (PFILE_OBJECT f = session.Open(board, 5, FILE_READ_DATA | FILE_WRITE_DATA)) {
            session.Control(f, IOCTL_KOLMA_ANALYZER_SET_TIMEOUT, {5, 0, 0, 0}, 0);
            session.Control(f, IOCTL_KOLMA_ANALYZER_READ, {}, parameter % 4096);
        }
        break;
    }
}

std::vector<uint8_t> WriteStep(unsigned board, uint16_t offset, std::vector<uint8_t> bytes)
{
    std::vector<uint8_t> s{static_cast<uint8_t>(kWriteDpram | board << 2), static_cast<uint8_t>(offset),
                           static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(bytes.size())};
    s.insert(s.end(), bytes.begin(), bytes.end());
    return s;
}
std::vector<uint8_t> InterruptStep(unsigned board, uint16_t type)
{
    return {static_cast<uint8_t>(kInterrupt | board << 2), static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)};
}
std::vector<uint8_t> RequestStep(unsigned board, Kind kind, uint16_t parameter)
{
    return {static_cast<uint8_t>(kRequest | board << 2), kind, static_cast<uint8_t>(parameter),
            static_cast<uint8_t>(parameter >> 8)};
}

} // namespace

// A confirmation longer than its area, a descriptor pointing past the DPRAM,
// a DP-slave ring entry with a huge length, an analyzer record beyond its area.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    auto join = [](std::initializer_list<std::vector<uint8_t>> steps) {
        std::vector<uint8_t> all;
        for (const auto& s : steps)
            all.insert(all.end(), s.begin(), s.end());
        return all;
    };
    return {
        {"long-confirmation", join({RequestStep(0, kServiceRead, 300),
                                    WriteStep(0, classic::kConfirmationHeader, {0, 0, 3, 1, 2, 0, 0, 0, 0xFF, 0xFF}),
                                    InterruptStep(0, 0x0F)})},
        {"descriptor-past-end", join({WriteStep(0, classic::kDescriptorTable, {241, 0, 0xF0, 0xFF, 0x80, 0, 0, 0, 0, 0}),
                                      RequestStep(0, kGetData, 241)})},
        {"dps-ring-entry", join({WriteStep(1, classic::kDpsBufferTable, {0, 0, 0, 0, 0x40, 0x1C, 16, 0, 0xFF, 0}),
                                 WriteStep(1, classic::kDpsRings, {0xFF, 0xFF, 1, 2, 3}), InterruptStep(1, 0xB0),
                                 RequestStep(1, kDpsOutputRead, 256)})},
        {"analyzer-record", join({RequestStep(2, kAnalyzerRead, 512),
                                  WriteStep(2, 12, {0xF0, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0, 111, 0, 0, 0}),
                                  InterruptStep(2, 0x0100)})},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sim::machine::Machine& machine = tavlon::fuzz::ThreeBoards();
    tavlon::fuzz::Session session;
    Input input(data, size);
    for (int steps = 0; !input.Empty() && steps < 32; ++steps) {
        const uint8_t step = input.Byte();
        const unsigned board = (step >> 2 & 3) % tavlon::fuzz::kBoards;
        sim::boards::Controller& controller = machine.Board(board).Channel(0);
        switch (step & 3) {
        case kWriteDpram: {
            const uint16_t offset = input.Word();
            const std::vector<uint8_t> bytes = input.Bytes(input.Byte());
            std::lock_guard<std::recursive_mutex> lock(controller.Mutex());
            auto& dpram = controller.Dpram();
            for (size_t i = 0; i < bytes.size(); ++i)
                dpram.Write8((offset + i) % dpram.Size(), bytes[i]);
            break;
        }
        case kInterrupt:
            controller.RaiseInterrupt(input.Word());
            break;
        default: {
            const Kind kind = static_cast<Kind>(input.Byte() % kKinds);
            Request(session, board, kind, input.Word());
            break;
        }
        }
    }
    session.Finish();
    return 0;
}
