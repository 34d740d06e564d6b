// An application's whole use of the library, through the exported functions,
// the Win32 device calls and the kernel layer to the driver serving the boards.
#include "Kravel/Kravel32/tests/KravelFixture.h"

#include "Kravel/Kravel32/Dremic.h"
#include "Platform/Base/Status.h"

#include <gmock/gmock.h>

#include <cstring>
#include <thread>

namespace kravel::testing {
namespace {

using ::testing::ElementsAreArray;

class KravelScenarioTest : public KravelServerTest {};

TEST_P(KravelScenarioTest, DpMasterAndDpSlaveBoards)
{
    // 1. Board 0 is a DP master, board 1 a DP slave.
    AddBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER);
    AddBoard(1, TYPE_KOLMAPCI, OPERATION_MODE_DP_SLAVE);

    // 2. Open board 0 as the current board.
    ASSERT_EQ(kolma_init(0, 1000, 1000), API_OK);

    // 4. A receive thread waits for the confirmation while the main thread sends.
    service_descr confirmation{};
    UCHAR confirmationData[64] = {};
    USHORT confirmationLength = sizeof(confirmationData);
    USHORT received = 0xFFFF;
    std::thread receiver([&] { received = kolma_rcv_con_ind(&confirmation, confirmationData, &confirmationLength); });

    // 3. DP_INIT_MASTER: 40 data bytes, one 48-byte write.
    UCHAR initData[40];
    for (unsigned i = 0; i < sizeof(initData); ++i)
        initData[i] = static_cast<UCHAR>(i + 1);
    service_descr request = Header(LAYER_DP, DP_INIT_MASTER, PRIMITIVE_REQ, 0x0307);
    ASSERT_EQ(kolma_snd_req_res(&request, initData), API_OK);
    const std::vector<Bytes> writes = server_->ServiceWrites(0);
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0].size(), 48u);
    EXPECT_EQ(HeaderOf(writes[0]).comm_ref, 0x0007);
    EXPECT_EQ(HeaderOf(writes[0]).service, DP_INIT_MASTER);

    server_->Answer(0, Block(Header(LAYER_DP_USR, DP_INIT_MASTER, PRIMITIVE_CON, 0xAB07), {1, 2, 3, 4}));
    receiver.join();
    EXPECT_EQ(received, KRAVEL_BLOCK);
    EXPECT_EQ(confirmation.comm_ref, 0x0007) << "byte 1 of the header is cleared";
    EXPECT_EQ(confirmation.layer, LAYER_DP_USR);
    EXPECT_EQ(confirmation.primitive, PRIMITIVE_CON);
    EXPECT_EQ(confirmation.user_tag, 0x5A);
    ASSERT_EQ(confirmationLength, 4);
    EXPECT_THAT(Bytes(confirmationData, confirmationData + 4), ElementsAreArray({1, 2, 3, 4}));

    // 5. The process image.
    Bytes image(64);
    for (unsigned i = 0; i < image.size(); ++i)
        image[i] = static_cast<UCHAR>(0xC0 + i);
    server_->SetProcessImage(0, image);
    UCHAR imageBytes[16] = {};
    USHORT imageLength = sizeof(imageBytes);
    ASSERT_EQ(kolma_get_data(ID_DP_PROCESS_IMAGE, 8, &imageLength, imageBytes), API_OK);
    ASSERT_EQ(imageLength, 16);
    EXPECT_THAT(Bytes(imageBytes, imageBytes + 16), ElementsAreArray(image.begin() + 8, image.begin() + 24));

    // 6. Versions: the library's own text and the controller's on one line.
    server_->SetBoardInfo(0, std::string("KOLMApci\nFirmware 5.47\n") + '\0');
    char apiText[KRAVEL_TEXT_SIZE];
    char controllerText[KRAVEL_TEXT_SIZE];
    ASSERT_EQ(kolma_get_versions(apiText, controllerText), API_OK);
    EXPECT_STREQ(apiText, "PROFIBUS Windows API 5.47.0.2019 (Build 2019) Dec 21 2018");
    EXPECT_STREQ(controllerText, "KOLMApci Firmware 5.47 ");

    // 7. A controller that stops answering: the driver's code reaches the caller.
    server_->SetControllerResponsive(0, false);
    service_descr exitRequest = Header(LAYER_DP, DP_EXIT_MASTER, PRIMITIVE_REQ);
    EXPECT_EQ(kolma_snd_req_res(&exitRequest, nullptr), E_IF_NO_CNTRL_RES);
    EXPECT_EQ(kolma_get_last_error(), 0xE000000Au);
    EXPECT_EQ(kravel_get_last_error(), 0xE000000Au);
    server_->SetControllerResponsive(0, true);

    // 8. Close board 0.
    EXPECT_EQ(kravel_end(0), API_OK);
    service_descr afterEnd = Header(LAYER_DP, DP_EXIT_MASTER, PRIMITIVE_REQ);
    EXPECT_EQ(kolma_snd_req_res(&afterEnd, nullptr), E_IF_NOT_OPEN);

    // 9. Board 1: DP-slave output data and the state byte.
    ASSERT_EQ(kravel_init(1, 0, 0), API_OK);
    server_->SetDpsOutput(1, {0x11, 0x22, 0x33}, 0x80);
    UCHAR output[16] = {};
    UCHAR outputLength = sizeof(output);
    UCHAR state = 0;
    ASSERT_EQ(kravel_get_dps_output_data(1, output, &outputLength, &state), API_OK);
    ASSERT_EQ(outputLength, 3);
    EXPECT_THAT(Bytes(output, output + 3), ElementsAreArray({0x11, 0x22, 0x33}));
    EXPECT_EQ(state, 0x80);

    // 10. Default bus parameters for 12 Mbit/s as FMB_SET_BUSPARAMETER: a 28-byte write.
    fdl_bus_param busParameters{};
    ASSERT_EQ(dmtl_get_fmb_def_bus_param(BAUDRATE_12M, 2, 0, 1, &busParameters), DMTL_FILLED);
    service_descr setBus = Header(LAYER_FMB, FMB_SET_BUSPARAMETER, PRIMITIVE_REQ);
    ASSERT_EQ(kravel_snd_req_res(1, &setBus, reinterpret_cast<UCHAR*>(&busParameters)), API_OK);
    const std::vector<Bytes> slaveWrites = server_->ServiceWrites(1);
    ASSERT_EQ(slaveWrites.size(), 1u);
    ASSERT_EQ(slaveWrites[0].size(), 28u);
    EXPECT_EQ(std::memcmp(slaveWrites[0].data() + 8, &busParameters, 20), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, KravelScenarioTest, ::testing::ValuesIn(BoardServers()), ServerName);

} // namespace
} // namespace kravel::testing
