// Any file bytes: the record search finds nothing or a record that lies
// inside the bytes, and every value a query finds lies inside the record
// with its terminator.
#include "Platform/Win32/VersionRecord.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace version = plat::win32::version;
    const std::span<const uint8_t> bytes(data, size);
    const auto record = version::FindRecord(bytes);
    if (!record)
        return 0;
    if (record->data() < data || record->data() + record->size() > data + size)
        std::abort();
    const char16_t* value = nullptr;
    UINT chars = 0;
    if (version::FindValue(*record, version::kFileVersionKey, &value, &chars)) {
        const auto* at = reinterpret_cast<const uint8_t*>(value);
        if (chars == 0 || at < record->data() || at + 2 * chars > record->data() + record->size() ||
            (at[2 * chars - 2] | at[2 * chars - 1]) != 0)
            std::abort();
    }
    return 0;
}
