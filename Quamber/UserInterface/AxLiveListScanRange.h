// The addresses a live-list scan asks, from the texts of its start and end
// edits: a range (start and end, each defaulting to the bus's ends), or,
// when the start text holds "-" or ",", a list of addresses and ranges such
// as "3,7-9,-2" (the end edit is not read then).
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Quamber/Framework/CmString.h"

#include <vector>

inline constexpr HRESULT LL_E_INVALID_START_ADDRESS = static_cast<HRESULT>(0xC2000B00);
inline constexpr HRESULT LL_E_START_ADDRESS_OUT_OF_RANGE = static_cast<HRESULT>(0xC2000B01);
inline constexpr HRESULT LL_E_INVALID_END_ADDRESS = static_cast<HRESULT>(0xC2000B02);
inline constexpr HRESULT LL_E_END_ADDRESS_OUT_OF_RANGE = static_cast<HRESULT>(0xC2000B03);

struct TaxScanAddresses {
    std::vector<BYTE> addresses;   // in the order of the text; repeats stay
    HRESULT error = S_OK;          // the first bad address's code
    bool endEditAtFault = false;   // the text at fault came from the end edit
};

// Both texts with blanks removed at both ends.
TaxScanAddresses AxParseScanAddresses(const CCmString& startText, const CCmString& endText);
