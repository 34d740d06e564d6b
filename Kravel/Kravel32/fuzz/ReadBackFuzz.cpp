// What the API library reads back from the driver, whatever the driver
// hands it: service blocks of any length and content, board information
// texts without a terminator, process images of any size. The library
// delivers at most what the caller has room for and always terminates its
// texts. The driver is the library tests' double, which answers anything.
//
// Input: byte 0 picks the read (service block, board information, process
// image); word 1 is the caller's room; the rest is the driver's answer.
#include "ControlPanel/testing/BoardFixture.h"
#include "Include/BoardRegistry.h"
#include "Kravel/Kravel32/Kravel.h"
#include "Kravel/Kravel32/tests/V5DriverDouble.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Testing/FuzzTarget.h"
#include "Simulation/Boards/RequestBlocks.h"
#include "Simulation/Drivers/Nesbor.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

namespace v5double = kravel::testing::v5double;
constexpr UCHAR kBoard = 0;

enum Read : uint8_t { kServiceBlock, kBoardInfo, kProcessImage, kReads };

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void Initialise()
{
    plat::kernel::ResetKernel();
    Check(v5double::Load() == STATUS_SUCCESS && sim::drivers::nesbor::Load() == STATUS_SUCCESS);
    Check(olvane::testing::DeclareBoard(kBoard, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER));
    Check(v5double::AddBoard(kBoard, OPERATION_MODE_DP_FMS_MASTER) == STATUS_SUCCESS);
    Check(sim::drivers::nesbor::ServeBoard(kBoard) == STATUS_SUCCESS);
    Check(kravel_init(kBoard, 0, 0) == API_OK);
}

void ReadServiceBlock(USHORT room, const std::vector<uint8_t>& answer)
{
    v5double::QueueServiceBlock(kBoard, answer);
    service_descr header{};
    auto data = std::make_unique<UCHAR[]>(room);   // exactly the room: a write past it is a report
    USHORT length = room;
    if (kravel_rcv_con_ind(kBoard, &header, data.get(), &length) == KRAVEL_BLOCK)
        Check(length <= room && (header.comm_ref & 0xFF00) == 0);
}

void ReadBoardInfo(const std::vector<uint8_t>& answer)
{
    v5double::SetBoardInfo(kBoard, std::string(answer.begin(), answer.end()));
    char version[KRAVEL_TEXT_SIZE];
    std::memset(version, 'x', sizeof version);
    ULONG serial = 0;
    if (kolma_get_cntrl_info(kBoard, version, &serial))
        Check(std::memchr(version, '\0', sizeof version) != nullptr);
    char api[KRAVEL_TEXT_SIZE], controller[KRAVEL_TEXT_SIZE];
    std::memset(controller, 'x', sizeof controller);
    if (kravel_get_versions(kBoard, api, controller) == API_OK)
        Check(std::memchr(controller, '\0', sizeof controller) != nullptr);
}

void ReadProcessImage(USHORT room, const std::vector<uint8_t>& answer)
{
    v5double::SetProcessImage(kBoard, answer);
    auto buffer = std::make_unique<UCHAR[]>(room + 1u);
    USHORT length = room;
    if (kravel_get_data(kBoard, ID_DP_PROCESS_IMAGE, 0, &length, buffer.get()) == API_OK)
        Check(length <= room);
}

std::vector<uint8_t> SeedInput(Read read, USHORT room, std::vector<uint8_t> answer)
{
    answer.insert(answer.begin(), {read, static_cast<uint8_t>(room), static_cast<uint8_t>(room >> 8)});
    return answer;
}

} // namespace

// Confirmations as the board tests build them, texts and images.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    namespace b = sim::boards;
    b::svc::Block diag = b::DpSlaveDiag(3);
    diag.header.primitive = PRIMITIVE_CON;
    diag.data = {0, 0, 3, 0, 6, 0, 0x02, 0x05, 0x00, 0xFF, 0x12, 0x34};
    return {
        {"diagnosis-confirmation", SeedInput(kServiceBlock, 240, b::svc::Encode(diag))},
        {"block-longer-than-room", SeedInput(kServiceBlock, 4, b::svc::Encode(b::DpInitMaster(1)))},
        {"header-only", SeedInput(kServiceBlock, 0, b::svc::Encode(b::DpAbort(1)))},
        {"board-info", SeedInput(kBoardInfo, 0, BytesOf("PROFIBUS FIRMWARE DP/FMS V5.20\r\nSerial 4711"))},
        {"process-image", SeedInput(kProcessImage, 16, std::vector<uint8_t>(32, 0x5A))},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = (Initialise(), true);
    (void)initialised;
    plat::fuzz::Input input(data, size);
    const Read read = static_cast<Read>(input.Byte() % kReads);
    const USHORT room = input.Word();
    const std::vector<uint8_t> answer = input.Rest();
    switch (read) {
    case kServiceBlock: ReadServiceBlock(room, answer); break;
    case kBoardInfo: ReadBoardInfo(answer); break;
    default: ReadProcessImage(room, answer); break;
    }
    return 0;
}
