// Parsing arbitrary text either fails leaving the GUID alone or round-trips
// to the same text in upper case.
#include "Platform/Base/Guid.h"
#include "Platform/Base/WideString.h"
#include "Platform/Testing/FuzzTarget.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    return {
        {"braced", BytesOf(u"{6B29FC40-CA47-1067-B31D-00DD010662DA}")},
        {"lower-case", BytesOf(u"{6b29fc40-ca47-1067-b31d-00dd010662da}")},
        {"unbraced", BytesOf(u"6B29FC40-CA47-1067-B31D-00DD010662DA")},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), data, text.size() * 2);
    GUID guid = GUID_NULL;
    if (plat::GuidFromString(std::u16string_view(text), guid) != S_OK) {
        if (!(guid == GUID_NULL))
            std::abort();
        return 0;
    }
    _wcsupr(text.data());
    if (plat::GuidToString(guid) != text)
        std::abort();
    return 0;
}
