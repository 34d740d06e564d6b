/*
 * Builds the single machine that a driver's fuzz targets share, and runs one fuzz input as a
 * program of user-mode requests. BuildOnce sets the clock mode, resets the kernel, runs the
 * caller's declare step and loads the description. It then starts the bus drivers, plugs the
 * boards in, loads the driver under test and registers TakeDown to run at exit; later calls just
 * return the same machine. RunProgram decodes steps with ReadStep, the inverse of
 * ProgramShape::Step, and opens one handle per board, device and access through a RequestSession.
 * It issues controls, reads and writes through that session and ends with Finish, which closes the
 * handles and waits for every request. Failures go through Die, which aborts.
 */
#include "Simulation/Machine/FuzzMachine.h"

#include "Platform/Base/Clock.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Testing/FuzzTarget.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

namespace sim::machine::fuzz {
namespace {

// File-scope state shared by BuildOnce and TakeDown. A null machine means nothing has been built
// yet.
std::unique_ptr<Machine> machine;
std::u16string service;

// At exit, in the tests' order: the driver goes, then the boards, then the
// kernel. On a thread of its own: the exiting thread's thread-locals, which
// the kernel's lock bookkeeping uses, are gone by then.
void TakeDown()
{
    plat::clock::Thread([] {
        // Waiting for idle first means no request is still being processed when the driver
        // unloads.
        plat::kernel::WaitForIdle();
        plat::kernel::UnloadDriver(service);
        machine.reset();
        plat::kernel::ResetKernel();
    }).join();
}

} // namespace

void Die(const char* what)
{
    std::fprintf(stderr, "fuzz machine: %s\n%s\n", what, plat::kernel::LogText().c_str());
    std::abort();
}

Machine& BuildOnce(const DriverUnderTest& driver, const std::function<void()>& declare, std::string_view description)
{
    // Once built, every later call ignores all three arguments.
    if (machine)
        return *machine;
    // The time mode is chosen before the kernel is reset and before any driver runs.
    if (driver.virtualTime)
        plat::clock::UseVirtualTime();
    else
        plat::clock::UseRealTime();
    plat::kernel::ResetKernel();
    // declare runs after ResetKernel, so the keys it writes survive, and before any board is added
    // or plugged in.
    declare();
    machine = std::make_unique<Machine>();
    std::string error;
    if (!machine->Load(description, &error))
        Die(error.c_str());
    // If the bus drivers fail to start, PlugInAll is never attempted.
    if (machine->StartOutsideDrivers() != STATUS_SUCCESS || machine->PlugInAll() != STATUS_SUCCESS)
        Die("cannot plug the boards in");
    service = driver.service;
    if (!NT_SUCCESS(plat::kernel::LoadBuiltinDriver(service, driver.entry)))
        Die("the driver did not load");
    Settle();
    // Registered only after a complete build. Die calls std::abort, which does not run atexit
    // handlers.
    std::atexit(TakeDown);
    return *machine;
}

void Settle()
{
    // A kernel still busy after 60 seconds counts as hung.
    if (!plat::kernel::WaitForIdle(std::chrono::seconds(60)))
        Die("the kernel never became idle");
}

void WaitUntil(const char* what, const std::function<bool()>& condition)
{
    // Measured on the steady clock, so the 30-second limit is wall time even under virtual time.
    // Each round lets the kernel settle for up to 50 ms.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            Die(what);
        plat::kernel::WaitForIdle(std::chrono::milliseconds(50));
        std::this_thread::yield();
    }
}

PFILE_OBJECT RequestSession::Open(std::u16string_view name, ACCESS_MASK access)
{
    PFILE_OBJECT file = nullptr;
    const std::u16string path = u"\\??\\" + std::u16string(name);
    if (!NT_SUCCESS(plat::kernel::io::OpenFile(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &file)))
        return nullptr;
    // Only successful opens are recorded, so Finish closes only real handles.
    files_.push_back(file);
    return file;
}

// requests_ is a deque, so emplace_back leaves earlier Requests in place and the pointers handed
// to sinks stay valid.
RequestSession::Request& RequestSession::NewRequest() { return requests_.emplace_back(); }

plat::kernel::io::RequestSink RequestSession::SinkOf(Request& request)
{
    // The context is the Request itself. The check fails only when information exceeds both
    // buffers: a write of 10 bytes with no output buffer may still report 10.
    return {[](void* context, NTSTATUS, ULONG_PTR information) {
                auto* r = static_cast<Request*>(context);
                // What a request reports as read must fit the caller's buffer.
                if (information > r->out.size() && information > r->in.size())
                    Die("a request reported more bytes than its buffer holds");
                // exchange returns the previous flag, so only a second completion sees true.
                if (r->ended.exchange(true))
                    Die("a request ended twice");
            },
            &request};
}

void RequestSession::Read(PFILE_OBJECT file, uint32_t length, uint32_t key, const LARGE_INTEGER* offset)
{
    Request& r = NewRequest();
    r.out.resize(length);
    // The synchronous information is discarded; completions are observed only through the sink.
    ULONG_PTR information = 0;
    plat::kernel::io::Read(file, r.out.data(), length, offset, SinkOf(r), &information, key);
}

void RequestSession::Write(PFILE_OBJECT file, std::vector<uint8_t> data, uint32_t key, const LARGE_INTEGER* offset)
{
    Request& r = NewRequest();
    r.in = std::move(data);
    ULONG_PTR information = 0;
    plat::kernel::io::Write(file, r.in.data(), static_cast<ULONG>(r.in.size()), offset, SinkOf(r), &information, key);
}

