#include "Simulation/Segment/BusTiming.h"

#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace sim::segment;

namespace {

struct ExchangeCase {
    const char* name;
    uint8_t baud;
    size_t outputs;
    size_t inputs;
    uint64_t bits;
    plat::clock::Ticks ticks;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class DataExchangeTimeTest : public ::testing::TestWithParam<ExchangeCase> {};

// Request (SD2: 9 + outputs characters, SD1: 6), min TSDR 11, response (SD2:
// 9 + inputs, short acknowledgement: 1), idle 33 bits; 11 bits a character.
INSTANTIATE_TEST_SUITE_P(
    Telegrams, DataExchangeTimeTest,
    ::testing::Values(ExchangeCase{"BothWays1M5", 6, 2, 4, 121 + 11 + 143 + 33, 2054},
                      ExchangeCase{"NoData1M5", 6, 0, 0, 66 + 11 + 11 + 33, 807},
                      ExchangeCase{"FullInputs12M", 9, 0, 244, 66 + 11 + 2783 + 33, 2411},
                      ExchangeCase{"UnknownRateIs1M5", 10, 2, 4, 308, 2054},
                      ExchangeCase{"SlowestRate", 0, 1, 1, 110 + 11 + 110 + 33, 275000}),
    plat::testing::CaseName());

TEST_P(DataExchangeTimeTest, TakesItsTelegramsAtTheBaudRate)
{
    const ExchangeCase& c = GetParam();
    BusParameters bus;
    bus.baudCode = c.baud;
    const uint64_t bits = DataExchangeBits(bus, c.outputs, c.inputs);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(BitTimes(bits, c.baud), c.ticks);
}

TEST(BusTimingTest, QuietTimeAndSlotTimeCount)
{
    BusParameters bus;
    bus.quietTime = 9;
    bus.slotTime = 1000;
    EXPECT_EQ(TokenPassBits(bus), 33u + 33 + 9);
    EXPECT_EQ(GapRequestBits(bus), 66u + 1000 + 33 + 9);
    EXPECT_EQ(BitTimes(0, 9), 1);   // never no time at all
}

} // namespace
