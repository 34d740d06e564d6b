// Test hooks that make chosen platform calls fail, so that the failure
// branches of the code above them can be reached, and holds that keep a
// thread at a named place of that code. Process-wide: a hook armed by a test
// also fails the matching calls of the threads the test starts. Nothing is
// armed unless a test arms it; an unarmed check costs one atomic load.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <cstdint>
#include <functional>

namespace plat::fault {

enum class Point : uint32_t {
    // Memory: BSTR, SAFEARRAY, global memory, CoTaskMemAlloc. Fails with null.
    Allocation,
    // CreateThread / _beginthreadex. code: the OS error reported (0: none).
    ThreadStart,
    // TLS calls. code: the last error they set.
    TlsAlloc,
    TlsFree,
    TlsGetValue,  // returns null with the error
    TlsSetValue,
    // COM error information. code: the HRESULT returned.
    CreateErrorInfo,
    ErrorInfoSetSource,
    ErrorInfoSetGuid,
    ErrorInfoSetDescription,
    ErrorInfoQueryInterface,  // QueryInterface of the created object for IErrorInfo
    SetErrorInfo,
    GetErrorInfo,
    // CoCreateGuid. code: the HRESULT returned.
    CreateGuid,
    // _wfopen / _wfsopen. code: the Win32 error behind the failure.
    FileOpen,
    // SHGetFolderPathW. code: the HRESULT returned.
    FolderPath,
    // RegSetValueExW. code: the Win32 error returned.
    RegistryWrite,
    // WSAStartup. code: the Winsock error returned.
    SocketStartup,
    Count
};

// Passed as the code: the point's usual code (out of memory, access denied...).
inline constexpr uint32_t kUsualCode = 0xFFFFFFFFu;

// Lets `skip` matching calls pass, then fails the next `count` of them with
// `code` (meaning per point, above).
void Arm(Point point, uint32_t count = 1, uint32_t skip = 0, uint32_t code = kUsualCode);
void Disarm(Point point);
void DisarmAll();
// How many calls the armed hook has failed so far.
uint32_t FailedCount(Point point);

// Called by the platform code at each point: true when this call must fail;
// *code receives the code to report.
bool ShouldFail(Point point, uint32_t* code = nullptr);

// Arms for the scope of a test step and disarms at its end.
class ScopedFault {
public:
    explicit ScopedFault(Point point, uint32_t count = 1, uint32_t skip = 0, uint32_t code = kUsualCode)
        : point_(point)
    {
        Arm(point, count, skip, code);
    }
    ~ScopedFault() { Disarm(point_); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;

private:
    Point point_;
};

// Holds: the code above names a few places where a race needs a window
// between two of its steps, and calls Hold there. A test sets a function for
// such a place; Hold runs it on the thread that reaches the place (a test's
// function may wait there, bounded, for what the test wants to happen
// meanwhile) and then returns. A place without a function costs one atomic
// load. Setting an empty function clears the place; a Hold already running
// finishes with the function it took.
void SetHold(const char* place, std::function<void()> hold);
void Hold(const char* place);

// Sets a hold for the scope of a test step and clears it at its end.
class ScopedHold {
public:
    ScopedHold(const char* place, std::function<void()> hold) : place_(place) { SetHold(place, std::move(hold)); }
    ~ScopedHold() { SetHold(place_, nullptr); }
    ScopedHold(const ScopedHold&) = delete;
    ScopedHold& operator=(const ScopedHold&) = delete;

private:
    const char* place_;
};

} // namespace plat::fault
