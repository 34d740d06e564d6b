/*
 * Tests CKolmaRegistry, which handles one board key whose path is a parameters key plus the board
 * number in decimal. The key opens lazily: reads on a missing key return the caller's default and
 * create nothing, a failed open is tried again by the next call, and the first write creates the
 * key. Strings are stored without a terminator and are read back only when they fit a fixed buffer
 * with room for one. DWORD reads take at most four bytes. DeleteBoardKeys removes the V5 and V6
 * keys of the board number, whatever path the object was built with.
 */
#include "ControlPanel/KolmaRegistry.h"

#include "Include/BoardRegistry.h"
#include "Platform/Base/Status.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace rawreg = plat::testing::rawreg;

// The V5 and V6 parameter keys, and board 7 under each; the tests write raw values there and check
// them with rawreg.
const std::u16string kV5Parameters = TAVLON_PARAMETERS_KEY;
const std::u16string kV6Parameters = RISTEL_PARAMETERS_KEY;
const std::u16string kV5Board7 = kV5Parameters + u"\\7";
const std::u16string kV6Board7 = kV6Parameters + u"\\7";

class KolmaRegistryTest : public plat::testing::SystemRootTest {};

TEST_F(KolmaRegistryTest, BoardNumberIsAppendedInDecimal)
{
    CKolmaRegistry plain(kV5Parameters);
    EXPECT_EQ(plain.GetKeyPath(), kV5Parameters);
    // Without a board number the path is used as given and the number reads 0.
    EXPECT_EQ(plain.GetBoardNumber(), 0u);

    CKolmaRegistry board(kV5Parameters, 255);
    EXPECT_EQ(board.GetKeyPath(), kV5Parameters + u"\\255");
    EXPECT_EQ(board.GetBoardNumber(), 255u);
    // Construction does not open the key.
    EXPECT_FALSE(board.IsOpen());
}

TEST_F(KolmaRegistryTest, ReadFromMissingKeyGivesDefaultAndCreatesNothing)
{
    CKolmaRegistry key(kV5Parameters, 7);
    DWORD value = 1;
    std::u16string text = u"before";
    EXPECT_TRUE(key.QueryDword(BoardValue::IoPort, value, 0x300));
    EXPECT_TRUE(key.QueryString(BoardValue::Type, text, u"fallback"));
    EXPECT_EQ(value, 0x300u);
    EXPECT_EQ(text, u"fallback");
    // Both reads return true with the defaults, yet leave the object closed and the key absent.
    EXPECT_FALSE(key.IsOpen());
    EXPECT_FALSE(rawreg::KeyExists(kV5Board7));
}

TEST_F(KolmaRegistryTest, FailedOpenIsRetriedByTheNextRead)
{
    CKolmaRegistry key(kV5Parameters, 7);
    DWORD value = 0;
    DWORD size = sizeof(value);
    // QueryValue returns the registry error code; a missing key gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(key.QueryValue(BoardValue::Status, &value, size), static_cast<LONG>(ERROR_FILE_NOT_FOUND));

    // The key appears only after the first read, and the next read opens it.
    rawreg::SetDword(kV5Board7, BoardValue::Status, 3);
    EXPECT_TRUE(key.QueryDword(BoardValue::Status, value, 0xFFFFFFFFu));
    EXPECT_EQ(value, 3u);
    EXPECT_TRUE(key.IsOpen());
}

TEST_F(KolmaRegistryTest, FirstWriteCreatesTheKey)
{
    CKolmaRegistry key(kV5Parameters, 7);
    // The first write both creates the key and leaves the object open.
    EXPECT_TRUE(key.SetDword(BoardValue::Socket, 0xFFFFFFFFu));
    EXPECT_TRUE(key.IsOpen());
    EXPECT_EQ(rawreg::Dword(kV5Board7, BoardValue::Socket), 0xFFFFFFFFu);
}

