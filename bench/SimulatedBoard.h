// Benchmark support: a machine with the real V5 driver and simulated PCI
// boards whose classic firmware answers, in real time. Each board is declared
// as the applet declares it (KOLMApci, DP master) and has a segment of its own
// with the same DP slaves; the driver is loaded as a built-in driver, beside
// the echo driver of DeviceCall.h. The DP masters are started by whoever
// talks to the boards: through the driver's devices or through the API
// library.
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
// Reads the input image from its start; false on a failure.
using ImageRead = std::function<bool(std::vector<UCHAR>&)>;

inline constexpr UCHAR kDiagStation = 3;

struct SlaveSpec {
    UCHAR station;
    USHORT ident;
    size_t inputs;
    size_t outputs;
};
// The service benchmarks' three slaves at 3, 4 and 5: inputs 244 + 244 + 24.
std::vector<SlaveSpec> ThreeSlaves();
inline constexpr ULONG kInputImageLength = 512;
// `count` slaves (at most 125) from station 1 up, each with `bytes` inputs and outputs.
std::vector<SlaveSpec> ManySlaves(unsigned count, size_t bytes);
// The DP master's station: 1, or 0 when station 1 is a slave.
UCHAR MasterStation(const std::vector<SlaveSpec>& slaves);

class SimulatedBoardMachine {
public:
    // Builds the machine and loads the drivers; Ready() tells whether it
    // worked and Problem() what went wrong.
    explicit SimulatedBoardMachine(unsigned boards = 1, std::vector<SlaveSpec> slaves = ThreeSlaves());
    ~SimulatedBoardMachine();
    SimulatedBoardMachine(const SimulatedBoardMachine&) = delete;
    SimulatedBoardMachine& operator=(const SimulatedBoardMachine&) = delete;

    bool Ready() const { return problem_.empty(); }
    const std::string& Problem() const { return problem_; }
    unsigned Boards() const { return boardCount_; }
    sim::segment::Segment& Bus(unsigned board = 0) { return *buses_.at(board); }
    sim::machine::Machine& Machine() { return *machine_; }
    const std::vector<SlaveSpec>& Slaves() const { return slaves_; }
    UCHAR Master() const { return MasterStation(slaves_); }
    // The slaves' inputs one after the other, as the process image holds them.
    std::vector<UCHAR> ExpectedInputs() const;

    // Configuration, bus parameters, DP_INIT_MASTER, the slaves' parameter
    // download, STOP and OPERATE, each confirmed through `call`.
    bool StartSequence(const ServiceCall& call);
    // Waits (at most 10 s) until the slaves' inputs show in the image `read` reads.
    bool WaitForInputs(const ImageRead& read);
    // Both.
    bool StartMaster(const ServiceCall& call, const ImageRead& read)
    {
        return StartSequence(call) && WaitForInputs(read);
    }

private:
    void Build();
    void Fail(std::string what);
    bool Download(const ServiceCall& call, const SlaveSpec& slave);

    plat::TemporarySystemRoot root_{"pbbench"};
    const unsigned boardCount_;
    const std::vector<SlaveSpec> slaves_;
    std::unique_ptr<sim::machine::Machine> machine_;
    std::vector<std::shared_ptr<sim::segment::Segment>> buses_;
    bool driverLoaded_ = false;
    std::string problem_;
};

// One board opened through its devices as an application opens them: the
// Service device (synchronous, read time-out 1 s) and the DpData device.
class BoardDevices {
public:
    explicit BoardDevices(unsigned board);
    ~BoardDevices();
    BoardDevices(const BoardDevices&) = delete;
    BoardDevices& operator=(const BoardDevices&) = delete;

    bool Opened() const { return opened_; }
    // Sends `request` and reads blocks until its confirmation; blocks that
    // are not it (indications) are counted in `stray`.
    std::optional<ServiceBlock> Call(const ServiceBlock& request, int64_t* stray = nullptr);
    // Bytes read from the start of the input image.
    DWORD ReadImage(UCHAR* buffer, DWORD length);
    bool ReadImage(std::vector<UCHAR>& image) { return ReadImage(image.data(), DWORD(image.size())) == image.size(); }

private:
    HANDLE service_ = INVALID_HANDLE_VALUE;
    HANDLE dpData_ = INVALID_HANDLE_VALUE;
    UCHAR confirmation_[512];
    bool opened_ = false;
};

// Bytes as the Service device gives them -> block (sim::boards::svc::Encode
// makes the bytes of a block).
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
