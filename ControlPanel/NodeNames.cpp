/*
 * Checks the texts the applet writes for its drivers: node names, serial device numbers of USB
 * adapters and dotted IPv4 gateway addresses. Each check is a pure test on a UTF-16 view. Letter
 * case is ignored through SameNodeName, which the reserved-name test, the board-directory test and
 * the "auto" serial test go through.
 */
#include "ControlPanel/NodeNames.h"

#include "Include/BoardRegistry.h"
#include "Platform/Base/WideString.h"

#include <algorithm>

namespace olvane {
namespace {

bool IsNameCharacter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'-';
}

// What the system keeps of a USB serial number in a device's interface name:
// printable ASCII without space and ','; '#' and '\\' separate the name's parts.
bool IsInterfaceNameCharacter(char16_t c) { return c > u' ' && c < 0x7F && c != u',' && c != u'#' && c != u'\\'; }

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// "Board" followed by at least one digit and nothing else, in any case.
bool IsBoardDirectoryName(std::u16string_view name)
{
    constexpr std::u16string_view kBoard = u"Board";
    // More characters than "Board" itself are needed, so "Board" alone is a valid node name while
    // "board7" and "BOARD12" are rejected.
    if (name.size() <= kBoard.size() || !SameNodeName(name.substr(0, kBoard.size()), kBoard))
        return false;
    return std::all_of(name.begin() + kBoard.size(), name.end(), IsDigit);
}

} // namespace

bool IsValidNodeName(std::u16string_view name)
{
    // Length and character set are checked first, so the reserved-name comparisons only ever see 1
    // to 32 name characters.
    if (name.empty() || name.size() > kMaxNodeNameLength || !std::all_of(name.begin(), name.end(), IsNameCharacter))
        return false;
    for (std::u16string_view reserved : {u"Analyzer", u"Hardware", u"Protocol"}) {
        if (SameNodeName(name, reserved))
            return false;
    }
    return !IsBoardDirectoryName(name);
}

bool SameNodeName(std::u16string_view a, std::u16string_view b) { return plat::CompareNoCase(a, b) == 0; }

bool IsAutoSerialText(std::u16string_view text) { return SameNodeName(text, SERIAL_DEVICE_NUMBER_AUTO); }

bool IsUsableSerialText(std::u16string_view text)
{
    if (IsAutoSerialText(text))
        return true;
    // Any other text must be 1 to 9 characters; "AB12#3" fails on '#', which separates the parts
    // of an interface name.
    return !text.empty() && text.size() <= kMaxSerialTextLength &&
           std::all_of(text.begin(), text.end(), IsInterfaceNameCharacter);
}

std::u16string SerialTextToStore(std::u16string_view text)
{
    // Any spelling of auto, such as "AUTO", is replaced by the exact constant the driver compares
    // against.
    return IsAutoSerialText(text) ? std::u16string(SERIAL_DEVICE_NUMBER_AUTO) : std::u16string(text);
}

bool IsDottedQuad(std::u16string_view text)
{
    // Reads four runs of digits, requires a dot after each of the first three, and requires the
    // text to end right after the fourth.
    int parts = 0;
    size_t at = 0;
    while (parts < 4) {
        size_t digits = 0;
        unsigned value = 0;
        while (at < text.size() && IsDigit(text[at]) && digits < 4) {
            value = value * 10 + unsigned(text[at] - u'0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ++parts;
        if (parts < 4) {
            if (at >= text.size() || text[at] != u'.')
                return false;
            ++at;
        }
    }
    return at == text.size();
}

} // namespace olvane
