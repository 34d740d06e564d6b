/*
 * Turns the start and end edit texts into the station addresses a scan will visit. Errors are
 * thrown from any depth as BadAddress carrying an HRESULT and are caught once in
 * AxParseScanAddresses, which then returns no addresses, the code, and whether the end edit was
 * being read.
 */
#include "Quamber/UserInterface/AxLiveListScanRange.h"

#include "Quamber/UserInterface/AxAddressText.h"

#include <optional>
#include <string>
#include <utility>

namespace {

// Carries the error code from inside the parsing helpers up to AxParseScanAddresses.
struct BadAddress {
    HRESULT code;
};

// The unsigned conversion's value (a minus sign wraps it out of range).
BYTE CheckedAddress(const CCmString& text, HRESULT invalidCode, HRESULT rangeCode)
{
    const std::optional<ULONG> value = AxParseUnsigned(text);
    if (!value)
        throw BadAddress{invalidCode};
    // A number that parses but exceeds kAxMaxStationAddress gets the range code rather than the
    // invalid code.
    if (*value > kAxMaxStationAddress)
        throw BadAddress{rangeCode};
    return static_cast<BYTE>(*value);
}

void AppendRange(std::vector<BYTE>& addresses, BYTE lower, BYTE upper)
{
    if (lower > upper)
        std::swap(lower, upper);
    // A ULONG counter lets the loop end when upper is 255, where a BYTE would wrap to 0; reversed
    // ends are swapped first, so 9 and 7 give 7, 8, 9.
    for (ULONG a = lower; a <= upper; ++a)
        addresses.push_back(static_cast<BYTE>(a));
}

BYTE Lower(const CCmString& text)
{
    return text.IsEmpty() ? 0 : CheckedAddress(text, LL_E_INVALID_START_ADDRESS, LL_E_START_ADDRESS_OUT_OF_RANGE);
}

BYTE Upper(const CCmString& text)
{
    return text.IsEmpty() ? static_cast<BYTE>(kAxMaxStationAddress)
                          : CheckedAddress(text, LL_E_INVALID_END_ADDRESS, LL_E_END_ADDRESS_OUT_OF_RANGE);
}

void ParseList(const std::u16string& text, std::vector<BYTE>& addresses)
{
    size_t begin = 0;
    while (begin < text.size()) {
        size_t comma = text.find(u',', begin);
        if (comma == std::u16string::npos)
            comma = text.size();
        const std::u16string item = text.substr(begin, comma - begin);
        // Empty items, as in "3,,5" or after a trailing comma, add nothing.
        begin = comma + 1;
        const size_t dash = item.find(u'-');
        if (dash != std::u16string::npos) {
            const CCmString lower = AxTrimBlanks(CCmString(item.substr(0, dash).c_str()));
            const CCmString upper = AxTrimBlanks(CCmString(item.substr(dash + 1).c_str()));
            // A bare "-" adds nothing; with one side blank the bus end fills in, so "-2" gives 0,
            // 1, 2.
            if (lower.IsEmpty() && upper.IsEmpty())
                continue;
            AppendRange(addresses, Lower(lower), Upper(upper));
            continue;
        }
        const CCmString single = AxTrimBlanks(CCmString(item.c_str()));
        if (!single.IsEmpty())
            addresses.push_back(
                CheckedAddress(single, LL_E_INVALID_START_ADDRESS, LL_E_START_ADDRESS_OUT_OF_RANGE));
    }
}

} // namespace

TaxScanAddresses AxParseScanAddresses(const CCmString& startText, const CCmString& endText)
{
    TaxScanAddresses result;
    const std::u16string start = AxTrimBlanks(startText).c_str();
    const bool list = start.find_first_of(u"-,") != std::u16string::npos;
    bool readingEnd = false;
    try {
        if (list) {
            ParseList(start, result.addresses);
        } else {
            const BYTE first = Lower(CCmString(start.c_str()));
            // Set only after the start text has parsed, so only a fault raised by Upper is laid on
            // the end edit.
            readingEnd = true;
            const BYTE last = Upper(AxTrimBlanks(endText));
            AppendRange(result.addresses, first, last);
        }
    } catch (const BadAddress& bad) {
        result.addresses.clear();
        result.error = bad.code;
        result.endEditAtFault = readingEnd;
    }
    return result;
}
