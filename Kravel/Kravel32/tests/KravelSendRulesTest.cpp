// The send rules, one table per layer, through kravel_snd_req_res: an accepted
// service reaches the Service device as one block of 8 + the rule's length
// bytes; a refused one returns its code and the device sees nothing.
#include "Kravel/Kravel32/tests/KravelFixture.h"

#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kravel::testing {
namespace {

constexpr USHORT kLayer = E_IF_INVALID_LAYER;
constexpr USHORT kService = E_IF_INVALID_SERVICE;
constexpr USHORT kPrimitive = E_IF_INVALID_PRIMITIVE;
constexpr USHORT kSize = E_IF_INVALID_DATA_SIZE;

using DataBytes = std::vector<std::pair<size_t, UCHAR>>;

struct Row {
    std::vector<UCHAR> services;
    UCHAR primitive;
    SHORT result;
    DataBytes data;   // set in a zeroed buffer
    USHORT code;
    ULONG length;     // data bytes written when the code is 0
};

// Little- and big-endian u16 at an offset.
DataBytes Le16(size_t offset, unsigned value) { return {{offset, value & 0xFF}, {offset + 1, value >> 8}}; }
DataBytes Be16(size_t offset, unsigned value) { return {{offset, value >> 8}, {offset + 1, value & 0xFF}}; }

// Layer-1 elements from offset 76, each a byte, a length byte and that many bytes.
DataBytes Elements(size_t countOffset, const std::vector<UCHAR>& lengths)
{
    DataBytes bytes{{countOffset, static_cast<UCHAR>(lengths.size())}};
    size_t offset = 76;
    for (UCHAR length : lengths) {
        bytes.push_back({offset + 1, length});
        offset += 2 + length;
    }
    return bytes;
}

// List elements from offset 2, each a length byte and that many bytes.
DataBytes List(const std::vector<UCHAR>& lengths)
{
    DataBytes bytes{{1, static_cast<UCHAR>(lengths.size())}};
    size_t offset = 2;
    for (UCHAR length : lengths) {
        bytes.push_back({offset, length});
        offset += 1 + length;
    }
    return bytes;
}

class KravelSendRulesTest : public KravelTest {
protected:
    void SetUp() override
    {
        KravelTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(AddBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
        ASSERT_EQ(kravel_init(0, 0, 0), API_OK);
    }

    void ExpectRules(UCHAR layer, const std::vector<Row>& rows)
    {
        for (const Row& row : rows) {
            for (UCHAR service : row.services)
                ExpectRow(layer, service, row);
        }
    }

    void ExpectRow(UCHAR layer, UCHAR service, const Row& row)
    {
        SCOPED_TRACE("layer " + std::to_string(layer) + " service " + std::to_string(service) + " primitive " +
                     std::to_string(row.primitive) + " result " + std::to_string(row.result));
        Bytes data(70000, 0);
        for (const auto& [offset, value] : row.data)
            data[offset] = value;
        service_descr header = Header(layer, service, row.primitive, 0x1234, row.result);
        const size_t before = v5double::ServiceWrites(0).size();

        ASSERT_EQ(kravel_snd_req_res(0, &header, data.data()), row.code);

        const std::vector<Bytes> writes = v5double::ServiceWrites(0);
        if (row.code != API_OK) {
            EXPECT_EQ(writes.size(), before) << "a refused service is never written";
            return;
        }
        ASSERT_EQ(writes.size(), before + 1);
        const Bytes& block = writes.back();
        ASSERT_EQ(block.size(), SERVICE_DESCR_SIZE + row.length);
        EXPECT_EQ(std::memcmp(block.data(), &header, SERVICE_DESCR_SIZE), 0);
        EXPECT_EQ(std::memcmp(block.data() + SERVICE_DESCR_SIZE, data.data(), row.length), 0);
    }
};

TEST_F(KravelSendRulesTest, LayerDp)
{
    const std::vector<UCHAR> fixed2 = {2, 3, 4, 5, 65, 107, 109, 228, 231, 232};
    const std::vector<UCHAR> fixed4 = {14, 66, 106, 108, 111, 194, 227};
    ExpectRules(LAYER_DP, {
        {{0, 1, 230}, 0, 0, Be16(2, 16), 0, 18},
        {{0, 1, 230}, 0, 0, Be16(2, 244), 0, 246},
        {{0, 1, 230}, 0, 0, Be16(2, 245), kSize, 0},
        {{0}, 0, 0, Le16(2, 16), kSize, 0},   // big-endian: 0x10 0x00 reads 4096
        {fixed2, 0, 0, {}, 0, 2},
        {{6}, 0, 0, Le16(2, 244), 0, 248},
        {{6}, 0, 0, Le16(2, 245), kSize, 0},
        {{7}, 0, 0, Le16(2, 238), 0, 246},
        {{7}, 0, 0, Le16(2, 239), kSize, 0},
        {fixed4, 0, 0, {}, 0, 4},
        {{64}, 0, 0, {{13, 5}, {15, 7}}, 0, 28},
        {{67, 68}, 0, 0, {{3, 9}}, 0, 13},
        {{104, 225}, 0, 0, Le16(0, 240), 0, 246},
        {{104, 225}, 0, 0, Le16(0, 241), kSize, 0},
        {{105, 226}, 0, 0, {}, 0, 6},
        {{193}, 0, 0, {}, 0, 40},
        {{195, 196, 229}, 0, 0, {}, 0, 0},
        {{233}, 0, 0, Le16(8, 34), 0, 42},
        {{233}, 0, 0, Le16(8, 196), 0, 204},
        {{233}, 0, 0, Le16(8, 33), kSize, 0},
        {{233}, 0, 0, Le16(8, 197), kSize, 0},
        {{234}, 0, 0, {{1, 244}}, 0, 246},
        {{234}, 0, 0, {{1, 245}}, kSize, 0},
        {{8, 63, 110, 192, 255}, 0, 0, {}, kService, 0},
        {{104, 107, 108}, 3, 0, {}, 0, 2},
        {{105}, 3, 0, Le16(2, 240), 0, 244},
        {{105}, 3, 0, Le16(2, 241), kSize, 0},
        {{106}, 3, 0, {}, 0, 4},
        {{109}, 3, 0, Le16(2, 244), 0, 248},
        {{109}, 3, 0, Le16(2, 245), kSize, 0},
        {{110, 193, 0}, 3, 0, {}, kService, 0},
        {{193}, 1, 0, {}, kPrimitive, 0},
        {{193}, 2, 0, {}, kPrimitive, 0},
        {{193}, 4, 0, {}, kPrimitive, 0},
        {{104}, 255, 0, {}, kPrimitive, 0},
    });
}

TEST_F(KravelSendRulesTest, LayerDps)
{
    ExpectRules(LAYER_DPS, {
        {{1}, 0, 0, {{22, 1}, {23, 0}}, 0, 268},
        {{1}, 0, 0, {{22, 244}, {23, 244}}, 0, 512},
        {{1}, 0, 0, {{22, 0}, {23, 10}}, kSize, 0},
        {{1}, 0, 0, {{22, 245}, {23, 10}}, kSize, 0},
        {{1}, 0, 0, {{22, 10}, {23, 245}}, kSize, 0},
        {{2, 49}, 0, 0, {}, 0, 0},
        {{33, 34, 35}, 0, 0, {}, 0, 14},
        {{41}, 0, 0, {{1, 238}}, 0, 240},
        {{41}, 0, 0, {{1, 239}}, kSize, 0},
        {{0, 3, 255}, 0, 0, {}, kService, 0},
        {{33, 34}, 3, 0, {}, 0, 2},
        {{35, 1}, 3, 0, {}, kService, 0},
        {{33}, 4, 0, {}, kPrimitive, 0},
        {{33}, 1, 0, {}, kPrimitive, 0},
    });
}

TEST_F(KravelSendRulesTest, LayerFdlInterfaceAnyPrimitive)
{
    for (UCHAR primitive : {0, 3, 7}) {
        ExpectRules(LAYER_FDLIF, {
            {{0, 1, 2}, primitive, 0, {{5, 10}}, 0, 16},
            {{3, 4}, primitive, 0, {{3, 10}}, 0, 14},
            {{5}, primitive, 0, {}, 0, 224},
            {{6, 21}, primitive, 0, {}, 0, 0},
            {{7}, primitive, 0, {}, 0, 12},
            {{8}, primitive, 0, {}, 0, 8},
            {{9}, primitive, 0, {}, 0, 4},
            {{10}, primitive, 0, {}, 0, 2},
            {{11, 20, 22, 255}, primitive, 0, {}, kService, 0},
        });
    }
    ExpectRules(LAYER_FDLIF, {{{5}, 2, 0, {}, kPrimitive, 0}});
}

TEST_F(KravelSendRulesTest, LayerFmbAnyPrimitive)
{
    for (UCHAR primitive : {0, 3, 9}) {
        ExpectRules(LAYER_FMB, {
            {{15}, primitive, 0, {{1, 5}}, 0, 7},
            {{16, 17, 25}, primitive, 0, {}, 0, 2},
            {{20, 21, 24, 26}, primitive, 0, {}, 0, 0},
            {{22}, primitive, 0, {}, 0, 20},
            {{27}, primitive, 0, {{3, 0xFF}}, 0, 46},
            {{14, 18, 19, 23, 28, 255}, primitive, 0, {}, kService, 0},
        });
    }
}

TEST_F(KravelSendRulesTest, Layer4)
{
    const std::vector<UCHAR> known = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 24, 26, 38};
    std::vector<UCHAR> otherNegative;
    for (UCHAR s : known) {
        if (s != 0 && s != 4 && s != 14 && s != 38)
            otherNegative.push_back(s);
    }
    ExpectRules(LAYER_4, {
        {{9, 10, 23, 25, 27, 37, 39, 255}, 0, 0, {}, kService, 0},
        {{9, 23}, 3, -1, {}, kService, 0},
        // A negative response: the length follows the service alone.
        {{0}, 3, -1, {}, 0, 10},
        {{4, 14}, 3, -1, {}, 0, 40},
        {{38}, 3, -1, {}, 0, 0},
        {otherNegative, 3, 5, {}, 0, 38},
        {{1}, 4, -1, {}, 0, 38},
        // Requests (a request's result is forced to 0 first).
        {{0, 2, 4, 12, 14, 24, 19, 20, 21, 26}, 0, 7, {}, 0, 0},
        {{38}, 0, 0, {}, 0, 20},
        {{1, 11, 6, 16, 7, 17, 8, 18}, 0, 0, {}, 0, 2},
        {{3, 13}, 0, 0, {}, 0, 70},
        {{5, 15}, 0, 0, {{1, 9}}, 0, 11},
        {{22}, 0, 0, {}, 0, 224},
        // Responses; a primitive above 3 counts as one.
        {{0, 38, 3, 13, 2, 4, 12, 14, 5, 15, 22, 24, 19, 20, 21, 26}, 3, 0, {}, 0, 0},
        {{1, 11}, 3, 0, {{0, 1}, {81, 9}}, 0, 91},
        {{1, 11}, 3, 0, {{0, 0}, {81, 9}}, 0, 82},
        {{6, 16}, 3, 0, {{1, 9}}, 0, 11},
        {{7, 17}, 3, 0, {}, 0, 6},
        {{8, 18}, 3, 0, {}, 0, 194},
        {{8, 18}, 4, 0, {}, 0, 194},
        {{6}, 200, 0, {{1, 3}}, 0, 5},
        {{1}, 1, 0, {}, kPrimitive, 0},
    });
}

TEST_F(KravelSendRulesTest, Layer1)
{
    ExpectRules(LAYER_1, {
        {{1, 39, 40, 41, 49, 55, 60, 64, 128, 255}, 0, 0, {}, kService, 0},
        {{1, 64}, 3, -1, {}, kService, 0},
        // Negative responses.
        {{0}, 3, -1, {}, 0, 12},
        {{21, 22, 23, 24, 25, 32}, 3, -1, {}, 0, 40},
        {{33, 34, 35, 36, 37, 38, 42, 43, 44, 45, 46, 47, 48}, 3, -1, {}, 0, 0},
        {{2, 3, 4, 20, 26, 31, 61, 62, 63}, 3, 1, {}, 0, 38},
        {{2}, 5, 1, {}, 0, 38},
        // Requests.
        {{0}, 0, 0, {}, 0, 18},
        {{38}, 0, 0, {}, 0, 20},
        {{2, 3, 32}, 0, 0, {}, 0, 0},
        {{34}, 0, 0, {}, 0, 8},
        {{46}, 0, 0, {}, 0, 108},
        {{47, 28, 43}, 0, 0, {}, 0, 6},
        {{4, 6, 7, 13, 26, 27}, 0, 0, {}, 0, 38},
        {{5, 17, 18, 62}, 0, 0, {{37, 10}}, 0, 48},
        {{8, 36}, 0, 0, {{38, 2}, {39, 3}}, 0, 131},
        {{9}, 0, 0, Elements(75, {3, 0}), 0, 83},
        {{19}, 0, 0, Elements(4, {10}), 0, 88},
        {{10, 11, 14, 16, 61, 12, 15, 63, 20, 22, 24, 25}, 0, 0, {}, 0, 36},
        {{21, 23}, 0, 0, {}, 0, 70},
        {{48, 42}, 0, 0, {}, 0, 42},
        {{35, 33}, 0, 0, {{39, 4}}, 0, 44},
        {{37}, 0, 0, {{83, 4}}, 0, 88},
        {{29}, 0, 0, {{5, 4}}, 0, 10},
        {{30}, 0, 0, {}, 0, 2},
        {{31}, 0, 0, List({3, 0}), 0, 7},
        {{44}, 0, 0, {{6, 3}, {7, 5}}, 0, 98},
        {{44}, 0, 0, {{6, 10}, {7, 5}}, 0, 98},
        {{44}, 0, 0, {{6, 6}, {7, 5}}, 0, 108},
        {{44}, 0, 0, {{6, 9}, {7, 5}}, 0, 108},
        {{44}, 0, 0, {{6, 4}, {7, 5}}, 0, 88},
        {{45}, 0, 0, {}, 0, 4},
        // Responses.
        {{0}, 3, 0, {}, 0, 8},
        {{2}, 3, 0, {}, 0, 6},
        {{3}, 3, 0, {}, 0, 102},
        {{4, 12, 15, 28}, 3, 0, {{1, 7}}, 0, 9},
        {{6}, 3, 0, {{1, 0}}, 0, 0},
        {{6}, 3, 0, List({1, 2, 3}), 0, 11},
        {{7}, 3, 0, {{0, 2}, {1, 3}}, 0, 93},
        {{9, 19, 63}, 3, 0, {}, 0, 2},
        {{38, 34, 46, 47, 5, 8, 36, 10, 11, 14, 16, 61, 13, 17, 18, 62, 20, 22, 24, 25, 21, 23, 48, 26, 27, 35,
          37, 29, 30, 31, 32, 33, 42, 43, 44, 45},
         3, 0, {}, 0, 0},
        // A primitive above 3 counts as a response, but services 2 and 3 send nothing.
        {{2, 3}, 4, 0, {}, 0, 0},
        {{4}, 4, 0, {{1, 7}}, 0, 9},
        {{0}, 9, 0, {}, 0, 8},
        {{0}, 2, 0, {}, kPrimitive, 0},
    });
}

TEST_F(KravelSendRulesTest, UnknownLayers)
{
    for (UCHAR layer : {0, 2, 3, 6, 7, 8, 10, 12, 14, 15, 255})
        ExpectRow(layer, 0, {{}, 0, 0, {}, kLayer, 0});
    // The primitive is checked before the layer.
    ExpectRow(7, 0, {{}, 1, 0, {}, kPrimitive, 0});
}

TEST_F(KravelSendRulesTest, ElementsThatWouldWrapTheLengthAreRefused)
{
    // 76 + 254 x 257 = 65354 still fits a 16-bit length; one more element does not.
    ExpectRow(LAYER_1, 9, {{}, 0, 0, Elements(75, std::vector<UCHAR>(254, 255)), 0, 65354});
    ExpectRow(LAYER_1, 9, {{}, 0, 0, Elements(75, std::vector<UCHAR>(255, 255)), kSize, 0});
    ExpectRow(LAYER_1, 19, {{}, 0, 0, Elements(4, std::vector<UCHAR>(255, 255)), kSize, 0});
}

TEST_F(KravelSendRulesTest, CallerHeaderIsPreparedEvenWhenRefused)
{
    service_descr refused = Header(LAYER_1, 1, PRIMITIVE_REQ, 0xAB12, 5);
    UCHAR data[8] = {};
    EXPECT_EQ(kravel_snd_req_res(0, &refused, data), kService);
    EXPECT_EQ(refused.comm_ref, 0x0012);
    EXPECT_EQ(refused.result, 0);

    service_descr indication = Header(LAYER_DP, 193, PRIMITIVE_IND, 0xAB12, 5);
    EXPECT_EQ(kravel_snd_req_res(0, &indication, data), kPrimitive);
    EXPECT_EQ(indication.comm_ref, 0x0012);
    EXPECT_EQ(indication.result, 5) << "only a request's result is forced to 0";

    // A request with result 5 is sent with result 0; a response keeps its result.
    service_descr request = Header(LAYER_DP, 2, PRIMITIVE_REQ, 0, 5);
    ASSERT_EQ(kravel_snd_req_res(0, &request, data), API_OK);
    EXPECT_EQ(HeaderOf(v5double::ServiceWrites(0).back()).result, 0);
    service_descr response = Header(LAYER_DP, 104, PRIMITIVE_RES, 0, 5);
    ASSERT_EQ(kravel_snd_req_res(0, &response, data), API_OK);
    EXPECT_EQ(HeaderOf(v5double::ServiceWrites(0).back()).result, 5);
}

TEST_F(KravelSendRulesTest, SetConfigurationClearsBitZeroOfByteThreeInTheCallersData)
{
    UCHAR data[46];
    std::memset(data, 0xFF, sizeof(data));
    service_descr header = Header(LAYER_FMB, FMB_SET_CONFIGURATION, PRIMITIVE_REQ);
    ASSERT_EQ(kravel_snd_req_res(0, &header, data), API_OK);
    EXPECT_EQ(data[3], 0xFE);
    EXPECT_EQ(data[2], 0xFF);
    const Bytes block = v5double::ServiceWrites(0).back();
    ASSERT_EQ(block.size(), 54u);
    EXPECT_EQ(block[8 + 3], 0xFE);
}

} // namespace
} // namespace kravel::testing
