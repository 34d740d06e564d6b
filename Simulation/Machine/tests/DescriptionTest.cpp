// The machine description: what each line declares, and the messages for
// what does not fit.
#include "Platform/Testing/TestNames.h"
#include "Simulation/Machine/Description.h"

#include <gtest/gtest.h>

using namespace sim::machine;
using sim::boards::Family;

namespace {

// Parse failure is recorded as a non-fatal expectation carrying the text and the message. An empty
// MachineSpec is returned, so the test's own size assertions stop it.
MachineSpec Parse(const std::string& text)
{
    std::string error;
    std::optional<MachineSpec> spec = ParseMachine(text, &error);
    EXPECT_TRUE(spec) << text << ": " << error;
    return spec.value_or(MachineSpec{});
}

TEST(MachineDescriptionTest, BoardsWithTheirKeys)
{
    MachineSpec m = Parse("# two boards and an adapter\n"
                          "pci serial=1001 channels=2 eeprom=0x0201 irq=11 bus=2 device=5\n"
                          "PRO-PC104 serial=0x7D2 bootblock=249 firmware=\"PRO FW; V1\" id=0xCB   # comment\n"
                          "pccard unplugged translation=0 base=0x1000 subtype=3; usb serial=7 unplugged\n"
                          "\n");
    ASSERT_EQ(m.boards.size(), 3u);
    ASSERT_EQ(m.usb.size(), 1u);

    const BoardEntry& pci = m.boards[0];
    EXPECT_EQ(pci.spec.family, Family::Pci);
    EXPECT_EQ(pci.spec.serial, 1001u);
    EXPECT_EQ(pci.spec.channels, 2u);
    EXPECT_EQ(pci.spec.eeprom, 0x0201);
    EXPECT_EQ(pci.vector, 11u);
    EXPECT_EQ(pci.pciBus, 2u);
    EXPECT_EQ(pci.pciDevice, 5u);
    EXPECT_TRUE(pci.plugged);
    EXPECT_EQ(pci.line, 2u);

    const BoardEntry& pro = m.boards[1];
    EXPECT_EQ(pro.spec.family, Family::ProPc104);
    EXPECT_EQ(pro.spec.serial, 2002u);
    // pro-pc104 given no channels= reads as 1.
    EXPECT_EQ(pro.spec.channels, 1u);
    EXPECT_EQ(pro.spec.channel[0].bootblock.version, "249");
    EXPECT_EQ(pro.spec.channel[0].bootblock.proVersionBlock, "PRO FW; V1");
    EXPECT_EQ(pro.spec.channel[0].firmware.controllerId, 0xCB);
    // Without irq= the vector stays empty, so Machine gives one out.
    EXPECT_FALSE(pro.vector);

    const BoardEntry& card = m.boards[2];
    EXPECT_EQ(card.spec.family, Family::PcCard);
    EXPECT_FALSE(card.plugged);
    EXPECT_EQ(card.spec.channel[0].firmware.translationMode, 0);
    // The base= value is found on channel[1]'s record, although a pccard has one channel.
    EXPECT_EQ(card.spec.channel[1].firmware.addressBase, 0x1000u);
    EXPECT_EQ(card.spec.subType, 3);
    EXPECT_EQ(card.line, 4u);

    EXPECT_EQ(m.usb[0].serial, 7u);
    EXPECT_FALSE(m.usb[0].plugged);
    EXPECT_EQ(m.usb[0].line, 4u);
}

TEST(MachineDescriptionTest, UsbAdapterInModeOne)
{
    // A quoted value may hold spaces and '/'. pro is a bare key, and the second line shows that it
    // is optional in mode 1.
    MachineSpec m = Parse("usb serial=8 mode=1 pro firmware=\"Ristel 6.00 DP/FDL\"\nusb serial=9 mode=1");
    ASSERT_EQ(m.usb.size(), 2u);
    EXPECT_TRUE(m.usb[0].adapter);
    EXPECT_TRUE(m.usb[0].pro);
    EXPECT_EQ(m.usb[0].firmwareText, "Ristel 6.00 DP/FDL");
    EXPECT_TRUE(m.usb[1].adapter);
    EXPECT_FALSE(m.usb[1].pro);
}

TEST(MachineDescriptionTest, EmptyTextIsAnEmptyMachine)
{
    // Blank lines, comment lines and empty statements between ';' give an empty spec, not an
    // error.
    MachineSpec m = Parse("  # nothing here\n\n;;\n");
    EXPECT_TRUE(m.boards.empty());
    EXPECT_TRUE(m.usb.empty());
}

TEST(MachineDescriptionTest, ClassicFirmwareTextAndMissingBootblock)
{
    // On a classic board firmware= fills bootblock.firmwareText. bootblock=none clears present on
    // both channel records.
    MachineSpec m = Parse("pci firmware=\"PROFIBUS FIRMWARE DPS V5.10\" bootblock=none");
    ASSERT_EQ(m.boards.size(), 1u);
    EXPECT_EQ(m.boards[0].spec.channel[0].bootblock.firmwareText, "PROFIBUS FIRMWARE DPS V5.10");
    EXPECT_FALSE(m.boards[0].spec.channel[0].bootblock.present);
    EXPECT_FALSE(m.boards[0].spec.channel[1].bootblock.present);
}

TEST(MachineDescriptionTest, ModeOneBoardsCarryTheProtocolFirmware)
{
    // mode=1 selects the Protocol stack, and its firmware= text goes to boardInfo rather than
    // proVersionBlock. mode=5 stays Classic.
    MachineSpec m = Parse("pro-pci firmware=\"Ristel 6.01\" mode=1 channels=2\npci mode=5\npro-pc104 mode=1");
    ASSERT_EQ(m.boards.size(), 3u);
    EXPECT_EQ(m.boards[0].spec.stack, sim::boards::FirmwareStack::Protocol);
    EXPECT_EQ(m.boards[0].spec.channel[1].bootblock.boardInfo, "Ristel 6.01");
    EXPECT_NE(m.boards[0].spec.channel[1].bootblock.proVersionBlock, "Ristel 6.01");
    EXPECT_EQ(m.boards[1].spec.stack, sim::boards::FirmwareStack::Classic);
    EXPECT_EQ(m.boards[2].spec.stack, sim::boards::FirmwareStack::Protocol);
}

// One rejected text and the exact message expected for it, including its "line N: " prefix.
struct BadCase {
    const char* text;
    const char* error;
    const char* name = nullptr;   // when the text alone does not tell two cases apart
};

// gtest prints the case by its name when one is set, else by its text.
void PrintTo(const BadCase& c, std::ostream* os) { *os << (c.name ? c.name : c.text); }

class MachineDescriptionErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(MachineDescriptionErrorTest, SaysWhatIsWrongAndWhere)
{
    std::string error;
    // Failure is an empty optional, and the message is compared in full, not by substring.
    EXPECT_FALSE(ParseMachine(GetParam().text, &error));
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MachineDescriptionErrorTest,
    ::testing::Values(
        BadCase{"pcx serial=1", "line 1: unknown board family \"pcx\" (pccard, pci, pro-pci, pro-pc104, pro-pcie, usb)"},
        BadCase{"serial=1 pci", "line 1: a line starts with the board family (pccard, pci, pro-pci, pro-pc104, "
                                "pro-pcie, usb)"},
        BadCase{"pci\npci colour=red", "line 2: \"colour\" is not a key of a pci board"},
        BadCase{"pro-pc104 channels=2", "line 1: a pro-pc104 board has one channel"},
        BadCase{"pccard channels=2", "line 1: a pccard board has one channel"},
        BadCase{"pci channels=0", "line 1: channels out of range 1..2"},
        BadCase{"pci channels=3", "line 1: channels out of range 1..2"},
        BadCase{"pro-pci eeprom=3", "line 1: eeprom= is for pci boards only"},
        BadCase{"pccard bus=1", "line 1: bus= is for PCI-family boards only"},
        BadCase{"pci serial=12x", "line 1: serial: \"12x\" is not a number"},
        BadCase{"pci serial=", "line 1: serial needs a number"},
        BadCase{"pci serial", "line 1: serial needs a number", "pci serial without equals sign"},
        BadCase{"pci irq=0", "line 1: irq out of range 1..255"},
        BadCase{"pci irq=256", "line 1: irq out of range 1..255"},
        BadCase{"pci bootblock=25", "line 1: bootblock= takes three digits or none, not \"25\""},
        BadCase{"pci firmware=\"open", "line 1: the quote is not closed"},
        BadCase{"pci firmware=\"open\nusb", "line 1: the quote is not closed"},
        BadCase{"pci serial=5\n\nusb serial=5", "line 3: serial 5 is taken by line 1"},
        BadCase{"pci bus=1 device=2\npro-pci bus=1 device=2", "line 2: PCI bus 1 device 2 is taken by line 1"},
        BadCase{"usb channels=2",
                "line 1: \"channels\" is not a key of a usb board (serial, unplugged, mode, pro, firmware)"},
        BadCase{"usb pro", "line 1: pro and firmware= are for a usb board in mode=1"},
        BadCase{"pci unplugged=yes", "line 1: \"unplugged\" is not a key of a pci board"},
        BadCase{"pro-pcie mode=1", "line 1: mode=1 is for pci, pro-pci and pro-pc104 boards"},
        BadCase{"pccard mode=1", "line 1: mode=1 is for pci, pro-pci and pro-pc104 boards"},
        BadCase{"pci mode=7", "line 1: mode out of range 0..6"}),
    plat::testing::CaseName());

} // namespace
