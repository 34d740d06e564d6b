// The simulated machine the demo and the example run on: a fresh system root,
// one board declared as the applet declares it (DP-master mode, or mode 1
// where the V6 driver runs the board), the firmware package of its family, a
// PROFIBUS segment with three DP slaves and one PA device whose inputs follow
// a small simulated process, and both drivers loaded through the service
// control manager. A USB adapter ("usb", mode 1 only) carries the protocol
// firmware and is served by the simulated USB function driver. A gateway board is an Ethernet gateway at 192.168.0.10
// (the simulated gateway on loopback) whose node is wired to the segment.
//
// Everything here is the world around the application; the application
// itself talks to the board only through Kravel and Dremic.
#pragma once

#include "Include/BoardRegistry.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WinTypes.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct SC_HANDLE__;

namespace demo {

// A board family of the demo: the DPRAM families and the gateway, which the
// V5 driver drives, and the USB adapter, which the V6 driver drives.
struct FamilyInfo {
    const char* name;         // as the user types it: "pci"
    const char* description;  // "PCI board (classic firmware)"
    DWORD typeId;             // TypeId of the board key
    bool pro;                 // PRO boards flash their firmware, classic boards load it
};
const std::vector<FamilyInfo>& Families();
const FamilyInfo* FindFamily(std::string_view name);
// Whether boards of the family carry the protocol firmware and so can be
// run by the V6 driver (operation mode 1).
bool RunsInModeOne(const FamilyInfo& family);
// Whether the family runs in mode 1 only: the USB adapter, which only the
// V6 driver drives (the V5 driver forwards to it).
bool OnlyInModeOne(const FamilyInfo& family);

// One station of the plant, as the plant's project lists it: what the
// application downloads to the master (ident, configuration) and how the
// demo names it.
struct PlantStation {
    UCHAR address;
    const char* name;
    USHORT ident;
    std::vector<UCHAR> config;   // configuration identifiers
    USHORT inputs;               // input bytes
    USHORT outputs;              // output bytes
    bool pa;                     // a PA device (DPV1 objects)
};
const std::vector<PlantStation>& Plant();

// The board number the demo declares.
inline constexpr UCHAR kBoard = 0;
// The master's own address on the segment.
inline constexpr UCHAR kMasterAddress = 1;
// The PA device's tag, readable as a DPV1 object of its physical block.
inline constexpr char kPaTag[] = "TT-101 REACTOR INLET";
inline constexpr UCHAR kPaTagSlot = 0;
inline constexpr UCHAR kPaTagIndex = 18;   // physical block (index 16), TAG_DESC (relative 2)
inline constexpr UCHAR kPaTagLength = 32;

// Removes the temporary system roots that demo processes which no longer
// run left behind (each root names its process); kept roots stay. Start()
// does this first.
void RemoveStaleRoots();

// Why the standard output did not take everything written to it (a full
// disk, a closed pipe); empty when it did. The programs exit non-zero then.
std::string OutputProblem();

struct MachineOptions {
    const FamilyInfo* family = nullptr;   // null: PCI
    // OPERATION_MODE_DP_MASTER: the V5 driver runs the board with its classic
    // firmware. OPERATION_MODE_RISTEL_MASTER (PCI, PRO-PCI and PRO-PC/104):
    // the board carries the protocol firmware and the V6 driver runs it.
    DWORD operationMode = OPERATION_MODE_DP_MASTER;
    bool keepRoot = false;                // leave the system root on disk at the end
};

// Sets the machine up in Start() and takes it down in Stop() (or the
// destructor). A failed step leaves a one-line message naming the step and
// its code in Error(); Stop() is always safe.
class DemoMachine {
public:
    explicit DemoMachine(const MachineOptions& options = {});
    ~DemoMachine();
    DemoMachine(const DemoMachine&) = delete;
    DemoMachine& operator=(const DemoMachine&) = delete;

    bool Start();
    // Stops the drivers through the service control manager, ends the kernel
    // and removes the system root unless told to keep it. False when a driver
    // did not stop (Error() says which).
    bool Stop();

    const std::string& Error() const { return error_; }
    const std::filesystem::path& Root() const;
    const FamilyInfo& Family() const { return *family_; }
    bool IsGateway() const;
    bool IsUsb() const;
    // The firmware text the board shows (read from the board), after its
    // firmware step ("Ristel 6.01 DP/FDL" in mode 1).
    std::string FirmwareText() const;

private:
    struct Impl;
    bool Fail(std::string_view step, const std::string& detail);
    bool MakeRoot();
    bool DeclareBoard();
    bool WriteFirmware();
    bool WriteProtocolFirmware(const std::u16string& key);
    bool BuildMachine();
    bool LoadDrivers();
    bool WaitForBoard();
    bool RunByV6() const;
    bool StopService(SC_HANDLE__* service);

    MachineOptions options_;
    const FamilyInfo* family_;
    std::unique_ptr<plat::TemporarySystemRoot> root_;
    std::string error_;
    std::unique_ptr<Impl> impl_;
};

} // namespace demo
