// Test support for the V6 driver: a fresh kernel, system root and virtual
// time per test, boards declared as the applet declares them, the simulated
// machine around the driver, and the driver linked in and loaded as a
// built-in driver (with the recording protocol stand-in), so that tests can
// look at its tables.
#pragma once

#include "Drivers/Ristel/Driver.h"
#include "Drivers/Ristel/Hardware.h"
#include "Include/BoardRegistry.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/UserIo.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Simulation/Machine/Machine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ristel::testing {

inline constexpr ULONG kPoolTag = plat::kernel::PoolTag("VTXN");
inline constexpr char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Ristel";
inline constexpr char16_t kParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Ristel\\Parameters";

// The V6 key of a board number, below HKEY_LOCAL_MACHINE.
std::u16string BoardKey(DWORD board);
// The board device's name below \DosDevices: RISTEL\Board<n>\Board.
std::u16string BoardDeviceName(DWORD board);

class RistelTest : public plat::kernel::testing::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Declares board n as the applet does (both keys); mode 1 unless told.
    void Declare(DWORD board, DWORD typeId, const std::u16string& alias = u"",
                 DWORD operationMode = OPERATION_MODE_RISTEL_MASTER);
    // Loads a machine description, starts the outside drivers and plugs the boards in.
    void Machine(std::string_view description, bool plugIn = true);
    sim::machine::Machine& TheMachine() { return *machine_; }

    NTSTATUS LoadRistel();
    void UnloadRistel();
    PDRIVER_OBJECT Driver() const { return driver_; }
    // Waits until every PnP callback, deferred call and interrupt has run.
    void Settle();
    // Waits (a few seconds of real time at most) until the condition holds,
    // for work on threads the kernel does not track (the boards' threads,
    // a callback held up on purpose).
    bool WaitFor(const std::function<bool()>& condition);

    std::optional<DWORD> Status(DWORD board);
    std::optional<DWORD> OpenBoards();

    // Opens a device by its name below \DosDevices (e.g. u"RISTEL\\Board2\\Board").
    NTSTATUS Open(const std::u16string& name, ACCESS_MASK access, PFILE_OBJECT* file);
    NTSTATUS Control(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                     ULONG_PTR* information = nullptr);
    void Close(PFILE_OBJECT file) { plat::kernel::io::CloseHandle(file); }

private:
    std::unique_ptr<sim::machine::Machine> machine_;
    PDRIVER_OBJECT driver_ = nullptr;
};

} // namespace ristel::testing
