// The text form of a machine: which boards are plugged in. One board per
// line (or per ';'), '#' starts a comment:
//
//   pci serial=1001 channels=2 eeprom=0x0303
//   pro-pc104 serial=2002
//   pccard irq=5 firmware="PROFIBUS FIRMWARE DPS V5.10"
//   pro-pci channels=2 unplugged
//   usb serial=7
//
// A line starts with the family (pccard, pci, pro-pci, pro-pc104, pro-pcie,
// usb), then keys:
//   every board: serial=<n>, unplugged (declared, not plugged in at start)
//   DPRAM boards: channels=1|2 (pro-pc104 and pccard: 1), irq=<1..255>,
//     bootblock=<3 digits>|none, firmware="<version text>" (PRO: the version
//     block; protocol firmware: the board information), id=<controller id>,
//     translation=<mode>, base=<address base>, subtype=<n>, mode=<0..6>
//     (the operation mode the board is declared in: 1 makes it carry the
//     protocol firmware of the V6 driver; pci, pro-pci and pro-pc104 only)
//   pci: eeprom=<capability word>; PCI family: bus=<n>, device=<n>
//   usb: mode=1 makes it an adapter with the protocol firmware (the V6
//     driver's), pro (the PRO adapter, else the classic one),
//     firmware="<board information>"
// Numbers are decimal or 0x-hex. Physical addresses are given out by the
// machine; interrupt lines and PCI locations too when not given.
#pragma once

#include "Simulation/Boards/Board.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::machine {

struct BoardEntry {
    boards::BoardSpec spec;
    std::optional<ULONG> vector;
    std::optional<ULONG> pciBus;
    std::optional<ULONG> pciDevice;
    bool plugged = true;
    unsigned line = 0;            // where the description declared it
};

struct UsbEntry {
    uint32_t serial = 0;
    bool plugged = true;
    unsigned line = 0;
    // Mode 1: an adapter with the protocol firmware, served by the function driver.
    bool adapter = false;
    bool pro = false;
    std::optional<std::string> firmwareText;
};

struct MachineSpec {
    std::vector<BoardEntry> boards;
    std::vector<UsbEntry> usb;
};

// The machine of a description, or nullopt with `error` set to
// "line N: what is wrong".
std::optional<MachineSpec> ParseMachine(std::string_view text, std::string* error);

} // namespace sim::machine
