// What the edit-addresses control and the query-address dialog share: the
// entry of one child DTM below the DTM's channel, the entry list read from
// the gate, and the rules for a typed and a dropped station address.
#pragma once

#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmString.h"

#include <functional>
#include <optional>

// Own codes of the two controls; their texts are the "error_%08lx" keys.
inline constexpr HRESULT EA_E_INVALID_ADDRESS = static_cast<HRESULT>(0xC2000800);
inline constexpr HRESULT EA_E_ADDRESS_OUT_OF_RANGE = static_cast<HRESULT>(0xC2000801);
inline constexpr HRESULT EA_E_SET_CHILD_ADDRESS_FAILED = static_cast<HRESULT>(0xC2000802);
inline constexpr HRESULT QA_E_INVALID_ADDRESS = static_cast<HRESULT>(0xC2000900);
inline constexpr HRESULT QA_E_ADDRESS_OUT_OF_RANGE = static_cast<HRESULT>(0xC2000901);
inline constexpr HRESULT QA_E_SET_CHILD_ADDRESS_FAILED = static_cast<HRESULT>(0xC2000903);

// Station addresses a child can hold: 0 to 126.
inline constexpr ULONG kAxStationAddressCount = 127;

// One child DTM of the channel as the gate describes it.
struct TaxChildEntry {
    CCmString systemTag;
    bool infoAvailable = false;
    CCmString tag;
    CCmString name;
    CCmString version;
    CCmString vendor;
    bool hasAddress = false;
    ULONG address = 0; // meaningful only with hasAddress
};

// Which control reads: its trace class and its codes differ.
enum class TaxAddressInput { EditAddresses, QueryAddress };

// Calls `append` with each child system tag of the gate, in its order. A
// failure (no gate, failed read, an array that is not one-dimensional BSTR
// with lower bound 0) ends the reading without being passed on; the query
// dialog traces it.
void AxReadChildSystemTags(IQuamberGate5* gate, TaxAddressInput input,
                           const std::function<void(const CCmString&)>& append);

// Fills the entry from the gate's GetChildInfo; a failure is traced, leaves
// infoAvailable false and is thrown with the gate's code.
void AxFillChildEntry(IQuamberGate5* gate, TaxAddressInput input, TaxChildEntry& entry);

// Appends one empty entry per child system tag.
template <class E> void AxGetChildSystemTags(IQuamberGate5* gate, TaxAddressInput input, CCmArray<E>& entries)
{
    AxReadChildSystemTags(gate, input, [&](const CCmString& systemTag) {
        E entry;
        entry.systemTag = systemTag;
        entries.Append(entry);
    });
}

// Fills every entry; one that fails stays without information.
template <class E> void AxFillChildEntries(IQuamberGate5* gate, TaxAddressInput input, CCmArray<E>& entries)
{
    for (ULONG i = 0; i < entries.GetCount(); ++i) {
        try {
            AxFillChildEntry(gate, input, entries.ElementAt(static_cast<LONG>(i)));
        } catch (...) {
        }
    }
}

// A typed station address: blanks around it are dropped, one sign is
// allowed (a minus makes any number out of range). An empty text is no
// address for the edit-addresses control and an error for the query
// dialog. Errors are the control's codes thrown with the gate's texts.
std::optional<ULONG> AxParseAddressText(IQuamberGate5* gate, const CCmString& text, TaxAddressInput input);

// A dropped live-list address line ("Quamber.LiveList.Device.Address=<n>",
// n at most 126, nothing after the digits, a minus never wrapping it into
// range: AxParseDropAddress); false for anything else.
bool AxParseDroppedAddress(const CCmString& text, BYTE& address);
