// Arbitrary bytes as the data set's record in a frame's project stream. A
// load either fails (and leaves the data set cleared) or succeeds; what it
// loaded stores as version 4 and loads back to the same record.
#include "Platform/Testing/FuzzTarget.h"
#include "Quamber/Core/DataSet.h"
#include "Quamber/Framework/CmToolkit.h"

#include <cstdlib>
#include <string_view>

namespace {

// Initializes the toolkit and makes the one environment that every data set in every fuzz run is
// given through SetEnvironment.
struct Fixture {
    Fixture()
    {
        CmToolkitInitialize();
        environment = new CdtmEnvironment(nullptr);
    }
    CCmRef<CdtmEnvironment> environment;
};

// Made on first use and never deleted, so the toolkit is initialized once for all inputs and no
// destructor runs at process exit.
Fixture& TheFixture()
{
    static Fixture* fixture = new Fixture;
    return *fixture;
}

// Builds the seed records little-endian: U32 writes the low byte first, so 0x01020304 becomes 04
// 03 02 01.
class Bytes {
public:
    Bytes& U32(uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    Bytes& Narrow(std::string_view text)
    {
        U32(static_cast<uint32_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // The length prefix counts UTF-16 units, not bytes, and each unit goes low byte first:
    // u"Board0" takes 4 + 12 bytes.
    Bytes& Wide(std::u16string_view text)
    {
        U32(static_cast<uint32_t>(text.size()));
        for (char16_t c : text) {
            bytes.push_back(static_cast<uint8_t>(c & 0xFF));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        return *this;
    }
    // Eleven fixed 32-bit values, written the same way for every version.
    Bytes& Bus()
    {
        for (uint32_t value : {0u, 3u, 126u, 1u, 10u, 4000u, 0u, 85000u, 250u, 450u, 1000u})
            U32(value);
        return *this;
    }
    std::vector<uint8_t> bytes;
};

// From version 4 on: wide strings and a flag byte of 1. Below it: narrow strings and a flag of 0,
// with version 2 adding a trailing string and version 3 also adding two numbers. Version 5 takes
// the version-4 layout with only its number changed.
std::vector<uint8_t> Record(uint32_t version)
{
    Bytes b;
    b.U32(version);
    if (version >= 4) {
        b.Wide(u"Quamber");
        b.bytes.push_back(1);   // the audit flag: one byte
        b.U32(1).Wide(u"Channel").Wide(u"Board0").Bus().Wide(u"Channel").U32(0).U32(126);
        return b.bytes;
    }
    b.Narrow("Quamber");
    b.bytes.push_back(0);
    b.U32(1).Narrow("Channel").Narrow("Board0").Bus();
    if (version >= 2)
        b.Narrow("Channel");
    if (version >= 3)
        b.U32(5).U32(90);
    return b.bytes;
}

// A null pointer with size 0 gives an empty stream, which Stored uses as the target of a store.
CCmComPtr<IStream> StreamOf(const uint8_t* data, size_t size)
{
    CCmRef<CCmMemoryStream> memory(new CCmMemoryStream);
    CCmByteBuffer buffer;
    buffer.Assign(data, static_cast<ULONG>(size));
    memory->Create(buffer);
    return CCmComPtr<IStream>(memory->GetStream());
}

// Stores into an empty stream, then rewinds and reads the whole stream back. An empty result skips
// the Read.
std::vector<uint8_t> Stored(CdsDataSet& dataSet)
{
    CCmComPtr<IStream> stream = StreamOf(nullptr, 0);
    dataSet.Store(stream.Get(), true);
    CCmRef<CCmComStream> reader(new CCmComStream(stream.Get()));
    std::vector<uint8_t> bytes(static_cast<size_t>(reader->GetSize()));
    reader->SetPosition(0);
    if (!bytes.empty())
        reader->Read(bytes.data(), static_cast<ULONG>(bytes.size()));
    return bytes;
}

} // namespace

std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    return {{"version1", Record(1)}, {"version2", Record(2)}, {"version3", Record(3)},
            {"version4", Record(4)}, {"version5", Record(5)}};
}

// A load that throws must leave the tag and board name empty. A load that succeeds is stored,
// loaded into a fresh data set and stored again, and the two stores must match byte for byte. A
// throw from that second load is not caught here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fixture& fixture = TheFixture();
    CdsDataSetPtr dataSet = CdsDataSet::Create();
    dataSet->SetEnvironment(fixture.environment);
    try {
        dataSet->Load(StreamOf(data, size).Get());
    } catch (const CCmException&) {
        if (dataSet->GetDeviceTag().GetLength() != 0 || dataSet->GetBoardName().GetLength() != 0)
            std::abort();   // a failed load leaves the data set cleared
        return 0;
    }
    const std::vector<uint8_t> stored = Stored(*dataSet);
    CdsDataSetPtr again = CdsDataSet::Create();
    again->SetEnvironment(fixture.environment);
    again->Load(StreamOf(stored.data(), stored.size()).Get());
    if (Stored(*again) != stored)
        std::abort();   // version 4 keeps everything it holds
    return 0;
}
