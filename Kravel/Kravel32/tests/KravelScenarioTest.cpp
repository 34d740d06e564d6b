// An application's whole use of the library, through the exported functions,
// the Win32 device calls and the kernel layer to the driver serving the
// boards: the V5 driver double, and the real V5 driver with simulated boards
// whose firmware talks to a simulated segment.
#include "Kravel/Kravel32/tests/KravelFixture.h"

#include "Kravel/Kravel32/Dremic.h"
#include "Platform/Base/Clock.h"
#include "Platform/Base/Status.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/RequestBlocks.h"

#include <gmock/gmock.h>

#include <cstring>
#include <thread>

namespace kravel::testing {
namespace {

using ::testing::ElementsAreArray;

namespace blocks = sim::boards;
namespace dp = sim::boards::svc::dp;

// Where a DP master's outputs start in its process image (inputs start at 0).
constexpr USHORT kOutputImage = 1024;

class KravelScenarioTest : public KravelServerTest {
protected:
    // Sends a request on the board and receives its confirmation.
    service_descr Call(UCHAR board, UCHAR layer, UCHAR service, Bytes data, USHORT commRef = 0)
    {
        service_descr request = Header(layer, service, PRIMITIVE_REQ, commRef);
        EXPECT_EQ(kravel_snd_req_res(board, &request, data.data()), API_OK) << int{service};
        service_descr confirmation{};
        UCHAR answer[512];
        USHORT length = sizeof(answer);
        EXPECT_EQ(kravel_rcv_con_ind(board, &confirmation, answer, &length), KRAVEL_BLOCK) << int{service};
        EXPECT_EQ(confirmation.service, service);
        EXPECT_EQ(confirmation.primitive, PRIMITIVE_CON);
        return confirmation;
    }

