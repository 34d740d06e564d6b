// The forwarding layer's conversions as tables of input bytes against the
// bytes and action they give: V5 requests into V6 entries and local
// confirmations, V6 confirmations and indications into V5 blocks, events,
// the per-board state they share, the time conversion, the configuration
// count and the status mapping. No kernel: pure byte work.
#include "Drivers/HardwareDriver/Conversion.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace tavlon {
namespace {

using Bytes = std::vector<UCHAR>;
// The one board index every conversion and state lookup in this file uses. Its per-board state is
// reset in the fixtures' SetUp and at the top of each plain TEST, so no case sees state left by
// another.
constexpr ULONG kBoard = 3;

// ---- V5 to V6 ----

struct RequestResult {
    // What convert_service_v5_to_v6 returned; each other field only means something for some
    // actions.
    ConvertAction action;
    // Copied from the context's V5Error; the tests read it only when the action is a local error.
    ULONG error;
    // Copied raw from the entry buffer even on a local error, when it may still hold the 0xCD
    // fill.
    v6_service_descr v6;
    Bytes V;          // the V6 data (V6 data length bytes)
    // The local confirmation's header, filled only when the action is not a local error.
    service_descr con;
    Bytes R;          // the local confirmation's data
};

// Builds a V5 request (an 8-byte header, then D) in one buffer and points a ConversionContext into
// it and into two fresh output buffers. It runs the conversion for kBoard and copies the V6 entry
// and the local confirmation back out. commRef and primitive default to a plain request with
// reference 0.
RequestResult ConvertRequest(UCHAR layer, UCHAR service, Bytes D, USHORT commRef = 0, UCHAR primitive = PRIMITIVE_REQ)
{
    // The header and data share one buffer, so V5Data can point directly after the header, as in a
    // real request block.
    Bytes in(sizeof(service_descr) + D.size());
    service_descr h{};
    h.comm_ref = commRef;
    h.layer = layer;
    h.service = service;
    h.primitive = primitive;
    // A fixed user tag, so the tests can check that the conversion carries it into the V6 entry
    // and into the local confirmation.
    h.user_tag = 0x5A;
    std::memcpy(in.data(), &h, sizeof h);
    // An empty vector's data() may be null, and memcpy with a null pointer is undefined even for
    // zero bytes.
    if (!D.empty())
        std::memcpy(in.data() + sizeof h, D.data(), D.size());
    // Both output buffers are filled with 0xCD so that bytes the conversion never wrote do not
    // pass for zeros.
    std::vector<UCHAR> entry(FWD_SERVICE_WRITE_BUFFER_SIZE, 0xCD);
    std::vector<UCHAR> local(FWD_LOCAL_CONFIRMATION_BUFFER_SIZE, 0xCD);
    // Value-initialized, so the fields set only by the conversion (V5Error, V6EntryLength,
    // OutLength) start at zero.
    ConversionContext ctx{};
    ctx.V5Header = reinterpret_cast<service_descr*>(in.data());
    ctx.V5Data = in.data() + sizeof h;
    ctx.V5DataLength = ULONG(D.size());
    ctx.V6Header = reinterpret_cast<v6_service_descr*>(entry.data());
    // The V6 data starts V6_SERVICE_DESCR_SIZE bytes into the entry; the length check below relies
    // on this layout.
    ctx.V6Data = entry.data() + V6_SERVICE_DESCR_SIZE;
    ctx.OutHeader = reinterpret_cast<service_descr*>(local.data());
    ctx.OutData = local.data() + sizeof h;
    // Only the local confirmation buffer's size is passed; the entry buffer has no size in the
    // context.
    ctx.BufferSize = FWD_LOCAL_CONFIRMATION_BUFFER_SIZE;
    RequestResult r{};
    r.action = convert_service_v5_to_v6(kBoard, &ctx);
    r.error = ctx.V5Error;
    // The header is copied out of the byte buffer rather than read through a cast pointer.
    std::memcpy(&r.v6, entry.data(), sizeof r.v6);
    // On a local error, V, con and R stay empty.
    if (r.action != CONVERT_ACTION_LOCAL_ERROR) {
        // The entry's total length must equal its header plus the data length the header declares.
        EXPECT_EQ(ctx.V6EntryLength, r.v6.DataLength + V6_SERVICE_DESCR_SIZE);
        r.V.assign(ctx.V6Data, ctx.V6Data + r.v6.DataLength);
        std::memcpy(&r.con, local.data(), sizeof r.con);
        // OutLength counts the V5 header too, so the confirmation's data is OutLength minus the
        // header size.
        r.R.assign(ctx.OutData, ctx.OutData + (ctx.OutLength - sizeof h));
    }
    return r;
}

// The length is clamped to the vector's size, so a result shorter than expected yields a shorter
// prefix and the comparison fails instead of reading past the end.
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

// One row of the request table. Every field after action has a default, so a local-error row needs
// only its error, and the other rows only list what they check.
struct RequestCase {
    const char* name;
    UCHAR layer;
    UCHAR service;
    Bytes D;
    // An optional hook that presets the board's conversion state after the reset and before the
    // conversion.
    std::function<void(ConversionState&)> before;
    ConvertAction action;
    ULONG error = 0;        // action 0
    ULONG v6Service = 0;    // action 3
    ULONG reference = 0;
    ULONG instance = 0;
    USHORT client = 0;
    Bytes V = {};           // leading bytes of the V6 data (or the control input)
    Bytes R = {};           // the local confirmation's data, when one is built
    // The result expected in the local confirmation's header. For example, 1 in
    // MasterStateOfASlave and in the FMB configuration rows that are answered locally.
    SHORT result = 0;
};

// gtest prints a row by its name instead of dumping its bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestConversionTest : public ::testing::TestWithParam<RequestCase> {
protected:
    // Runs before each row, so only the row's own hook puts state in place.
    void SetUp() override { reset_conversion_state(kBoard); }
};

TEST_P(RequestConversionTest, GivesTheEntryAndAction)
{
    const RequestCase& c = GetParam();
    // Runs after SetUp's reset, so the state it sets is the only state the conversion sees.
    if (c.before)
        c.before(*ConversionStateOf(kBoard));
    // Every row uses comm_ref 0x33. Rows that expect reference 0x33 (ReadFromTheDtm, Abort) show
    // that the comm_ref is passed through unchanged.
    const RequestResult r = ConvertRequest(c.layer, c.service, c.D, 0x33);
    // ASSERT stops the row at a wrong action before it reads fields that only mean something for
    // the expected one.
    ASSERT_EQ(r.action, c.action);
    if (c.action == CONVERT_ACTION_LOCAL_ERROR) {
        EXPECT_EQ(r.error, c.error);
        return;
    }
    // The V6 header fields are checked only when an entry is actually sent; the primitive is
    // always a request and the user tag is the 0x5A set in ConvertRequest.
    if (c.action == CONVERT_ACTION_SEND) {
        EXPECT_EQ(r.v6.Service, c.v6Service);
        EXPECT_EQ(r.v6.CommReference, c.reference);
        EXPECT_EQ(r.v6.Instance, c.instance);
        EXPECT_EQ(r.v6.ClientId, c.client);
        EXPECT_EQ(r.v6.Primitive, VESK_PRIMITIVE_REQ);
        EXPECT_EQ(r.v6.UserTag, 0x5A);
    }
    // Only the listed leading bytes are compared. For example, ReadFromTheDtm turns {00 02 2F 14}
    // into {00 14 02 2F}: the last byte moves up to second place.
    EXPECT_EQ(Prefix(r.V, c.V.size()), c.V);
    // A confirmation header is checked for every other action, including the channel ones. There R
    // is empty, so only the header is compared.
    if (c.action != CONVERT_ACTION_SEND && c.action != CONVERT_ACTION_SET_OPERATION_MODE) {
        EXPECT_EQ(r.con.primitive, PRIMITIVE_CON);
        EXPECT_EQ(r.con.service, c.service);
        EXPECT_EQ(r.con.user_tag, 0x5A);
        EXPECT_EQ(r.con.result, c.result);
        EXPECT_EQ(Prefix(r.R, c.R.size()), c.R);
    }
}

