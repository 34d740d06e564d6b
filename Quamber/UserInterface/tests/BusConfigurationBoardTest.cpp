// Bus parameters applied through the bus configuration control reach the
// board: the DTM object's channel runs on the real I/O manager, whose I/O
// channel drives board 0 through the V5 driver, and the simulated board's
// DP master joins the segment with the applied values.
#include "Quamber/UserInterface/tests/BusConfigurationHost.h"

#include "Quamber/Communication/Channel.h"
#include "Quamber/Communication/tests/RealBusFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace io::testing;

class BusConfigurationOnTheBoard : public RealBusTest {
protected:
    void SetUp() override
    {
        plat::ui::testing::UseOffscreenPlatform();
        RealBusTest::SetUp();
        if (HasFatalFailure())
            return;
        coretest::Dtm& d = Configured();
        dataSet_ = d.gate->GetDataSet();
        ASSERT_TRUE(dataSet_);
        dataSet_->SetBoardName(kBoardName);
        channel_ = d.gate->GetChannel();
        ASSERT_TRUE(channel_);
        host_ = std::make_unique<axtest::BusConfigurationHost>(frame_.Get(), d.gate->GetEnvironment(), dataSet_,
                                                               static_cast<IQuamberChannel4*>(channel_.Get()));
    }
    void TearDown() override
    {
        host_.reset();
        channel_ = nullptr;
        dataSet_ = nullptr;
        RealBusTest::TearDown();
    }

    CdsDataSetPtr dataSet_;
    CcChannelPtr channel_;
    std::unique_ptr<axtest::BusConfigurationHost> host_;
};

TEST_F(BusConfigurationOnTheBoard, TheMasterJoinsTheSegmentWithTheAppliedValues)
{
    ASSERT_NO_FATAL_FAILURE(host_->Open());
    // A new data set holds the 93.75 kBit/s defaults: automatic mode is on.
    ASSERT_TRUE(host_->Checked());
    ASSERT_TRUE(host_->Choose(IDC_BUSCONFIG_BAUDRATE, ioBaudRate1m5));
    ASSERT_TRUE(host_->Click(IDC_BUSCONFIG_AUTO_DEFAULTS));
    host_->SetField(IDC_BUSCONFIG_ADDRESS, "2");
    host_->SetField(IDC_BUSCONFIG_SLOTTIME, "400");
    host_->SetField(IDC_BUSCONFIG_MAXDELAY, "200");
    host_->SetField(IDC_BUSCONFIG_HIGHADDR, "60");
    ASSERT_TRUE(host_->Click(IDC_BUSCONFIG_APPLY));
    ASSERT_TRUE(host_->gate->messages.empty());

    channel_->Run();
    ASSERT_TRUE(Eventually([&] { return Bus().MasterParameters(2).has_value(); }));
    const sim::segment::BusParameters bus = *Bus().MasterParameters(2);
    EXPECT_EQ(bus.baudCode, 6);   // 1.5 MBit/s
    EXPECT_EQ(bus.slotTime, 400);
    EXPECT_EQ(bus.maxTsdr, 200);
    EXPECT_EQ(bus.highestAddress, 60);
    EXPECT_EQ(bus.gapFactor, 50);
    EXPECT_EQ(bus.targetRotationTime, 100000u);
}

} // namespace
