// The V5 interface as peers see it: control-code values with their method and
// access, record layouts byte by byte, device names and which devices a mode has.
#include "Include/BusParameters.h"
#include "Include/IoControlCodes.h"
#include "Include/V5Interface.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Sizes applications and drivers exchange.
static_assert(sizeof(service_descr) == 8);
static_assert(sizeof(data_object_request) == 6);
static_assert(sizeof(service_timeouts) == 8);
static_assert(sizeof(v5_board_configuration) == 128);
static_assert(sizeof(device_configuration) == 48);
static_assert(sizeof(board_statistics) == 240);
static_assert(sizeof(output_bit_request) == 4);
static_assert(sizeof(analyzer_telegram_header) == 12);
static_assert(sizeof(dp_bus_param) == 66);
static_assert(sizeof(fdl_bus_param) == 20);
static_assert(sizeof(fdl_bus_param_ext) == 26);

struct CodeCase {
    const char* name;
    ULONG code;
    ULONG value;
    ULONG method;
    ULONG access;
};

const CodeCase kCodes[] = {
    {"GET_DEVICE_NAME_1", IOCTL_KOLMA_GET_DEVICE_NAME_1, 0x80002000, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_DEVICE_NAME_2", IOCTL_KOLMA_GET_DEVICE_NAME_2, 0x80002004, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_DEVICE_NAME_3", IOCTL_KOLMA_GET_DEVICE_NAME_3, 0x80002008, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_DEVICE_NAME_4", IOCTL_KOLMA_GET_DEVICE_NAME_4, 0x8000200C, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_DEVICE_NAME_5", IOCTL_KOLMA_GET_DEVICE_NAME_5, 0x80002010, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_DEVICE_NAME_6", IOCTL_KOLMA_GET_DEVICE_NAME_6, 0x80002014, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_DEVICE_NAME_7", IOCTL_KOLMA_GET_DEVICE_NAME_7, 0x80002018, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_DEVICE_NAME_9", IOCTL_KOLMA_GET_DEVICE_NAME_9, 0x80002038, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"SET_TIMEOUTS", IOCTL_KOLMA_SET_TIMEOUTS, 0x80006020, METHOD_BUFFERED, FILE_READ_ACCESS},
    {"GET_TIMEOUTS", IOCTL_KOLMA_GET_TIMEOUTS, 0x80002024, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"SET_QUEUE_SIZE", IOCTL_KOLMA_SET_QUEUE_SIZE, 0x80002028, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_QUEUE_SIZE", IOCTL_KOLMA_GET_QUEUE_SIZE, 0x8000202C, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_OVERRUN_COUNT", IOCTL_KOLMA_GET_OVERRUN_COUNT, 0x80002030, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"READ_MULTI", IOCTL_KOLMA_READ_MULTI, 0x80002034, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_DATA", IOCTL_KOLMA_GET_DATA, 0x8000203C, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"SET_DPS_INPUT_DATA", IOCTL_KOLMA_SET_DPS_INPUT_DATA, 0x80002041, METHOD_IN_DIRECT, FILE_ANY_ACCESS},
    {"SET_OUTPUT_BIT", IOCTL_KOLMA_SET_OUTPUT_BIT, 0x8000A044, METHOD_BUFFERED, FILE_WRITE_ACCESS},
    {"CLEAR_OUTPUT_BIT", IOCTL_KOLMA_CLEAR_OUTPUT_BIT, 0x8000A048, METHOD_BUFFERED, FILE_WRITE_ACCESS},
    {"GET_LINK_STATE", IOCTL_KOLMA_GET_LINK_STATE, 0x8000204C, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"WRITE_PORT", IOCTL_KOLMA_WRITE_PORT, 0x8000A260, METHOD_BUFFERED, FILE_WRITE_ACCESS},
    {"READ_PORT", IOCTL_KOLMA_READ_PORT, 0x80006264, METHOD_BUFFERED, FILE_READ_ACCESS},
    {"WRITE_DPRAM", IOCTL_KOLMA_WRITE_DPRAM, 0x8000A268, METHOD_BUFFERED, FILE_WRITE_ACCESS},
    {"READ_DPRAM", IOCTL_KOLMA_READ_DPRAM, 0x8000226E, METHOD_OUT_DIRECT, FILE_ANY_ACCESS},
    {"GET_STATISTICS", IOCTL_KOLMA_GET_STATISTICS, 0x80002270, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"NOP_2274", IOCTL_KOLMA_NOP_2274, 0x80002274, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"NOP_2278", IOCTL_KOLMA_NOP_2278, 0x80002278, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"NOP_227C", IOCTL_KOLMA_NOP_227C, 0x8000227C, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"NOP_2282", IOCTL_KOLMA_NOP_2282, 0x80002282, METHOD_OUT_DIRECT, FILE_ANY_ACCESS},
    {"BOARD_REMOVAL", IOCTL_KOLMA_BOARD_REMOVAL, 0x8000228C, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"CLEAR_STATISTICS", IOCTL_KOLMA_CLEAR_STATISTICS, 0x80002290, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_BOARD_CONFIGURATION", IOCTL_KOLMA_GET_BOARD_CONFIGURATION, 0x80002294, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_SYMBOLIC_NODE_NAME", IOCTL_KOLMA_GET_SYMBOLIC_NODE_NAME, 0x80002298, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_OPERATION_MODE", IOCTL_KOLMA_GET_OPERATION_MODE, 0x8000229C, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"PNP_GET_CONFIGURATION", IOCTL_KOLMA_PNP_GET_CONFIGURATION, 0x800022A8, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_DEVICE_CONFIGURATION", IOCTL_KOLMA_GET_DEVICE_CONFIGURATION, 0x800022BC, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"GET_BOARD_TYPE", IOCTL_KOLMA_GET_BOARD_TYPE, 0x800022C0, METHOD_BUFFERED, FILE_ANY_ACCESS},
    {"ANALYZER_SEND", IOCTL_KOLMA_ANALYZER_SEND, 0x9000A042, METHOD_OUT_DIRECT, FILE_WRITE_ACCESS},
    {"ANALYZER_READ", IOCTL_KOLMA_ANALYZER_READ, 0x90006046, METHOD_OUT_DIRECT, FILE_READ_ACCESS},
    {"ANALYZER_SET_TIMEOUT", IOCTL_KOLMA_ANALYZER_SET_TIMEOUT, 0x90006048, METHOD_BUFFERED, FILE_READ_ACCESS},
    {"ANALYZER_GET_TIMEOUT", IOCTL_KOLMA_ANALYZER_GET_TIMEOUT, 0x9000604C, METHOD_BUFFERED, FILE_READ_ACCESS},
};

TEST(V5Interface, ControlCodesWithMethodAndAccess)
{
    for (const CodeCase& c : kCodes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, c.value);
        EXPECT_EQ(CtlCodeMethod(c.code), c.method);
        EXPECT_EQ(CtlCodeAccess(c.code), c.access);
        const ULONG deviceType = (c.value >> 28) == 9 ? FILE_DEVICE_KOLMA_ANALYZER : FILE_DEVICE_KOLMA;
        EXPECT_EQ(CtlCodeDeviceType(c.code), deviceType);
        EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(c.code), deviceType);
        EXPECT_EQ(CTL_CODE(deviceType, CtlCodeFunction(c.code), c.method, c.access), c.value);
    }
}