// Presets the board's operation mode. With Mode(3), an operate request is confirmed locally; with
// Mode(2), the same request gives SET_OPERATION_MODE with input {3,0,0,0}.
auto Mode(ULONG m) { return [m](ConversionState& s) { s.Board.OperationMode = m; }; }
// Marks the FMB side as DP-configured. The live list then goes to V6 service 39 instead of 3.
auto DpConfigured() { return [](ConversionState& s) { s.Fmb.DpConfigured = 1; }; }

// A 40-byte FMB_SET_CONFIGURATION payload: the first three bytes as given, byte 4 set to 8, and
// size as a little-endian word at bytes 6 and 7.
Bytes FmbConfiguration(UCHAR d0, UCHAR d1, UCHAR d2, USHORT size = 0xFF)
{
    Bytes d(40, 0);
    d[0] = d0;
    d[1] = d1;
    d[2] = d2;
    d[4] = 8;
    // Little-endian split: 759 (0x02F7), used in ConfigurationTooLarge, gives byte 6 = 0xF7 and
    // byte 7 = 0x02.
    d[6] = UCHAR(size);
    d[7] = UCHAR(size >> 8);
    return d;
}

// Returns its argument unchanged; the rows wrap each expected action in it.
constexpr auto A = [](ConvertAction a) { return a; };

// DP rows. A nonzero first data byte goes into the client word's high byte: 0x05 gives 0x050C
// instead of 12. For numbered services the reference is station*256+service: 0x2E8 = 2*256+232 and
// 0x7E2 = 7*256+226. WriteShorterThanItsLength declares 3 data bytes but carries 1, and is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Dp, RequestConversionTest,
    ::testing::Values(
        RequestCase{"ReadFromTheDtm", LAYER_DP, DP_READ, {0x00, 0x02, 0x2F, 0x14}, {}, A(CONVERT_ACTION_SEND), 0, 4,
                    0x33, 1, 12, {0x00, 0x14, 0x02, 0x2F}},
        RequestCase{"ReadCarriesTheReferenceInTheClientWord", LAYER_DP, DP_READ, {0x05, 0x02, 0x2F, 0x14}, {},
                    A(CONVERT_ACTION_SEND), 0, 4, 0x33, 1, 0x050C, {0x05, 0x14, 0x02, 0x2F}},
        RequestCase{"WriteTakesItsData", LAYER_DP, DP_WRITE, {0x05, 0x01, 0x02, 0x03, 7, 8, 9}, {},
                    A(CONVERT_ACTION_SEND), 0, 5, 0x33, 1, 0x050C, {0x05, 0x03, 0x01, 0x02, 7, 8, 9}},
        RequestCase{"WriteShorterThanItsLength", LAYER_DP, DP_WRITE, {0x05, 0x01, 0x02, 0x03, 7}, {},
                    A(CONVERT_ACTION_LOCAL_ERROR), E_IF_INVALID_PARAMETER},
        RequestCase{"SlaveDiagnosis", LAYER_DP, DP_SLAVE_DIAG, {0x03, 0x00}, {}, A(CONVERT_ACTION_SEND), 0, 36, 0x303, 0,
                    12, {0x03}},
        RequestCase{"SetSlaveAddress", LAYER_DP, DP_SET_SLAVE_ADD, {0x7D, 0x05, 0x00, 0x02, 0x09, 0x12, 0x34, 0x00, 0xAA, 0xBB},
                    {}, A(CONVERT_ACTION_SEND), 0, 35, 0x7D07, 0, 12, {0x7D, 0x09, 0x12, 0x34, 0x00, 0x02, 0xAA, 0xBB}},
        RequestCase{"InitiateShort", LAYER_DP, DP_INITIATE, {0x04, 0, 0}, {}, A(CONVERT_ACTION_LOCAL_ERROR),
                    E_IF_INVALID_PARAMETER},
        RequestCase{"Abort", LAYER_DP, DP_ABORT, {0x04, 0x09}, {}, A(CONVERT_ACTION_SEND), 0, 8, 0x33, 1, 12, {4, 9}},
        RequestCase{"InitMasterIsConfirmedLocally", LAYER_DP, DP_INIT_MASTER, Bytes(40, 0), {},
                    A(CONVERT_ACTION_LOCAL_CONFIRMATION), 0, 0, 0, 0, 0, {}, {0, 0}},
        RequestCase{"OperateWhileInOperate", LAYER_DP, DP_ACT_PARAM_LOC, {0, 128, 0xC0}, Mode(3),
                    A(CONVERT_ACTION_LOCAL_CONFIRMATION), 0, 0, 0, 0, 0, {}, {0, 0}},
        RequestCase{"OperateFromClear", LAYER_DP, DP_ACT_PARAM_LOC, {0, 128, 0xC0}, Mode(2),
                    A(CONVERT_ACTION_SET_OPERATION_MODE), 0, 0, 0, 0, 0, {3, 0, 0, 0}},
        RequestCase{"UnknownMasterStateMeansOffline", LAYER_DP, DP_ACT_PARAM_LOC, {0, 128, 0x42}, Mode(3),
                    A(CONVERT_ACTION_SET_OPERATION_MODE), 0, 0, 0, 0, 0, {0, 0, 0, 0}},
        RequestCase{"ActivateSlave", LAYER_DP, DP_ACT_PARAM_LOC, {0, 9, 0x80}, {},
                    A(CONVERT_ACTION_LOCAL_CONFIRMATION_SET_SLAVE_STATE), 0, 0, 0, 0, 0, {0x00, 0x02}, {0, 0}},
        RequestCase{"DeactivateSlaveNeverActivated", LAYER_DP, DP_ACT_PARAM_LOC, {0, 9, 0x00}, {},
                    A(CONVERT_ACTION_LOCAL_CONFIRMATION), 0, 0, 0, 0, 0, {}, {21, 0}},
        RequestCase{"DeactivateActivatedSlave", LAYER_DP, DP_ACT_PARAM_LOC, {0, 9, 0x00},
                    [](ConversionState& s) { s.Board.ActivatedSlaves[1] = 0x02; },
                    A(CONVERT_ACTION_LOCAL_CONFIRMATION_SET_SLAVE_STATE), 0, 0, 0, 0, 0, {0x00, 0x02}, {0, 0}},
        RequestCase{"ActParamLocAddress126", LAYER_DP, DP_ACT_PARAM_LOC, {0, 126, 0x80}, {},
                    A(CONVERT_ACTION_LOCAL_ERROR), E_IF_INVALID_PARAMETER},
        RequestCase{"ExitWhileOffline", LAYER_DP, DP_EXIT_MASTER, {}, {}, A(CONVERT_ACTION_LOCAL_CONFIRMATION), 0, 0, 0,
                    0, 0, {}, {0, 0}},
        RequestCase{"ExitFromOperate", LAYER_DP, DP_EXIT_MASTER, {}, Mode(3), A(CONVERT_ACTION_SET_OPERATION_MODE), 0,
                    0, 0, 0, 0, {0, 0, 0, 0}},
        RequestCase{"GlobalControl", LAYER_DP, 14, {0, 0, 0x14, 0x03}, {},
                    A(CONVERT_ACTION_LOCAL_CONFIRMATION_GLOBAL_CONTROL), 0, 0, 0, 0, 0, {0x14, 0x03}, {0, 0, 0, 0}},
        RequestCase{"FlushDiagnosisHistory", LAYER_DP, 232, {8, 0}, {},
                    A(CONVERT_ACTION_LOCAL_CONFIRMATION_FLUSH_HISTORY), 0, 0, 0, 0, 0, {}, {0, 0, 0, 0}},
        RequestCase{"SlaveParameterPart", LAYER_DP, 232, {2, 5}, {}, A(CONVERT_ACTION_SEND), 0, 18, 0x2E8, 0, 12, {5}},
        RequestCase{"SlaveParameterPartNine", LAYER_DP, 232, {9, 5}, {}, A(CONVERT_ACTION_LOCAL_ERROR),
                    E_IF_INVALID_PARAMETER},
        RequestCase{"MasterStateInOperate", LAYER_DP, 231, {0, 127}, Mode(3), A(CONVERT_ACTION_LOCAL_CONFIRMATION), 0,
                    0, 0, 0, 0, {}, {0, 0, 16, 0, 0xC0, 0}},
        RequestCase{"MasterStateOfASlave", LAYER_DP, 231, {0, 5}, {}, A(CONVERT_ACTION_LOCAL_CONFIRMATION), 0, 0, 0, 0,
                    0, {}, {21, 0, 0, 0}, 1},
        RequestCase{"ReadParametersOf126", LAYER_DP, 226, {0, 126}, {}, A(CONVERT_ACTION_LOCAL_ERROR),
                    E_IF_INVALID_PARAMETER},
        RequestCase{"ReadParameters", LAYER_DP, 226, {0, 7}, {}, A(CONVERT_ACTION_SEND), 0, 18, 0x7E2, 0, 12, {7}},
        RequestCase{"NotOnAForwardedBoard", LAYER_DP, 104, {}, {}, A(CONVERT_ACTION_LOCAL_ERROR), E_IF_NOT_SUPPORTED},
        RequestCase{"UnknownDpService", LAYER_DP, 200, {}, {}, A(CONVERT_ACTION_LOCAL_ERROR), E_IF_INVALID_SERVICE}),
    plat::testing::CaseName());

