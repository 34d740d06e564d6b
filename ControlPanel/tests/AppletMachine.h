// The applet against a simulated machine: a fresh kernel and system root per
// test (virtual time), the drivers registered as services the way the
// installer leaves them (the V5 and V6 drivers' modules, the outside drivers
// built in), boards plugged into the simulated machine, and the applet's
// application object with its messages kept in a log.
#pragma once

#include "ControlPanel/KolmaNode.h"
#include "ControlPanel/OlvaneApp.h"
#include "Include/BoardRegistry.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Platform/Win32/ServiceControl.h"
#include "Simulation/Boards/UsbAdapter.h"
#include "Simulation/Machine/Machine.h"

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace olvane::testing {

class AppletMachineTest : public plat::kernel::testing::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds the boards of a machine description; plugged in when the PnP
    // driver runs (StartDrivers plugs in what was added before).
    void AddBoards(std::string_view description);
    // Starts the drivers as the system does at boot: the outside drivers,
    // then the V6 and V5 drivers; the boards arrive.
    void StartDrivers();
    // Waits until the kernel's work (arrivals, firmware steps) is done.
    void Settle();
    // Plugs a USB adapter with the protocol firmware into the USB function
    // driver (running once the drivers started); its arrival has run.
    void PlugUsbAdapter(const sim::boards::UsbAdapterSpec& spec);
    // A USB board as the wizard declares it: its mode and serial text.
    static void DeclareUsb(DWORD board, const std::u16string& serialText,
                           DWORD mode = OPERATION_MODE_RISTEL_MASTER);

    // The value of a node's row by name, or "(no row)".
    static std::u16string Row(CKolmaNode& node, std::u16string_view name);

    COlvaneApp& App() { return *app_; }
    sim::machine::Machine& TheMachine() { return *machine_; }
    // The messages the applet showed, by string number.
    std::vector<UINT> MessageIds() const;

    // The starts and stops of driver services since the drivers started.
    using ServiceCalls = std::vector<std::pair<plat::win32::ServiceCall::Kind, std::u16string>>;
    static ServiceCalls ServiceOrder();
    // The restart of a whole configuration.
    static ServiceCalls RestartOrder();

    // The board numbers whose V5 keys existed each time the V6 driver
    // started (from the service manager's calls), oldest first.
    static std::vector<std::set<DWORD>> KeysAtV6Starts();

private:
    std::unique_ptr<sim::machine::Machine> machine_;
    std::unique_ptr<COlvaneApp> app_;
};

} // namespace olvane::testing
