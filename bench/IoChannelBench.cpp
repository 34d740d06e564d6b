// One DPV1 read (12 bytes, the PA device's directory header) through the
// DTM's I/O channel beside the same read through the API library, both on
// the real V5 driver and a simulated PCI board whose classic firmware
// answers from a segment with a PA device (real time):
//  - BM_Kravel_DpvOneRead: kolma_snd_req_res(DP_READ) + kolma_rcv_con_ind on
//    a connection opened once with DP_INITIATE;
//  - BM_IoChannel_DpvOneRead/<ReadSleepTime>: CioChannel::Read on a
//    connection opened once with Connect, until the sink's ReadComplete. The
//    request is started by the channel's worker at its next cycle, so the
//    worker's read time-out (ReadSleepTime, 20 ms by default) is part of
//    the figure; the case runs with 20 and with 1.
// Each case starts the board's master itself and stops it at its end: the
// channel and the library cannot both hold the board's Service device.
#include "Include/BoardRegistry.h"
#include "Kravel/Kravel32/Kravel.h"
#include "Quamber/Communication/IoChannel.h"
#include "Simulation/Boards/RequestBlocks.h"
#include "bench/BenchSupport.h"
#include "bench/DeviceCall.h"
#include "bench/DpvOneRead.h"
#include "bench/SimulatedBoard.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

using bench::kDirectorySlot;
using bench::kPaStation;
using bench::ServiceBlock;

constexpr UCHAR kReadLength = bench::kDirectoryLength;
constexpr ULONG kTimeoutMs = 1000;

bench::SimulatedBoardMachine* g_machine = nullptr;

bench::SimulatedBoardMachine& Machine()
{
    if (!g_machine) {
        g_machine = new bench::SimulatedBoardMachine;
        bench::AddPaDevice(*g_machine);
    }
    return *g_machine;
}

bool Usable(benchmark::State& state)
{
    if (Machine().Ready())
        return true;
    state.SkipWithError(Machine().Problem().c_str());
    return false;
}

// ---- Through the API library ----

std::optional<ServiceBlock> KolmaCall(ServiceBlock request)
{
    auto send = [](const ServiceBlock& block) {
        ServiceBlock sent = block;
        return kolma_snd_req_res(&sent.header, sent.data.data()) == API_OK;
    };
    auto receive = []() -> std::optional<ServiceBlock> {
        UCHAR data[512];
        ServiceBlock block;
        USHORT length = sizeof data;
        if (kolma_rcv_con_ind(&block.header, data, &length) != KRAVEL_BLOCK)
            return std::nullopt;
        block.data.assign(data, data + length);
        return block;
    };
    return bench::SendUntilConfirmed(request, send, receive);
}

bool Positive(const std::optional<ServiceBlock>& block) { return block && block->header.result == 0; }

// The master's start as the channel makes it, then a connection on reference 0.
bool KolmaConnect()
{
    using namespace sim::boards;
    return Positive(KolmaCall(FmbSetConfiguration())) && Positive(KolmaCall(FmbSetBusParameter(Machine().Master()))) &&
           Positive(KolmaCall(DpInitMaster(Machine().Master()))) &&
           Positive(KolmaCall(DpActParamLoc(svc::dp::kStateStop))) && Positive(KolmaCall(DpInitiate(0, kPaStation)));
}

void BM_Kravel_DpvOneRead(benchmark::State& state)
{
    if (!Usable(state))
        return;
    if (kolma_init(0, kTimeoutMs, kTimeoutMs) != API_OK) {
        state.SkipWithError("kolma_init failed");
        return;
    }
    if (KolmaConnect()) {
        const ServiceBlock request = sim::boards::DpRead(0, kDirectorySlot, 0, kReadLength);
        bench::DeviceCallRatio ratio;
        for (auto _ : state) {
            std::optional<ServiceBlock> answer = KolmaCall(request);
            if (!Positive(answer)) {
                state.SkipWithError("no positive confirmation");
                break;
            }
            benchmark::DoNotOptimize(answer->data.data());
        }
        ratio.Report(state);
        ServiceBlock abort = sim::boards::DpAbort(0);
        kolma_snd_req_res(&abort.header, abort.data.data());
    } else {
        state.SkipWithError("the connection was not made");
    }
    kolma_end();
}
BENCHMARK(BM_Kravel_DpvOneRead)->UseRealTime();

// ---- Through the I/O channel ----

// Wakes the benchmark at each report.
class WaitingSink : public CioResponseSink {
public:
    void ConnectComplete(LONG, HRESULT local, ULONG comm, BYTE, BYTE, BYTE, ULONG) override
    {
        Report(local == S_OK && comm == 0);
    }
    void DisconnectComplete(LONG, HRESULT, ULONG) override { Report(true); }
    void ReadComplete(LONG, HRESULT local, ULONG comm, BYTE, BYTE, BYTE, const CCmByteBuffer& data) override
    {
        Report(local == S_OK && comm == 0 && data.GetLength() == kReadLength);
    }
    void WriteComplete(LONG, HRESULT, ULONG, BYTE, BYTE, BYTE) override { Report(false); }
    void ConnectionAborted(const TioStationAddress&, HRESULT, ULONG) override { Report(false); }
    void StationFound(const TioStationInfo&, LONG, LONG) override {}
    void NoStationFound(const TioStationAddress&, ULONG, LONG, LONG) override {}
    void ScanComplete(HRESULT) override {}
    void SetAddressComplete(LONG, HRESULT, ULONG) override {}
    void NotifyBusError(LONG) override { Report(false); }

    // The next report's outcome; false after a second without one.
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ready_.wait_for(lock, std::chrono::seconds(1), [&] { return reports_ > 0; }))
            return false;
        --reports_;
        return ok_;
    }

private:
    void Report(bool ok)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ok_ = ok;
        ++reports_;
        ready_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    int reports_ = 0;
    bool ok_ = false;
};

void BM_IoChannel_DpvOneRead(benchmark::State& state)
{
    if (!Usable(state))
        return;
    bench::SetReadSleepTime(DWORD(state.range(0)));
    CCmRef<CioChannel> channel = new CioChannel;
    channel->SetBoard(0, u"Node0", TYPE_KOLMAPCI, u"");
    CCmRef<WaitingSink> sink = new WaitingSink;
    TdtmBusParameters parameters;
    parameters.MasterAddress = Machine().Master();
    parameters.BaudRate = ioBaudRate1m5;
    parameters.SlotTime = 300;
    parameters.TargetRotationTime = 100000;
    parameters.SetupTime = 1;
    parameters.MinDelay = 11;
    parameters.MaxDelay = 150;
    if (channel->Run(parameters, sink) != S_OK) {
        state.SkipWithError("Run failed");
        return;
    }
    TioStationAddress station;
    station.BusAddress = kPaStation;
    LONG tid = 1;
    if (channel->Connect(tid++, station) == S_OK && sink->Wait()) {
        bench::DeviceCallRatio ratio;
        for (auto _ : state) {
            if (channel->Read(tid++, station, kDirectorySlot, 0, kReadLength) != S_OK || !sink->Wait()) {
                state.SkipWithError("the read failed");
                break;
            }
        }
        ratio.Report(state);
        channel->Disconnect(0, station);
    } else {
        state.SkipWithError("the connection was not made");
    }
    channel->Stop();
}
BENCHMARK(BM_IoChannel_DpvOneRead)->Arg(20)->Arg(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return bench::RunBenchmarks(argc, argv, [] {
        delete g_machine;
        g_machine = nullptr;
    });
}
