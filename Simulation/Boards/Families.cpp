// How each family's control locations drive the controllers:
//   PC Card     control byte 0x3E00 (bit 0 run, bit 2 interrupts), doorbell
//               byte 0x3E01, interrupt flag 0x3E02 (the line follows it)
//   PCI         register 0x50: run bits 5/11, doorbell bits 2/8 (rising
//               edge), serial EEPROM bits 24-27; register 0x4C bits 0/3
//   PRO-PCI,    register 0x54: run bits 5/11, doorbell bits 2/8; register
//   PRO-PC/104  0x4C bits 0/3; register 0x50 is plain memory
//   PRO-PCIe    u16 1 at DPRAM 0x7FFF8 holds reset, at 0x7FFFA releases it
//               (both read 0 once taken); register 0x68 bit 11 enables the
//               interrupt of both channels; no doorbell: the controller
//               notices the host-to-controller counter
// Registers read back what the host wrote (the EEPROM's data-out bit aside).
#include "Simulation/Boards/Families.h"

#include "Simulation/Boards/ClassicLayout.h"
#include "Simulation/Boards/SerialEeprom.h"

namespace sim::boards {

namespace {

bool Touches(size_t offset, unsigned width, size_t at, size_t size)
{
    return offset < at + size && at < offset + width;
}

class PcCardBoard final : public Board {
public:
    PcCardBoard(const BoardSpec& spec, const BoardResources& resources) : Board(spec, resources) {}
    ~PcCardBoard() override { Shutdown(); }

protected:
    void DpramWriteLocked(Controller& controller, size_t offset, unsigned width) override
    {
        plat::kernel::sim::MemoryWindow& dpram = controller.Dpram();
        if (Touches(offset, width, dpram::PCCARD_CONTROL, 1)) {
            uint8_t control = dpram.Read8(dpram::PCCARD_CONTROL);
            controller.SetInterruptsEnabledLocked((control & dpram::PCCARD_CONTROL_IRQ_ENABLE) != 0);
            controller.SetResetLocked((control & dpram::PCCARD_CONTROL_RUN) == 0);
        }
        if (Touches(offset, width, dpram::PCCARD_IRQ_TO_CONTROLLER, 1) && dpram.Read8(dpram::PCCARD_IRQ_TO_CONTROLLER) != 0)
            controller.DoorbellLocked();
    }

    // Control, doorbell and the interrupt flag the line follows.
    Words FamilyDpramWords() const override { return {{dpram::PCCARD_CONTROL, 3}}; }
};

// PCI and PRO-PCI/PRO-PC/104: run and doorbell bits in one control register.
class PciFamilyBoard : public Board {
public:
    PciFamilyBoard(const BoardSpec& spec, const BoardResources& resources, size_t controlRegister)
        : Board(spec, resources), controlRegister_(controlRegister)
    {
    }

protected:
    void RegisterWriteLocked(size_t offset, unsigned width) override
    {
        if (Touches(offset, width, dpram::PCI_REG_IRQ_ENABLE, 4)) {
            uint32_t enable = Register(dpram::PCI_REG_IRQ_ENABLE);
            for (unsigned ch = 0; ch < ChannelCount(); ++ch)
                Channel(ch).SetInterruptsEnabledLocked((enable & dpram::PCI_IRQ_ENABLE_BIT[ch]) != 0);
        }
        if (Touches(offset, width, controlRegister_, 4))
            ControlWritten(Register(controlRegister_));
    }

    virtual void ControlWritten(uint32_t value)
    {
        for (unsigned ch = 0; ch < ChannelCount(); ++ch) {
            Controller& controller = Channel(ch);
            controller.SetResetLocked((value & dpram::PCI_RESET_BIT[ch]) == 0);
            bool rising = (value & dpram::PCI_DOORBELL_BIT[ch]) != 0 && (lastControl_ & dpram::PCI_DOORBELL_BIT[ch]) == 0;
            if (rising)
                controller.DoorbellLocked();
        }
        lastControl_ = value;
    }

private:
    const size_t controlRegister_;
    uint32_t lastControl_ = 0;
};

class PciBoard final : public PciFamilyBoard {
public:
    PciBoard(const BoardSpec& spec, const BoardResources& resources)
        : PciFamilyBoard(spec, resources, dpram::PCI_REG_CONTROL), eeprom_(spec.eeprom)
    {
    }
    ~PciBoard() override { Shutdown(); }

protected:
    void ControlWritten(uint32_t value) override
    {
        PciFamilyBoard::ControlWritten(value);
        bool out = eeprom_.Lines((value & dpram::EEPROM_CHIP_SELECT) != 0, (value & dpram::EEPROM_CLOCK) != 0,
                                 (value & dpram::EEPROM_DATA_IN) != 0);
        uint32_t shown = (value & ~dpram::EEPROM_DATA_OUT) | (out ? dpram::EEPROM_DATA_OUT : 0);
        if (shown != value)
            Registers()->Write32(dpram::PCI_REG_CONTROL, shown);
    }

private:
    SerialEeprom eeprom_;
};

class ProPciBoard final : public PciFamilyBoard {
public:
    ProPciBoard(const BoardSpec& spec, const BoardResources& resources)
        : PciFamilyBoard(spec, resources, dpram::PRO_REG_CONTROL)
    {
    }
    ~ProPciBoard() override { Shutdown(); }
};

class ProPcieBoard final : public Board {
public:
    ProPcieBoard(const BoardSpec& spec, const BoardResources& resources) : Board(spec, resources) {}
    ~ProPcieBoard() override { Shutdown(); }

protected:
    void RegisterWriteLocked(size_t offset, unsigned width) override
    {
        if (!Touches(offset, width, dpram::PCIE_REG_IRQ, 4))
            return;
        bool on = (Register(dpram::PCIE_REG_IRQ) & dpram::PCIE_IRQ_BIT_ENABLE) != 0;
        for (unsigned ch = 0; ch < ChannelCount(); ++ch)
            Channel(ch).SetInterruptsEnabledLocked(on);
    }

    void DpramWriteLocked(Controller& controller, size_t offset, unsigned width) override
    {
        plat::kernel::sim::MemoryWindow& dpram = controller.Dpram();
        if (Touches(offset, width, dpram::PCIE_HOLD_RESET, 2) && dpram.Read16(dpram::PCIE_HOLD_RESET) == 1) {
            controller.SetResetLocked(true);
            dpram.Write16(dpram::PCIE_HOLD_RESET, 0);
        }
        if (Touches(offset, width, dpram::PCIE_RELEASE_RESET, 2) && dpram.Read16(dpram::PCIE_RELEASE_RESET) == 1) {
            controller.SetResetLocked(false);
            dpram.Write16(dpram::PCIE_RELEASE_RESET, 0);
        }
        if (Touches(offset, width, Traits().hostCounter, 2))
            controller.DoorbellLocked();
    }

    Words FamilyDpramWords() const override
    {
        return {{dpram::PCIE_HOLD_RESET, 4}, {Traits().hostCounter, 2}};
    }
};

} // namespace

std::unique_ptr<Board> MakeFamilyBoard(const BoardSpec& spec, const BoardResources& resources)
{
    switch (spec.family) {
    case Family::PcCard: return std::make_unique<PcCardBoard>(spec, resources);
    case Family::Pci: return std::make_unique<PciBoard>(spec, resources);
    case Family::ProPci:
    case Family::ProPc104: return std::make_unique<ProPciBoard>(spec, resources);
    case Family::ProPcie: return std::make_unique<ProPcieBoard>(spec, resources);
    }
    return nullptr;
}

} // namespace sim::boards
