// Test support for the V5 driver: a fresh kernel and system root per test in
// virtual time, the driver's registry values, and the driver's boards.
#pragma once

#include "Drivers/HardwareDriver/Driver.h"
#include "Include/BoardRegistry.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/UserIo.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Simulation/Machine/Machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace tavlon::testing {

inline constexpr ULONG kPoolTag = plat::kernel::PoolTag("VTXN");
inline constexpr char16_t kTavlonServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Tavlon";

// The kernel layer's fixture (a fresh kernel, system root and virtual time
// per test; unload problems the test did not expect fail it) with the
// driver's registry values read and written raw.
class DriverKeysTest : public plat::kernel::testing::KernelTest {
protected:
    void CreateServiceKey();
    void SetServiceDword(const char16_t* name, DWORD value);
    std::optional<DWORD> ServiceDword(const char16_t* name);
    void SetParametersDword(const char16_t* name, DWORD value);
    std::optional<DWORD> ParametersDword(const char16_t* name);
    void SetBoardDword(DWORD board, const char16_t* name, DWORD value);
    void SetBoardString(DWORD board, const char16_t* name, const std::u16string& value);
    std::optional<DWORD> BoardDword(DWORD board, const char16_t* name);
    std::u16string BoardString(DWORD board, const char16_t* name);
    bool BoardKeyExists(DWORD board);
};

// A fresh kernel with the simulated machine around the driver: boards are
// declared in the registry as the applet does, plugged in through the
// machine's outside drivers, and the driver is loaded as a built-in driver
// so tests can look at its boards.
class TavlonTest : public DriverKeysTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Declares board n in the V5 driver's keys; an empty alias declares none.
    void Declare(DWORD board, DWORD typeId, DWORD operationMode, const std::u16string& alias = u"");
    // Loads the machine description and its outside drivers, and plugs in its boards.
    void Machine(std::string_view description, bool plugIn = true, bool withProtocolDriver = true);
    sim::machine::Machine& TheMachine() { return *machine_; }

    NTSTATUS LoadTavlon();
    void UnloadTavlon();
    PDRIVER_OBJECT Driver() const { return driver_; }
    // Waits until every callback, deferred call and interrupt has run.
    void Settle();
    // Waits until the condition holds (see KernelTest::Eventually), then
    // until every callback, deferred call and interrupt has run.
    bool WaitFor(const std::function<bool()>& condition);
    // For a case that keeps the machine busy for ever (a board that keeps
    // interrupting, a gateway that answers every read at once): WaitFor
    // looks without waiting for a rest that never comes.
    void NeverAtRest() { neverAtRest_ = true; }
    // The driver's board n, or null.
    CtrlExt* Board(ULONG board);
    std::optional<DWORD> Status(DWORD board);

    // Opens a device by its user-mode name below \\.\ (e.g. "PROFIBUS\Board0\Board").
    NTSTATUS Open(const std::u16string& name, ACCESS_MASK access, PFILE_OBJECT* file);
    NTSTATUS Control(PFILE_OBJECT file, ULONG code, const void* in = nullptr, ULONG inLength = 0, void* out = nullptr,
                     ULONG outLength = 0);
    // One word of a board's statistics, read through an open board device.
    ULONG StatisticsWord(PFILE_OBJECT board, ULONG word);
    void Close(PFILE_OBJECT file) { plat::kernel::io::CloseHandle(file); }

private:
    std::unique_ptr<sim::machine::Machine> machine_;
    PDRIVER_OBJECT driver_ = nullptr;
    bool neverAtRest_ = false;
};

} // namespace tavlon::testing
