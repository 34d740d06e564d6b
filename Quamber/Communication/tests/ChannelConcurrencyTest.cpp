// The FDT channel's run state under threads: Run, Stop, the setters and the
// queries at once. Every Run and Stop either does its work, finds nothing to
// do, or is refused while the other is under way; at the end the channel and
// its board's I/O channel agree.
#include "Quamber/Communication/Channel.h"
#include "Quamber/Core/tests/DataSetSupport.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace coretest;

class ChannelThreads : public DataSetTest {
protected:
    void SetUp() override
    {
        DataSetTest::SetUp();
        NewDataSet();
        channel_ = CcChannel::Create();
        channel_->Initialize(Gate());
    }
    void TearDown() override
    {
        try {
            channel_->Stop();
        } catch (...) {
        }
        channel_ = nullptr;
        DataSetTest::TearDown();
    }

    CcChannelPtr channel_;
};

TEST_F(ChannelThreads, RunAndStopFromSeveralThreadsLeaveChannelAndBoardInAgreement)
{
    std::atomic<int> unexpected{0};
    auto cycle = [&](bool run) {
        for (int i = 0; i < 200; ++i) {
            const HRESULT hr = CodeOf([&] {
                if (run)
                    channel_->Run();
                else
                    channel_->Stop();
            });
            if (hr != S_OK && hr != CM_E_WRONG_RUN_STATE)
                ++unexpected;
        }
    };
    auto query = [&] {
        for (int i = 0; i < 200; ++i) {
            VARIANT_BOOL online;
            if (channel_->IsOnline(&online) != S_OK || channel_->SetSlotTime(0, i) != S_OK)
                ++unexpected;
            channel_->GetNodeName();
        }
    };
    fdtframe::RunTogether({[&] { cycle(true); }, [&] { cycle(false); }, [&] { cycle(true); }, query});
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(channel_->IsRunning(), Io().Channel(0).IsRunning());
    EXPECT_EQ(Io().Channel(0).Runs() - (channel_->IsRunning() ? 1 : 0), Io().Channel(0).Stops());
}

} // namespace
