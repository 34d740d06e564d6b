// The API library's two hot paths through the Win32 device calls and the
// kernel layer: one service round trip (write a request, read its
// confirmation) and one process-image read. The board is served by the
// library's test double of the V5 driver, which answers every request with
// its confirmation at once, so the figures are the library's and the
// layers' own cost without a controller.
#include "ControlPanel/testing/BoardFixture.h"
#include "Kravel/Kravel32/Kravel.h"
#include "Kravel/Kravel32/tests/V5DriverDouble.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Kernel/Control.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace kravel::testing;

class BenchMachine {
public:
    BenchMachine()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pbbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            return;
        path_ = pattern;
        setenv(plat::kSystemRootVariable, path_.c_str(), 1);
        plat::kernel::ResetKernel();
        ready_ = olvane::testing::DeclareBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER) &&
                 v5double::Load() == STATUS_SUCCESS && v5double::AddBoard(0, OPERATION_MODE_DP_MASTER) == STATUS_SUCCESS &&
                 kolma_init(0, 0, 0) == API_OK;
        v5double::SetEcho(0, true);
        v5double::SetProcessImage(0, kravel::testing::Bytes(512, 0x5A));
    }
    ~BenchMachine()
    {
        kolma_end();
        plat::kernel::ResetKernel();
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    bool Ready() const { return ready_; }

private:
    std::filesystem::path path_;
    bool ready_ = false;
};

BenchMachine& Machine()
{
    static BenchMachine machine;
    return machine;
}

void BM_KolmaServiceRoundTrip(benchmark::State& state)
{
    if (!Machine().Ready()) {
        state.SkipWithError("no board");
        return;
    }
    UCHAR request[40] = {};
    UCHAR confirmation[256];
    for (auto _ : state) {
        service_descr header{};
        header.layer = LAYER_DP;
        header.service = DP_INIT_MASTER;
        header.primitive = PRIMITIVE_REQ;
        if (kolma_snd_req_res(&header, request) != API_OK) {
            state.SkipWithError("send failed");
            break;
        }
        USHORT length = sizeof(confirmation);
        if (kolma_rcv_con_ind(&header, confirmation, &length) != KRAVEL_BLOCK) {
            state.SkipWithError("no confirmation");
            break;
        }
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(BM_KolmaServiceRoundTrip);

void BM_KolmaProcessImageRead(benchmark::State& state)
{
    if (!Machine().Ready()) {
        state.SkipWithError("no board");
        return;
    }
    UCHAR image[512];
    const auto size = static_cast<USHORT>(state.range(0));
    for (auto _ : state) {
        USHORT length = size;
        if (kolma_get_data(ID_DP_PROCESS_IMAGE, 0, &length, image) != API_OK) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(image[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_KolmaProcessImageRead)->Arg(16)->Arg(244)->Arg(512);

} // namespace
