// The device-management directory walk on fixed big-endian objects.
#include "Quamber/UserInterface/AxPaDirectory.h"
#include "Quamber/UserInterface/tests/DeviceFakes.h"

#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <string>

namespace axtest {
namespace {

// Builds the header object from six 16-bit fields appended with PutU16, then resizes it to size
// bytes. Growing pads with 0xEE, so extra header bytes are nonzero. A size of 11 cuts off the low
// byte of listEntries.
Bytes Header(USHORT objects, USHORT entries, USHORT listEntry1, USHORT listEntries, size_t size = 12)
{
    Bytes out;
    PutU16(out, 1);   // directory id
    PutU16(out, 2);   // revision
    PutU16(out, objects);
    PutU16(out, entries);
    PutU16(out, listEntry1);
    PutU16(out, listEntries);
    // Resizing, rather than appending, lets a case shrink the header as well as grow it. The
    // 14-byte case expects the two extra bytes to be ignored, and the 11-byte case expects E_FAIL.
    out.resize(size, 0xEE);
    return out;
}
// One 4-byte entry: {u8, u8, u16 big-endian}.
Bytes Entry(BYTE a, BYTE b, USHORT count)
{
    Bytes out{a, b};
    PutU16(out, count);
    return out;
}
// Concatenates the parts in order; an empty list gives an empty object.
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Blocks of one kind as "slot/index/count" separated by blanks.
std::string List(const CCmArray<TpaCompositeDirectoryEntry>& blocks)
{
    // A kind with no blocks yields the empty string, which the cases use to mean that nothing was
    // listed.
    std::string out;
    for (ULONG i = 0; i < blocks.GetCount(); ++i) {
        const TpaCompositeDirectoryEntry& e = blocks.GetAt(LONG(i));
        out += (out.empty() ? "" : " ") + std::to_string(e.slot) + "/" + std::to_string(e.index) + "/" +
               std::to_string(e.parameterCount);
    }
    return out;
}

// Describes one walk. objects[i] is stored under key {1, i}, result is the accessor's final
// result, and reads is how many reads must happen, each to {1, i} in order. The four strings hold
// the expected blocks of each kind.
struct DirectoryCase {
    const char* name;
    std::vector<Bytes> objects;   // index 0 is the header
    HRESULT result;
    size_t reads;
    std::string physical, transducer, function, link;
};
// gtest calls this to print a parameter, so failures show the case name instead of raw bytes.
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class PaDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(PaDirectory, ListsTheBlocksOfEachKind)
{
    const DirectoryCase& c = GetParam();
    ObjectStore store;
    for (size_t i = 0; i < c.objects.size(); ++i)
        store.objects[{1, BYTE(i)}] = c.objects[i];
    CCmRef<AccessorDriver> owner = new AccessorDriver(store);
    CCmRef<CpaDeviceManagementAccessor> accessor = new CpaDeviceManagementAccessor(true, true, true, true);
    owner->RunToEnd(*accessor);
    EXPECT_EQ(accessor->GetResult(), c.result);
    // Exactly one completion is expected, whether the walk succeeds or fails.
    EXPECT_EQ(owner->completions, 1);
    ASSERT_EQ(owner->reads.size(), c.reads);
    for (size_t i = 0; i < c.reads; ++i)
        EXPECT_EQ(owner->reads[i], (ObjectKey{1, BYTE(i)}));
    // Blocks are only compared for walks that succeeded.
    if (c.result < 0)
        return;
    const TpaDirectory d = accessor->GetDirectory().directory;
    EXPECT_EQ(List(d.blocks[PA_KIND_PHYSICAL]), c.physical);
    EXPECT_EQ(List(d.blocks[PA_KIND_TRANSDUCER]), c.transducer);
    EXPECT_EQ(List(d.blocks[PA_KIND_FUNCTION]), c.function);
    EXPECT_EQ(List(d.blocks[PA_KIND_LINK]), c.link);
}

// 1 object, 4 entries, 3 list entries: PB 1/4/1, TB 1/5/1 (beyond the data),
// FB 0/0/0, then the composite entry of the physical block.
const Bytes kExampleObject = Join({Entry(1, 4, 1), Entry(1, 5, 1), Entry(0, 0, 0), Entry(1, 16, 30)});

// A device with one block of each kind, the entries split across objects.
const Bytes kFull = Join({Entry(1, 5, 1), Entry(1, 6, 2), Entry(2, 8, 1), Entry(2, 9, 1), Entry(0, 16, 60),
                          Entry(1, 80, 40), Entry(1, 120, 40), Entry(2, 16, 50), Entry(2, 70, 5)});
// Copies bytes [from, to) of b. kFull is 36 bytes: list entries 1 to 4, then composite entries 5
// to 9. Physical (1,5,1) points at entry 5, Entry(0,16,60), giving "0/16/60", and transducer
// (1,6,2) takes entries 6 and 7. Cuts at 18 and 26 fall inside entries 5 and 7, so the walk must
// join an entry across two objects.
Bytes Part(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// In "complete before the last object" the header names 3 objects, but all 9 entries lie in object
// 1, so only 2 reads are expected. An index of 200 or a count of 65535 exceeds the 4 entries and
// leaves the kind empty with S_OK, while an index of 0 in a used list entry gives E_FAIL.
INSTANTIATE_TEST_SUITE_P(
    Cases, PaDirectory,
    ::testing::Values(
        DirectoryCase{"example ends prematurely", {Header(1, 4, 1, 3), kExampleObject}, S_OK, 2, "1/16/30", "", "", ""},
        DirectoryCase{"full directory in one object", {Header(1, 9, 1, 4), kFull}, S_OK, 2, "0/16/60",
                      "1/80/40 1/120/40", "2/16/50", "2/70/5"},
        DirectoryCase{"entries split across objects",
                      {Header(3, 9, 1, 4), Part(kFull, 0, 18), Part(kFull, 18, 26), Part(kFull, 26, 36)}, S_OK, 4,
                      "0/16/60", "1/80/40 1/120/40", "2/16/50", "2/70/5"},
        DirectoryCase{"complete before the last object", {Header(3, 9, 1, 4), kFull, Bytes{}, Bytes{}}, S_OK, 2,
                      "0/16/60", "1/80/40 1/120/40", "2/16/50", "2/70/5"},
        DirectoryCase{"only physical blocks listed", {Header(1, 2, 1, 1), Join({Entry(1, 2, 1), Entry(0, 16, 40)})},
                      S_OK, 2, "0/16/40", "", "", ""},
        DirectoryCase{"header of 14 bytes accepted",
                      {Header(1, 2, 1, 1, 14), Join({Entry(1, 2, 1), Entry(0, 16, 40)})}, S_OK, 2, "0/16/40", "", "",
                      ""},
        DirectoryCase{"header of 11 bytes", {Header(1, 2, 1, 1, 11)}, E_FAIL, 1, "", "", "", ""},
        DirectoryCase{"no directory objects", {Header(0, 2, 1, 1)}, S_OK, 1, "", "", "", ""},
        DirectoryCase{"no entries", {Header(1, 0, 1, 1)}, S_OK, 1, "", "", "", ""},
        DirectoryCase{"no list entries", {Header(1, 2, 1, 0)}, S_OK, 1, "", "", "", ""},
        DirectoryCase{"more list entries than entries", {Header(1, 2, 1, 3)}, E_FAIL, 1, "", "", "", ""},
        DirectoryCase{"first list entry zero", {Header(1, 2, 0, 1)}, E_FAIL, 1, "", "", "", ""},
        DirectoryCase{"zero first entry of a kind", {Header(1, 2, 1, 1), Join({Entry(1, 0, 1), Entry(0, 16, 40)})},
                      E_FAIL, 2, "", "", "", ""},
        DirectoryCase{"entries pointing past the directory",
                      {Header(2, 4, 1, 1), Join({Entry(1, 200, 3)}), Join({Entry(0, 16, 40)})}, S_OK, 3, "", "", "",
                      ""},
        DirectoryCase{"entry count past the directory",
                      {Header(1, 4, 1, 1), Join({Entry(1, 2, 65535), Entry(0, 16, 40)})}, S_OK, 2, "", "", "", ""},
        DirectoryCase{"list entries not in the objects", {Header(2, 4, 1, 4), Entry(1, 5, 1), Bytes{1, 2}}, S_OK, 3,
                      "", "", "", ""}),
    plat::testing::CaseName());

// With only the first constructor flag set, only physical blocks are collected. Transducer keeps
// its list entry, kFull's second entry with index 6 and count 2, but gets no blocks.
TEST(PaDirectory, KindsNotToBeReadKeepTheirListEntryOnly)
{
    ObjectStore store;
    store.objects[{1, 0}] = Header(1, 9, 1, 4);
    store.objects[{1, 1}] = kFull;
    CCmRef<AccessorDriver> owner = new AccessorDriver(store);
    CCmRef<CpaDeviceManagementAccessor> accessor = new CpaDeviceManagementAccessor(true, false, false, false);
    owner->RunToEnd(*accessor);
    ASSERT_EQ(accessor->GetResult(), S_OK);
    const TpaDeviceDirectory d = accessor->GetDirectory();
    EXPECT_EQ(d.header.numberOfDirectoryEntries, 9);
    EXPECT_EQ(List(d.directory.PhysicalBlocks()), "0/16/60");
    EXPECT_EQ(d.directory.blocks[PA_KIND_TRANSDUCER].GetCount(), 0u);
    EXPECT_EQ(d.directory.listEntries[PA_KIND_TRANSDUCER].index, 6);
    EXPECT_EQ(d.directory.listEntries[PA_KIND_TRANSDUCER].parameterCount, 2);
}

// The header names 2 objects, and object 1 holds 20 bytes, which is entries 1 to 5. The walk must
// therefore read object 2, whose stored error code becomes the accessor's result.
TEST(PaDirectory, DeviceErrorEndsTheWalkWithTheLocalError)
{
    ObjectStore store;
    store.objects[{1, 0}] = Header(2, 9, 1, 4);
    store.objects[{1, 1}] = Part(kFull, 0, 20);
    store.errors[{1, 2}] = HRESULT(0xE0000040);
    CCmRef<AccessorDriver> owner = new AccessorDriver(store);
    CCmRef<CpaDeviceManagementAccessor> accessor = new CpaDeviceManagementAccessor(true, true, true, true);
    owner->RunToEnd(*accessor);
    EXPECT_EQ(accessor->GetResult(), HRESULT(0xE0000040));
}

} // namespace
} // namespace axtest