TEST(V5Interface, ControlCodesAreDistinct)
{
    for (const CodeCase& a : kCodes) {
        for (const CodeCase& b : kCodes) {
            if (&a != &b) {
                EXPECT_NE(a.code, b.code) << a.name << " and " << b.name;
            }
        }
    }
}

template <typename T>
std::string bytesOf(const T& record)
{
    return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

TEST(V5Interface, ServiceHeaderIsLittleEndianAndPacked)
{
    service_descr h{};
    h.comm_ref = 0x0102;
    h.layer = LAYER_DP;
    h.service = DP_INIT_MASTER;
    h.primitive = PRIMITIVE_REQ;
    h.user_tag = 0x5A;
    h.result = -2;
    EXPECT_EQ(bytesOf(h), std::string("\x02\x01\x0B\xC1\x00\x5A\xFE\xFF", 8));
}

TEST(V5Interface, RequestRecordsAsSent)
{
    data_object_request get{};
    get.data_id = ID_SERIAL_NUMBER;
    get.offset = 0x0304;
    EXPECT_EQ(bytesOf(get), std::string("\xF2\x00\x04\x03\x00\x00", 6));

    service_timeouts t{100, 0xFFFFFFFF};
    EXPECT_EQ(bytesOf(t), std::string("\x64\x00\x00\x00\xFF\xFF\xFF\xFF", 8));

    output_bit_request bit{};
    bit.byte_offset = 0x0010;
    bit.bit_mask = 0x80;
    EXPECT_EQ(bytesOf(bit), std::string("\x10\x00\x80\x00", 4));
}

TEST(V5Interface, AnalyzerHeaderViewsShareTwelveBytes)
{
    analyzer_telegram_header h{};
    h.request.dpram_offset = ANALYZER_MIN_DATA_OFFSET;
    h.request.data_length = 4;
    h.request.controller_word = 0x11223344;
    h.request.command = ANALYZER_COMMAND_RESET;
    EXPECT_EQ(bytesOf(h), std::string("\x1C\x00\x04\x00\x44\x33\x22\x11\xFD\x00\x00\x00", 12));

    h.answer.kind = 51;
    EXPECT_TRUE(AnalyzerAnswerHasData(h.answer.kind));
    EXPECT_EQ(h.record.kind, 51u) << "record and answer keep their kind at byte 8";
    EXPECT_FALSE(AnalyzerAnswerHasData(53));
    EXPECT_TRUE(AnalyzerRecordHasData(110));
    EXPECT_TRUE(AnalyzerRecordHasData(113));
    EXPECT_FALSE(AnalyzerRecordHasData(114));
}

TEST(V5Interface, InterfaceStatuses)
{
    EXPECT_EQ(static_cast<ULONG>(IfErrorStatus(E_IF_FATAL_ERROR)), 0xE0000007u);
    EXPECT_EQ(static_cast<ULONG>(IfErrorStatus(E_IF_NO_PARALLEL_SERVICES)), 0xE0000016u);
    EXPECT_EQ(static_cast<ULONG>(IfErrorStatus(E_IF_NO_CONNECTION)), 0xE0000022u);
    EXPECT_EQ(static_cast<ULONG>(IfErrorStatus(E_IF_DP_DATA_FLAG2)), 0xE00000F0u);
    EXPECT_EQ(static_cast<ULONG>(IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE)), 0xE00000F2u);
    EXPECT_EQ(static_cast<ULONG>(IfErrorStatus(E_IF_UNKNOWN_RESULT)), 0xE000011Au);
    // Every interface status carries the customer bit and reads as a failure.
    EXPECT_LT(IfErrorStatus(E_IF_INVALID_STATE), 0);
    EXPECT_NE(static_cast<ULONG>(IfErrorStatus(E_IF_INVALID_STATE)) & 0x20000000u, 0u);
}

