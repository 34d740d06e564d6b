// Any file bytes: the record search finds nothing or a record that lies
// inside the bytes, and every value a query finds lies inside the record
// with its terminator.
#include "Platform/Testing/FuzzTarget.h"
#include "Platform/Win32/VersionRecord.h"

#include <cstdint>
#include <cstdlib>

std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    namespace version = plat::win32::version;
    std::vector<uint8_t> module = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    const std::vector<uint8_t> record = version::EncodeRecord({{version::kFileVersionKey, u"6.1.0.0"}});
    module.insert(module.end(), record.begin(), record.end());
    module.resize(module.size() + 16, 0);
    std::vector<uint8_t> truncated = version::EncodeRecord({{version::kFileVersionKey, u"1.2"}});
    truncated.resize(40);
    return {
        {"module", module},
        {"other-string", version::EncodeRecord({{u"\\StringFileInfo\\040904B0\\ProductName", u"PROFIBUS"}})},
        {"truncated", truncated},
    };
}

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