    // Polls in virtual time until `done` holds (bus cycles and driver work run meanwhile).
    template <class F>
    bool Eventually(F done)
    {
        for (int i = 0; i < 500; ++i) {
            if (done())
                return true;
            plat::clock::SleepFor(plat::clock::Milliseconds(10));
        }
        return done();
    }
};

TEST_P(KravelScenarioTest, DpMasterAndDpSlaveBoards)
{
    // 1. Board 0 is a DP master with one slave on its bus, board 1 a DP slave.
    ASSERT_NO_FATAL_FAILURE(AddBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    ASSERT_NO_FATAL_FAILURE(AddBoard(1, TYPE_KOLMAPCI, OPERATION_MODE_DP_SLAVE));
    const DpSlave slave{3, 0x1234, {0x13, 0x21}};   // 4 input bytes, 2 output bytes
    const Bytes inputs{0xC1, 0xC2, 0xC3, 0xC4};
    server_->AddDpSlave(0, slave, inputs);
    server_->SetBoardInfo(0, std::string("KOLMApci\nFirmware 5.47\n") + '\0');

    // 2. Open board 0 as the current board; the master gets its configuration
    // and default bus parameters.
    ASSERT_EQ(kolma_init(0, 1000, 1000), API_OK);
    EXPECT_EQ(Call(0, LAYER_FMB, FMB_SET_CONFIGURATION, blocks::FmbSetConfiguration().data).result, 0);
    fdl_bus_param masterBus{};
    ASSERT_EQ(dmtl_get_fmb_def_bus_param(BAUDRATE_1M5, 1, 0, 1, &masterBus), DMTL_FILLED);
    Bytes masterBusBytes(sizeof(masterBus));
    std::memcpy(masterBusBytes.data(), &masterBus, sizeof(masterBus));
    EXPECT_EQ(Call(0, LAYER_FMB, FMB_SET_BUSPARAMETER, masterBusBytes).result, 0);

    // 4. A receive thread waits for the confirmation while the main thread sends.
    service_descr confirmation{};
    UCHAR confirmationData[64] = {};
    USHORT confirmationLength = sizeof(confirmationData);
    USHORT received = 0xFFFF;
    plat::clock::Thread receiver([&] { received = kolma_rcv_con_ind(&confirmation, confirmationData, &confirmationLength); });

    // 3. DP_INIT_MASTER: 40 data bytes, one 48-byte write with byte 1 of the header cleared.
    UCHAR initData[40] = {1, 0xFF};
    std::memcpy(initData + 2, "KRAVEL SCENARIO", 15);
    service_descr request = Header(LAYER_DP, DP_INIT_MASTER, PRIMITIVE_REQ, 0x0307);
    EXPECT_EQ(kolma_snd_req_res(&request, initData), API_OK);
    receiver.join();
    const Bytes written = server_->LastRequest(0);
    ASSERT_EQ(written.size(), 48u);
    EXPECT_EQ(HeaderOf(written).comm_ref, 0x0007);
    EXPECT_EQ(HeaderOf(written).service, DP_INIT_MASTER);
    EXPECT_EQ(std::memcmp(written.data() + 8, initData, 35), 0);

    EXPECT_EQ(received, KRAVEL_BLOCK);
    EXPECT_EQ(confirmation.comm_ref, 0x0007);
    EXPECT_EQ(confirmation.layer, LAYER_DP_USR);
    EXPECT_EQ(confirmation.service, DP_INIT_MASTER);
    EXPECT_EQ(confirmation.primitive, PRIMITIVE_CON);
    EXPECT_EQ(confirmation.result, 0);
    EXPECT_EQ(confirmation.user_tag, 0x5A);

    // A block the board presents on its own reaches the caller with byte 1 of
    // its header cleared.
    server_->Indicate(0, Block(Header(LAYER_FDLIF_USR, 7, PRIMITIVE_IND, 0xAB07), {1, 2, 3, 4}));
    service_descr indication{};
    UCHAR indicationData[16] = {};
    USHORT indicationLength = sizeof(indicationData);
    ASSERT_EQ(kolma_rcv_con_ind(&indication, indicationData, &indicationLength), KRAVEL_BLOCK);
    EXPECT_EQ(indication.comm_ref, 0x0007);
    EXPECT_EQ(indication.primitive, PRIMITIVE_IND);
    ASSERT_EQ(indicationLength, 4);
    EXPECT_THAT(Bytes(indicationData, indicationData + 4), ElementsAreArray({1, 2, 3, 4}));

    // The slave's parameters, then STOP and OPERATE.
    const Bytes set = blocks::SlaveParameterSet(blocks::Prm(slave.ident), slave.config);
    EXPECT_EQ(Call(0, LAYER_DP, dp::DP_DOWNLOAD_BEGIN, blocks::DownloadBegin(slave.station).data).result, 0);
    EXPECT_EQ(Call(0, LAYER_DP, dp::DP_DOWNLOAD_PIECE, blocks::DownloadPiece(slave.station, 0, set).data).result, 0);
    EXPECT_EQ(Call(0, LAYER_DP, dp::DP_DOWNLOAD_END, blocks::DownloadEnd(slave.station).data).result, 0);
    EXPECT_EQ(Call(0, LAYER_DP, DP_ACT_PARAM_LOC, {0, 0x80, 0x40, 0}).result, 0);
    EXPECT_EQ(Call(0, LAYER_DP, DP_ACT_PARAM_LOC, {0, 0x80, 0xC0, 0}).result, 0);

    // 5. The process image: the slave's inputs, once the bus cycles carry them.
    UCHAR image[4] = {};
    EXPECT_TRUE(Eventually([&] {
        USHORT length = sizeof(image);
        return kolma_get_data(ID_DP_PROCESS_IMAGE, 0, &length, image) == API_OK && length == sizeof(image) &&
               Bytes(image, image + sizeof(image)) == inputs;
    })) << "image " << int{image[0]} << "," << int{image[1]} << "," << int{image[2]} << "," << int{image[3]};
    // Outputs written to the image reach the slave.
    const Bytes outputs{0xD1, 0xD2};
    ASSERT_EQ(kolma_set_data(0, kOutputImage, static_cast<USHORT>(outputs.size()), outputs.data()), API_OK);
    EXPECT_TRUE(Eventually([&] { return server_->SlaveOutputs(0, slave.station) == outputs; }));

    // 6. Versions: the library's own text and the controller's on one line.
    char apiText[KRAVEL_TEXT_SIZE];
    char controllerText[KRAVEL_TEXT_SIZE];
    ASSERT_EQ(kolma_get_versions(apiText, controllerText), API_OK);
    EXPECT_STREQ(apiText, "PROFIBUS Windows API 5.47.0.2019 (Build 2019) Dec 21 2018");
    EXPECT_STREQ(controllerText, "KOLMApci Firmware 5.47 ");

    // 7. A controller that stops answering: the driver's code reaches the
    // caller (the first request may still be placed in its area).
    server_->SetControllerResponsive(0, false);
    service_descr exitRequest = Header(LAYER_DP, DP_EXIT_MASTER, PRIMITIVE_REQ);
    USHORT result = kolma_snd_req_res(&exitRequest, nullptr);
    if (result == API_OK) {
        exitRequest = Header(LAYER_DP, DP_EXIT_MASTER, PRIMITIVE_REQ);
        result = kolma_snd_req_res(&exitRequest, nullptr);
    }
    EXPECT_EQ(result, E_IF_NO_CNTRL_RES);
    EXPECT_EQ(kolma_get_last_error(), 0xE000000Au);
    EXPECT_EQ(kravel_get_last_error(), 0xE000000Au);
    server_->SetControllerResponsive(0, true);

    // 8. Close board 0.
    EXPECT_EQ(kravel_end(0), API_OK);
    service_descr afterEnd = Header(LAYER_DP, DP_EXIT_MASTER, PRIMITIVE_REQ);
    EXPECT_EQ(kolma_snd_req_res(&afterEnd, nullptr), E_IF_NOT_OPEN);

    // 9. Board 1 starts its DP slave; a master on its bus gets the slave's
    // inputs and sends outputs, which come back with the state byte.
    ASSERT_EQ(kravel_init(1, 1000, 1000), API_OK);
    const DpSlave own{7, 0x0B0B, {0x11, 0x21}};
    EXPECT_EQ(Call(1, LAYER_DPS, DPS_START, blocks::DpsStart(own.station, own.ident, own.config).data).result, 0);
    UCHAR inputState = 0;
    const UCHAR ownInputs[2] = {0x55, 0x66};
    EXPECT_EQ(kravel_set_dps_input_data(1, ownInputs, sizeof(ownInputs), &inputState), API_OK);
    const BoardServer::DpsExchange exchange = server_->ExchangeWithDpSlave(1, own, {0xA1, 0xB2});
    EXPECT_THAT(exchange.inputs, ElementsAreArray(ownInputs));
    UCHAR output[16] = {};
    UCHAR outputLength = 0;
    UCHAR state = 0;
    EXPECT_TRUE(Eventually([&] {
        outputLength = sizeof(output);
        return kravel_get_dps_output_data(1, output, &outputLength, &state) == API_OK && outputLength == 2;
    }));
    ASSERT_EQ(outputLength, 2);
    EXPECT_THAT(Bytes(output, output + 2), ElementsAreArray({0xA1, 0xB2}));
    EXPECT_EQ(state, exchange.state);

    // 10. Default bus parameters for 12 Mbit/s as FMB_SET_BUSPARAMETER: a 28-byte write.
    fdl_bus_param busParameters{};
    ASSERT_EQ(dmtl_get_fmb_def_bus_param(BAUDRATE_12M, 5, 0, 1, &busParameters), DMTL_FILLED);
    service_descr setBus = Header(LAYER_FMB, FMB_SET_BUSPARAMETER, PRIMITIVE_REQ);
    ASSERT_EQ(kravel_snd_req_res(1, &setBus, reinterpret_cast<UCHAR*>(&busParameters)), API_OK);
    const Bytes slaveWrite = server_->LastRequest(1);
    ASSERT_EQ(slaveWrite.size(), 28u);
    EXPECT_EQ(HeaderOf(slaveWrite).service, FMB_SET_BUSPARAMETER);
    EXPECT_EQ(std::memcmp(slaveWrite.data() + 8, &busParameters, 20), 0);
}

// The same application on a board the V5 driver runs itself and on one it
// forwards to the V6 driver: start-up, parameters, STOP and OPERATE, the
// process image both ways, a diagnosis beside the cyclic data, then STOP,
// OFFLINE, DP_EXIT_MASTER and the board closed; every call answers alike.
class KravelForwardingTest : public KravelScenarioTest {};

TEST_P(KravelForwardingTest, DpMasterThroughOperateAndBack)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    const DpSlave slave{3, 0x1234, {0x13, 0x21}};   // 4 input bytes, 2 output bytes
    const Bytes inputs{0xC1, 0xC2, 0xC3, 0xC4};
    server_->AddDpSlave(0, slave, inputs);

    ASSERT_EQ(kravel_init(0, 1000, 1000), API_OK);
    EXPECT_EQ(Call(0, LAYER_FMB, FMB_SET_CONFIGURATION, blocks::FmbSetConfiguration().data).result, 0);
    fdl_bus_param bus{};
    ASSERT_EQ(dmtl_get_fmb_def_bus_param(BAUDRATE_1M5, 1, 0, 1, &bus), DMTL_FILLED);
    Bytes busBytes(sizeof(bus));
    std::memcpy(busBytes.data(), &bus, sizeof(bus));
    EXPECT_EQ(Call(0, LAYER_FMB, FMB_SET_BUSPARAMETER, busBytes).result, 0);
    EXPECT_EQ(Call(0, LAYER_DP, DP_INIT_MASTER, blocks::DpInitMaster(1).data).result, 0);
    const Bytes set = blocks::SlaveParameterSet(blocks::Prm(slave.ident), slave.config);
    EXPECT_EQ(Call(0, LAYER_DP, dp::DP_DOWNLOAD_BEGIN, blocks::DownloadBegin(slave.station).data).result, 0);
    EXPECT_EQ(Call(0, LAYER_DP, dp::DP_DOWNLOAD_PIECE, blocks::DownloadPiece(slave.station, 0, set).data).result, 0);
    EXPECT_EQ(Call(0, LAYER_DP, dp::DP_DOWNLOAD_END, blocks::DownloadEnd(slave.station).data).result, 0);
    UCHAR image[4] = {};
    USHORT length = sizeof(image);
    EXPECT_EQ(kravel_get_data(0, ID_DP_PROCESS_IMAGE, 0, &length, image), E_IF_DP_DATA_NOT_AVAILABLE) << "offline";
    EXPECT_EQ(Call(0, LAYER_DP, DP_ACT_PARAM_LOC, {0, 0x80, 0x40, 0}).result, 0);
    EXPECT_EQ(Call(0, LAYER_DP, DP_ACT_PARAM_LOC, {0, 0x80, 0xC0, 0}).result, 0);

    EXPECT_TRUE(Eventually([&] {
        length = sizeof(image);
        return kravel_get_data(0, ID_DP_PROCESS_IMAGE, 0, &length, image) == API_OK && length == sizeof(image) &&
               Bytes(image, image + sizeof(image)) == inputs;
    }));
    const Bytes outputs{0xD1, 0xD2};
    ASSERT_EQ(kravel_set_data(0, 0, kOutputImage, static_cast<USHORT>(outputs.size()), outputs.data()), API_OK);
    EXPECT_TRUE(Eventually([&] { return server_->SlaveOutputs(0, slave.station) == outputs; }));
    UCHAR back[2] = {};
    length = sizeof(back);
    EXPECT_EQ(kravel_get_data(0, ID_DP_PROCESS_IMAGE, kOutputImage, &length, back), API_OK);
    EXPECT_THAT(Bytes(back, back + length), ElementsAreArray(outputs));

    service_descr diagnosis = Call(0, LAYER_DP, DP_SLAVE_DIAG, blocks::DpSlaveDiag(slave.station).data);
    EXPECT_EQ(diagnosis.result, 0);

    EXPECT_EQ(Call(0, LAYER_DP, DP_ACT_PARAM_LOC, {0, 0x80, 0x40, 0}).result, 0);
    EXPECT_EQ(Call(0, LAYER_DP, DP_ACT_PARAM_LOC, {0, 0x80, 0x00, 0}).result, 0);
    EXPECT_EQ(Call(0, LAYER_DP, DP_EXIT_MASTER, {}).result, 0);
    EXPECT_EQ(kravel_end(0), API_OK);
}

INSTANTIATE_TEST_SUITE_P(Boards, KravelForwardingTest,
                         ::testing::Values(TavlonServer(), ForwardedServer(RISTEL_MODULE)), plat::testing::CaseName());

// The driver's open rules and the library's open state as an application meets them.
TEST_P(KravelScenarioTest, OpenStateAndTheDriversOpenRules)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    ASSERT_NO_FATAL_FAILURE(AddBoard(1, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));

