#include "Simulation/Machine/Description.h"

#include <cctype>
#include <charconv>
#include <map>
#include <set>

namespace sim::machine {

namespace {

using boards::Family;

struct Token {
    std::string key;
    std::string value;
    bool hasValue = false;
};

struct Statement {
    unsigned line = 0;
    std::vector<Token> tokens;
};

class Failure {
public:
    explicit Failure(std::string text) : text(std::move(text)) {}
    std::string text;
};

[[noreturn]] void Fail(unsigned line, const std::string& what)
{
    throw Failure("line " + std::to_string(line) + ": " + what);
}

// Splits the text into statements of tokens; quotes keep blanks, ';' and '#'.
std::vector<Statement> Tokenize(std::string_view text)
{
    std::vector<Statement> statements;
    Statement current;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    unsigned line = 1;
    current.line = 1;
    auto endWord = [&] {
        if (!inWord)
            return;
        Token token;
        size_t eq = word.find('=');
        if (eq == std::string::npos) {
            token.key = word;
        } else {
            token.key = word.substr(0, eq);
            token.value = word.substr(eq + 1);
            token.hasValue = true;
        }
        current.tokens.push_back(std::move(token));
        word.clear();
        inWord = false;
    };
    auto endStatement = [&] {
        endWord();
        if (!current.tokens.empty())
            statements.push_back(std::move(current));
        current = Statement();
        current.line = line;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"')
                quoted = false;
            else if (c == '\n')
                Fail(line, "the quote is not closed");
            else
                word.push_back(c);
            continue;
        }
        if (c == '"') {
            quoted = true;
            inWord = true;
        } else if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n')
                ++i;
        } else if (c == '\n') {
            endStatement();
            ++line;
            current.line = line;
        } else if (c == ';') {
            endStatement();
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            endWord();
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (quoted)
        Fail(line, "the quote is not closed");
    endStatement();
    return statements;
}

uint64_t Number(unsigned line, const Token& token, uint64_t max)
{
    if (!token.hasValue || token.value.empty())
        Fail(line, token.key + "= needs a number");
    std::string_view text = token.value;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size())
        Fail(line, "bad number \"" + token.value + "\" for " + token.key);
    if (value > max)
        Fail(line, token.key + "=" + token.value + " is out of range (at most " + std::to_string(max) + ")");
    return value;
}

std::string FamilyList()
{
    return "pccard, pci, pro-pci, pro-pc104, pro-pcie, usb";
}

void ParseUsb(const Statement& s, MachineSpec& machine)
{
    UsbEntry entry;
    entry.line = s.line;
    for (size_t i = 1; i < s.tokens.size(); ++i) {
        const Token& t = s.tokens[i];
        if (t.key == "serial")
            entry.serial = static_cast<uint32_t>(Number(s.line, t, UINT32_MAX));
        else if (t.key == "unplugged" && !t.hasValue)
            entry.plugged = false;
        else
            Fail(s.line, "\"" + t.key + "\" is not a key of a usb board (serial, unplugged)");
    }
    machine.usb.push_back(entry);
}

void ParseBoard(const Statement& s, Family family, MachineSpec& machine)
{
    const boards::FamilyTraits& traits = boards::Traits(family);
    BoardEntry entry;
    entry.line = s.line;
    entry.spec.family = family;
    const std::string name(traits.name);
    bool pciFamily = family != Family::PcCard;
    auto forBoth = [&](auto change) {
        for (boards::ChannelSpec& channel : entry.spec.channel)
            change(channel);
    };
    for (size_t i = 1; i < s.tokens.size(); ++i) {
        const Token& t = s.tokens[i];
        const std::string& k = t.key;
        if (k == "unplugged" && !t.hasValue) {
            entry.plugged = false;
        } else if (k == "serial") {
            entry.spec.serial = static_cast<uint32_t>(Number(s.line, t, UINT32_MAX));
        } else if (k == "channels") {
            uint64_t n = Number(s.line, t, 2);
            if (n < 1 || n > traits.maxChannels)
                Fail(s.line, traits.maxChannels == 1 ? "a " + name + " board has one channel"
                                                     : "channels must be 1 or 2 on a " + name + " board");
            entry.spec.channels = static_cast<unsigned>(n);
        } else if (k == "irq") {
            uint64_t n = Number(s.line, t, 255);
            if (n == 0)
                Fail(s.line, "irq=0 is out of range (1..255)");
            entry.vector = static_cast<ULONG>(n);
        } else if (k == "eeprom") {
            if (family != Family::Pci)
                Fail(s.line, "eeprom= is for pci boards only");
            entry.spec.eeprom = static_cast<uint16_t>(Number(s.line, t, 0xFFFF));
        } else if (k == "bus" || k == "device") {
            if (!pciFamily)
                Fail(s.line, k + "= is for PCI-family boards only");
            ULONG n = static_cast<ULONG>(Number(s.line, t, 255));
            (k == "bus" ? entry.pciBus : entry.pciDevice) = n;
        } else if (k == "bootblock") {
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
            forBoth([&](boards::ChannelSpec& c) {
                (traits.pro ? c.bootblock.proVersionBlock : c.bootblock.firmwareText) = t.value;
            });
        } else if (k == "id") {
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
    machine.boards.push_back(entry);
}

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
            const Token& head = s.tokens.front();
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
        CheckSerials(machine);
        CheckPciLocations(machine);
        return machine;
    } catch (const Failure& failure) {
        if (error)
            *error = failure.text;
        return std::nullopt;
    }
}

} // namespace sim::machine
