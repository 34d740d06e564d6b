// Default bus-parameter fillers: every baud-rate code and kind through every
// filler, checked against the published tables, including what must stay untouched.
#include "Kravel/Kravel32/Dremic.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace {

struct Timing {
    UCHAR code;
    USHORT kind;
    USHORT tsl, minTsdr, maxTsdr;
    UCHAR tqui, tset;
    ULONG ttr;
    UCHAR g, retry;
};

// One line per (code, kind) the tables define.
const std::vector<Timing> kTable = {
    {0, 1, 100, 11, 60, 0, 1, 50000, 1, 1},
    {0, 2, 100, 30, 50, 22, 5, 10000, 1, 1},
    {0, 3, 125, 30, 60, 0, 1, 10000, 1, 1},
    {1, 1, 100, 11, 60, 0, 1, 50000, 1, 1},
    {1, 2, 200, 60, 100, 22, 10, 15000, 1, 1},
    {1, 3, 250, 60, 120, 0, 1, 15000, 1, 1},
    {2, 1, 100, 11, 60, 0, 1, 50000, 1, 1},
    {2, 2, 500, 125, 250, 22, 15, 30000, 1, 1},
    {2, 3, 600, 125, 250, 0, 1, 30000, 1, 1},
    {3, 1, 100, 11, 60, 0, 1, 50000, 1, 1},
    {3, 2, 1000, 250, 500, 22, 25, 50000, 1, 1},
    {3, 3, 1500, 250, 500, 0, 1, 50000, 1, 2},
    {4, 1, 200, 11, 100, 0, 1, 100000, 1, 1},
    {4, 2, 2000, 500, 1000, 22, 50, 100000, 1, 1},
    {4, 3, 3500, 500, 1000, 0, 1, 100000, 1, 1},
    {6, 1, 300, 11, 150, 0, 1, 300000, 10, 1},
    {6, 2, 3000, 150, 980, 0, 240, 300000, 10, 1},
    {6, 3, 3000, 150, 980, 0, 240, 300000, 10, 1},
    {7, 1, 400, 11, 250, 3, 4, 600000, 10, 2},
    {7, 2, 400, 11, 250, 3, 4, 600000, 10, 2},
    {7, 3, 400, 11, 250, 3, 4, 600000, 10, 2},
    {8, 1, 600, 11, 450, 6, 8, 1200000, 10, 3},
    {8, 2, 600, 11, 450, 6, 8, 1200000, 10, 3},
    {8, 3, 600, 11, 450, 6, 8, 1200000, 10, 3},
    {9, 1, 1000, 11, 800, 9, 16, 2400000, 10, 4},
    {9, 2, 1000, 11, 800, 9, 16, 2400000, 10, 4},
    {9, 3, 1000, 11, 800, 9, 16, 2400000, 10, 4},
    {11, 1, 640, 11, 400, 0, 95, 50000, 10, 1},
    {11, 3, 640, 11, 400, 0, 95, 50000, 10, 1},
};

std::optional<Timing> lookup(UCHAR code, USHORT kind)
{
    for (const Timing& t : kTable) {
        if (t.code == code && t.kind == kind) return t;
    }
    return std::nullopt;
}

const std::vector<UCHAR> kCodes = [] {
    std::vector<UCHAR> codes;
    for (int c = 0; c <= 16; ++c) codes.push_back(static_cast<UCHAR>(c));
    codes.push_back(100);
    codes.push_back(255);
    return codes;
}();
const std::vector<USHORT> kKinds = {0, 1, 2, 3, 4, 0x101, 0xFFFF};

constexpr UCHAR kFill = 0xA5;
constexpr size_t kBuffer = 96;
using Buffer = std::array<UCHAR, kBuffer>;

Buffer filled()
{
    Buffer b;
    b.fill(kFill);
    return b;
}

void expectUntouched(const Buffer& b, size_t from, size_t to, const char* what)
{
    for (size_t i = from; i < to; ++i) {
        EXPECT_EQ(b[i], kFill) << what << ": byte " << i << " was written";
    }
}

void expectFdlTiming(const fdl_bus_param& r, const Timing& t, UCHAR station, UCHAR flag)
{
    EXPECT_EQ(r.station, station);
    EXPECT_EQ(r.reserved_ff, 0xFF);
    EXPECT_EQ(r.baud_rate, t.code);
    EXPECT_EQ(r.reserved_0, 0);
    EXPECT_EQ(r.tsl, t.tsl);
    EXPECT_EQ(r.min_tsdr, t.minTsdr);
    EXPECT_EQ(r.max_tsdr, t.maxTsdr);
    EXPECT_EQ(r.tqui, t.tqui);
    EXPECT_EQ(r.tset, t.tset);
    EXPECT_EQ(r.ttr, t.ttr);
    EXPECT_EQ(r.g, t.g);
    EXPECT_EQ(r.flag, flag);
    EXPECT_EQ(r.hsa, 126);
    EXPECT_EQ(r.retry_limit, t.retry);
}

enum class FdlForm { Short20, Long26 };

using FdlFiller = UCHAR (*)(UCHAR, UCHAR, UCHAR, USHORT, fdl_bus_param*);

