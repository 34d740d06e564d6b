// Objects read from a PA device: the first byte chooses the directory walk
// (then objects of slot 1 from index 0, each a length byte and its bytes) or
// a physical-block parameter (a relative index byte, then the object). The
// walk and the decoders end with a result and never read past the objects.
#include "Platform/Testing/FuzzTarget.h"
#include "Quamber/UserInterface/AxPaDirectory.h"
#include "Quamber/UserInterface/tests/DeviceFakes.h"

#include <cstdlib>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void Directory(plat::fuzz::Input& input)
{
    axtest::ObjectStore store;
    for (BYTE index = 0; !input.Empty() && index < 255; ++index) {
        const size_t length = input.Byte();
        store.objects[{1, index}] = input.Bytes(length);
    }
    CCmRef<axtest::AccessorDriver> owner = new axtest::AccessorDriver(store);
    CCmRef<CpaDeviceManagementAccessor> accessor = new CpaDeviceManagementAccessor(true, true, true, true);
    owner->RunToEnd(*accessor);
    Check(accessor->GetState() == DEV_ACCESSOR_COMPLETE && owner->completions == 1);
    if (accessor->GetResult() >= 0) {
        const TpaDeviceDirectory d = accessor->GetDirectory();
        for (ULONG kind = 0; kind < PA_KINDS; ++kind)
            Check(d.directory.blocks[kind].GetCount() <= d.directory.listEntries[kind].parameterCount);
    }
}

void Parameter(plat::fuzz::Input& input)
{
    const BYTE relative = input.Byte() % 27;
    axtest::ObjectStore store;
    store.objects[{1, BYTE(16 + relative)}] = input.Rest();
    CCmRef<axtest::AccessorDriver> owner = new axtest::AccessorDriver(store);
    CCmArray<ULONG> objects;
    objects.Append(relative);
    CCmRef<CpaPhysicalBlockAccessor> accessor = new CpaPhysicalBlockAccessor({1, 16, 30}, objects);
    owner->RunToEnd(*accessor);
    Check(owner->completions == 1);
}

axtest::Bytes Header(USHORT objects, USHORT entries, USHORT listEntries)
{
    axtest::Bytes out{12, 0, 1, 0, 1};
    axtest::PutU16(out, objects);
    axtest::PutU16(out, entries);
    axtest::PutU16(out, 1);
    axtest::PutU16(out, listEntries);
    return out;
}

} // namespace

// A directory of one object with one physical block, one split across two
// objects, and a DEVICE_ID parameter.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    std::vector<uint8_t> one = {0};
    for (BYTE b : Header(1, 2, 1))
        one.push_back(b);
    for (BYTE b : {8, 1, 2, 0, 1, 0, 16, 0, 30})
        one.push_back(b);
    std::vector<uint8_t> split = {0};
    for (BYTE b : Header(2, 3, 2))
        split.push_back(b);
    for (BYTE b : {6, 1, 3, 0, 1, 0, 0, 6, 0, 0, 0, 16, 0, 30})
        split.push_back(b);
    std::vector<uint8_t> parameter = {1, 11};
    for (BYTE b : axtest::Text("ABC", 16))
        parameter.push_back(b);
    return {{"directory", one}, {"split", split}, {"device_id", parameter}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    plat::fuzz::Input input(data, size);
    if (input.Empty())
        return 0;
    if (input.Byte() & 1)
        Parameter(input);
    else
        Directory(input);
    return 0;
}