// FMB and FDL rows. BusParameters turns little-endian words into big-endian ones: {0x2C,0x01}
// comes out as {0x01,0x2C}, and {0x10,0x27} as {0x27,0x10}. The SAP references keep the SAP (20,
// 0x14) in the low byte; activate has 0x87 (0x80|7) in the high byte, and deactivate has 0x0A.
INSTANTIATE_TEST_SUITE_P(
    FmbAndFdl, RequestConversionTest,
    ::testing::Values(
        RequestCase{"ConfigurationWithD0FF", LAYER_FMB, FMB_SET_CONFIGURATION, FmbConfiguration(0xFF, 0xFF, 0), {},
                    A(CONVERT_ACTION_LOCAL_CONFIRMATION), 0, 0, 0, 0, 0, {}, {0x03, 0x03, 0, 0}, 1},
        RequestCase{"ConfigurationNeitherMasterNorFdl", LAYER_FMB, FMB_SET_CONFIGURATION, FmbConfiguration(0, 0, 0), {},
                    A(CONVERT_ACTION_LOCAL_CONFIRMATION), 0, 0, 0, 0, 0, {}, {0x03, 0x03, 0x02, 0}, 1},
        RequestCase{"ConfigurationTooLarge", LAYER_FMB, FMB_SET_CONFIGURATION, FmbConfiguration(0, 0xFF, 0, 759), {},
                    A(CONVERT_ACTION_LOCAL_CONFIRMATION), 0, 0, 0, 0, 0, {}, {0x01, 0x02}, 1},
        RequestCase{"ConfigurationDpMaster", LAYER_FMB, FMB_SET_CONFIGURATION, FmbConfiguration(0, 0xFF, 0), {},
                    A(CONVERT_ACTION_OPEN_CHANNEL), 0, 0, 0, 0, 0, {0, 0, 1, 0}, {}},
        RequestCase{"ConfigurationFdl", LAYER_FMB, FMB_SET_CONFIGURATION, FmbConfiguration(0, 0x00, 0xFF), {},
                    A(CONVERT_ACTION_OPEN_CHANNEL), 0, 0, 0, 0, 0, {1, 0, 1, 0}, {}},
        RequestCase{"LiveListOnAnFdlBoard", LAYER_FMB, 26, {}, {}, A(CONVERT_ACTION_SEND), 0, 3, 0, 2, 8, {}},
        RequestCase{"LiveListOnADpBoard", LAYER_FMB, 26, {}, DpConfigured(), A(CONVERT_ACTION_SEND), 0, 39, 0, 0, 8, {}},
        RequestCase{"BusParameters", LAYER_FMB, FMB_SET_BUSPARAMETER,
                    {1, 0xFF, 6, 0, 0x2C, 0x01, 11, 0, 60, 0, 0, 1, 0x10, 0x27, 0, 0, 10, 0, 126, 1}, {},
                    A(CONVERT_ACTION_SEND), 0, 19, 0, 0, 8,
                    {127, 0, 1, 6, 0x01, 0x2C, 0, 11, 0, 60, 0, 0, 0, 1, 0, 0, 0x27, 0x10, 10, 126, 1, 1, 0, 0, 0, 1}},
        RequestCase{"Exit", LAYER_FMB, FMB_EXIT, {}, {}, A(CONVERT_ACTION_CLOSE_CHANNEL), 0, 0, 0, 0, 0, {}, {}},
        RequestCase{"FdlSendTooLong", LAYER_FDLIF, 0, {1, 2, 3, 0, 0, 245}, {}, A(CONVERT_ACTION_LOCAL_ERROR),
                    E_IF_INVALID_DATA_SIZE},
        RequestCase{"FdlSend", LAYER_FDLIF, 1, {1, 2, 3, 4, 0, 2, 0xA, 0xB}, {}, A(CONVERT_ACTION_SEND), 0, 1, 0, 2, 14,
                    {3, 2, 2, 1, 1, 0, 0xA, 0xB}},
        RequestCase{"FdlSapActivate", LAYER_FDLIF, 7, {20}, {}, A(CONVERT_ACTION_SEND), 0, 23, 0x8714, 0, 14, {20, 0xFF}},
        RequestCase{"FdlSapDeactivate", LAYER_FDLIF, 10, {20}, {}, A(CONVERT_ACTION_SEND), 0, 23, 0x0A14, 0, 14, {20, 0}},
        RequestCase{"FdlModeOne", LAYER_FDLIF, 21, {}, {}, A(CONVERT_ACTION_LOCAL_CONFIRMATION_SET_OPERATION_MODE), 0,
                    0, 0, 0, 0, {1, 0, 0, 0}, {}},
        RequestCase{"FdlUnknown", LAYER_FDLIF, 99, {}, {}, A(CONVERT_ACTION_LOCAL_ERROR), E_IF_NOT_SUPPORTED}),
    plat::testing::CaseName());

// A DP read with a confirmation primitive is refused for its primitive, and layer 4 is refused as
// a layer.
TEST(RequestConversion, RefusedBeforeTheLayer)
{
    reset_conversion_state(kBoard);
    EXPECT_EQ(ConvertRequest(LAYER_DP, DP_READ, {0, 0, 0, 0}, 0, PRIMITIVE_CON).error, E_IF_INVALID_PRIMITIVE);
    EXPECT_EQ(ConvertRequest(4, 0, {}).error, E_IF_INVALID_LAYER);
}

