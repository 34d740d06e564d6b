// Station addresses as the address controls read them: numbers typed into
// edits (the standard unsigned and signed conversions of base 10, nothing
// left over) and the drag-and-drop texts "<key>=<address>" that the live
// list and the edit-addresses control exchange.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Quamber/Framework/CmString.h"

#include <optional>

inline constexpr const char16_t* kAxLiveListAddressKey = u"Quamber.LiveList.Device.Address";
inline constexpr const char16_t* kAxEditAddressesAddressKey = u"Quamber.EditAddresses.Device.Address";
inline constexpr ULONG kAxMaxStationAddress = 126;

// The text with blanks (spaces, tabs, line ends) removed at both ends.
CCmString AxTrimBlanks(const CCmString& text);

// Unsigned conversion: leading white space and a sign accepted, a minus sign
// wraps the value around, a value too large for 32 bits saturates. Nothing
// when no digit was read or characters are left over.
std::optional<ULONG> AxParseUnsigned(const CCmString& text);
// Signed conversion of the same kind; values beyond 32 bits saturate.
std::optional<LONG> AxParseSigned(const CCmString& text);

// What a minus sign before a dropped address does.
enum class TaxDropMinus {
    Wraps,        // the unsigned conversion: "-1" is 4294967295, out of range
    OutOfRange,   // any number below 0 is out of range
};

// The address of a dropped text: its first line is "<key>=<n>" with the key
// exactly as given and n a decimal number of at most 126 (blanks before it
// and one sign allowed, nothing after it).
std::optional<ULONG> AxParseDropAddress(const CCmString& text, const char16_t* key,
                                        TaxDropMinus minus = TaxDropMinus::Wraps);

// The text a drag offers for a station: "<key>=<address>".
CCmString AxDropAddressText(const char16_t* key, ULONG address);