void RequestSession::Control(PFILE_OBJECT file, uint32_t code, std::vector<uint8_t> in, uint32_t outLength)
{
    Request& r = NewRequest();
    r.in = std::move(in);
    r.out.resize(outLength);
    ULONG_PTR information = 0;
    // Empty buffers are passed as null rather than as the data() of an empty vector.
    plat::kernel::io::DeviceControl(file, code, r.in.empty() ? nullptr : r.in.data(), static_cast<ULONG>(r.in.size()),
                                    r.out.empty() ? nullptr : r.out.data(), outLength, SinkOf(r), &information);
}

void RequestSession::Finish()
{
    // Closing the handles first is what must end still-pending requests; only then is each request
    // waited for.
    for (PFILE_OBJECT f : files_)
        plat::kernel::io::CloseHandle(f);
    files_.clear();
    for (Request& r : requests_)
        WaitUntil("a request never ended after its handle was closed", [&r] { return r.ended.load(); });
    // Requests are freed only after every one has ended, so no sink reaches a freed Request.
    // Because both lists are then empty, the destructor's second call does nothing.
    requests_.clear();
    plat::kernel::WaitForIdle();
}

namespace {

// Caps each input and output length: a length word of 0xFFFF becomes 4096.
constexpr uint32_t kMaxLength = 4096;
constexpr int kMaxSteps = 64;

// Little-endian, low byte first, as ReadStep's Word and Dword are read back.
void PutWord(std::vector<uint8_t>& s, uint16_t v)
{
    s.push_back(static_cast<uint8_t>(v));
    s.push_back(static_cast<uint8_t>(v >> 8));
}

void PutDword(std::vector<uint8_t>& s, uint32_t v)
{
    PutWord(s, static_cast<uint16_t>(v));
    PutWord(s, static_cast<uint16_t>(v >> 16));
}

// An access byte of 0 asks for neither read nor write data access.
ACCESS_MASK AccessOf(uint8_t access)
{
    return (access & kReadAccess ? FILE_READ_DATA : 0) | (access & kWriteAccess ? FILE_WRITE_DATA : 0);
}

struct ProgramStep {
    What what;
    unsigned board;
    unsigned device;
    uint8_t access;
    uint32_t value;
    uint32_t key;
    std::vector<uint8_t> in;
    uint16_t outLength;
};

ProgramStep ReadStep(const ProgramShape& shape, plat::fuzz::Input& input)
{
    ProgramStep step{};
    // The request byte 0x4A (0b01001010) decodes to device 2, board 1 and what 2, which is Read.
    const uint8_t request = input.Byte();
    step.access = input.Byte() & kBothAccess;
    step.device = request & 7;
    step.board = request >> 3 & 3;
    // The what field has three bits, and every value from 3 to 7 is clamped to Write.
    step.what = static_cast<What>(std::min<uint8_t>(request >> 5, static_cast<uint8_t>(What::Write)));
    if (step.what == What::KnownControl) {
        // A known code is picked by the byte modulo the number of codes. With no codes, the step
        // uses code 0.
        step.value = shape.codes.empty() ? 0 : shape.codes[input.Byte() % shape.codes.size()];
    } else {
        step.value = input.Dword();
        if (step.what == What::Read || step.what == What::Write)
            step.key = input.Dword();
    }
    const uint32_t inLength = std::min<uint32_t>(input.Word(), kMaxLength);
    step.outLength = static_cast<uint16_t>(std::min<uint32_t>(input.Word(), kMaxLength));
    step.in = input.Bytes(inLength);
    return step;
}

} // namespace

std::vector<uint8_t> ProgramShape::Step(What what, unsigned board, unsigned device, uint8_t access, uint32_t value,
                                        const std::vector<uint8_t>& in, uint16_t outLength, uint32_t key) const
{
    // Packs the step in ReadStep's layout and expects board below 4 and device below 8 so that
    // they fit their bits.
    std::vector<uint8_t> s{static_cast<uint8_t>(static_cast<uint8_t>(what) << 5 | board << 3 | device), access};
    if (what == What::KnownControl) {
        // Stores the position of value in codes, which ReadStep maps back to the same code.
        s.push_back(static_cast<uint8_t>(std::find(codes.begin(), codes.end(), value) - codes.begin()));
    } else {
        PutDword(s, value);
        if (what == What::Read || what == What::Write)
            PutDword(s, key);
    }
    PutWord(s, static_cast<uint16_t>(in.size()));
    PutWord(s, outLength);
    s.insert(s.end(), in.begin(), in.end());
    return s;
}

void RunProgram(const ProgramShape& shape, const uint8_t* data, size_t size)
{
    RequestSession session;
    // Keyed by board, device and access. A failed open leaves a null entry, so the next step with
    // the same key tries the open again.
    std::map<std::tuple<unsigned, unsigned, uint8_t>, PFILE_OBJECT> handles;
    plat::fuzz::Input input(data, size);
    // At most kMaxSteps steps run, however much input remains.
    for (int steps = 0; !input.Empty() && steps < kMaxSteps; ++steps) {
        ProgramStep step = ReadStep(shape, input);
        PFILE_OBJECT& file = handles[{step.board, step.device, step.access}];
        if (!file)
            file = session.Open(shape.deviceName(step.board, step.device), AccessOf(step.access));
        if (!file)
            continue;
        // One value serves both roles: the byte offset for reads and writes, and the control code
        // for controls, where the offset is unused.
        const LARGE_INTEGER offset{.QuadPart = step.value};
        switch (step.what) {
        case What::Control:
        case What::KnownControl: session.Control(file, step.value, std::move(step.in), step.outLength); break;
        case What::Read: session.Read(file, step.outLength, step.key, &offset); break;
        case What::Write: session.Write(file, std::move(step.in), step.key, &offset); break;
        }
    }
    session.Finish();
}

} // namespace sim::machine::fuzz