TEST(RequestConversion, BoardsBeyondTheStateTableAreRefused)
{
    // An 8-byte header followed by 4 data bytes, laid out by hand instead of through
    // ConvertRequest.
    Bytes in(8 + 4, 0);
    service_descr h{0, LAYER_DP, DP_READ, PRIMITIVE_REQ, 0, 0};
    std::memcpy(in.data(), &h, sizeof h);
    Bytes entry(FWD_SERVICE_WRITE_BUFFER_SIZE), local(FWD_LOCAL_CONFIRMATION_BUFFER_SIZE);
    // The positional initializer depends on ConversionContext's field order. The literal 8 takes
    // the place of sizeof h, and 28 the place of V6_SERVICE_DESCR_SIZE in ConvertRequest.
    ConversionContext ctx{0, reinterpret_cast<service_descr*>(in.data()), in.data() + 8, 4,
                          reinterpret_cast<v6_service_descr*>(entry.data()), entry.data() + 28, 0, 0,
                          reinterpret_cast<service_descr*>(local.data()), local.data() + 8,
                          FWD_LOCAL_CONFIRMATION_BUFFER_SIZE, 0};
    // FWD_STATE_BOARDS is the first index past the state table. The conversion refuses it with
    // E_IF_NO_CNTRL_RES, and ConversionStateOf gives null for it.
    EXPECT_EQ(convert_service_v5_to_v6(FWD_STATE_BOARDS, &ctx), CONVERT_ACTION_LOCAL_ERROR);
    EXPECT_EQ(ctx.V5Error, E_IF_NO_CNTRL_RES);
    EXPECT_EQ(ConversionStateOf(FWD_STATE_BOARDS), nullptr);
}

