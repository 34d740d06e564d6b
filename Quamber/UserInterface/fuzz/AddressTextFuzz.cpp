// Any text as a typed station address (both controls' rules) and as a
// dropped address line. A typed text gives an address from 0 to 126, no
// address, or one of the control's own codes; a dropped text gives an
// address from 0 to 126 only behind the live list's name, and one the
// wrapping form of the rule (other drop targets) gives too.
#include "Platform/Testing/FuzzTarget.h"
#include "Quamber/Framework/CmException.h"
#include "Quamber/UserInterface/AxAddressText.h"
#include "Quamber/UserInterface/AxChildEntries.h"

#include <cstdlib>
#include <string>

namespace {

CCmString TextOf(const uint8_t* data, size_t size)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    return CCmString(text.c_str(), static_cast<ULONG>(text.size()));
}

void CheckTyped(const CCmString& text, TaxAddressInput input, HRESULT invalid, HRESULT outOfRange)
{
    try {
        const std::optional<ULONG> address = AxParseAddressText(nullptr, text, input);
        if (address && *address >= kAxStationAddressCount)
            std::abort();
        if (!address && input == TaxAddressInput::QueryAddress)
            std::abort();   // the query dialog always wants an address
    } catch (const CCmException& e) {
        if (e.GetCode() != invalid && e.GetCode() != outOfRange)
            std::abort();
    }
}

} // namespace

std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    return {{"typed", BytesOf(std::u16string_view(u" +12 "))},
            {"negative", BytesOf(std::u16string_view(u"-1"))},
            {"dropped", BytesOf(std::u16string_view(u"Quamber.LiveList.Device.Address=5\nmore"))},
            {"dropped-cr", BytesOf(std::u16string_view(u"Quamber.LiveList.Device.Address=5\r\n"))}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const CCmString text = TextOf(data, size);
    CheckTyped(text, TaxAddressInput::EditAddresses, EA_E_INVALID_ADDRESS, EA_E_ADDRESS_OUT_OF_RANGE);
    CheckTyped(text, TaxAddressInput::QueryAddress, QA_E_INVALID_ADDRESS, QA_E_ADDRESS_OUT_OF_RANGE);
    BYTE address = 0;
    if (AxParseDroppedAddress(text, address)) {
        if (address >= kAxStationAddressCount || text.Left(32).Compare(u"Quamber.LiveList.Device.Address=") != 0)
            std::abort();
        if (AxParseDropAddress(text, kAxLiveListAddressKey) != std::optional<ULONG>(address))
            std::abort();
    }
    return 0;
}
