// Benchmark support: a machine with the real V5 driver and a simulated PCI
// board whose classic firmware answers, in real time. Board 0 is declared as
// the applet declares it (KOLMApci, DP master), its segment carries three DP
// slaves whose inputs fill a 512-byte process image, and the driver is loaded
// as a built-in driver. The DP master is started by whoever talks to the
// board: through the driver's devices or through the API library.
#pragma once

#include "Include/V5Interface.h"
#include "Platform/Base/SystemRoot.h"
#include "Simulation/Boards/ServiceBlocks.h"
#include "Simulation/Machine/Machine.h"
#include "Simulation/Segment/Segment.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// One service block: the 8-byte header and its data.
using ServiceBlock = sim::boards::svc::Block;

// Sends a request and returns its confirmation, or nothing on a failure.
using ServiceCall = std::function<std::optional<ServiceBlock>(ServiceBlock&)>;

// The slaves on the board's segment; their inputs add up to this many bytes.
inline constexpr ULONG kInputImageLength = 512;
inline constexpr UCHAR kMasterStation = 1;
inline constexpr UCHAR kDiagStation = 3;

class SimulatedBoardMachine {
public:
    // Builds the machine and loads the driver; Ready() tells whether it worked
    // and Problem() what went wrong.
    SimulatedBoardMachine();
    ~SimulatedBoardMachine();
    SimulatedBoardMachine(const SimulatedBoardMachine&) = delete;
    SimulatedBoardMachine& operator=(const SimulatedBoardMachine&) = delete;

    bool Ready() const { return problem_.empty(); }
    const std::string& Problem() const { return problem_; }
    sim::segment::Segment& Bus() { return *bus_; }

    // Configuration, bus parameters, DP_INIT_MASTER, the slaves' parameter
    // download, STOP and OPERATE, each confirmed through `call`; then waits
    // until the slaves' inputs show in the process image read by `readImage`.
    bool StartMaster(const ServiceCall& call, const std::function<bool(std::vector<UCHAR>&)>& readImage);

private:
    void Build();
    void Fail(std::string what);
    bool Download(const ServiceCall& call, UCHAR station);

    plat::TemporarySystemRoot root_{"pbbench"};
    std::unique_ptr<sim::machine::Machine> machine_;
    std::shared_ptr<sim::segment::Segment> bus_ = std::make_shared<sim::segment::Segment>();
    bool driverLoaded_ = false;
    std::string problem_;
};

// Block <-> bytes as the Service device takes and gives them.
std::vector<UCHAR> Encode(const ServiceBlock& block);
ServiceBlock Decode(const UCHAR* bytes, size_t length);

// Whether `block` is the confirmation of `request`.
bool Confirms(const ServiceBlock& block, const ServiceBlock& request);

// Sends `request` with `send` (false: not sent), then takes blocks from
// `receive` (nothing: failed) until the request's confirmation; blocks that
// are not it (indications) are counted in `stray`.
template <class Send, class Receive>
std::optional<ServiceBlock> SendUntilConfirmed(const ServiceBlock& request, Send&& send, Receive&& receive,
                                               int64_t* stray = nullptr)
{
    if (!send(request))
        return std::nullopt;
    for (;;) {
        std::optional<ServiceBlock> block = receive();
        if (!block || Confirms(*block, request))
            return block;
        if (stray)
            ++*stray;
    }
}

// Nanoseconds one plain copy of `bytes` bytes takes, measured over many copies.
double CopyNanoseconds(size_t bytes);

} // namespace bench
