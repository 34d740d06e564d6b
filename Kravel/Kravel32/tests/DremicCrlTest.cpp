// CRL resource accounting through the exported functions: the counts of each
// entry type, the rewrites, the per-station maxima and every refusal.
#include "Kravel/Kravel32/Dremic.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

constexpr UCHAR kLocal = 5;
constexpr UCHAR kRemote = 20;

using Totals = std::array<USHORT, 5>;

struct Entry {
    UCHAR station = kRemote;
    UCHAR sap = 0;
    UCHAR flags = 0;
    UCHAR preset = 0;
    UCHAR count = 0;
    UCHAR stationMax = 0;
    UCHAR a = 0, b = 0, c = 0, d = 0;
    ULONG m = 0;

    crl_entry make() const
    {
        crl_entry e{};
        e.remote_address = station;
        e.remote_sap = sap;
        e.type_flags = flags;
        e.preset = preset;
        e.count = count;
        e.station_max = stationMax;
        e.a = a;
        e.b = b;
        e.c = c;
        e.d = d;
        e.m = m;
        return e;
    }
};

class DremicCrl : public testing::Test {
protected:
    void SetUp() override { startList(); }

    static void startList()
    {
        const UCHAR record[4] = {0, 0, kLocal, 0};
        ccrl_resrces_init(record);
    }

    // Adds the entry; returns the result and remembers the totals handed back.
    USHORT add(crl_entry& e, USHORT index = 5)
    {
        crl_resources out;
        std::memset(&out, 0xCC, sizeof(out));
        const USHORT rc = ccrl_resrces_add_entry(index, &e, &out);
        if (rc == 0) {
            EXPECT_EQ(out.t[5], 0);
            for (UCHAR z : out.zero) EXPECT_EQ(z, 0);
            for (size_t i = 0; i < totals_.size(); ++i) totals_[i] = out.t[i];
        } else {
            const auto* bytes = reinterpret_cast<const UCHAR*>(&out);
            for (size_t i = 0; i < sizeof(out); ++i) EXPECT_EQ(bytes[i], 0xCC) << "a refused entry wrote the totals";
        }
        return rc;
    }

    USHORT add(const Entry& entry, USHORT index = 5)
    {
        crl_entry e = entry.make();
        return add(e, index);
    }

    // What the entry adds to the totals.
    Totals delta(const Entry& entry, USHORT index = 5)
    {
        const Totals before = totals_;
        EXPECT_EQ(add(entry, index), 0);
        Totals d{};
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<USHORT>(totals_[i] - before[i]);
        return d;
    }

    // The totals handed back by the last accepted entry.
    Totals totals_{};
};

struct CountCase {
    const char* name;
    Entry entry;
    Totals expected;  // X0..X3, Y
};

// Counts worked out by hand from the accounting rules.
const CountCase kCountCases[] = {
    {"type 0, all zero", {.flags = 0}, {5, 7, 5, 1, 0}},
    {"type 0", {.flags = 0, .a = 1, .b = 2, .c = 3, .d = 4}, {13, 18, 16, 1, 0}},
    {"type 0 with m", {.flags = 0, .a = 1, .b = 2, .c = 3, .d = 4, .m = 5}, {14, 20, 17, 2, 0}},
    {"type 0, p and s wrap at 256", {.flags = 0, .a = 200, .c = 56}, {4, 5, 3, 1, 0}},
    {"type 2, kind 1", {.station = kLocal, .flags = 1, .a = 2, .b = 9, .c = 3, .d = 4, .m = 7}, {9, 5, 11, 3, 1}},
    {"type 2, kind 7 with extra count", {.station = kLocal, .flags = 0x87, .a = 2, .b = 9, .c = 3, .d = 4, .m = 7},
     {12, 9, 16, 6, 1}},
    {"type 2, kind 7 with count 9", {.station = kLocal, .flags = 0x87, .count = 9, .a = 2, .b = 9, .c = 3, .d = 4},
     {12, 17, 24, 14, 9}},
    {"type 3, kind 1", {.flags = 1, .a = 2, .b = 9, .c = 3, .d = 4, .m = 7}, {17, 22, 21, 0, 0}},
    {"type 3, kind 7", {.flags = 7, .a = 2, .b = 9, .c = 3, .d = 4, .m = 7}, {11, 18, 18, 0, 0}},
    {"type 8, c = 0", {.sap = 127, .flags = 8}, {1, 2, 1, 0, 0}},
    {"type 8, c = 7", {.sap = 127, .flags = 10, .c = 7, .d = 99}, {7, 8, 7, 0, 0}},
    {"type 9, d = 0", {.sap = 5, .flags = 8}, {1, 2, 1, 0, 0}},
    {"type 9, d = 200", {.sap = 5, .flags = 10, .c = 99, .d = 200}, {200, 201, 200, 0, 0}},
};

TEST_F(DremicCrl, CountsPerEntryType)
{
    for (const CountCase& c : kCountCases) {
        SCOPED_TRACE(c.name);
        startList();
        totals_ = {};
        EXPECT_EQ(delta(c.entry), c.expected);
    }
}

