/*
 * Turns a machine description into a MachineSpec. The shared description syntax splits the text
 * into statements of words, and each word becomes a key/value token. The first token of a
 * statement picks usb or a board family, and ParseUsb or ParseBoard checks every further key
 * against that family while filling a UsbEntry or BoardEntry. Once every statement is read,
 * serials across boards and USB entries, and PCI locations given in full, are checked for
 * duplicates. Every failure is thrown as a DescriptionError with a "line N: " prefix, and
 * ParseMachine turns it into nullopt plus the error text.
 */
#include "Simulation/Machine/Description.h"

#include "Include/BoardRegistry.h"
#include "Simulation/Segment/DescriptionSyntax.h"

#include <cctype>
#include <map>
#include <set>

namespace sim::machine {

namespace {

using boards::Family;

using description::KeyValue;

// Token 0 is the statement's head (the family or usb), and the keys follow from token 1.
struct Statement {
    unsigned line = 0;
    std::vector<KeyValue> tokens;
};

// Prefixes the statement's line and throws through description::Fail. Being [[noreturn]] lets
// Number end in its catch block without a return.
[[noreturn]] void Fail(unsigned line, const std::string& what)
{
    description::Fail("line " + std::to_string(line) + ": " + what);
}

std::vector<Statement> Tokenize(std::string_view text)
{
    std::vector<Statement> statements;
    for (const description::Statement& s : description::Tokenize(text)) {
        Statement statement{s.line, {}};
        for (const std::string& word : s.words)
            statement.tokens.push_back(description::SplitKey(word));
        statements.push_back(std::move(statement));
    }
    return statements;
}

// A syntax or range error from description::Number is thrown again with the statement's line in
// front, so channels=3 fails as "line N: …" rather than without a place.
uint64_t Number(unsigned line, const KeyValue& token, uint64_t min, uint64_t max)
{
    try {
        return description::Number(token.value, min, max, token.key);
    } catch (const description::DescriptionError& e) {
        Fail(line, e.what());
    }
}
// Same range check with a lower bound of 0.
uint64_t Number(unsigned line, const KeyValue& token, uint64_t max) { return Number(line, token, 0, max); }

// Used only in error messages; it does not decide which family names parse.
std::string FamilyList()
{
    return "pccard, pci, pro-pci, pro-pc104, pro-pcie, usb";
}

void ParseUsb(const Statement& s, MachineSpec& machine)
{
    // Later repeats of a key overwrite earlier ones.
    UsbEntry entry;
    entry.line = s.line;
    for (size_t i = 1; i < s.tokens.size(); ++i) {
        const KeyValue& t = s.tokens[i];
        // Serial 0 is accepted and skipped by CheckSerials, because the machine gives one out.
        // Only a mode equal to OPERATION_MODE_RISTEL_MASTER sets adapter, and any other mode from
        // 0 to 6 clears it again. firmware= with no text or an empty text falls through to the
        // failure.
        if (t.key == "serial")
            entry.serial = static_cast<uint32_t>(Number(s.line, t, UINT32_MAX));
        else if (t.key == "unplugged" && !t.hasValue)
            entry.plugged = false;
        else if (t.key == "mode")
            entry.adapter = Number(s.line, t, 6) == OPERATION_MODE_RISTEL_MASTER;
        else if (t.key == "pro" && !t.hasValue)
            entry.pro = true;
        else if (t.key == "firmware" && t.hasValue && !t.value.empty())
            entry.firmwareText = t.value;
        else
            Fail(s.line, "\"" + t.key + "\" is not a key of a usb board (serial, unplugged, mode, pro, firmware)");
    }
    // Checked after all keys, so the order of keys does not matter: "usb pro mode=1" passes, and
    // "usb pro" fails.
    if ((entry.pro || entry.firmwareText) && !entry.adapter)
        Fail(s.line, "pro and firmware= are for a usb board in mode=1");
    machine.usb.push_back(entry);
}

void ParseBoard(const Statement& s, Family family, MachineSpec& machine)
{
    // The traits give the family's name for messages, its maximum channel count and whether it is
    // a PRO family.
    const boards::FamilyTraits& traits = boards::Traits(family);
    BoardEntry entry;
    entry.line = s.line;
    entry.spec.family = family;
    const std::string name(traits.name);
    // Every family but pccard counts as PCI for bus= and device=.
    bool pciFamily = family != Family::PcCard;
    // Applies a change to every channel spec of the entry, whatever channels= says, so "channels=1
    // id=5" sets the id on both channel specs.
    auto forBoth = [&](auto change) {
        for (boards::ChannelSpec& channel : entry.spec.channel)
            change(channel);
    };
    // Held until every key is read, because where the text goes depends on mode=, which may come
    // later on the line.
    std::optional<std::string> firmwareText;
    for (size_t i = 1; i < s.tokens.size(); ++i) {
        const KeyValue& t = s.tokens[i];
        const std::string& k = t.key;
        if (k == "unplugged" && !t.hasValue) {
            entry.plugged = false;
        } else if (k == "serial") {
            entry.spec.serial = static_cast<uint32_t>(Number(s.line, t, UINT32_MAX));
        } else if (k == "channels") {
            // The range 1..2 is checked first, then the family's maximum: channels=2 on a family
            // whose maxChannels is 1 fails.
            uint64_t n = Number(s.line, t, 1, 2);
            if (n > traits.maxChannels)
                Fail(s.line, "a " + name + " board has one channel");
            entry.spec.channels = static_cast<unsigned>(n);
        } else if (k == "irq") {
            // Stored as the interrupt vector that Machine::Place uses instead of choosing one.
            entry.vector = static_cast<ULONG>(Number(s.line, t, 1, 255));
        } else if (k == "eeprom") {
            if (family != Family::Pci)
                Fail(s.line, "eeprom= is for pci boards only");
            entry.spec.eeprom = static_cast<uint16_t>(Number(s.line, t, 0xFFFF));
        } else if (k == "bus" || k == "device") {
            if (!pciFamily)
                Fail(s.line, k + "= is for PCI-family boards only");
            // bus= and device= share the range 0..255, and the key picks the field.
            ULONG n = static_cast<ULONG>(Number(s.line, t, 255));
            (k == "bus" ? entry.pciBus : entry.pciDevice) = n;
        } else if (k == "bootblock") {
            // "none" marks the bootblock absent. Exactly three digits such as "123" set the
            // version, and "12" or "1a3" fail.
            if (t.value == "none") {
                forBoth([](boards::ChannelSpec& c) { c.bootblock.present = false; });
            } else if (t.value.size() == 3 && std::isdigit(static_cast<unsigned char>(t.value[0])) &&
                       std::isdigit(static_cast<unsigned char>(t.value[1])) &&
                       std::isdigit(static_cast<unsigned char>(t.value[2]))) {
                forBoth([&](boards::ChannelSpec& c) { c.bootblock.version = t.value; });
            } else {
                Fail(s.line, "bootblock= takes three digits or none, not \"" + t.value + "\"");
            }
        } else if (k == "firmware") {
            if (!t.hasValue)
                Fail(s.line, "firmware= needs a text");
            firmwareText = t.value;
        } else if (k == "mode") {
            // Any mode other than OPERATION_MODE_RISTEL_MASTER selects the classic stack. A later
            // mode= replaces an earlier one.
            uint64_t mode = Number(s.line, t, 6);
            if (mode == OPERATION_MODE_RISTEL_MASTER && !boards::CarriesProtocolFirmware(family))
                Fail(s.line, "mode=1 is for pci, pro-pci and pro-pc104 boards");
            entry.spec.stack = mode == OPERATION_MODE_RISTEL_MASTER ? boards::FirmwareStack::Protocol
                                                                    : boards::FirmwareStack::Classic;
        } else if (k == "id") {
            // The casts cannot truncate, because Number has already bounded each value to the
            // field's width.
            auto id = static_cast<uint8_t>(Number(s.line, t, 0xFF));
            forBoth([id](boards::ChannelSpec& c) { c.firmware.controllerId = id; });
        } else if (k == "translation") {
            auto mode = static_cast<uint8_t>(Number(s.line, t, 0xFF));
            forBoth([mode](boards::ChannelSpec& c) { c.firmware.translationMode = mode; });
        } else if (k == "base") {
            auto base = static_cast<uint32_t>(Number(s.line, t, UINT32_MAX));
            forBoth([base](boards::ChannelSpec& c) { c.firmware.addressBase = base; });
        } else if (k == "subtype") {
            entry.spec.subType = static_cast<USHORT>(Number(s.line, t, 0xFFFF));
        } else {
            Fail(s.line, "\"" + k + "\" is not a key of a " + name + " board");
        }
    }
    // Protocol stack → boardInfo; otherwise a PRO family → proVersionBlock; otherwise →
    // firmwareText. For example, "pro-pci firmware=X" without mode= fills proVersionBlock on both
    // channels.
    if (firmwareText) {
        const bool protocol = entry.spec.stack == boards::FirmwareStack::Protocol;
        forBoth([&](boards::ChannelSpec& c) {
            (protocol ? c.bootblock.boardInfo
                      : traits.pro ? c.bootblock.proVersionBlock : c.bootblock.firmwareText) = *firmwareText;
        });
    }
    machine.boards.push_back(entry);
}

// One map covers boards and then USB entries. A USB serial equal to a board's serial therefore
// fails on the USB line, and the message names the board's line as the owner.
void CheckSerials(const MachineSpec& machine)
{
    std::map<uint32_t, unsigned> seen;
    auto check = [&](uint32_t serial, unsigned line) {
        if (serial == 0)
            return;   // given out by the machine
        auto [it, fresh] = seen.emplace(serial, line);
        if (!fresh)
            Fail(line, "serial " + std::to_string(serial) + " is taken by line " + std::to_string(it->second));
    };
    for (const BoardEntry& b : machine.boards)
        check(b.spec.serial, b.line);
    for (const UsbEntry& u : machine.usb)
        check(u.serial, u.line);
}

void CheckPciLocations(const MachineSpec& machine)
{
    std::map<std::pair<ULONG, ULONG>, unsigned> seen;
    for (const BoardEntry& b : machine.boards) {
        // Only boards that give both bus and device are checked here; missing halves are filled in
        // by Machine::Place.
        if (!b.pciBus || !b.pciDevice)
            continue;
        auto [it, fresh] = seen.emplace(std::make_pair(*b.pciBus, *b.pciDevice), b.line);
        if (!fresh)
            Fail(b.line, "PCI bus " + std::to_string(*b.pciBus) + " device " + std::to_string(*b.pciDevice) +
                             " is taken by line " + std::to_string(it->second));
    }
}

} // namespace

std::optional<MachineSpec> ParseMachine(std::string_view text, std::string* error)
{
    try {
        MachineSpec machine;
        for (const Statement& s : Tokenize(text)) {
            // A head with a value, such as "pci=1", fails. "usb" is matched before the family
            // lookup, so it need not be a Family.
            const KeyValue& head = s.tokens.front();
            if (head.hasValue)
                Fail(s.line, "a line starts with the board family (" + FamilyList() + ")");
            if (head.key == "usb") {
                ParseUsb(s, machine);
                continue;
            }
            std::optional<Family> family = boards::FamilyFromName(head.key);
            if (!family)
                Fail(s.line, "unknown board family \"" + head.key + "\" (" + FamilyList() + ")");
            ParseBoard(s, *family, machine);
        }
        // These checks run after all lines, so a duplicate is reported on the later of the two
        // lines.
        CheckSerials(machine);
        CheckPciLocations(machine);
        return machine;
    } catch (const description::DescriptionError& failure) {
        // With a null error pointer the caller learns only that parsing failed.
        if (error)
            *error = failure.what();
        return std::nullopt;
    }
}

} // namespace sim::machine
