// The refresh handshake: a worker asks the dialog's side to redraw and waits
// for its answer; the dialog's side answers at its next round.
#include "ControlPanel/BoardNodes.h"
#include "ControlPanel/OlvaneApp.h"
#include "ControlPanel/testing/RefreshResponder.h"

#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Win32/Synch.h"
#include "Platform/Win32/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

using namespace olvane;

class RefreshHandshakeTest : public plat::testing::VirtualTimeTest {
protected:
    // A worker that fills three slots, asking for a redraw after each.
    static DWORD FillThreeSlots(LPVOID parameter)
    {
        auto* app = static_cast<COlvaneApp*>(parameter);
        for (int slot = 0; slot < 3; ++slot) {
            app->SetNode(slot, std::make_unique<CKolmaPci>(slot, 0));
            app->SignalRefreshAndWait();
        }
        return 0;
    }

    COlvaneApp app_;
};

TEST_F(RefreshHandshakeTest, EachRequestIsAnsweredAfterTheRedrawSawTheTable)
{
    std::vector<size_t> seen;
    HANDLE worker = CreateThread(nullptr, 0, FillThreeSlots, &app_, 0, nullptr);
    ASSERT_TRUE(worker);
    olvane::testing::RefreshResponder responder(app_, [&] { seen.push_back(olvane::testing::TableOf(app_).size()); });
    EXPECT_EQ(responder.RunUntilEnded(worker), 3);
    EXPECT_EQ(seen, (std::vector<size_t>{1, 2, 3}));
}

TEST_F(RefreshHandshakeTest, AStaleAnswerDoesNotReleaseTheNextRequest)
{
    // An answer left over from before: the worker must wait for a fresh one.
    SetEvent(app_.DoneEvent());
    std::atomic<bool> done{false};
    struct Job {
        COlvaneApp* app;
        std::atomic<bool>* done;
    } job{&app_, &done};
    HANDLE worker = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
        auto* j = static_cast<Job*>(p);
        j->app->SignalRefreshAndWait();
        *j->done = true;
        return 0;
    }, &job, 0, nullptr);
    ASSERT_TRUE(worker);
    ASSERT_EQ(WaitForSingleObject(app_.RefreshEvent(), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(worker, 200), static_cast<DWORD>(WAIT_TIMEOUT)) << "still waiting";
    EXPECT_FALSE(done);
    EXPECT_EQ(WaitForSingleObject(app_.RefreshEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the request was taken once";
    SetEvent(app_.DoneEvent());
    EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(done);
    CloseHandle(worker);
}

} // namespace
