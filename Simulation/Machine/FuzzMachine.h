// The machine a driver's fuzz targets run on, made once per process: the
// kernel layer in real or virtual time, the board keys written as the applet
// writes them, the boards of a machine description plugged in, and the
// driver loaded as a built-in driver; at exit the driver unloads, then the
// boards go, then the kernel. A hostile program's requests reach the driver
// through the I/O manager's user-mode entry points (RequestSession), as a
// program's CreateFile, ReadFile, WriteFile and DeviceIoControl reach them.
#pragma once

#include "Platform/Kernel/Kernel.h"
#include "Platform/Kernel/UserIo.h"
#include "Simulation/Machine/Machine.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::machine::fuzz {

// Prints what went wrong and the kernel's log, then aborts (the fuzzer
// keeps the input).
[[noreturn]] void Die(const char* what);

struct DriverUnderTest {
    std::u16string service;
    PDRIVER_INITIALIZE entry = nullptr;
    // Virtual time lets the driver's pauses and time-outs pass at once when
    // everything waits.
    bool virtualTime = false;
};

// The machine, made at the first call: `declare` writes the board keys
// before the description's boards arrive.
Machine& BuildOnce(const DriverUnderTest& driver, const std::function<void()>& declare, std::string_view description);

// Waits until the kernel has nothing queued or running.
void Settle();
// Waits (a bounded real time, letting the kernel settle in between) until
// the condition holds; dies with `what` when it never does.
void WaitUntil(const char* what, const std::function<bool()>& condition);

// Handles and requests of one input. Requests may stay pending; Finish()
// closes every handle (their cleanup must end what still pends) and waits
// until every request has ended, aborting when one never does, ends twice
// or reports more bytes than its buffers hold.
class RequestSession {
public:
    ~RequestSession() { Finish(); }
    // An asynchronous handle with the access on the device of a user-mode
    // name (below \??\); null when the open fails.
    PFILE_OBJECT Open(std::u16string_view name, ACCESS_MASK access);
    // Reads and writes at a byte offset (none: the file's position).
    void Read(PFILE_OBJECT file, uint32_t length, uint32_t key, const LARGE_INTEGER* offset = nullptr);
    void Write(PFILE_OBJECT file, std::vector<uint8_t> data, uint32_t key, const LARGE_INTEGER* offset = nullptr);
    void Control(PFILE_OBJECT file, uint32_t code, std::vector<uint8_t> in, uint32_t outLength);
    void Finish();

private:
    struct Request {
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        std::atomic<bool> ended{false};
    };
    Request& NewRequest();
    plat::kernel::io::RequestSink SinkOf(Request& request);

    std::vector<PFILE_OBJECT> files_;
    std::deque<Request> requests_;
};

// ---- A hostile program's input ----
// Steps until the input ends (at most 64). Each step:
//   byte  request (bits 0-2 device, bits 3-4 board, bits 5-7 what)
//   byte  access of the handle (bit 0 read data, bit 1 write data)
//   what 0: control with the code (dword), 1: control with a known code (byte,
//   an index into the driver's codes), 2: read, else write, both at the byte
//   offset (dword) with the key (dword);
//   then the input length (word), output length (word) and the input bytes.
// Each board, device and access opens one handle, kept until the input ends.
enum class What : uint8_t { Control, KnownControl, Read, Write };
inline constexpr uint8_t kReadAccess = 1, kWriteAccess = 2, kBothAccess = 3;

struct ProgramShape {
    std::vector<ULONG> codes;  // the driver's known control codes
    // A device's user-mode name (below \??\) by board and device number.
    std::function<std::u16string(unsigned board, unsigned device)> deviceName;

    // One step in the input format, for seeds: `value` is the code of a
    // control or the byte offset of a read or write.
    std::vector<uint8_t> Step(What what, unsigned board, unsigned device, uint8_t access, uint32_t value,
                              const std::vector<uint8_t>& in, uint16_t outLength, uint32_t key = 0) const;
};

// Runs an input's steps, then ends its session (RequestSession::Finish).
void RunProgram(const ProgramShape& shape, const uint8_t* data, size_t size);

} // namespace sim::machine::fuzz