    // Another reader of the Service device keeps the board from opening.
    const HANDLE reader = CreateFileW(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service", GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kolma_init(0, 0, 0), API_ERR_GENERAL);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    // Time-outs belong to a handle with read access.
    const HANDLE writer =
        CreateFileW(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(kolma_set_timeout(writer, 5, 6));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(kolma_set_timeout(reader, 5, 6));
    ULONG readTimeout = 0;
    ULONG writeTimeout = 0;
    EXPECT_TRUE(kolma_get_timeout(reader, &readTimeout, &writeTimeout));
    EXPECT_EQ(readTimeout, 5u);
    EXPECT_EQ(writeTimeout, 6u);
    EXPECT_TRUE(kolma_close(writer));
    EXPECT_TRUE(kolma_close(reader));

    // Opened once, a board stays open; another board cannot become current meanwhile.
    ASSERT_EQ(kolma_init(0, 0, 0), API_OK);
    EXPECT_EQ(kravel_init(0, 0, 0), API_OK);
    ASSERT_EQ(kravel_init(1, 0, 0), API_OK);
    EXPECT_EQ(kolma_set_default(1, 0, 0, 0), E_IF_INVALID_STATE);
    // With a read time-out of 0, nothing waiting is no block.
    service_descr header{};
    UCHAR data[16];
    USHORT length = sizeof(data);
    EXPECT_EQ(kolma_rcv_con_ind(&header, data, &length), KRAVEL_NO_BLOCK);
    EXPECT_EQ(length, 0);

    // kolma_end closes the current board only; it opens again.
    EXPECT_EQ(kolma_end(), API_OK);
    EXPECT_EQ(kolma_rcv_con_ind(&header, data, &length), E_IF_NOT_OPEN);
    EXPECT_EQ(kolma_set_default(1, 0, 0, 0), E_IF_INVALID_STATE) << "board 1 is still open";
    EXPECT_EQ(kolma_init(0, 0, 0), API_OK);
}

// The protocol driver's Management devices beside the board's devices:
// opening by kind and reading from several handles at once.
TEST_P(KravelScenarioTest, ManagementDevicesOfTheProtocolDriver)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    const HANDLE management = kolma_open_basic_management(0, 0, GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(management, INVALID_HANDLE_VALUE);
    HANDLE channels[2] = {kolma_open(management, 1, 7, GENERIC_READ), kolma_open(management, 2, 8, GENERIC_READ)};
    ASSERT_NE(channels[0], INVALID_HANDLE_VALUE);
    ASSERT_NE(channels[1], INVALID_HANDLE_VALUE);
    EXPECT_THAT(nesbor::NameQueryValues(0), ElementsAreArray({7u, 8u}));
    EXPECT_TRUE(kolma_set_queue_size(channels[0], 1));

    nesbor::Post(0, Block(Header(LAYER_DP_USR, DP_INIT_MASTER, PRIMITIVE_CON, 0x1205), {9}));
    nesbor::Post(0, Block(Header(LAYER_DP_USR, DP_EXIT_MASTER, PRIMITIVE_CON)));
    ULONG overruns = 0;
    EXPECT_TRUE(kolma_get_overrun_count(channels[1], &overruns));
    EXPECT_EQ(overruns, 1u);

    service_descr header{};
    UCHAR data[16] = {};
    USHORT length = sizeof(data);
    ASSERT_EQ(kolma_read_multi(&header, data, &length, 2, channels), KRAVEL_BLOCK);
    EXPECT_EQ(header.comm_ref, 0x0005);
    EXPECT_EQ(header.service, DP_INIT_MASTER);
    ASSERT_EQ(length, 1);
    EXPECT_EQ(data[0], 9);
    length = sizeof(data);
    EXPECT_EQ(kolma_read_multi(&header, data, &length, 2, channels), KRAVEL_NO_BLOCK);

    // The board's own devices are still free for the application.
    EXPECT_EQ(kravel_init(0, 0, 0), API_OK);
    for (HANDLE h : channels)
        EXPECT_TRUE(kolma_close(h));
    EXPECT_TRUE(kolma_close(management));
}

INSTANTIATE_TEST_SUITE_P(Servers, KravelScenarioTest, ::testing::ValuesIn(BoardServers()),
                         plat::testing::CaseName());

} // namespace
} // namespace kravel::testing