// A slave's parameters downloaded in pieces (227, 225, 228) become one V6
// record; a piece past the block is refused and changes nothing.
TEST(RequestConversion, ParameterDownloadBuildsTheSlaveRecord)
{
    reset_conversion_state(kBoard);
    // Service 227 opens a download for station 5. The 240 in its confirmation is also the largest
    // piece that is accepted; a piece of 241 is refused below.
    RequestResult begin = ConvertRequest(LAYER_DP, 227, {0, 5});
    ASSERT_EQ(begin.action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    EXPECT_EQ(begin.R, (Bytes{0, 0, 240, 0}));
    // Block: ident, ..., parameter length (BE16 at 16, 2 + 3 bytes), config (BE16, 2 + 2 bytes).
    Bytes block(30, 0);
    // A 30-byte block: 4 leading bytes, a parameter length of 5 at 16–17 (its own 2 plus A1 A2
    // A3), and a configuration length of 4 at 21–22 (its own 2 plus 13 23).
    block[0] = 0x08;
    block[1] = 0x15;
    block[2] = 0x88;
    block[3] = 0x01;
    block[16] = 0;
    block[17] = 5;
    block[18] = 0xA1;
    block[19] = 0xA2;
    block[20] = 0xA3;
    block[21] = 0;
    block[22] = 4;
    block[23] = 0x13;
    block[24] = 0x23;
    // A piece's data is: a little-endian length, a zero byte, the station, a little-endian offset,
    // then the bytes themselves.
    auto piece = [](UCHAR station, USHORT offset, const Bytes& data) {
        Bytes d{UCHAR(data.size()), UCHAR(data.size() >> 8), 0, station, UCHAR(offset), UCHAR(offset >> 8)};
        // Reserving first also keeps g++ 12 from a false -Warray-bounds on the insert.
        d.reserve(d.size() + data.size());
        d.insert(d.end(), data.begin(), data.end());
        return d;
    };
    // Two pieces, 20 bytes at offset 0 and 10 bytes at offset 20, cover the 30-byte block.
    EXPECT_EQ(ConvertRequest(LAYER_DP, 225, piece(5, 0, Bytes(block.begin(), block.begin() + 20))).action,
              CONVERT_ACTION_LOCAL_CONFIRMATION);
    EXPECT_EQ(ConvertRequest(LAYER_DP, 225, piece(5, 20, Bytes(block.begin() + 20, block.end()))).action,
              CONVERT_ACTION_LOCAL_CONFIRMATION);
    // The block's last byte is 757: a piece may end there and not one byte later.
    RequestResult tooFar = ConvertRequest(LAYER_DP, 225, piece(5, 519, Bytes(240, 0xEE)));
    // Offset 519 plus 240 bytes would write up to index 758, one past 757, so the piece is refused
    // whole.
    EXPECT_EQ(tooFar.action, CONVERT_ACTION_LOCAL_ERROR);
    EXPECT_EQ(tooFar.error, E_IF_INVALID_DATA_SIZE);
    // Offset 518 plus 240 ends exactly on 757, so the piece is accepted.
    EXPECT_EQ(ConvertRequest(LAYER_DP, 225, piece(5, 518, Bytes(240, 0))).action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    EXPECT_EQ(ConvertRequest(LAYER_DP, 225, piece(5, 0, Bytes(241, 0))).error, E_IF_INVALID_DATA_SIZE);
    // The download is for station 5, so a piece for station 6 is refused even though its size and
    // offset are valid.
    EXPECT_EQ(ConvertRequest(LAYER_DP, 225, piece(6, 0, {1})).error, E_IF_INVALID_PARAMETER) << "another station";

    // Service 228 ends the download. The record goes out as V6 service 19 with reference
    // 5*256+228.
    RequestResult end = ConvertRequest(LAYER_DP, 228, {0, 5});
    ASSERT_EQ(end.action, CONVERT_ACTION_SEND);
    EXPECT_EQ(end.v6.Service, 19u);
    EXPECT_EQ(end.v6.CommReference, 5u * 256 + 228);
    // A 760-byte record. V[0] is the station; the block's 4 leading bytes follow at V[2]. V[19]
    // holds 3, the parameter bytes without the length field's own 2, and those bytes follow at
    // V[20]. The configuration goes to V[510] with its length as a big-endian 2. The last four
    // bytes are 0xFF. After this, another 228 is answered locally with {19,0}.
    ASSERT_EQ(end.V.size(), 760u);
    EXPECT_EQ(Prefix(end.V, 6), (Bytes{5, 0, 0x08, 0x15, 0x88, 0x01}));
    EXPECT_EQ(Bytes(end.V.begin() + 6, end.V.begin() + 10), (Bytes{0, 0, 0, 244}));
    EXPECT_EQ(end.V[19], 3);
    EXPECT_EQ(Bytes(end.V.begin() + 20, end.V.begin() + 23), (Bytes{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(Bytes(end.V.begin() + 510, end.V.begin() + 514), (Bytes{0, 2, 0x13, 0x23}));
    EXPECT_EQ(Bytes(end.V.begin() + 756, end.V.end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // The download is over: another end is answered locally with 19.
    EXPECT_EQ(ConvertRequest(LAYER_DP, 228, {0, 5}).R, (Bytes{19, 0}));
}

// The master's parameters in one request (225 for 127) and on top of the
// stored bus parameters (233).
TEST(RequestConversion, MasterRecords)
{
    // A whole 66-byte master block for station 127 is sent as one piece (length 66, offset 0).
    // Instead of being stored, it converts at once to a 443-byte V6 record.
    reset_conversion_state(kBoard);
    Bytes b(66, 0);
    b[2] = 1;      // station
    b[3] = 9;      // baud-rate code
    b[19] = 0x80;  // flags
    b[20] = 0;     // min slave interval 200 (BE16)
    b[21] = 200;
    b[34] = 'M';
    Bytes d{66, 0, 0, 127, 0, 0};
    d.insert(d.end(), b.begin(), b.end());
    RequestResult r = ConvertRequest(LAYER_DP, 225, d);
    ASSERT_EQ(r.action, CONVERT_ACTION_SEND);
    ASSERT_EQ(r.V.size(), 443u);
    EXPECT_EQ(r.V[0], 127);
    EXPECT_EQ(r.V[2], 1);
    EXPECT_EQ(r.V[21], 0x81);
    // The minimum slave interval of 200 (in 100 µs), at baud code 9, becomes 240000 bit times,
    // 0x0003A980, written big-endian; this matches the Code9 time row.
    EXPECT_EQ(Bytes(r.V.begin() + 22, r.V.begin() + 26), (Bytes{0x00, 0x03, 0xA9, 0x80})) << "240000 bit times";
    EXPECT_EQ(Bytes(r.V.begin() + 30, r.V.begin() + 34), (Bytes{0, 0, 3, 0}));
    EXPECT_EQ(r.V[40], 'M');

    // Sets the stored baud code that service 233 converts with. At code 0, the 200 becomes 192 bit
    // times (the Code0 row), and d233's bytes 34 12 come through unswapped.
    ConversionStateOf(kBoard)->Board.BusParameters[1] = 0;   // V[3]: baud-rate code 0
    Bytes d233(42, 0);
    d233[2] = 200;
    d233[4] = 0x34;
    d233[5] = 0x12;
    RequestResult top = ConvertRequest(LAYER_DP, 233, d233);
    ASSERT_EQ(top.action, CONVERT_ACTION_SEND);
    // 127*256 + 233 = 32745: the master station and the service number.
    EXPECT_EQ(top.v6.CommReference, 32745u);
    EXPECT_EQ(top.V[21] & 1, 1);
    EXPECT_EQ(Bytes(top.V.begin() + 22, top.V.begin() + 28), (Bytes{0, 0, 0, 192, 0x34, 0x12}));
}

// One time row: t in 100 µs units, a baud-rate code, and the bit times expected.
struct TimeCase {
    const char* name;
    ULONG t;
    ULONG code;
    ULONG bits;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }
class TimeConversionTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeConversionTest, HundredMicrosecondsToBitTimes)
{
    EXPECT_EQ(ConvertTimeToBitTimes(GetParam().t, GetParam().code), GetParam().bits);
}

// A time of zero gives 1 bit time rather than 0. An unknown code (10) returns t unchanged. Code 2
// shows rounding: 100 gives 937.
INSTANTIATE_TEST_SUITE_P(Codes, TimeConversionTest,
                         ::testing::Values(TimeCase{"Code9", 200, 9, 240000}, TimeCase{"Code0", 200, 0, 192},
                                           TimeCase{"Code2", 100, 2, 937}, TimeCase{"Code11", 100, 11, 454},
                                           TimeCase{"ZeroGivesOne", 0, 6, 1}, TimeCase{"UnknownCodeKeeps", 200, 10, 200}),
                         plat::testing::CaseName());

TEST(TimeConversion, BackFromBitTimes)
{
    // For each listed code, converting 200 to bit times and back must give 200 again.
    for (ULONG code : {0u, 2u, 3u, 6u, 9u, 11u})
        EXPECT_EQ(ConvertBitTimesToTime(ConvertTimeToBitTimes(200, code), code), 200u) << code;
}

// ---- V6 to V5 ----

struct Converted {
    // Filled only on a local confirmation, like h and R.
    ConvertAction action;
    service_descr h;
    Bytes R;
};

// Builds a V6 entry from a header and data, runs convert_service_v6_to_v5 into an output buffer of
// room bytes, and copies back the 8-byte V5 header and its data when a local confirmation results.
Converted ConvertEntry(v6_service_descr h, const Bytes& V, USHORT room = 600)
{
    Bytes out(room, 0xCD);
    // A writable copy, because V6Data is a non-const pointer while V is passed by const reference.
    Bytes data = V;
    // h is a by-value copy, so setting DataLength here leaves the caller's header alone.
    h.DataLength = ULONG(V.size());
    ConversionContext ctx{};
    ctx.V6Header = &h;
    ctx.V6Data = data.data();
    ctx.V6DataLength = ULONG(data.size());
    ctx.OutHeader = reinterpret_cast<service_descr*>(out.data());
    ctx.OutData = out.data() + 8;
    // room is the only limit given. BlockLongerThanTheReadIsNotWritten moves it across the 16
    // bytes a live-list block needs.
    ctx.BufferSize = room;
    Converted c{};
    c.action = convert_service_v6_to_v5(kBoard, &ctx);
    if (c.action == CONVERT_ACTION_LOCAL_CONFIRMATION) {
        std::memcpy(&c.h, out.data(), 8);
        // OutLength counts the 8-byte header, so the data runs from byte 8 to OutLength.
        c.R.assign(out.begin() + 8, out.begin() + ctx.OutLength);
    }
    return c;
}

v6_service_descr Entry(USHORT client, ULONG service, ULONG reference = 0, ULONG result = 0,
                       ULONG primitive = VESK_PRIMITIVE_CON, ULONG instance = 0)
{
    // Fields in order: reference, instance, service, primitive, result, client, and user tag 0x21,
    // which every confirmation must carry back into its V5 header.
    return v6_service_descr{reference, instance, service, primitive, result, client, 0x21, 0};
}

struct EntryCase {
    const char* name;
    v6_service_descr h;
    Bytes V;
    // Like RequestCase::before: presets the conversion state after the reset.
    std::function<void(ConversionState&)> before;
    ConvertAction action;
    UCHAR layer = 0;
    UCHAR service = 0;
    UCHAR primitive = 0;
    SHORT result = 0;
    Bytes R = {};
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }
class EntryConversionTest : public ::testing::TestWithParam<EntryCase> {
protected:
    void SetUp() override { reset_conversion_state(kBoard); }
};

TEST_P(EntryConversionTest, GivesTheBlockAndAction)
{
    const EntryCase& c = GetParam();
    // Runs after SetUp's reset, so its changes are the only state carried in.
    if (c.before)
        c.before(*ConversionStateOf(kBoard));
    // The default room of 600 is large enough for every row.
    const Converted r = ConvertEntry(c.h, c.V);
    ASSERT_EQ(r.action, c.action);
    // Rows that expect SET_OPERATION_MODE or a local error check only the action.
    if (c.action != CONVERT_ACTION_LOCAL_CONFIRMATION)
        return;
    EXPECT_EQ(r.h.layer, c.layer);
    EXPECT_EQ(r.h.service, c.service);
    EXPECT_EQ(r.h.primitive, c.primitive);
    EXPECT_EQ(r.h.result, c.result);
    EXPECT_EQ(r.h.user_tag, 0x21);
    EXPECT_EQ(r.R, c.R);
}

// A 127-byte live list with values 1, 2 and 3 at stations 2, 5 and 7. LiveListPairs expects the
// pairs {0,3}, {2,0}, {5,3} and {7,2}: 8 data bytes after an 8-byte header.
Bytes LiveList()
{
    Bytes v(127, 0);
    v[2] = 1;
    v[5] = 2;
    v[7] = 3;
    return v;
}

// ReadPositive turns {5,2,1,3,AA,BB} into two result bytes, then 5, 1, 3 and the length byte 2
// moved after them, then the data. ReadLengthPastTheEntry declares 200 bytes, but only the one
// byte present is copied, and the 200 is kept as given.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryConversionTest,
    ::testing::Values(
        EntryCase{"LiveListPairs", Entry(8, 39), LiveList(), {}, A(CONVERT_ACTION_LOCAL_CONFIRMATION), LAYER_FMB_USR,
                  26, PRIMITIVE_CON, 0, {0, 3, 2, 0, 5, 3, 7, 2}},
        EntryCase{"NegativeRecordWithDetail", Entry(12, 19, 5 * 256 + 225, 1), {5, 0, 0x05, 2}, {},
                  A(CONVERT_ACTION_LOCAL_CONFIRMATION), LAYER_DP_USR, 225, PRIMITIVE_CON, 1, {0x05, 0x17}},
        EntryCase{"NegativeRecordUnknownCode", Entry(12, 19, 5 * 256 + 228, 1), {5, 0, 0x05, 25}, {},
                  A(CONVERT_ACTION_LOCAL_CONFIRMATION), LAYER_DP_USR, 228, PRIMITIVE_CON, 1, {0x15, 0x10}},
        EntryCase{"InitiateRefusedBecomesAbort", Entry(12, 7, 6, 1), {6, 4, 0x33, 0x44}, {},
                  A(CONVERT_ACTION_LOCAL_CONFIRMATION), LAYER_DP_USR, DP_ABORT, PRIMITIVE_IND, 0,
                  {255, 0, 0x33, 0, 0, 0}},
        EntryCase{"ReadPositive", Entry(0x050C, 4, 5), {5, 2, 1, 3, 0xAA, 0xBB}, {},
                  A(CONVERT_ACTION_LOCAL_CONFIRMATION), LAYER_DP_USR, DP_READ, PRIMITIVE_CON, 0,
                  {0, 0, 5, 1, 3, 2, 0xAA, 0xBB}},
        EntryCase{"ReadRefused", Entry(0x050C, 4, 5, 1), {5, 0x80, 0xB0, 0}, {}, A(CONVERT_ACTION_LOCAL_CONFIRMATION),
                  LAYER_DP_USR, DP_READ, PRIMITIVE_CON, 1, {21, 0, 5, 0x80, 0xB0, 0}},
        EntryCase{"ReadLengthPastTheEntry", Entry(0x050C, 4, 5), {5, 200, 1, 3, 0xAA}, {},
                  A(CONVERT_ACTION_LOCAL_CONFIRMATION), LAYER_DP_USR, DP_READ, PRIMITIVE_CON, 0,
                  {0, 0, 5, 1, 3, 200, 0xAA}},
        EntryCase{"SlaveDiagnosis", Entry(12, 36, 0x303), {3, 2, 0x08, 0x0C}, {}, A(CONVERT_ACTION_LOCAL_CONFIRMATION),
                  LAYER_DP_USR, DP_SLAVE_DIAG, PRIMITIVE_CON, 0, {0, 0, 3, 0, 2, 0, 0x08, 0x0C}},
        EntryCase{"SlaveDiagnosisRefused", Entry(12, 36, 0x903, 1), {9, 0, 0x11}, {},
                  A(CONVERT_ACTION_LOCAL_CONFIRMATION), LAYER_DP_USR, DP_SLAVE_DIAG, PRIMITIVE_CON, 1,
                  {0x11, 0, 9, 0, 2, 0}},
        EntryCase{"SetSlaveAddress", Entry(12, 35, 0x7D07, 1), {0x7D, 0, 0x12}, {}, A(CONVERT_ACTION_LOCAL_CONFIRMATION),
                  LAYER_DP_USR, DP_SET_SLAVE_ADD, PRIMITIVE_CON, 1, {0x12, 0, 0x7D, 0}},
        EntryCase{"AbortIndication", Entry(12, 9, 7, 0, VESK_PRIMITIVE_IND), {1, 0, 0x13, 0x34, 0x12}, {},
                  A(CONVERT_ACTION_LOCAL_CONFIRMATION), LAYER_DP_USR, DP_ABORT, PRIMITIVE_IND, 0,
                  {1, 0, 0x43, 0, 0x34, 0x12}},
        EntryCase{"BusParametersOnADpBoard", Entry(8, 19), {}, DpConfigured(), A(CONVERT_ACTION_LOCAL_CONFIRMATION),
                  LAYER_FMB_USR, FMB_SET_BUSPARAMETER, PRIMITIVE_CON, 0, {}},
        EntryCase{"BusParametersOnAnFdlBoardSetModeOne", Entry(8, 19), {}, {}, A(CONVERT_ACTION_SET_OPERATION_MODE)},
        EntryCase{"BusParametersRefused", Entry(8, 19, 0, 1), {127, 0, 0, 5}, {}, A(CONVERT_ACTION_LOCAL_CONFIRMATION),
                  LAYER_FMB_USR, FMB_SET_BUSPARAMETER, PRIMITIVE_CON, 1,
                  [] {
                      // The 38-byte confirmation data expected for refused bus parameters, zero
                      // except for its first three bytes.
                      Bytes r(38, 0);
                      r[0] = 0x04;
                      r[1] = 0x03;
                      r[2] = 64;
                      return r;
                  }()},
        EntryCase{"FdlIndication", Entry(14, 17, 0, 0, VESK_PRIMITIVE_IND, 2), Bytes{9, 0, 30, 31, 1, 2, 0, 0, 0, 0, 0, 0, 0xA, 0xB},
                  {}, A(CONVERT_ACTION_LOCAL_CONFIRMATION), LAYER_FDLIF_USR, 1, PRIMITIVE_IND, 0,
                  {31, 30, 9, 1, 33, 2, 0xA, 0xB}},
        EntryCase{"FdlSapTwice", Entry(14, 23, 0x8714), {}, [](ConversionState& s) { s.Fdl.SapMap[2] = 0x10; },
                  A(CONVERT_ACTION_LOCAL_CONFIRMATION), LAYER_FDLIF_USR, 7, PRIMITIVE_CON, 1, {21, 0, 0, 0}},
        EntryCase{"UnsupportedClient", Entry(3, 1), {}, {}, A(CONVERT_ACTION_LOCAL_ERROR)},
        EntryCase{"UnknownDpService", Entry(12, 99), {}, {}, A(CONVERT_ACTION_LOCAL_ERROR)}),
    plat::testing::CaseName());

// An FDL service-5 confirmation leads once to the mode change, then is delivered.
TEST(EntryConversion, FdlModeHandshake)
{
    // The state remembers the first service-19 confirmation on client 14. The first one asks for
    // the mode change; the same confirmation afterwards is delivered as V5 service 5.
    reset_conversion_state(kBoard);
    EXPECT_EQ(ConvertEntry(Entry(14, 19), {}).action, CONVERT_ACTION_SET_OPERATION_MODE);
    Converted next = ConvertEntry(Entry(14, 19), {});
    ASSERT_EQ(next.action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    EXPECT_EQ(next.h.service, 5);
}

TEST(EntryConversion, BlockLongerThanTheReadIsNotWritten)
{
    reset_conversion_state(kBoard);
    // The live-list block is 8 header bytes plus 8 data bytes. With 15 bytes of room the result is
    // ERROR_STATUS_BUFFER_TOO_SMALL, which comes back in the action's place; with 16 it fits.
    EXPECT_EQ(ConvertEntry(Entry(8, 39), LiveList(), 15).action, ERROR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ConvertEntry(Entry(8, 39), LiveList(), 16).action, CONVERT_ACTION_LOCAL_CONFIRMATION);
}

// A positive initiate keeps the connection, a refused one drops it.
TEST(EntryConversion, ConnectionMap)
{
    // Reference 9 sits in byte 1, bit 0x02 of the connection map (9 = 8*1 + 1), the same bit
    // layout ActivatedSlaves uses for slave 9 in the DP rows.
    reset_conversion_state(kBoard);
    Bytes v(12, 0);
    ASSERT_EQ(ConvertEntry(Entry(12, 7, 9), v).action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    EXPECT_EQ(ConversionStateOf(kBoard)->Board.ConnectionMap[1], 0x02);
    ConvertEntry(Entry(12, 7, 9, 1), {9, 0, 0, 0});
    EXPECT_EQ(ConversionStateOf(kBoard)->Board.ConnectionMap[1], 0);
}

// A slave's I/O counts join the process image's layout only when the V6
// side confirms its record: a refused record, or a confirmation of another
// station, leaves the layout as it was.
TEST(EntryConversion, ConfirmedSlaveRecordsLayOutTheImage)
{
    // The reference is taken once and read again after the reset at the end, so
    // reset_conversion_state must clear the state in place for the reference to stay valid.
    reset_conversion_state(kBoard);
    const ConversionBoardRecord& board = ConversionStateOf(kBoard)->Board;
    // One piece: parameters 2 + 1 bytes, configuration 13 23 (4 in, 4 out).
    auto send = [](UCHAR station) {
        // A 24-byte block as one piece for the station: a parameter length of 3 at 16–17 and a
        // configuration length of 4 at 19–20 with identifiers 13 23, which count as 4 inputs and 4
        // outputs (the GeneralInAndOut row).
        Bytes d{24, 0, 0, station, 0, 0};
        Bytes block(24, 0);
        block[17] = 3;
        block[19] = 0;
        block[20] = 4;
        block[21] = 0x13;
        block[22] = 0x23;
        d.insert(d.end(), block.begin(), block.end());
        ASSERT_EQ(ConvertRequest(LAYER_DP, 225, d).action, CONVERT_ACTION_SEND);
    };
    send(5);
    // Result 1 refuses the record, so station 5's counts stay at zero.
    ConvertEntry(Entry(12, 19, 5 * 256 + 225, 1), {5, 0, 0, 3});
    EXPECT_EQ(board.SlaveInputs[5], 0) << "refused";
    send(5);
    // A positive confirmation, but for station 6 while the pending record is station 5's, so
    // nothing is laid out.
    ConvertEntry(Entry(12, 19, 6 * 256 + 225), {6, 0, 0, 0});
    EXPECT_EQ(board.SlaveInputs[6], 0) << "not the record sent";
    // Only a positive confirmation that matches the station sent lays out the 4 inputs and 4
    // outputs.
    ASSERT_EQ(ConvertEntry(Entry(12, 19, 5 * 256 + 225), {5, 0, 0, 0}).action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    EXPECT_EQ(board.SlaveInputs[5], 4);
    EXPECT_EQ(board.SlaveOutputs[5], 4);
    reset_conversion_state(kBoard);
    EXPECT_EQ(board.SlaveInputs[5], 0);
}

// Lengths inside the V6 data never reach past the entry: a slave record read
// back with length fields of 0xFFFF copies what the entry holds and no more.
TEST(EntryConversion, LengthsFromTheEntryAreBounded)
{
    // 30 bytes of 0x77 for station 5, with 0xFFFF written into bytes 18 and 19 as length fields.
    reset_conversion_state(kBoard);
    Bytes v(30, 0x77);
    v[0] = 5;
    v[18] = 0xFF;
    v[19] = 0xFF;
    Converted r = ConvertEntry(Entry(12, 18, 5 * 256 + 226), v);
    ASSERT_EQ(r.action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    // The 0xFFFF lengths are cut back to what the entry holds, giving a data length of 40. R adds
    // 4 bytes in front, with 40 little-endian at R[2] and R[3].
    const ULONG n = 10 + 0 + 30;   // h = the 10 bytes left after V[20], t = 0
    EXPECT_EQ(r.R.size(), n + 4);
    EXPECT_EQ(r.R[2] | r.R[3] << 8, int(n));
    // Reading part 2 (232) of the same entry gives 4 leading bytes, 2 more, and the 10 bytes left
    // after V[20].
    Converted part = ConvertEntry(Entry(12, 18, 2 * 256 + 232), v);
    ASSERT_EQ(part.action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    EXPECT_EQ(part.R.size(), 4u + 2 + 10);
}

// The master's parameters read back (226 for 127) in the block's big-endian form.
TEST(EntryConversion, MasterParametersReadBack)
{
    // The 443-byte master record that MasterRecords sends out, read back as a 66-byte V5 block
    // behind 4 leading bytes (70 in all).
    reset_conversion_state(kBoard);
    Bytes v(443, 0);
    v[0] = 127;
    v[2] = 1;
    v[3] = 9;
    v[22] = 0x00;
    v[23] = 0x03;
    v[24] = 0xA9;
    v[25] = 0x80;
    v[40] = 'M';
    Converted r = ConvertEntry(Entry(12, 18, 127 * 256 + 226), v);
    ASSERT_EQ(r.action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    ASSERT_EQ(r.R.size(), 70u);
    // Two result bytes, then 66 as a little-endian length, then the block, whose first word is 66
    // (0x42) in big-endian form, followed by station 1 and baud code 9.
    EXPECT_EQ(Prefix(r.R, 8), (Bytes{0, 0, 66, 0, 0, 0x42, 1, 9}));
    // 240000 bit times at code 9 convert back to 200: the inverse of the conversion checked in
    // MasterRecords.
    EXPECT_EQ(r.R[24], 0);
    EXPECT_EQ(r.R[25], 200) << "minimum slave interval back in 100 us";
    EXPECT_EQ(Bytes(r.R.begin() + 34, r.R.begin() + 38), (Bytes{0, 0, 0, 0x22}));
    // V[40] returns to block byte 34 (R offset 4 + 34), where MasterRecords put the 'M'.
    EXPECT_EQ(r.R[38], 'M');
}

// ---- Configuration count ----

struct CountCase {
    // One configuration row: the identifier bytes, whether counting succeeds, and the input and
    // output counts expected.
    const char* name;
    Bytes config;
    bool ok;
    UCHAR inputs = 0;
    UCHAR outputs = 0;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }
class ConfigurationCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(ConfigurationCountTest, CountsInputsAndOutputs)
{
    const CountCase& c = GetParam();
    // 0xEE is a marker, so the test can see whether a failed count wrote anything.
    UCHAR in = 0xEE, out = 0xEE;
    ASSERT_EQ(CountConfiguration(c.config.data(), ULONG(c.config.size()), &in, &out), c.ok);
    if (!c.ok) {
        EXPECT_EQ(in, 0xEE) << "nothing stored on failure";
        return;
    }
    EXPECT_EQ(in, c.inputs);
    EXPECT_EQ(out, c.outputs);
}

// A lone 0x40 with no following byte, and 0x03 followed by only one byte, both fail. Each of 0x13
// and 0x23 counts 4 bytes.
INSTANTIATE_TEST_SUITE_P(Identifiers, ConfigurationCountTest,
                         ::testing::Values(CountCase{"GeneralInAndOut", {0x13, 0x23}, true, 4, 4},
                                           CountCase{"SpecialInputWords", {0x40, 0xC3}, true, 8, 0},
                                           CountCase{"SpecialInputBytes", {0x40, 0x83}, true, 4, 0},
                                           CountCase{"SpecialBothOutputFirst", {0xC0, 0x01, 0x03}, true, 4, 2},
                                           CountCase{"ManufacturerBytes", {0x42, 0x00, 0xAA, 0xBB}, true, 1, 0},
                                           CountCase{"LengthByteMissing", {0x40}, false},
                                           CountCase{"ManufacturerBytesMissing", {0x03, 0xAA}, false}),
                         plat::testing::CaseName());

// ---- Events ----

struct EventResult {
    // What convert_event_v6_to_v5 returned; h and R are filled only for a local confirmation.
    ConvertAction action;
    service_descr h;
    Bytes R;
    // The record's ResultBits after the call: the conversion clears the bits it has handled.
    ULONG bitsLeft;
};

// Wraps a V6 event record, given as the V6 data, and converts it into a 64-byte output. The V6
// header pointer stays null, because an event has no service header.
EventResult ConvertEvent(ULONG bits, ULONG mode, ULONG state)
{
    v6_event_record e{};
    e.ResultBits = bits;
    e.OperationMode = mode;
    e.StateCode = state;
    Bytes out(64, 0);
    ConversionContext ctx{};
    ctx.V6Data = reinterpret_cast<PUCHAR>(&e);
    ctx.V6DataLength = sizeof e;
    ctx.OutHeader = reinterpret_cast<service_descr*>(out.data());
    ctx.OutData = out.data() + 8;
    ctx.BufferSize = 64;
    EventResult r{};
    r.action = convert_event_v6_to_v5(kBoard, &ctx);
    // Read after the call, because the conversion clears handled bits in the record itself.
    r.bitsLeft = e.ResultBits;
    if (r.action == CONVERT_ACTION_LOCAL_CONFIRMATION) {
        std::memcpy(&r.h, out.data(), 8);
        r.R.assign(out.begin() + 8, out.begin() + ctx.OutLength);
    }
    return r;
}

TEST(EventConversion, TokenTimeOutFirstThenTheModeEvent)
{
    reset_conversion_state(kBoard);
    // Bits 0x201 are reported one part per call: first {3,0}, leaving bit 0x001. A second call
    // with that bit gives {1,0} and clears it.
    EventResult tto = ConvertEvent(0x201, 0, 1);
    ASSERT_EQ(tto.action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    EXPECT_EQ(tto.h.layer, LAYER_FMB_USR);
    EXPECT_EQ(tto.h.service, FMB_FM2_EVENT);
    EXPECT_EQ(tto.h.primitive, PRIMITIVE_IND);
    EXPECT_EQ(tto.R, (Bytes{3, 0}));
    EXPECT_EQ(tto.bitsLeft, 1u);
    EventResult mode = ConvertEvent(1, 0, 1);
    ASSERT_EQ(mode.action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    EXPECT_EQ(mode.R, (Bytes{1, 0})) << "address fault";
    EXPECT_EQ(mode.bitsLeft, 0u);
}

TEST(EventConversion, PartsWithoutAV5FormAreOnlyCleared)
{
    reset_conversion_state(kBoard);
    // Bits 0x44 have no V5 form. The call gives a local error but still clears them, so they are
    // not reported again.
    EventResult r = ConvertEvent(0x4 | 0x40, 0, 0);
    EXPECT_EQ(r.action, CONVERT_ACTION_LOCAL_ERROR);
    EXPECT_EQ(r.bitsLeft, 0u);
}

// On a DP master the mode events answer the requests that changed the mode,
// with the request's user tag.
TEST(EventConversion, DpModeEvents)
{
    // A pending confirmation and a saved tag of 0x77 make the operate event (mode 3) confirm with
    // that tag and store mode 3. The next event (mode 2) finds nothing pending and comes as an
    // indication with tag 0.
    reset_conversion_state(kBoard);
    ConversionState& s = *ConversionStateOf(kBoard);
    s.Fmb.DpConfigured = 1;
    s.Board.EventConfirmationPending = 1;
    s.Board.SavedUserTag = 0x77;
    EventResult operate = ConvertEvent(1, 3, 0);
    ASSERT_EQ(operate.action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    EXPECT_EQ(operate.h.service, DP_ACT_PARAM_LOC);
    EXPECT_EQ(operate.h.primitive, PRIMITIVE_CON);
    EXPECT_EQ(operate.h.user_tag, 0x77);
    EXPECT_EQ(s.Board.OperationMode, 3u);
    EventResult clear = ConvertEvent(1, 2, 7);
    ASSERT_EQ(clear.action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    EXPECT_EQ(clear.h.primitive, PRIMITIVE_IND);
    EXPECT_EQ(clear.R, (Bytes{0, 128, 0x80, 0}));
    EXPECT_EQ(clear.h.user_tag, 0);

    // With mode 7 stored, a mode-2 event comes back with result 1 and data {19,0}.
    s.Board.OperationMode = 7;
    EventResult failed = ConvertEvent(1, 2, 8);
    EXPECT_EQ(failed.h.result, 1);
    EXPECT_EQ(failed.R, (Bytes{19, 0}));

    // A pending exit turns an offline event into an exit confirmation and clears the flag.
    s.Board.ExitPending = 1;
    EventResult exit = ConvertEvent(1, 0, 0);
    EXPECT_EQ(exit.h.service, DP_EXIT_MASTER);
    EXPECT_EQ(s.Board.ExitPending, 0);
}

TEST(EventConversion, FdlFormClearsTheSapsWhenOffline)
{
    reset_conversion_state(kBoard);
    ConversionState& s = *ConversionStateOf(kBoard);
    // Selector 14, the client number that the FDL entries use, gives the event its FDL form. An
    // offline event (mode 0) reports {5,0} and clears the SAP map.
    s.Fmb.Selector = 14;
    s.Fdl.SapMap[0] = 0xFF;
    EventResult r = ConvertEvent(1, 0, 2);
    ASSERT_EQ(r.action, CONVERT_ACTION_LOCAL_CONFIRMATION);
    EXPECT_EQ(r.h.layer, LAYER_FDLIF_USR);
    EXPECT_EQ(r.R, (Bytes{5, 0}));
    EXPECT_EQ(s.Fdl.SapMap[0], 0);
}

// ---- Status mapping ----

struct StatusCase {
    const char* name;
    ULONG v6;
    ULONG v5;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
class StatusMappingTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusMappingTest, V6StatusToV5)
{
    // The cast to NTSTATUS and back lets the row values be written as unsigned hex and compared as
    // unsigned.
    EXPECT_EQ(static_cast<ULONG>(convert_status_v6_to_v5(static_cast<NTSTATUS>(GetParam().v6))), GetParam().v5);
}

// Codes the mapping does not know come back unchanged (0xC000000D, 0xE000011A, 0xE000012C). Two
// different V6 codes, 0xC00000C0 and 0xE0000111, both map to 0xE000000A.
INSTANTIATE_TEST_SUITE_P(
    Results, StatusMappingTest,
    ::testing::Values(StatusCase{"Success", 0, 0}, StatusCase{"InvalidParameterUnchanged", 0xC000000D, 0xC000000D},
                      StatusCase{"DeviceDoesNotExist", 0xC00000C0, 0xE000000A},
                      StatusCase{"SlaveNotInDataExchange", 0xE000000D, 0xE00000F1},
                      StatusCase{"Fatal", 0xE0000100, 0xE0000007}, StatusCase{"ChannelNotInUse", 0xE0000103, 0xE000001C},
                      StatusCase{"InvalidLength", 0xE000010E, 0xE000001E},
                      StatusCase{"BoardDetached", 0xE0000111, 0xE000000A}, StatusCase{"Busy274", 0xE0000112, 0xE0000017},
                      StatusCase{"DataSize", 0xE0000109, 0xE000000F}, StatusCase{"Memory", 0xE000010B, 0xE0000015},
                      StatusCase{"Version", 0xE000010C, 0xE000000B}, StatusCase{"NotSupported", 0xE0000116, 0xE0000018},
                      StatusCase{"Instance", 0xE0000114, 0xE000000C}, StatusCase{"Service", 0xE0000115, 0xE000000D},
                      StatusCase{"NoParallel", 0xE0000117, 0xE0000016},
                      StatusCase{"StateConflict", 0xE0000119, 0xE000001B},
                      StatusCase{"UnknownResult", 0xE000011A, 0xE000011A}, StatusCase{"Other300", 0xE000012C, 0xE000012C}),
    plat::testing::CaseName());

} // namespace
} // namespace tavlon