TEST_F(DremicCrl, TotalsAccumulateOverTheList)
{
    delta({.sap = 127, .flags = 8});                   // 1, 2, 1, 0
    delta({.flags = 0, .a = 1, .b = 2, .c = 3, .d = 4});  // 13, 18, 16, 1
    EXPECT_EQ(totals_, (Totals{14, 20, 17, 1, 0}));
}

TEST_F(DremicCrl, RewritesOfTheEntry)
{
    struct RewriteCase {
        const char* name;
        Entry entry;
        USHORT index;
        std::array<UCHAR, 4> abcd;
    };
    const RewriteCase cases[] = {
        {"preset, index 0", {.flags = 0, .preset = 1, .a = 7, .b = 7, .c = 7, .d = 7}, 0, {0, 1, 0, 0}},
        {"preset, index 1", {.flags = 0, .preset = 1, .a = 7, .b = 7, .c = 7, .d = 7}, 1, {0, 1, 0, 0}},
        {"preset, index 2", {.flags = 0, .preset = 1, .a = 7, .b = 7, .c = 7, .d = 7}, 2, {1, 0, 0, 0}},
        {"no preset with byte 5 = 2", {.flags = 0, .preset = 2, .a = 7, .b = 7, .c = 7, .d = 7}, 0, {7, 7, 7, 7}},
        {"type 2, kind 1", {.station = kLocal, .flags = 1, .a = 7, .b = 7, .c = 7, .d = 7}, 5, {7, 0, 7, 0}},
        {"type 2, kind 3", {.station = kLocal, .flags = 3, .a = 7, .b = 7, .c = 7, .d = 7}, 5, {0, 0, 7, 0}},
        {"type 2, kind 5", {.station = kLocal, .flags = 5, .a = 7, .b = 7, .c = 7, .d = 7}, 5, {7, 0, 7, 7}},
        {"type 3, kind 1", {.flags = 1, .a = 7, .b = 7, .c = 7, .d = 7}, 5, {0, 7, 0, 7}},
        {"type 3, kind 3", {.flags = 3, .a = 7, .b = 7, .c = 7, .d = 7}, 5, {0, 0, 0, 7}},
        {"type 3, kind 7", {.flags = 7, .a = 7, .b = 7, .c = 7, .d = 7}, 5, {0, 0, 7, 7}},
        {"type 8 keeps its counters", {.sap = 127, .flags = 8, .a = 7, .b = 7, .c = 7, .d = 7}, 5, {7, 7, 7, 7}},
        {"type 3 after preset", {.flags = 5, .preset = 1, .a = 7, .b = 7, .c = 7, .d = 7}, 0, {0, 1, 0, 0}},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        startList();
        crl_entry e = c.entry.make();
        ASSERT_EQ(add(e, c.index), 0);
        EXPECT_EQ((std::array<UCHAR, 4>{e.a, e.b, e.c, e.d}), c.abcd);
    }
}

TEST_F(DremicCrl, UnknownKindsAreRefusedAndLeaveTheEntryAsItWas)
{
    for (UCHAR kind : {2, 4, 6, 9, 11, 12, 13, 14, 15}) {
        SCOPED_TRACE(int(kind));
        crl_entry e = Entry{.flags = static_cast<UCHAR>(kind | 0x80), .preset = 1, .a = 7, .b = 7, .c = 7, .d = 7}.make();
        const crl_entry before = e;
        EXPECT_EQ(add(e, 0), CCRL_ENTRY_REFUSED);
        EXPECT_EQ(std::memcmp(&e, &before, sizeof(e)), 0);
    }
    // Nothing was counted.
    EXPECT_EQ(delta({.sap = 127, .flags = 8}), (Totals{1, 2, 1, 0, 0}));
    EXPECT_EQ(totals_, (Totals{1, 2, 1, 0, 0}));
}

TEST_F(DremicCrl, OnlyTheFirstType2EntryAddsTheExtraOne)
{
    const Entry type2{.station = kLocal, .flags = 1, .c = 3};
    EXPECT_EQ(delta(type2)[1], 3 + 0 + 1 + 1);
    EXPECT_EQ(delta(type2)[1], 3 + 0 + 1);
    EXPECT_EQ(delta(type2)[1], 3 + 0 + 1);

    startList();
    totals_ = {};
    EXPECT_EQ(delta(type2)[1], 5) << "a new list counts the extra one again";
}

TEST_F(DremicCrl, CountAbove255IsRefusedWithTheRewritesKept)
{
    // Type 3, kind 5: c stays 200, so X1 = 200 + 2 + 201 + ... > 255.
    crl_entry e = Entry{.flags = 5, .a = 9, .b = 9, .c = 200, .d = 0}.make();
    EXPECT_EQ(add(e), CCRL_ENTRY_REFUSED);
    EXPECT_EQ(e.a, 0) << "the rewrites stay on a refusal";
    EXPECT_EQ(e.c, 200);

    // Type 0 where s is 255: X1 = 259.
    EXPECT_EQ(add(Entry{.flags = 0, .a = 200, .c = 55}), CCRL_ENTRY_REFUSED);
    // Type 9 with d = 255: X1 = 256.
    EXPECT_EQ(add(Entry{.sap = 5, .flags = 8, .d = 255}), CCRL_ENTRY_REFUSED);
    // Type 9 with d = 254 just fits.
    EXPECT_EQ(delta(Entry{.sap = 5, .flags = 8, .d = 254}), (Totals{254, 255, 254, 0, 0}));
}

