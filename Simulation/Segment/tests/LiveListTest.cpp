#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/Segment.h"

#include <gtest/gtest.h>

using namespace sim::segment;

namespace {

constexpr uint8_t kMaster = 2;

std::vector<std::pair<int, FdlState>> Entries(const std::vector<LiveListEntry>& list)
{
    std::vector<std::pair<int, FdlState>> out;
    for (const LiveListEntry& e : list)
        out.emplace_back(e.address, e.state);
    return out;
}

class LiveListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(segment.Load("3 dp ident=0x1234 in=1; 5 master state=ready; 8 fdl; 9 dp ident=1 silent;"
                                 "10 dp ident=1 negative; 12 dp ident=0x4321 out=2",
                                 &why))
            << why;
    }
    BusParameters Bus(uint8_t hsa)
    {
        BusParameters bus;
        bus.ownAddress = kMaster;
        bus.highestAddress = hsa;
        return bus;
    }

    Segment segment;
};

TEST_F(LiveListTest, ListsWhoAnswersUpToTheHighestStationAddress)
{
    ASSERT_TRUE(segment.AttachMaster(Bus(10)));
    std::vector<std::pair<int, FdlState>> expected = {{2, FdlState::ActiveInRing},
                                                      {3, FdlState::Passive},
                                                      {5, FdlState::ActiveReady},
                                                      {8, FdlState::Passive},
                                                      {10, FdlState::Passive}};
    EXPECT_EQ(Entries(segment.LiveList(kMaster)), expected);

    // Setting the bus parameters again widens the scan.
    ASSERT_TRUE(segment.AttachMaster(Bus(126)));
    expected.push_back({12, FdlState::Passive});
    EXPECT_EQ(Entries(segment.LiveList(kMaster)), expected);
    EXPECT_EQ(segment.MasterParameters(kMaster)->highestAddress, 126);
}

TEST_F(LiveListTest, StationsAboveTheHighestAddressStillAnswerDirectly)
{
    ASSERT_TRUE(segment.AttachMaster(Bus(4)));
    FdlStatusReply r = segment.RequestFdlStatus(kMaster, 12);
    EXPECT_EQ(r.status, LinkStatus::Ok);
    EXPECT_EQ(r.state, FdlState::Passive);
    EXPECT_EQ(segment.RequestFdlStatus(kMaster, 9).status, LinkStatus::NoAnswer);
    EXPECT_EQ(segment.RequestFdlStatus(kMaster, 5).state, FdlState::ActiveReady);
}

TEST_F(LiveListTest, MasterMustBeOnTheBus)
{
    EXPECT_TRUE(segment.LiveList(kMaster).empty());
    std::string why;
    BusParameters onSlave = Bus(126);
    onSlave.ownAddress = 3;
    EXPECT_FALSE(segment.AttachMaster(onSlave, &why));
    EXPECT_EQ(why, "address 3 in use");
    onSlave.ownAddress = 5;   // a master of the description, not attached by a firmware
    EXPECT_FALSE(segment.AttachMaster(onSlave));

    ASSERT_TRUE(segment.AttachMaster(Bus(126)));
    EXPECT_TRUE(segment.DetachMaster(kMaster));
    EXPECT_FALSE(segment.HasStation(kMaster));
    EXPECT_FALSE(segment.DetachMaster(5));
}

TEST_F(LiveListTest, StationsComeAndGo)
{
    ASSERT_TRUE(segment.AttachMaster(Bus(10)));
    segment.RemoveStation(3);
    segment.SetAnswerMode(9, AnswerMode::Normal);
    segment.SetAnswerMode(8, AnswerMode::Silent);
    std::vector<std::pair<int, FdlState>> expected = {{2, FdlState::ActiveInRing},
                                                      {5, FdlState::ActiveReady},
                                                      {9, FdlState::Passive},
                                                      {10, FdlState::Passive}};
    EXPECT_EQ(Entries(segment.LiveList(kMaster)), expected);
}

} // namespace
