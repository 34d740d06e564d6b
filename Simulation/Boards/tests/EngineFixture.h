// A board with the classic firmware's service engine on a segment of its
// own, started the way the driver's first open starts it, and the request
// blocks the DTM builds.
#pragma once

#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/RequestBlocks.h"
#include "Simulation/Boards/tests/BoardFixture.h"
#include "Simulation/Boards/tests/ServiceHost.h"
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/Segment.h"

#include <memory>

namespace sim::boards::testing {

// The request blocks the DTM builds (RequestBlocks.h).
using boards::DownloadBegin;
using boards::DownloadEnd;
using boards::DownloadPiece;
using boards::DpAbort;
using boards::DpActParamLoc;
using boards::DpInitiate;
using boards::DpInitMaster;
using boards::DpRead;
using boards::DpsStart;
using boards::DpSetSlaveAdd;
using boards::DpSlaveDiag;
using boards::DpWrite;
using boards::FmbSetBusParameter;
using boards::FmbSetConfiguration;
using boards::Prm;
using boards::SlaveParameterSet;
using boards::kNoStatus;
using boards::StatusOf;

class EngineTest : public BoardTest {
protected:
    void TearDown() override
    {
        hosts_.clear();
        BoardTest::TearDown();
    }

    // A PCI board (or the given spec) on `bus`, opened by the test host.
    ServiceHost& Open(BoardSpec spec = Spec(Family::Pci))
    {
        spec.channel[0].firmware.segment = bus_;
        board_ = &Make(spec);
        hosts_.push_back(std::make_unique<ServiceHost>(*board_, View(*board_)));
        ServiceHost& host = *hosts_.back();
        EXPECT_TRUE(host.Open());
        return host;
    }
    ClassicFirmware& Firmware() { return *board_->Channel(0).Classic(); }
    EngineStatus Status()
    {
        std::optional<EngineStatus> s = Firmware().Status();
        EXPECT_TRUE(s);
        return s.value_or(EngineStatus{});
    }

    // Configuration, bus parameters and DP_INIT_MASTER, each confirmed.
    void StartMaster(ServiceHost& host, uint8_t master = 1)
    {
        ASSERT_EQ(host.Call(FmbSetConfiguration()).header.result, 0);
        ASSERT_EQ(host.Call(FmbSetBusParameter(master)).header.result, 0);
        ASSERT_EQ(host.Call(DpInitMaster(master)).header.result, 0);
    }
    // A slave's parameter set, downloaded in pieces of `piece` bytes.
    void Download(ServiceHost& host, uint8_t station, const Bytes& block, size_t piece = 240)
    {
        Block begin = host.Call(DownloadBegin(station));
        ASSERT_EQ(StatusOf(begin), 0);
        ASSERT_EQ(svc::Get8(begin.data, 2), 240) << "largest piece";
        for (size_t at = 0; at < block.size(); at += piece) {
            Bytes part(block.begin() + at, block.begin() + std::min(block.size(), at + piece));
            ASSERT_EQ(StatusOf(host.Call(DownloadPiece(station, static_cast<uint16_t>(at), part))), 0);
        }
        ASSERT_EQ(StatusOf(host.Call(DownloadEnd(station))), 0);
    }

    std::shared_ptr<segment::Segment> bus_ = std::make_shared<segment::Segment>();
    Board* board_ = nullptr;
    std::vector<std::unique_ptr<ServiceHost>> hosts_;
};

} // namespace sim::boards::testing