TEST_F(DremicCrl, RefusedFirstType2EntryDoesNotUseUpTheExtraOne)
{
    // Count 255 makes X1 = c + d + 255 + 1 > 255.
    EXPECT_EQ(add(Entry{.station = kLocal, .flags = 3, .count = 255}), CCRL_ENTRY_REFUSED);
    const Entry type2{.station = kLocal, .flags = 1, .c = 3};
    EXPECT_EQ(delta(type2)[1], 3 + 0 + 1 + 1) << "the first accepted type-2 entry carries the extra one";
    EXPECT_EQ(delta(type2)[1], 3 + 0 + 1);
}

TEST_F(DremicCrl, StationMaximumCountsEqualEntriesOnce)
{
    const Entry small{.station = 10, .flags = 0, .stationMax = 1};
    EXPECT_EQ(delta(small), (Totals{5, 7, 5, 1, 0}));
    EXPECT_EQ(delta(small), (Totals{0, 0, 0, 0, 0}));

    // A bigger entry adds only how much it raises the slot.
    const Entry big{.station = 10, .flags = 0, .stationMax = 1, .a = 1, .b = 2, .c = 3, .d = 4};
    EXPECT_EQ(delta(big), (Totals{8, 11, 11, 0, 0}));
    EXPECT_EQ(delta(small), (Totals{0, 0, 0, 0, 0}));

    // Other stations, other bit patterns and other types are not affected.
    EXPECT_EQ(delta({.station = 11, .flags = 0, .stationMax = 1}), (Totals{5, 7, 5, 1, 0}));
    EXPECT_EQ(delta({.station = 10, .flags = 0, .stationMax = 3}), (Totals{5, 7, 5, 1, 0}));
    EXPECT_EQ(delta({.station = 10, .flags = 0, .stationMax = 0}), (Totals{5, 7, 5, 1, 0}));
    EXPECT_EQ(delta({.station = 10, .flags = 0, .stationMax = 0x05}), (Totals{0, 0, 0, 0, 0}))
        << "only the low two bits count";
}

TEST_F(DremicCrl, StationTableCoversStations0To63And128)
{
    for (UCHAR station : {0, 63, 128}) {
        SCOPED_TRACE(int(station));
        const Entry e{.station = station, .flags = 0, .stationMax = 1};
        EXPECT_EQ(delta(e), (Totals{5, 7, 5, 1, 0}));
        EXPECT_EQ(delta(e), (Totals{0, 0, 0, 0, 0}));
    }
}

TEST_F(DremicCrl, StationOutsideTheTableIsRefused)
{
    const Totals start = delta({.sap = 127, .flags = 8});
    for (UCHAR station : {64, 100, 126, 127, 129, 255}) {
        SCOPED_TRACE(int(station));
        EXPECT_EQ(add(Entry{.station = station, .flags = 0, .stationMax = 1}), CCRL_ENTRY_REFUSED);
        // The same station without the per-station bits is fine.
        EXPECT_EQ(delta({.station = station, .flags = 0}), (Totals{5, 7, 5, 1, 0}));
    }
    EXPECT_EQ(start, (Totals{1, 2, 1, 0, 0}));
}

TEST_F(DremicCrl, InitStartsANewList)
{
    delta({.station = 10, .flags = 0, .stationMax = 1});
    delta({.station = kLocal, .flags = 1});
    startList();
    totals_ = {};
    EXPECT_EQ(delta({.station = 10, .flags = 0, .stationMax = 1}), (Totals{5, 7, 5, 1, 0})) << "slots cleared";
    EXPECT_EQ(totals_, (Totals{5, 7, 5, 1, 0})) << "totals cleared";

    // The local station comes from byte 2 of the record.
    const UCHAR record[3] = {kLocal, kLocal, kRemote};
    ccrl_resrces_init(record);
    totals_ = {};
    EXPECT_EQ(delta({.station = kRemote, .flags = 1, .c = 3})[4], 1) << "now a type-2 entry";
    EXPECT_EQ(delta({.station = kLocal, .flags = 1, .c = 3})[4], 0) << "now a type-3 entry";
}

TEST_F(DremicCrl, TotalsNeverWrap)
{
    // Each entry adds 255 to t1: 257 entries reach 65535 exactly.
    const Entry e{.sap = 5, .flags = 8, .d = 254};
    for (int i = 0; i < 257; ++i) {
        ASSERT_EQ(add(e), 0) << "entry " << i;
    }
    EXPECT_EQ(totals_[1], 65535);
    EXPECT_EQ(add(e), CCRL_ENTRY_REFUSED);
    // Something smaller still fits where it does not overflow.
    EXPECT_EQ(add(Entry{.sap = 127, .flags = 8}), CCRL_ENTRY_REFUSED) << "t1 is full";
}

}  // namespace