TEST_F(KolmaRegistryTest, StringIsStoredWithoutTerminatorAndReadsBackExactly)
{
    {
        CKolmaRegistry writer(kV5Parameters, 7);
        ASSERT_TRUE(writer.SetString(BoardValue::SymbolicLinkName, u"Node7"));
        ASSERT_TRUE(writer.SetString(BoardValue::ServiceName, u""));
    }
    const auto stored = rawreg::Value(kV5Board7, BoardValue::SymbolicLinkName);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, REG_SZ);
    // "Node7" is five UTF-16 units, 10 bytes, with no terminator. The empty string is stored as
    // zero bytes and reads back empty, not as the default.
    EXPECT_EQ(stored->data.size(), 5 * sizeof(char16_t));
    EXPECT_EQ(rawreg::Value(kV5Board7, BoardValue::ServiceName)->data.size(), 0u);

    CKolmaRegistry reader(kV5Parameters, 7);
    std::u16string name, service = u"x";
    reader.QueryString(BoardValue::SymbolicLinkName, name, u"default");
    reader.QueryString(BoardValue::ServiceName, service, u"default");
    EXPECT_EQ(name, u"Node7");
    EXPECT_EQ(service, u"");
}

// The 400-byte buffer keeps room for a terminator: data that would fill it
// reads as the default instead of being cut or overrun.
TEST_F(KolmaRegistryTest, StringLengthAgainstTheBuffer)
{
    const struct {
        size_t bytes;
        bool readsBack;
    } rows[] = {
        {0, true}, {2, true}, {396, true}, {398, true}, {399, false}, {400, false}, {402, false}, {1000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        std::u16string text;
        for (size_t i = 0; i < row.bytes / 2; ++i)
            text.push_back(static_cast<char16_t>(u'a' + i % 26));
        // Odd byte counts end in a 0x41 byte after the text. 398 bytes is 199 characters and still
        // reads back; 399 bytes does not.
        std::vector<uint8_t> data(row.bytes, 0x41);
        if (!text.empty())
            std::memcpy(data.data(), text.data(), text.size() * 2);
        rawreg::SetValue(kV5Board7, BoardValue::KolmaGateName, REG_SZ, data.data(), data.size());

        CKolmaRegistry key(kV5Parameters, 7);
        std::u16string read;
        key.QueryString(BoardValue::KolmaGateName, read, u"default");
        EXPECT_EQ(read, row.readsBack ? text : u"default");
    }
}

TEST_F(KolmaRegistryTest, StringEndsAtTheFirstNul)
{
    // The value holds "AB", a NUL, then "CD"; reading stops at the NUL.
    const char16_t data[] = {u'A', u'B', 0, u'C', u'D'};
    rawreg::SetValue(kV5Board7, BoardValue::IpAddress, REG_SZ, data, sizeof(data));
    const char16_t terminated[] = u"10.0.0.1";
    // sizeof the literal includes its terminator, which reading drops.
    rawreg::SetValue(kV5Board7, BoardValue::KolmaGateName, REG_SZ, terminated, sizeof(terminated));

    CKolmaRegistry key(kV5Parameters, 7);
    std::u16string address, host;
    key.QueryString(BoardValue::IpAddress, address, u"");
    key.QueryString(BoardValue::KolmaGateName, host, u"");
    EXPECT_EQ(address, u"AB");
    EXPECT_EQ(host, u"10.0.0.1");
}

TEST_F(KolmaRegistryTest, DwordLongerThanFourBytesReadsAsDefault)
{
    const uint64_t wide = 5;
    // An eight-byte QWORD is longer than a DWORD and reads as the 0xFFFFFFFF default.
    rawreg::SetValue(kV5Board7, BoardValue::PciBus, REG_QWORD, &wide, sizeof(wide));
    const uint16_t narrow = 0x1234;
    rawreg::SetValue(kV5Board7, BoardValue::PciSlot, REG_BINARY, &narrow, sizeof(narrow));

    CKolmaRegistry key(kV5Parameters, 7);
    DWORD bus = 0, slot = 0;
    key.QueryDword(BoardValue::PciBus, bus, 0xFFFFFFFFu);
    key.QueryDword(BoardValue::PciSlot, slot, 0xFFFFFFFFu);
    EXPECT_EQ(bus, 0xFFFFFFFFu);
    // Shorter data is taken as it is, zero-extended.
    EXPECT_EQ(slot, 0x1234u);
}

TEST_F(KolmaRegistryTest, QueryValueReportsMoreData)
{
    rawreg::SetString(kV5Board7, BoardValue::Type, u"KOLMA-PRO-PCI");
    CKolmaRegistry key(kV5Parameters, 7);
    char16_t buffer[4];
    DWORD size = sizeof(buffer);
    // "KOLMA-PRO-PCI" is 13 units, more than the four the buffer holds, so QueryValue reports
    // ERROR_MORE_DATA.
    EXPECT_EQ(key.QueryValue(BoardValue::Type, buffer, size), static_cast<LONG>(ERROR_MORE_DATA));
}

// A failed write shows in the wrapper's result.
TEST_F(KolmaRegistryTest, WriteThroughReadHandleFails)
{
    rawreg::SetDword(kV5Board7, BoardValue::IoPort, 0x300);
    CKolmaRegistry key(kV5Parameters, 7);
    DWORD port = 0;
    // This read opens the key; the writes below go through the same handle and fail.
    key.QueryDword(BoardValue::IoPort, port, 0);
    ASSERT_TRUE(key.IsOpen());

    EXPECT_FALSE(key.SetDword(BoardValue::IoPort, 0x280));
    EXPECT_FALSE(key.SetString(BoardValue::Type, u"KOLMAboard"));
    EXPECT_NE(key.SetValue(BoardValue::IoPort, REG_DWORD, &port, sizeof(port)), static_cast<LONG>(ERROR_SUCCESS));
    // The failed writes leave the old port and create no Type value.
    EXPECT_EQ(rawreg::Dword(kV5Board7, BoardValue::IoPort), 0x300u);
    EXPECT_FALSE(rawreg::Value(kV5Board7, BoardValue::Type));
}

TEST_F(KolmaRegistryTest, WriteToInvalidPathFails)
{
    // The doubled separator makes the path invalid; the write fails and the object stays closed.
    CKolmaRegistry key(kV5Parameters + u"\\\\7");
    EXPECT_FALSE(key.SetDword(BoardValue::IoPort, 1));
    EXPECT_FALSE(key.IsOpen());
}

TEST_F(KolmaRegistryTest, DeleteBoardKeysRemovesBothKeysWhateverThePath)
{
    rawreg::SetDword(kV5Board7, BoardValue::TypeId, TYPE_KOLMAPCI);
    rawreg::SetDword(kV6Board7, BoardValue::TypeId, TYPE_KOLMAPCI);
    rawreg::SetDword(kV5Parameters + u"\\8", BoardValue::TypeId, TYPE_KOLMAPCI);

    // Built on the V6 path, it still deletes board 7's V5 key too; board 8 and the parameters key
    // stay.
    CKolmaRegistry key(kV6Parameters, 7);
    EXPECT_TRUE(key.DeleteBoardKeys());
    EXPECT_FALSE(rawreg::KeyExists(kV5Board7));
    EXPECT_FALSE(rawreg::KeyExists(kV6Board7));
    EXPECT_TRUE(rawreg::KeyExists(kV5Parameters + u"\\8"));
    EXPECT_TRUE(rawreg::KeyExists(kV5Parameters));

    // Nothing left to delete is no error.
    EXPECT_TRUE(key.DeleteBoardKeys());
    // A path under an unrelated key, with nothing to delete, also returns true.
    EXPECT_TRUE(CKolmaRegistry(u"SOFTWARE\\Corvane\\PROFIBUS\\RTS", 7).DeleteBoardKeys());
}

TEST_F(KolmaRegistryTest, DeleteBoardKeysReportsAKeyItCouldNotDelete)
{
    // A child key keeps the V5 key from being deleted, so DeleteBoardKeys returns false.
    rawreg::CreateKey(kV5Board7 + u"\\Child");
    rawreg::SetDword(kV6Board7, BoardValue::TypeId, TYPE_KOLMAUSB);

    CKolmaRegistry key(kV5Parameters, 7);
    EXPECT_FALSE(key.DeleteBoardKeys());
    EXPECT_TRUE(rawreg::KeyExists(kV5Board7));
    // The second key is still deleted.
    EXPECT_FALSE(rawreg::KeyExists(kV6Board7));
}

} // namespace
