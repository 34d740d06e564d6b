// The exported functions against drivers that answer as told: the error rule,
// reads of every size, data objects, texts, and the functions on handles the
// caller holds.
#include "Kravel/Kravel32/tests/KravelFixture.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"

#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace kravel::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class KravelApiTest : public KravelTest {
protected:
    void SetUp() override
    {
        KravelTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(AddBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
        ASSERT_NO_FATAL_FAILURE(AddBoard(1, TYPE_KOLMAPCI, OPERATION_MODE_DP_SLAVE));
    }

    static USHORT SendExit(UCHAR board)
    {
        service_descr header = Header(LAYER_DP, DP_EXIT_MASTER, PRIMITIVE_REQ);
        return kravel_snd_req_res(board, &header, nullptr);
    }
};

// ---- Error rule ----

TEST_F(KravelApiTest, DriverStatusesBecomeResults)
{
    ASSERT_EQ(kravel_init(0, 0, 0), API_OK);
    struct Case {
        NTSTATUS status;
        USHORT result;
        ULONG lastError;
    };
    const Case cases[] = {
        {IfErrorStatus(E_IF_NO_CNTRL_RES), 10, 0xE000000Au},
        {IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE), 0xF2, 0xE00000F2u},
        {IfErrorStatus(E_IF_UNKNOWN_RESULT), 0x11A, 0xE000011Au},
        // No customer bit: the system's own error is not the caller's code.
        {STATUS_ACCESS_DENIED, API_ERR_GENERAL, API_ERR_GENERAL},
        {STATUS_DEVICE_BUSY, API_ERR_GENERAL, API_ERR_GENERAL},
        // A customer status whose low half is 0 must not read as success.
        {NtStatus(0xE0010000u), API_ERR_GENERAL, 0xE0010000u},
        {NtStatus(0xE0000000u), API_ERR_GENERAL, 0xE0000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<ULONG>(c.status)));
        v5double::SetServiceWriteStatus(0, c.status);
        EXPECT_EQ(SendExit(0), c.result);
        EXPECT_EQ(kravel_get_last_error(), c.lastError);
        EXPECT_EQ(kolma_get_last_error(), c.lastError);
    }
}

TEST_F(KravelApiTest, FunctionsNeedTheirHandle)
{
    UCHAR data[8] = {};
    USHORT length = sizeof(data);
    service_descr header{};
    EXPECT_EQ(SendExit(0), E_IF_NOT_OPEN);
    EXPECT_EQ(kravel_rcv_con_ind(0, &header, data, &length), E_IF_NOT_OPEN);
    EXPECT_EQ(kravel_get_data(0, ID_DP_PROCESS_IMAGE, 0, &length, data), E_IF_NOT_OPEN);
    EXPECT_EQ(kravel_set_data(0, 0, 0, 1, data), E_IF_NOT_OPEN);
    UCHAR small = 1;
    UCHAR state = 0;
    EXPECT_EQ(kravel_get_dps_input_data(1, data, &small, &state), E_IF_NOT_OPEN);
    EXPECT_EQ(kravel_get_dps_output_data(1, data, &small, &state), E_IF_NOT_OPEN);
    EXPECT_EQ(kravel_set_dps_input_data(1, data, 1, &state), E_IF_NOT_OPEN);

    // A DP-slave board has no DpData handle, a DP master none of the DP-slave handles.
    ASSERT_EQ(kravel_init(0, 0, 0), API_OK);
    ASSERT_EQ(kravel_init(1, 0, 0), API_OK);
    EXPECT_EQ(kravel_get_data(1, ID_DP_PROCESS_IMAGE, 0, &length, data), E_IF_NOT_OPEN);
    EXPECT_EQ(kravel_get_dps_output_data(0, data, &small, &state), E_IF_NOT_OPEN);
}

