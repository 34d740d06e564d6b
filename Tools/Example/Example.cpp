// The smallest correct use of the API library: open a board, send one
// service, read its confirmation, read the process image, close the board.
//
// Build:  cmake --build <build dir> --target pb_example
// Run:    <build dir>/Tools/Example/pb_example
//
// The program runs against a simulated machine (one PCI board in DP-master
// mode); the DemoMachine set-up and teardown in main provide it. On a
// machine with a real board they are not needed.
#include "Kravel/Kravel32/Kravel.h"
#include "Tools/DemoMachine/DemoMachine.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr UCHAR kBoard = 0;

// Sends FMB_SET_CONFIGURATION, the first service of a DP master's start-up,
// and waits for its confirmation. Returns 0 or the API's result code.
USHORT SetConfiguration()
{
    // Every block starts with the 8-byte service header: the layer and the
    // service it is for, primitive "request".
    service_descr header{};
    header.layer = LAYER_FMB;
    header.service = FMB_SET_CONFIGURATION;
    header.primitive = PRIMITIVE_REQ;

    // The 46 data bytes of the configuration for a DP master.
    UCHAR data[256] = {};
    data[1] = 0xFF;
    data[4] = 0x08;
    data[6] = 0xFF;
    data[33] = 0x06;
    data[36] = 0x42;
    data[38] = 0x20;

    // kolma_snd_req_res works out the block's length from its header and
    // data, and hands the block to the board.
    USHORT result = kolma_snd_req_res(&header, data);
    if (result != API_OK) {
        std::printf("kolma_snd_req_res: result %u\n", result);
        return result;
    }

    // Blocks come back one per call: confirmations of our requests, or
    // indications the board sends on its own. 0 means the read time-out
    // passed without a block; 1 means a block arrived.
    for (int attempt = 0; attempt < 10; ++attempt) {
        service_descr reply{};
        USHORT length = sizeof data;   // room for the data on input, the data length on return
        result = kolma_rcv_con_ind(&reply, data, &length);
        if (result == KRAVEL_NO_BLOCK)
            continue;
        if (result != KRAVEL_BLOCK) {
            std::printf("kolma_rcv_con_ind: result %u\n", result);
            return result;
        }
        if (reply.layer == LAYER_FMB_USR && reply.service == FMB_SET_CONFIGURATION &&
            reply.primitive == PRIMITIVE_CON) {
            // The header's result: 0 positive, otherwise the data say why.
            std::printf("FMB_SET_CONFIGURATION confirmed: result %d, %u data bytes\n", reply.result, length);
            return reply.result == 0 ? API_OK : API_ERR_GENERAL;
        }
    }
    std::printf("no confirmation\n");
    return API_ERR_GENERAL;
}

// Reads the first input bytes of the process image. Until the DP master is in
// OPERATE with its slaves, the board answers "no DP data" (E_IF_DP_DATA_NOT_AVAILABLE).
USHORT ReadProcessImage()
{
    UCHAR inputs[16] = {};
    USHORT length = sizeof inputs;
    USHORT result = kolma_get_data(ID_DP_PROCESS_IMAGE, 0, &length, inputs);
    if (result == E_IF_DP_DATA_NOT_AVAILABLE) {
        std::printf("process image: no DP data yet (result %u): the master is not in OPERATE\n", result);
        return API_OK;
    }
    if (result != API_OK) {
        std::printf("kolma_get_data: result %u, last error 0x%08X\n", result,
                    static_cast<unsigned>(kolma_get_last_error()));
        return result;
    }
    std::printf("process image: %u input bytes\n", length);
    return API_OK;
}

int RunExample()
{
    // Opens board 0 and makes it the current board of the kolma_ functions;
    // read and write time-outs in milliseconds.
    USHORT result = kolma_init(kBoard, 1000, 1000);
    if (result != API_OK) {
        std::printf("kolma_init: result %u, last error 0x%08X\n", result,
                    static_cast<unsigned>(kolma_get_last_error()));
        return 1;
    }
    std::printf("board %u open\n", kBoard);

    char api[KRAVEL_TEXT_SIZE], controller[KRAVEL_TEXT_SIZE];
    if (kolma_get_versions(api, controller) == API_OK)
        std::printf("%s\n%s\n", api, controller);

    const bool ok = SetConfiguration() == API_OK && ReadProcessImage() == API_OK;

    // Always close the board before the program ends.
    result = kravel_end(kBoard);
    std::printf("kravel_end: result %u\n", result);
    return ok && result == API_OK ? 0 : 1;
}

} // namespace

int main()
{
    // A closed output makes writes fail (reported at the end) instead of
    // ending the program before it has stopped the machine.
    std::signal(SIGPIPE, SIG_IGN);
    demo::DemoMachine machine;
    if (!machine.Start()) {
        std::fprintf(stderr, "pb_example: %s\n", machine.Error().c_str());
        return 1;
    }
    int exitCode = RunExample();
    if (!machine.Stop()) {
        std::fprintf(stderr, "pb_example: %s\n", machine.Error().c_str());
        exitCode = 1;
    }
    if (const std::string problem = demo::OutputProblem(); !problem.empty()) {
        std::fprintf(stderr, "pb_example: cannot write the output: %s\n", problem.c_str());
        exitCode = 1;
    }
    return exitCode;
}
