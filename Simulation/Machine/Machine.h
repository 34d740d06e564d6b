// A simulated machine: the boards plugged into it and the outside drivers
// that publish them. Built from a description or board by board; physical
// addresses, interrupt lines and PCI locations are given out here so that
// the PnP hardware driver's records match the kernel's memory windows and
// lines. Create it inside a fresh kernel (Platform/Kernel/testing) and
// destroy it before the kernel is reset.
//
//   sim::machine::Machine machine;
//   machine.Load("pci serial=1 channels=2 eeprom=0x0303\npro-pc104 serial=2\nusb serial=3");
//   machine.StartOutsideDrivers();   // Sulmek, KOLMAusb, Nesbor
//   machine.PlugInAll();             // the interfaces arrive
#pragma once

#include "Simulation/Boards/Board.h"
#include "Simulation/Boards/UsbAdapter.h"
#include "Simulation/Machine/Description.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim::machine {

struct Placement {
    std::optional<ULONG> vector;
    std::optional<ULONG> pciBus;
    std::optional<ULONG> pciDevice;
};

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Adds the boards of a description, all or none. False with `error` set
    // ("line N: ...") when the text or the resources do not fit.
    bool Load(std::string_view description, std::string* error = nullptr);
    bool LoadFile(const std::filesystem::path& file, std::string* error = nullptr);

    // Adds one board (not yet plugged in); returns its index. Throws
    // std::runtime_error when it does not fit (channels, taken PCI location).
    size_t AddBoard(const boards::BoardSpec& spec, const Placement& placement = {});
    size_t AddUsb(uint32_t serial = 0);
    // An adapter with the protocol firmware (its serial given out when 0).
    size_t AddUsbAdapter(const boards::UsbAdapterSpec& spec);

    // Loads the outside drivers that are not loaded yet: the PnP hardware
    // driver, the USB function driver and, unless told otherwise, the
    // protocol driver.
    NTSTATUS StartOutsideDrivers(bool withProtocolDriver = true);

    // Publishes or withdraws a board's interface. Plugging in a plugged-in
    // board does nothing.
    NTSTATUS PlugIn(size_t board);
    NTSTATUS Unplug(size_t board);
    NTSTATUS PlugInUsb(size_t usb);
    NTSTATUS UnplugUsb(size_t usb);
    // Every board and USB board declared as plugged in.
    NTSTATUS PlugInAll();

    size_t BoardCount() const { return boards_.size(); }
    size_t UsbCount() const { return usb_.size(); }
    boards::Board& Board(size_t board) { return *boards_.at(board).board; }
    uint32_t UsbSerial(size_t usb) const { return usb_.at(usb).serial; }
    // The adapter of a USB board in mode 1 (else null).
    boards::UsbAdapter* UsbAdapter(size_t usb) const { return usb_.at(usb).adapter.get(); }
    bool PluggedIn(size_t board) const { return boards_.at(board).sulmekId != 0; }
    // The board's id at the PnP hardware driver (for its faults); 0 when unplugged.
    int SulmekId(size_t board) const { return boards_.at(board).sulmekId; }
    // The USB board's id at the USB function driver; 0 when unplugged.
    int UsbId(size_t usb) const { return usb_.at(usb).id; }
    // The interface link name the drivers see; empty when unplugged.
    std::u16string LinkName(size_t board) const;
    std::u16string UsbLinkName(size_t usb) const;

private:
    struct Slot {
        std::unique_ptr<boards::Board> board;
        bool plugAtStart = true;
        int sulmekId = 0;
    };
    struct UsbSlot {
        uint32_t serial = 0;
        bool plugAtStart = true;
        int id = 0;
        std::shared_ptr<boards::UsbAdapter> adapter;
    };
    boards::BoardResources Place(const boards::BoardSpec& spec, const Placement& placement);
    uint32_t NextSerial();

    std::vector<Slot> boards_;
    std::vector<UsbSlot> usb_;
    unsigned nextSlot_ = 0;   // physical address slots given out
};

} // namespace sim::machine
