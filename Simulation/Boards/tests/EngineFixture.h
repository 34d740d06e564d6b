// A board with the classic firmware's service engine on a segment of its
// own, started the way the driver's first open starts it, and the request
// blocks the DTM builds.
#pragma once

#include "Include/BusParameters.h"
#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/tests/BoardFixture.h"
#include "Simulation/Boards/tests/ServiceHost.h"
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/Segment.h"

#include <cstring>
#include <memory>

namespace sim::boards::testing {

// ---- Request blocks as the DTM builds them ----
inline Block FmbSetConfiguration()
{
    Bytes d(46, 0);
    d[1] = 0xFF;
    svc::Put16(d, 4, 0x0008);
    svc::Put16(d, 6, 0x00FF);
    svc::Put16(d, 32, 0x0600);
    svc::Put16(d, 36, 0x0042);
    svc::Put16(d, 38, 0x0020);
    return Request(LAYER_FMB, FMB_SET_CONFIGURATION, d);
}
inline Block FmbSetBusParameter(uint8_t master, uint8_t hsa = 126)
{
    fdl_bus_param f{};
    f.station = master;
    f.reserved_ff = 0xFF;
    f.baud_rate = BAUDRATE_1M5;
    f.tsl = 300;
    f.min_tsdr = 11;
    f.max_tsdr = 150;
    f.tqui = 0;
    f.tset = 1;
    f.ttr = 25000;
    f.g = 10;
    f.flag = 0xFF;
    f.hsa = hsa;
    f.retry_limit = 1;
    Bytes d(sizeof f);
    std::memcpy(d.data(), &f, sizeof f);
    return Request(LAYER_FMB, FMB_SET_BUSPARAMETER, d);
}
inline Block DpInitMaster(uint8_t master)
{
    Bytes d(40, 0);
    d[0] = master;
    d[1] = 0xFF;
    std::memcpy(d.data() + 2, "CORVANE                         ", 32);
    d[35] = 0x03;
    return Request(LAYER_DP, DP_INIT_MASTER, d);
}
inline Block DpActParamLoc(uint8_t value, uint8_t area = 0x80)
{
    return Request(LAYER_DP, DP_ACT_PARAM_LOC, {0, area, value, 0});
}
inline Block DpSlaveDiag(uint8_t station) { return Request(LAYER_DP, DP_SLAVE_DIAG, {station, 0}); }
inline Block DpInitiate(uint8_t cr, uint8_t station, uint16_t sendTimeout = 4000)
{
    Bytes d(20, 0);
    d[0] = station;
    svc::Put16(d, 4, sendTimeout);
    d[6] = 1;
    d[13] = 2;   // S_Len
    d[15] = 2;   // D_Len
    return Request(LAYER_DP, DP_INITIATE, d, cr);
}
inline Block DpRead(uint8_t cr, uint8_t slot, uint8_t index, uint8_t length = 240)
{
    return Request(LAYER_DP, DP_READ, {0, slot, index, length}, cr);
}
inline Block DpWrite(uint8_t cr, uint8_t slot, uint8_t index, const Bytes& data)
{
    Bytes d{0, slot, index, static_cast<uint8_t>(data.size())};
    d.insert(d.end(), data.begin(), data.end());
    return Request(LAYER_DP, DP_WRITE, d, cr);
}
inline Block DpAbort(uint8_t cr) { return Request(LAYER_DP, DP_ABORT, {0, 0}, cr); }
inline Block DpSetSlaveAdd(uint8_t old, uint8_t now, uint16_t ident)
{
    return Request(LAYER_DP, DP_SET_SLAVE_ADD,
                   {old, 0, 0, 0, now, static_cast<uint8_t>(ident >> 8), static_cast<uint8_t>(ident), 0});
}

// A slave's parameter set for the download: big-endian lengths.
inline Bytes SlaveParameterSet(const Bytes& prm, const Bytes& cfg, bool active = true)
{
    Bytes b(16, 0);
    b[2] = active ? 0x80 : 0;
    auto part = [&](const Bytes& p) {
        size_t n = p.size() + 2;
        b.push_back(static_cast<uint8_t>(n >> 8));
        b.push_back(static_cast<uint8_t>(n));
        b.insert(b.end(), p.begin(), p.end());
    };
    part(prm);
    part(cfg);
    part({});   // address table
    part({});   // user data
    b[0] = static_cast<uint8_t>(b.size() >> 8);
    b[1] = static_cast<uint8_t>(b.size());
    return b;
}
// Parameters that lock the slave for the master (no watchdog).
inline Bytes Prm(uint16_t ident)
{
    return {0x80, 1, 1, 11, static_cast<uint8_t>(ident >> 8), static_cast<uint8_t>(ident), 0};
}
inline Block DownloadBegin(uint8_t station)
{
    return Request(LAYER_DP, svc::dp::DP_DOWNLOAD_BEGIN, {0, station, 0, 0});
}
inline Block DownloadPiece(uint8_t station, uint16_t offset, const Bytes& piece)
{
    Bytes d(6, 0);
    svc::Put16(d, 0, static_cast<uint16_t>(piece.size()));
    d[3] = station;
    svc::Put16(d, 4, offset);
    d.insert(d.end(), piece.begin(), piece.end());
    return Request(LAYER_DP, svc::dp::DP_DOWNLOAD_PIECE, d);
}
inline Block DownloadEnd(uint8_t station) { return Request(LAYER_DP, svc::dp::DP_DOWNLOAD_END, {0, station}); }

inline uint16_t StatusOf(const Block& b) { return svc::Get16(b.data, 0); }

class EngineTest : public BoardTest {
protected:
    void TearDown() override
    {
        hosts_.clear();
        BoardTest::TearDown();
    }

    // A PCI board (or the given spec) on `bus`, opened by the test host.
    // `holdTime` false: the host is used from several threads (see ServiceHost).
    ServiceHost& Open(BoardSpec spec = Spec(Family::Pci), bool holdTime = true)
    {
        spec.channel[0].firmware.segment = bus_;
        board_ = &Make(spec);
        hosts_.push_back(std::make_unique<ServiceHost>(*board_, View(*board_), holdTime));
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