TEST_F(KravelApiTest, SetTimeoutsNeedsReadAccess)
{
    const HANDLE writer =
        CreateFileW(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(kolma_set_timeout(writer, 5, 6));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(v5double::Timeouts(0).has_value());
    EXPECT_TRUE(kolma_close(writer));
}

// ---- Service reads ----

TEST_F(KravelApiTest, ReceiveWithNothingWaitingGivesNoBlock)
{
    ASSERT_EQ(kravel_init(0, 0, 0), API_OK);
    service_descr header{};
    UCHAR data[16];
    USHORT length = sizeof(data);
    EXPECT_EQ(kravel_rcv_con_ind(0, &header, data, &length), KRAVEL_NO_BLOCK);
    EXPECT_EQ(length, 0);
}

TEST_F(KravelApiTest, ReceiveSplitsHeaderAndData)
{
    ASSERT_EQ(kolma_init(0, 0, 0), API_OK);
    v5double::QueueServiceBlock(0, Block(Header(LAYER_FMB_USR, 28, PRIMITIVE_IND, 0xFF42, -3), {9, 8, 7}));
    v5double::QueueServiceBlock(0, Block(Header(LAYER_DP_USR, 3, PRIMITIVE_CON, 0x0101)));
    service_descr header{};
    UCHAR data[16] = {};
    USHORT length = sizeof(data);
    ASSERT_EQ(kolma_rcv_con_ind(&header, data, &length), KRAVEL_BLOCK);
    EXPECT_EQ(header.comm_ref, 0x0042);
    EXPECT_EQ(header.layer, LAYER_FMB_USR);
    EXPECT_EQ(header.service, 28);
    EXPECT_EQ(header.result, -3);
    EXPECT_THAT(Bytes(data, data + length), ElementsAre(9, 8, 7));

    // A block with no data.
    length = sizeof(data);
    ASSERT_EQ(kolma_rcv_con_ind(&header, data, &length), KRAVEL_BLOCK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(header.comm_ref, 0x0001);
}

TEST_F(KravelApiTest, ReadsShorterThanAHeaderAreRefused)
{
    ASSERT_EQ(kravel_init(0, 0, 0), API_OK);
    for (size_t size = 1; size < SERVICE_DESCR_SIZE; ++size) {
        SCOPED_TRACE(size);
        v5double::QueueServiceBlock(0, Bytes(size, 0xEE));
        service_descr header{};
        UCHAR data[16];
        std::memset(data, 0x55, sizeof(data));
        USHORT length = sizeof(data);
        EXPECT_EQ(kravel_rcv_con_ind(0, &header, data, &length), API_ERR_GENERAL);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
        EXPECT_EQ(data[0], 0x55) << "nothing is copied";
    }
}

TEST_F(KravelApiTest, ABlockLargerThanTheRoomFailsInTheDriver)
{
    ASSERT_EQ(kravel_init(0, 0, 0), API_OK);
    v5double::QueueServiceBlock(0, Block(Header(LAYER_DP_USR, 3, PRIMITIVE_CON), Bytes(10, 1)));
    service_descr header{};
    UCHAR data[16];
    USHORT length = 9;
    EXPECT_EQ(kravel_rcv_con_ind(0, &header, data, &length), E_IF_INVALID_DATA_SIZE);
}

TEST_F(KravelApiTest, AFailedReadGivesTheDriversCode)
{
    ASSERT_EQ(kravel_init(0, 0, 0), API_OK);
    v5double::SetServiceReadStatus(0, IfErrorStatus(E_IF_NO_PARALLEL_SERVICES));
    service_descr header{};
    UCHAR data[16];
    USHORT length = sizeof(data);
    EXPECT_EQ(kravel_rcv_con_ind(0, &header, data, &length), E_IF_NO_PARALLEL_SERVICES);
}

// ---- Data objects and process data ----

TEST_F(KravelApiTest, ProcessImageReadAndWriteAtAnOffset)
{
    ASSERT_EQ(kravel_init(0, 0, 0), API_OK);
    v5double::SetProcessImage(0, {10, 11, 12, 13, 14, 15});
    UCHAR buffer[8] = {};
    USHORT length = sizeof(buffer);
    ASSERT_EQ(kravel_get_data(0, ID_DP_PROCESS_IMAGE, 2, &length, buffer), API_OK);
    EXPECT_THAT(Bytes(buffer, buffer + length), ElementsAre(12, 13, 14, 15));

    const UCHAR output[] = {0xA1, 0xA2};
    ASSERT_EQ(kravel_set_data(0, 0, 0x0104, sizeof(output), output), API_OK);
    const auto writes = v5double::DpDataWrites(0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 0x0104u);
    EXPECT_THAT(writes[0].bytes, ElementsAre(0xA1, 0xA2));

    v5double::SetDpDataStatus(0, IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE));
    length = sizeof(buffer);
    EXPECT_EQ(kravel_get_data(0, ID_DP_PROCESS_IMAGE, 0, &length, buffer), 0xF2);
    EXPECT_EQ(kravel_set_data(0, 0, 0, sizeof(output), output), 0xF2);
}

TEST_F(KravelApiTest, BoardDataObjects)
{
    v5double::SetSerialNumber(0, 0x01020304);
    v5double::SetBoardInfo(0, "KOLMApci V5.47");
    UCHAR buffer[32] = {};
    USHORT length = 4;
    ASSERT_EQ(kravel_get_data(0, ID_SERIAL_NUMBER, 0, &length, buffer), API_OK);
    EXPECT_EQ(length, 4);
    ULONG serial = 0;
    std::memcpy(&serial, buffer, 4);
    EXPECT_EQ(serial, 0x01020304u);

    length = sizeof(buffer);
    ASSERT_EQ(kravel_get_data(0, ID_BOARD_INFO, 5, &length, buffer), API_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "pci V5.47");

    length = sizeof(buffer);
    ASSERT_EQ(kravel_get_data(0, ID_EXCEPTION_INFO, 0, &length, buffer), API_OK);
    EXPECT_EQ(length, EXCEPTION_INFO_SIZE);

    // The board device is opened without read or write access and closed again.
    EXPECT_THAT(v5double::CreateAccess(0, V5Device::Board),
                ::testing::Each(LacksAccess(FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA)));
    EXPECT_EQ(v5double::OpenHandles(0, V5Device::Board), 0u);
    EXPECT_THAT(v5double::DataRequests(0),
                ElementsAre(std::pair<UCHAR, USHORT>{ID_SERIAL_NUMBER, 0}, std::pair<UCHAR, USHORT>{ID_BOARD_INFO, 5},
                            std::pair<UCHAR, USHORT>{ID_EXCEPTION_INFO, 0}));

    ULONG number = 0;
    EXPECT_EQ(kravel_get_serial_device_number(0, &number), API_OK);
    EXPECT_EQ(number, 0x01020304u);

    // A failed request empties the length; unknown ids are refused before any call.
    v5double::SetDataStatus(0, IfErrorStatus(E_IF_BUSY));
    length = sizeof(buffer);
    EXPECT_EQ(kravel_get_data(0, ID_BOARD_INFO, 0, &length, buffer), E_IF_BUSY);
    EXPECT_EQ(length, 0);
    for (UCHAR id : {0, 127, 129, 130, 144, 243, 255}) {
        length = sizeof(buffer);
        EXPECT_EQ(kravel_get_data(0, id, 0, &length, buffer), E_IF_NOT_SUPPORTED) << int{id};
    }
    // A board without devices.
    length = sizeof(buffer);
    EXPECT_EQ(kravel_get_data(7, ID_SERIAL_NUMBER, 0, &length, buffer), API_ERR_GENERAL);
}

TEST_F(KravelApiTest, DpSlaveReadsGiveDataAndStateByte)
{
    ASSERT_EQ(kravel_init(1, 0, 0), API_OK);
    v5double::SetDpsOutput(1, {1, 2, 3}, 0x31);
    UCHAR data[8] = {};
    UCHAR length = 4;
    UCHAR state = 0;
    ASSERT_EQ(kravel_get_dps_output_data(1, data, &length, &state), API_OK);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(state, 0x31);
    EXPECT_THAT(Bytes(data, data + 3), ElementsAre(1, 2, 3));

    // Too little room: the driver refuses and the length is emptied.
    length = 2;
    EXPECT_EQ(kravel_get_dps_output_data(1, data, &length, &state), E_IF_INVALID_DATA_SIZE);
    EXPECT_EQ(length, 0);

    // No data: the device returns one byte 0.
    v5double::SetDpsOutput(1, {}, 0);
    length = 4;
    state = 9;
    ASSERT_EQ(kravel_get_dps_output_data(1, data, &length, &state), API_OK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(state, 0);

    // The largest length: 255 data bytes and the state byte fill the 256-byte buffer.
    Bytes full(255);
    for (unsigned i = 0; i < full.size(); ++i)
        full[i] = static_cast<UCHAR>(i);
    v5double::SetDpsInput(1, full, 0x44);
    UCHAR big[255];
    length = 255;
    ASSERT_EQ(kravel_get_dps_input_data(1, big, &length, &state), API_OK);
    EXPECT_EQ(length, 255);
    EXPECT_EQ(state, 0x44);
    EXPECT_THAT(Bytes(big, big + 255), ElementsAreArray(full));

    const UCHAR input[] = {7, 7, 7};
    state = 0;
    ASSERT_EQ(kravel_set_dps_input_data(1, input, sizeof(input), &state), API_OK);
    EXPECT_EQ(state, 0x44);
    EXPECT_THAT(v5double::DpsInputWrites(1), ElementsAre(Bytes{7, 7, 7}));
}

// ---- Texts ----

TEST_F(KravelApiTest, ControllerTextIsOneTerminatedLine)
{
    // 150 bytes without a terminator: both texts stop at byte 99.
    std::string info(150, 'a');
    info[10] = '\n';
    info[120] = '\n';
    v5double::SetBoardInfo(0, info);
    char api[KRAVEL_TEXT_SIZE];
    char controller[KRAVEL_TEXT_SIZE + 8];
    std::memset(controller, 'Z', sizeof(controller));
    ASSERT_EQ(kravel_get_versions(0, api, controller), API_OK);
    EXPECT_EQ(std::strlen(controller), 99u);
    EXPECT_EQ(controller[10], ' ');
    EXPECT_EQ(controller[KRAVEL_TEXT_SIZE], 'Z') << "nothing past the caller's 100 bytes";
    EXPECT_EQ(v5double::DataRequests(0).back(), (std::pair<UCHAR, USHORT>{ID_BOARD_INFO, 0}));

    ASSERT_EQ(kolma_set_default(0, 0, 0, 0), API_OK);
    std::memset(controller, 'Z', sizeof(controller));
    ASSERT_EQ(kolma_get_versions(api, controller), API_OK);
    EXPECT_EQ(std::strlen(controller), 99u);

    // A short text without a terminator ends where the driver's bytes end;
    // newlines after the terminator stay.
    v5double::SetBoardInfo(0, std::string("V1\nV2\0\n\n", 8).substr(0, 5));
    std::memset(controller, 'Z', sizeof(controller));
    ASSERT_EQ(kravel_get_versions(0, api, controller), API_OK);
    EXPECT_STREQ(controller, "V1 V2");
    v5double::SetBoardInfo(0, std::string("V1\nV2\0\n\n", 8));
    ASSERT_EQ(kravel_get_versions(0, api, controller), API_OK);
    EXPECT_STREQ(controller, "V1 V2");
    EXPECT_EQ(controller[6], '\n');
}

TEST_F(KravelApiTest, ControllerTextWithoutAController)
{
    char api[KRAVEL_TEXT_SIZE];
    char controller[KRAVEL_TEXT_SIZE];
    v5double::SetDataStatus(0, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(kravel_get_versions(0, api, controller), API_OK);
    EXPECT_STREQ(controller, "controller not initialized");
    // No board at all.
    ASSERT_EQ(kravel_get_versions(42, api, controller), API_OK);
    EXPECT_STREQ(controller, "controller not initialized");
    EXPECT_STREQ(api, "PROFIBUS Windows API 5.47.0.2019 (Build 2019) Dec 21 2018");
}

TEST_F(KravelApiTest, ControllerInfoAndSerial)
{
    v5double::SetBoardInfo(0, std::string(140, 'v'));
    v5double::SetSerialNumber(0, 77);
    char version[KRAVEL_TEXT_SIZE];
    ULONG serial = 0;
    ASSERT_TRUE(kolma_get_cntrl_info(0, version, &serial));
    EXPECT_EQ(std::strlen(version), 99u);
    EXPECT_EQ(serial, 77u);
    EXPECT_THAT(v5double::CreateAccess(0, V5Device::Board),
                ElementsAre(AllOf(HasAccess(FILE_GENERIC_READ), LacksAccess(FILE_WRITE_DATA))));
    EXPECT_EQ(v5double::OpenHandles(0, V5Device::Board), 0u);

    v5double::SetDataStatus(0, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(kolma_get_cntrl_info(0, version, &serial));
    EXPECT_STREQ(version, "");
    EXPECT_FALSE(kolma_get_cntrl_info(42, version, &serial));
    EXPECT_STREQ(version, "");
}

// ---- Handles of the caller ----

class KravelHandleTest : public KravelApiTest {
protected:
    void SetUp() override
    {
        KravelApiTest::SetUp();
        management_ = kolma_open_basic_management(0, 0, GENERIC_READ | GENERIC_WRITE);
        ASSERT_NE(management_, INVALID_HANDLE_VALUE);
    }

    void TearDown() override
    {
        if (management_ != INVALID_HANDLE_VALUE)
            kolma_close(management_);
        KravelApiTest::TearDown();
    }

    HANDLE management_ = INVALID_HANDLE_VALUE;
};

TEST_F(KravelHandleTest, OpenByKindAsksTheManagementDevice)
{
    for (ULONG kind : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u}) {
        SCOPED_TRACE(kind);
        nesbor::SetDeviceName(0, kind, kind % 2 != 0 ? "\\\\.\\PROFIBUS\\Board0\\Pb0\\Channel1"
                                                               : "\\\\.\\profibus\\board0\\pb0\\channel2");
        const HANDLE channel = kolma_open(management_, kind, 100 + kind, GENERIC_READ);
        ASSERT_NE(channel, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(kolma_close(channel));
    }
    EXPECT_THAT(nesbor::NameQueryValues(0), ElementsAre(101, 102, 103, 104, 105, 106, 107, 109));
    EXPECT_THAT(nesbor::ChannelCreateAccess(0),
                ::testing::Each(AllOf(HasAccess(FILE_GENERIC_READ), LacksAccess(FILE_WRITE_DATA))));
}

TEST_F(KravelHandleTest, OpenOfAnUnknownKindIsRefused)
{
    for (ULONG kind : {0u, 8u, 10u, 0xFFFFFFFFu}) {
        SetLastError(0);
        EXPECT_EQ(kolma_open(management_, kind, 0, GENERIC_READ), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(nesbor::NameQueryValues(0).empty());
}

TEST_F(KravelHandleTest, NamesOutsideTheDeviceNamespaceAreRefused)
{
    const std::string names[] = {
        "C:\\kravel.txt",
        "kravel.txt",
        "\\\\.\\C:\\kravel.txt",
        "\\\\.\\C:",
        "\\\\.\\PROFIBUS\\..\\C:\\kravel.txt",
        "\\\\.\\PROFIBUS\\Board0\\..\\Board0\\Pb0\\Channel1",
        "\\\\.\\PROFIBUS/Board0/Pb0/Channel1",
        "\\\\?\\C:\\kravel.txt",
        "\\\\.\\",
        "",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        nesbor::SetDeviceName(0, 1, name);
        SetLastError(0);
        EXPECT_EQ(kolma_open(management_, 1, 0, GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    EXPECT_TRUE(nesbor::ChannelCreateAccess(0).empty());
    EXPECT_FALSE(std::filesystem::exists(root_.Path() / "kravel.txt"));
}

TEST_F(KravelHandleTest, OpenAlwaysNeverCreatesADevice)
{
    nesbor::SetDeviceName(0, 1, "\\\\.\\PROFIBUS\\Board0\\Pb0\\NoSuchDevice");
    EXPECT_EQ(kolma_open(management_, 1, 0, GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(kolma_open(management_, 1, 0, GENERIC_READ), INVALID_HANDLE_VALUE);
}

TEST_F(KravelHandleTest, TheNameEndsAtTheReturnedLength)
{
    // The driver's bytes carry no terminator. A full 128-byte answer is cut to
    // 127 characters: the device sees the rest of the name after its own, one
    // character short.
    const std::string device = "\\\\.\\PROFIBUS\\Board0\\Pb0\\Channel1";
    const std::string rest = "\\" + std::string(128 - device.size() - 1, 'q');
    nesbor::SetDeviceName(0, 1, device + rest);
    HANDLE channel = kolma_open(management_, 1, 0, GENERIC_READ);
    ASSERT_NE(channel, INVALID_HANDLE_VALUE);
    kolma_close(channel);
    nesbor::SetDeviceName(0, 1, device);
    channel = kolma_open(management_, 1, 0, GENERIC_READ);
    ASSERT_NE(channel, INVALID_HANDLE_VALUE);
    kolma_close(channel);
    const std::u16string cut(rest.begin(), rest.end() - 1);
    EXPECT_THAT(nesbor::ChannelCreateNames(0), ElementsAre(cut, u""));
}

TEST_F(KravelHandleTest, QueueSizeAndOverrunCount)
{
    const HANDLE channel = kolma_open(management_, 1, 0, GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(channel, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(kolma_set_queue_size(channel, 2));
    EXPECT_EQ(nesbor::QueueSize(0), 2u);
    ULONG value = 0;
    EXPECT_TRUE(kolma_get_queue_size(channel, &value));
    EXPECT_EQ(value, 2u);
    // Blocks posted to a full queue are dropped and counted.
    for (int i = 0; i < 7; ++i)
        nesbor::Post(0, Block(Header(LAYER_DP_USR, 3, PRIMITIVE_IND)));
    EXPECT_TRUE(kolma_get_overrun_count(channel, &value));
    EXPECT_EQ(value, 5u);
    // The V5 driver's devices do not serve them.
    const HANDLE service =
        CreateFileW(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(kolma_get_queue_size(service, &value));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    kolma_close(service);
    kolma_close(channel);
}

TEST_F(KravelHandleTest, ReadMultiSplitsTheAnswerOfTheFirstHandlesServer)
{
    HANDLE handles[2] = {kolma_open(management_, 1, 0, GENERIC_READ), kolma_open(management_, 2, 0, GENERIC_READ)};
    ASSERT_NE(handles[0], INVALID_HANDLE_VALUE);
    ASSERT_NE(handles[1], INVALID_HANDLE_VALUE);
    nesbor::Post(0, Block(Header(LAYER_FDLIF_USR, 7, PRIMITIVE_IND, 0x9911), {5, 6}));

    service_descr header{};
    UCHAR data[16] = {};
    USHORT length = sizeof(data);
    ASSERT_EQ(kolma_read_multi(&header, data, &length, 2, handles), KRAVEL_BLOCK);
    EXPECT_EQ(header.comm_ref, 0x0011);
    EXPECT_EQ(header.layer, LAYER_FDLIF_USR);
    EXPECT_THAT(Bytes(data, data + length), ElementsAre(5, 6));
    EXPECT_THAT(nesbor::ReadMultiHandles(0),
                ElementsAre(reinterpret_cast<uintptr_t>(handles[0]), reinterpret_cast<uintptr_t>(handles[1])));

    length = sizeof(data);
    EXPECT_EQ(kolma_read_multi(&header, data, &length, 2, handles), KRAVEL_NO_BLOCK);
    EXPECT_EQ(length, 0);

    nesbor::Post(0, Bytes(3, 1));
    length = sizeof(data);
    EXPECT_EQ(kolma_read_multi(&header, data, &length, 2, handles), API_ERR_GENERAL);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

    kolma_close(handles[0]);
    kolma_close(handles[1]);
}

TEST_F(KravelHandleTest, TimeoutsOnAServiceHandle)
{
    const HANDLE reader = CreateFileW(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service", GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(kolma_set_timeout(reader, 250, 0xFFFFFFFF));
    ULONG readTimeout = 0;
    ULONG writeTimeout = 0;
    ASSERT_TRUE(kolma_get_timeout(reader, &readTimeout, &writeTimeout));
    EXPECT_EQ(readTimeout, 250u);
    EXPECT_EQ(writeTimeout, 0xFFFFFFFFu);

    // A device that answers with fewer than 8 bytes.
    v5double::SetTimeoutsAnswerLength(0, 4);
    readTimeout = writeTimeout = 1;
    EXPECT_FALSE(kolma_get_timeout(reader, &readTimeout, &writeTimeout));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(readTimeout, 1u);
    EXPECT_TRUE(kolma_close(reader));
}

TEST_F(KravelHandleTest, PlainReadsWritesAndClose)
{
    const HANDLE service = CreateFileW(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service", GENERIC_READ | GENERIC_WRITE, 0,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(service, INVALID_HANDLE_VALUE);
    const Bytes block = Block(Header(LAYER_DP, 2, PRIMITIVE_REQ), {1, 2});
    EXPECT_EQ(kolma_write_data(service, block.data(), static_cast<USHORT>(block.size())), API_OK);
    EXPECT_THAT(v5double::ServiceWrites(0), ElementsAre(block));
    EXPECT_EQ(kolma_write_data(service, block.data(), 3), E_IF_INVALID_DATA_SIZE);

    v5double::QueueServiceBlock(0, block);
    UCHAR buffer[32];
    USHORT length = sizeof(buffer);
    ASSERT_EQ(kolma_read_data(service, buffer, &length), API_OK);
    EXPECT_THAT(Bytes(buffer, buffer + length), ElementsAreArray(block));

    // Through kolma_read_service and kolma_write_service on the caller's handle.
    service_descr header = Header(LAYER_DP, 2, PRIMITIVE_REQ, 0x7701);
    UCHAR data[2] = {3, 4};
    EXPECT_EQ(kolma_write_service(service, &header, data), API_OK);
    v5double::QueueServiceBlock(0, Block(Header(LAYER_DP_USR, 2, PRIMITIVE_CON, 0x7701), {3}));
    UCHAR received[4];
    length = sizeof(received);
    EXPECT_EQ(kolma_read_service(service, &header, received, &length), KRAVEL_BLOCK);
    EXPECT_EQ(length, 1);

    v5double::SetServiceReadStatus(0, IfErrorStatus(E_IF_FATAL_ERROR));
    length = sizeof(buffer);
    EXPECT_EQ(kolma_read_data(service, buffer, &length), E_IF_FATAL_ERROR);
    EXPECT_EQ(length, 0);

    EXPECT_TRUE(kolma_close(service));
    EXPECT_FALSE(kolma_close(service));
}

TEST_F(KravelHandleTest, BasicManagementOfABoardWithoutOne)
{
    EXPECT_EQ(kolma_open_basic_management(5, 0, GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

} // namespace
} // namespace kravel::testing
