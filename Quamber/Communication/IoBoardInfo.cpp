/*
 * Pulls a major.minor firmware version out of a board's information text. ParseBoardInfo picks a
 * parser by a case-insensitive prefix. Each parser only locates the two number parts, and
 * ParseParts then checks and converts them for both. IoVersionAtLeast527 compares the result
 * against 5.27.
 */
#include "Quamber/Communication/IoBoardInfo.h"

#include "Quamber/Communication/IoTrace.h"

#include <algorithm>
#include <string>

namespace {

constexpr std::string_view kV6DriverName = "ristel";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number made of digits only that fits 32 bits.
bool ParseNumber(std::string_view part, ULONG& value)
{
    // The sum is kept in 64 bits and checked after each digit, so "4294967296" fails at its last
    // digit instead of wrapping. An empty part yields 0 and true, which is why ParseParts rejects
    // empty parts first.
    uint64_t v = 0;
    for (char c : part) {
        if (!IsDigit(c))
            return false;
        v = v * 10 + ULONG(c - '0');
        if (v > 0xFFFFFFFFu)
            return false;
    }
    value = static_cast<ULONG>(v);
    return true;
}

// Step 5 of both parsers: both parts present and decimal.
bool ParseParts(const CioMethodTrace& trace, std::string_view major, std::string_view minor,
                TioFirmwareVersion& version)
{
    if (major.empty()) {
        trace.Error(u"Major version part is empty");
        return false;
    }
    if (!ParseNumber(major, version.Major)) {
        trace.Error(u"Invalid major version part %S", std::string(major));
        return false;
    }
    if (minor.empty()) {
        trace.Error(u"Minor version part is empty");
        return false;
    }
    if (!ParseNumber(minor, version.Minor)) {
        trace.Error(u"Invalid minor version part %S", std::string(minor));
        return false;
    }
    return true;
}

// Only ASCII capitals in the text are lowered before the compare, so "RISTEL" and "Ristel" match.
bool StartsWithV6DriverName(std::string_view text)
{
    if (text.size() < kV6DriverName.size())
        return false;
    for (size_t i = 0; i < kV6DriverName.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != kV6DriverName[i])
            return false;
    }
    return true;
}

} // namespace

// Any text without the prefix goes to the type 1 parser, including empty text.
bool ParseBoardInfo(std::string_view text, TioFirmwareVersion& version)
{
    CioMethodTrace trace(u"ParseBoardInfo");
    if (StartsWithV6DriverName(text)) {
        trace.Info(u"Stack type 2 recognized");
        return trace.Succeeded(ParseType2BoardInfo(text, version));
    }
    trace.Info(u"Stack type 1 recognized");
    return trace.Succeeded(ParseType1BoardInfo(text, version));
}

bool ParseType1BoardInfo(std::string_view text, TioFirmwareVersion& version)
{
    CioMethodTrace trace(u"ParseType1BoardInfo");
    const size_t first = text.find('\n');
    if (first == std::string_view::npos) {
        trace.Error(u"No newline found");
        return trace.Succeeded(false);
    }
    const size_t second = text.find('\n', first + 1);
    if (second == std::string_view::npos) {
        trace.Error(u"No second newline found");
        return trace.Succeeded(false);
    }
    // The third line runs to the next newline or the end. For "a\nb\n5.27.3\n" it is "5.27.3",
    // giving major "5" and a minor "27" cut at the second dot.
    std::string_view line = text.substr(second + 1);
    line = line.substr(0, line.find('\n'));
    // A board that ends its lines with CR LF leaves the CR behind.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const size_t dot = line.find('.');
    if (dot == std::string_view::npos) {
        trace.Error(u"No dot found in version part");
        return trace.Succeeded(false);
    }
    std::string_view minor = line.substr(dot + 1);
    minor = minor.substr(0, minor.find('.'));
    return trace.Succeeded(ParseParts(trace, line.substr(0, dot), minor, version));
}

bool ParseType2BoardInfo(std::string_view text, TioFirmwareVersion& version)
{
    CioMethodTrace trace(u"ParseType2BoardInfo");
    // The min keeps a text shorter than the prefix in range. The cast means bytes of 0x80 and
    // above are not skipped as blanks.
    size_t at = std::min(text.size(), kV6DriverName.size());
    while (at < text.size() && static_cast<unsigned char>(text[at]) < '!')
        ++at;
    const size_t majorStart = at;
    while (at < text.size() && IsDigit(text[at]))
        ++at;
    const std::string_view major = text.substr(majorStart, at - majorStart);
    // An empty major is left for ParseParts to report. The minor stops at its first non-digit, so
    // "ristel  6.2a" gives 6 and 2.
    if (at >= text.size() || text[at] != '.') {
        trace.Error(u"No dot found in version part");
        return trace.Succeeded(false);
    }
    const size_t minorStart = ++at;
    while (at < text.size() && IsDigit(text[at]))
        ++at;
    return trace.Succeeded(ParseParts(trace, major, text.substr(minorStart, at - minorStart), version));
}

bool IoVersionAtLeast527(const TioFirmwareVersion& version)
{
    // 5.27 and 6.0 pass; 5.26 does not.
    return version.Major > 5 || (version.Major == 5 && version.Minor >= 27);
}