// Runs one FDL filler over every code and kind; `kindFor` gives the table it must use.
void checkFdlFiller(FdlFiller fill, FdlForm form, std::optional<USHORT> fixedKind)
{
    constexpr UCHAR station = 2;
    constexpr UCHAR flag = 0x5A;
    for (UCHAR code : kCodes) {
        for (USHORT kind : kKinds) {
            SCOPED_TRACE(testing::Message() << "code " << int(code) << " kind " << kind);
            Buffer b = filled();
            const UCHAR rc = fill(code, station, flag, kind, reinterpret_cast<fdl_bus_param*>(b.data()));
            const auto row = lookup(code, fixedKind.value_or(kind));
            if (!row) {
                EXPECT_EQ(rc, DMTL_NOT_SUPPORTED);
                expectUntouched(b, 0, kBuffer, "refused");
                continue;
            }
            ASSERT_EQ(rc, DMTL_FILLED);
            fdl_bus_param r;
            std::memcpy(&r, b.data(), sizeof(r));
            expectFdlTiming(r, *row, station, flag);
            expectUntouched(b, 20, 22, "bytes 20-21");
            if (form == FdlForm::Short20) {
                expectUntouched(b, 22, kBuffer, "past the 20-byte form");
            } else {
                for (size_t i = 22; i < 26; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
                expectUntouched(b, 26, kBuffer, "past the 26-byte form");
            }
        }
    }
}

TEST(DremicBusParameters, DpRecordForEveryCodeAndKind)
{
    constexpr UCHAR station = 1;
    for (UCHAR code : kCodes) {
        for (USHORT kind : kKinds) {
            SCOPED_TRACE(testing::Message() << "code " << int(code) << " kind " << kind);
            Buffer b = filled();
            const UCHAR rc = dmtl_get_dp_def_bus_param(code, station, kind, reinterpret_cast<dp_bus_param*>(b.data()));
            const auto row = (kind == 1 || kind == 3) ? lookup(code, kind) : std::nullopt;
            if (!row) {
                EXPECT_EQ(rc, DMTL_NOT_SUPPORTED);
                expectUntouched(b, 0, kBuffer, "refused");
                continue;
            }
            ASSERT_EQ(rc, DMTL_FILLED);
            dp_bus_param r;
            std::memcpy(&r, b.data(), sizeof(r));
            EXPECT_EQ(r.record_length, 66);
            EXPECT_EQ(r.station, station);
            EXPECT_EQ(r.baud_rate, code);
            EXPECT_EQ(r.tsl, row->tsl);
            EXPECT_EQ(r.min_tsdr, row->minTsdr);
            EXPECT_EQ(r.max_tsdr, row->maxTsdr);
            EXPECT_EQ(r.tqui, row->tqui);
            EXPECT_EQ(r.tset, row->tset);
            EXPECT_EQ(r.ttr, row->ttr);
            EXPECT_EQ(r.g, row->g);
            EXPECT_EQ(r.hsa, 126);
            EXPECT_EQ(r.retry_limit, row->retry);
            EXPECT_EQ(r.flags, 0);
            EXPECT_EQ(r.min_slave_interval, 200);
            EXPECT_EQ(r.poll_timeout, 1000);
            EXPECT_EQ(r.data_control_time, 100);
            expectUntouched(b, 26, 32, "bytes 26-31");
            EXPECT_EQ(r.master_user_data_length, 34);
            EXPECT_EQ(std::memcmp(r.master_name, "CORVANE PROFIBUS DP MASTER      ", 32), 0);
            expectUntouched(b, 66, kBuffer, "past the record");
        }
    }
}

TEST(DremicBusParameters, FdlInterfaceRecordForEveryCodeAndKind)
{
    checkFdlFiller(dmtl_get_fdlif_def_bus_param, FdlForm::Long26, std::nullopt);
}

TEST(DremicBusParameters, FmbRecordForEveryCodeAndKindLeavesBytes20To25)
{
    checkFdlFiller(dmtl_get_fmb_def_bus_param, FdlForm::Short20, std::nullopt);
}

TEST(DremicBusParameters, FmsFm7RecordAlwaysUsesKind2)
{
    checkFdlFiller(dmtl_get_fms_fm7_def_bus_param, FdlForm::Long26, USHORT{2});
}

TEST(DremicBusParameters, DpRecordAt12MbitBytesAsSent)
{
    dp_bus_param r{};
    ASSERT_EQ(dmtl_get_dp_def_bus_param(BAUDRATE_12M, 1, 1, &r), 0xFF);
    const auto* bytes = reinterpret_cast<const UCHAR*>(&r);
    // Little-endian on the wire: length 66, TSL 1000, max TSDR 800, TTR 2400000.
    const UCHAR head[] = {66, 0, 1, 9, 0xE8, 0x03, 11, 0, 0x20, 0x03, 9, 16, 0x00, 0x9F, 0x24, 0x00, 10, 126, 4, 0};
    EXPECT_EQ(std::memcmp(bytes, head, sizeof(head)), 0);
}

TEST(DremicBusParameters, FmbRecordFitsTheSetBusParameterData)
{
    // The 20-byte form is exactly what FMB_SET_BUSPARAMETER carries.
    fdl_bus_param r{};
    ASSERT_EQ(dmtl_get_fmb_def_bus_param(BAUDRATE_12M, 3, 0, 1, &r), 0xFF);
    EXPECT_EQ(sizeof(r), 20u);
    EXPECT_EQ(r.ttr, 2400000u);
    EXPECT_EQ(r.retry_limit, 4);
}

}  // namespace
