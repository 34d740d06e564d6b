// Test support for code that runs on the kernel layer: every test gets a
// fresh kernel (no drivers, an empty namespace, no simulated hardware), its
// own system root and virtual time. At the end every driver unloads; what
// unloading finds (leaked pool, a timer still set...) fails the test unless
// the test said it expects it.
#pragma once

#include "Platform/Kernel/Control.h"
#include "Platform/Testing/TempSystemRoot.h"

#include "Platform/Base/Clock.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace plat::kernel::testing {

// One request from "another driver": opens the device by its kernel name (a
// device or a link), sends an internal device-control request (or a plain
// one) and waits for it; the status, and the byte count in `bytes`.
NTSTATUS CallDriver(std::u16string_view deviceName, ULONG code, const void* in, ULONG inLength, void* out,
                    ULONG outLength, ULONG_PTR* bytes = nullptr, bool internal = true);

class KernelTest : public plat::testing::VirtualTimeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The next unload problems are part of the test (it reads them itself).
    void ExpectUnloadProblems() { expectProblems_ = true; }
    // Loads a driver module as a service; fails the test when it does not load.
    PDRIVER_OBJECT LoadDriverOrFail(const std::filesystem::path& module, std::u16string_view service);
    // Looks at `condition` whenever the machine is at rest (every thread
    // taking part blocked, see plat::clock::WaitForRest), first now, then
    // after every move of virtual time, for at most `limit` of it (and a
    // minute of real time); true once it holds. So what the test sees next
    // does not depend on how far other threads had got. While the test holds
    // time still (a BusyScope) it looks every millisecond of real time. A
    // machine that does not come to rest within that minute fails the test.
    static bool Eventually(const std::function<bool()>& condition,
                           plat::clock::Ticks limit = plat::clock::Seconds(120));
    // The same without waiting for rest, for a test whose next step comes
    // inside another thread's work (a probe holding that thread until the
    // test has acted): it looks after every move of virtual time, and every
    // millisecond of real time.
    static bool EventuallyMidWork(const std::function<bool()>& condition,
                                  plat::clock::Ticks limit = plat::clock::Seconds(120));

private:
    static bool Look(const std::function<bool()>& condition, plat::clock::Ticks limit, bool atRest);

    bool expectProblems_ = false;
};

} // namespace plat::kernel::testing