TEST(V5Interface, DevicesPerOperationMode)
{
    // Columns: board, service, DP data, DP-slave input, DP-slave output, analyzer.
    const ULONG types[] = {TYPE_BOARD, TYPE_SERVICE, TYPE_DPDATA, DEVICETYPE_DPS_INPUT_DATA,
                           DEVICETYPE_DPS_OUTPUT_DATA, DEVICETYPE_ANALYZER};
    const bool expected[][6] = {
        {true, true, true, false, false, false},   // 0 DP/FMS master
        {true, true, true, false, false, false},   // 1 served through the V6 driver
        {true, true, false, true, true, false},    // 2 DP slave
        {true, false, false, false, false, true},  // 3 analyzer
        {true, true, true, false, false, false},   // 4 FMS master
        {true, true, true, false, false, false},   // 5 DP master
        {true, true, true, false, false, false},   // 6
        {true, false, false, false, false, false}, // 7: board device only
        {true, false, false, false, false, false}, // 255
    };
    const ULONG modes[] = {0, 1, 2, 3, 4, 5, 6, 7, 255};
    for (size_t m = 0; m < std::size(modes); ++m) {
        for (size_t t = 0; t < std::size(types); ++t) {
            EXPECT_EQ(V5DeviceExistsInMode(types[t], modes[m]), expected[m][t])
                << "mode " << modes[m] << " type " << types[t];
        }
        EXPECT_FALSE(V5DeviceExistsInMode(TYPE_HARDWARE, modes[m])) << "one per driver, not per board";
    }
}

TEST(V5Interface, DeviceNames)
{
    EXPECT_EQ(std::u16string(V5DeviceLeafName(TYPE_BOARD)), u"Board");
    EXPECT_EQ(std::u16string(V5DeviceLeafName(TYPE_SERVICE)), u"Service");
    EXPECT_EQ(std::u16string(V5DeviceLeafName(TYPE_DPDATA)), u"DpData");
    EXPECT_EQ(std::u16string(V5DeviceLeafName(DEVICETYPE_DPS_INPUT_DATA)), u"DpSlaveInputData");
    EXPECT_EQ(std::u16string(V5DeviceLeafName(DEVICETYPE_DPS_OUTPUT_DATA)), u"DpSlaveOutputData");
    EXPECT_EQ(std::u16string(V5DeviceLeafName(DEVICETYPE_ANALYZER)), u"Analyzer");
    EXPECT_EQ(V5DeviceLeafName(TYPE_HARDWARE), nullptr);

    char name[128];
    std::snprintf(name, sizeof(name), KOLMA_SERVICE_DEVICE_FORMAT, 3u, 0u);
    EXPECT_STREQ(name, "\\\\.\\PROFIBUS\\Board3\\Pb0\\Service");
    std::snprintf(name, sizeof(name), KOLMA_BOARD_DEVICE_FORMAT, 255u);
    EXPECT_STREQ(name, "\\\\.\\PROFIBUS\\Board255\\Board");
    std::snprintf(name, sizeof(name), KOLMA_GLOBAL_BOARD_DEVICE_FORMAT, 7);
    EXPECT_STREQ(name, "\\\\.\\global\\profibus\\board7\\board");
    std::snprintf(name, sizeof(name), KOLMA_MANAGEMENT_DEVICE_FORMAT, 0u, 0u);
    EXPECT_STREQ(name, "\\\\.\\PROFIBUS\\Board0\\Pb0\\Management");
}

}  // namespace
