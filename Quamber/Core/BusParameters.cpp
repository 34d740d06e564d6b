/*
 * Looks up the DTM's default bus parameters for a baud rate, and the enumeration name and display
 * text of a baud rate. The defaults are found by a linear search of kDefaults on its BaudRate
 * column, so the rows can be in any order. The texts are indexed directly by the TioBaudRate
 * value, so kBaudRates must stay in enumeration order, one entry per value starting at 0.
 */
#include "Quamber/Core/BusParameters.h"

#include "Quamber/Framework/CmException.h"

#include <iterator>

namespace {

// One row per baud rate: the DTM's defaults (the 93.75 kBit/s row is its
// general default).
constexpr TdsBusParameters kDefaults[] = {
    // addr, rate, HSA, retry, G, TSL, TQUI, TTR, TSET, min TSDR, max TSDR
    {0, ioBaudRate9k6, 126, 1, 2, 100, 0, 1000, 1, 11, 60},
    {0, ioBaudRate19k2, 126, 1, 4, 100, 0, 1000, 1, 11, 60},
    {0, ioBaudRate45k45, 126, 1, 6, 640, 0, 10000, 95, 11, 400},
    {0, ioBaudRate93k75, 126, 1, 10, 4000, 0, 85000, 250, 450, 1000},
    {0, ioBaudRate187k5, 126, 1, 20, 100, 0, 10000, 1, 11, 60},
    {0, ioBaudRate500k, 126, 1, 30, 200, 0, 100000, 1, 11, 100},
    {0, ioBaudRate1m5, 126, 1, 50, 300, 0, 100000, 1, 11, 150},
    {0, ioBaudRate3m, 126, 2, 100, 400, 3, 1000000, 4, 11, 250},
    {0, ioBaudRate6m, 126, 3, 100, 600, 6, 1000000, 8, 11, 450},
    {0, ioBaudRate12m, 126, 4, 100, 1000, 9, 1000000, 16, 11, 800},
};

// The two strings of one baud rate, both static literals that callers may keep without copying.
struct BaudRateTexts {
    const char16_t* name;
    const char16_t* text;
};

// By TioBaudRate value. 1.5 MBit/s is written with a decimal comma.
constexpr BaudRateTexts kBaudRates[] = {
    {u"baudRate9k6", u"9.6kBit/s"},     {u"baudRate19k2", u"19.2kBit/s"},
    {u"baudRate45k45", u"45.45kBit/s"}, {u"baudRate93k75", u"93.75kBit/s"},
    {u"baudRate187k5", u"187.5kBit/s"}, {u"baudRate500k", u"500kBit/s"},
    {u"baudRate1m5", u"1,5MBit/s"},     {u"baudRate3m", u"3MBit/s"},
    {u"baudRate6m", u"6MBit/s"},        {u"baudRate12m", u"12MBit/s"},
};

// Gives null for any value outside the table, so -1 and 10 both fail here; the two public getters
// turn that null into an empty text.
const BaudRateTexts* TextsOf(LONG baudRate)
{
    if (baudRate < 0 || baudRate >= static_cast<LONG>(std::size(kBaudRates)))
        return nullptr;
    return &kBaudRates[baudRate];
}

} // namespace

// Returns a copy of the matching row, so callers may change it freely; each row's MasterAddress is
// 0.
TdsBusParameters GetDefaultBusParameters(LONG baudRate)
{
    for (const TdsBusParameters& row : kDefaults) {
        if (row.BaudRate == baudRate)
            return row;
    }
    throw CCmCodeException(E_FAIL);
}

// 126 is included; the parameter is unsigned, so a negative number converted to ULONG becomes a
// large value and is rejected.
bool IsValidStationAddress(ULONG address) { return address <= 126; }

const char16_t* GetBaudRateName(LONG baudRate)
{
    const BaudRateTexts* texts = TextsOf(baudRate);
    return texts ? texts->name : u"";
}

const char16_t* GetBaudRateText(LONG baudRate)
{
    const BaudRateTexts* texts = TextsOf(baudRate);
    return texts ? texts->text : u"";
}
