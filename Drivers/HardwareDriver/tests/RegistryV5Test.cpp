// The V5 driver's own registry side: the Type map, the defaults of a board's
// configuration, the rewrite of a generic PnP card's key.
#include "Drivers/HardwareDriver/tests/TavlonFixture.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

namespace tavlon::testing {
namespace {

// Each test starts with the registry module initialised on the Tavlon service path and releases it
// in TearDown; KeyPath builds a board's parameters key path through
// RegistryBuildBoardParameterPath.
class RegistryV5Test : public TavlonTest {
protected:
    void SetUp() override
    {
        TavlonTest::SetUp();
        path_ = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tavlon");
        ASSERT_EQ(RegistryInit(&path_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        RegistryRelease();
        TavlonTest::TearDown();
    }
    // The buffer's size goes in as bytes (512 for 256 WCHAR), and the returned u16string is read
    // up to the terminator, so the builder must write one.
    std::u16string KeyPath(USHORT board)
    {
        WCHAR path[256];
        EXPECT_EQ(RegistryBuildBoardParameterPath(board, path, sizeof(path)), STATUS_SUCCESS);
        return path;
    }

    UNICODE_STRING path_{};
};

struct TypeCase {
    const char* name;
    const char16_t* text;
    USHORT type;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class TypeMapTest : public RegistryV5Test, public ::testing::WithParamInterface<TypeCase> {};

// The Type string is stored on board 0 and mapped to a type number by prefix.
TEST_P(TypeMapTest, ComparesPrefixesInTheV5Order)
{
    SetBoardString(0, BoardValue::Type, GetParam().text);
    EXPECT_EQ(RegistryGetBoardType(KeyPath(0).c_str()), GetParam().type);
}

// Because matching is by prefix, "KOLMA-PRO-PCI-E" has to be tried before "KOLMA-PRO-PCI" and
// "KOLMA104-S" before "KOLMA104". The comparison is case-sensitive ("kolmapci" gives
// TYPE_KOLMABOARD), accepts a longer text ("KOLMApci-2" gives TYPE_KOLMAPCI), and falls back to
// TYPE_KOLMABOARD for text that is too short or empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, TypeMapTest,
    ::testing::Values(TypeCase{"ProPcie", u"KOLMA-PRO-PCI-E", TYPE_KOLMAPRO_PCI_E},
                      TypeCase{"ProPci", u"KOLMA-PRO-PCI", TYPE_KOLMAPRO_PCI},
                      TypeCase{"ProPc104", u"KOLMA-PRO-PC104", TYPE_KOLMAPRO_PC104},
                      TypeCase{"Pc104S", u"KOLMA104-S", TYPE_KOLMA104_S}, TypeCase{"Pc104", u"KOLMA104", TYPE_KOLMA104},
                      TypeCase{"PcCard", u"KOLMAcard", TYPE_KOLMACARD_2}, TypeCase{"Usb", u"KOLMAusb", TYPE_KOLMAUSB},
                      TypeCase{"Isa", u"KOLMAboard", TYPE_KOLMABOARD}, TypeCase{"Pci", u"KOLMApci", TYPE_KOLMAPCI},
                      TypeCase{"PciLowerCase", u"kolmapci", TYPE_KOLMABOARD},
                      TypeCase{"PciPrefix", u"KOLMApci-2", TYPE_KOLMAPCI},
                      TypeCase{"Gateway", u"KOLMAgate", TYPE_KOLMAGATE},
                      TypeCase{"GenericPnp", u"KOLMA-GEN-PNP-CARD", static_cast<USHORT>(TYPE_KOLMA_GEN_PNP_CARD)},
                      TypeCase{"Shorter", u"KOLMApc", TYPE_KOLMABOARD}, TypeCase{"Empty", u"", TYPE_KOLMABOARD}),
    plat::testing::CaseName());

// A board without a key gives 0; a key with no Type value gives TYPE_KOLMABOARD.
TEST_F(RegistryV5Test, TypeOfAMissingKeyIsZeroAndOfAKeyWithoutTypeOne)
{
    EXPECT_EQ(RegistryGetBoardType(KeyPath(9).c_str()), 0u);
    SetBoardDword(9, BoardValue::TypeId, TYPE_KOLMAPCI);
    EXPECT_EQ(RegistryGetBoardType(KeyPath(9).c_str()), TYPE_KOLMABOARD);
    // A stored terminator is part of the data and does not spoil the prefix.
    SetBoardString(9, BoardValue::Type, std::u16string(u"KOLMApci\0", 9));
    EXPECT_EQ(RegistryGetBoardType(KeyPath(9).c_str()), TYPE_KOLMAPCI);
}

// A family type, the Type text its key must end with, and the operation mode the rewrite stores
// for it.
struct RewriteCase {
    ULONG type;
    const char16_t* text;
    DWORD mode;
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << "Type" << c.type; }

class RewriteTest : public RegistryV5Test, public ::testing::WithParamInterface<RewriteCase> {};

// Board 1 starts as a generic PnP card in scan mode; the rewrite sets TypeId and SubTypeId to the
// family type, Type to its name and OperationMode to that family's value from the table, replacing
// OPERATION_MODE_SCAN.
TEST_P(RewriteTest, GenericKeyBecomesTheFamilysKey)
{
    SetBoardDword(1, BoardValue::TypeId, TYPE_KOLMA_GEN_PNP_CARD);
    SetBoardDword(1, BoardValue::OperationMode, OPERATION_MODE_SCAN);
    rewriteGenericBoardKey(KeyPath(1).c_str(), GetParam().type);
    EXPECT_EQ(BoardDword(1, BoardValue::TypeId), GetParam().type);
    EXPECT_EQ(BoardDword(1, BoardValue::SubTypeId), GetParam().type);
    EXPECT_EQ(BoardDword(1, BoardValue::OperationMode), GetParam().mode);
    EXPECT_EQ(BoardString(1, BoardValue::Type), GetParam().text);   // without terminator
}

INSTANTIATE_TEST_SUITE_P(
    Types, RewriteTest,
    ::testing::Values(RewriteCase{TYPE_KOLMABOARD, u"KOLMAboard", 0}, RewriteCase{TYPE_KOLMACARD_2, u"KOLMAcard", 0},
                      RewriteCase{TYPE_KOLMAUSB, u"KOLMAusb", 1}, RewriteCase{TYPE_KOLMA104, u"KOLMA104", 0},
                      RewriteCase{TYPE_KOLMA104_S, u"KOLMA104-S", 2}, RewriteCase{TYPE_KOLMAPCI, u"KOLMApci", 0},
                      RewriteCase{TYPE_KOLMAGATE, u"KOLMAgate", 0},
                      RewriteCase{TYPE_KOLMAPRO_PCI, u"KOLMA-PRO-PCI", 5},
                      RewriteCase{TYPE_KOLMAPRO_PC104, u"KOLMA-PRO-PC104", 5},
                      RewriteCase{TYPE_KOLMAPRO_PCI_E, u"KOLMA-PRO-PCI-E", 5}),
    plat::testing::CaseName());

TEST_F(RegistryV5Test, RewriteForAnotherTypeWritesNothing)
{
    SetBoardDword(1, BoardValue::TypeId, TYPE_KOLMA_GEN_PNP_CARD);
    // With a type value outside the table, TypeId stays generic and no SubTypeId is created.
    rewriteGenericBoardKey(KeyPath(1).c_str(), 2);
    EXPECT_EQ(BoardDword(1, BoardValue::TypeId), TYPE_KOLMA_GEN_PNP_CARD);
    EXPECT_EQ(BoardDword(1, BoardValue::SubTypeId), std::nullopt);
}

// The SubTypeId and OperationMode stored before the read (either may be absent), and the operation
// mode the configuration must end with.
struct GatewayCase {
    const char* name;
    std::optional<DWORD> subType;
    std::optional<DWORD> mode;
    DWORD runs;
};

void PrintTo(const GatewayCase& c, std::ostream* os) { *os << c.name; }

class GatewayConfigurationTest : public RegistryV5Test, public ::testing::WithParamInterface<GatewayCase> {};

// For a gateway the reader takes the IP text and remote board number from the key; the timing
// values and the DPRAM size are not stored, so the expected numbers are what the reader fills in
// by itself.
TEST_P(GatewayConfigurationTest, DefaultsOfTheGatewayValues)
{
    SetBoardString(6, BoardValue::IpAddress, u"10.0.0.7");
    if (GetParam().subType)
        SetBoardDword(6, BoardValue::SubTypeId, *GetParam().subType);
    if (GetParam().mode)
        SetBoardDword(6, BoardValue::OperationMode, *GetParam().mode);
    // Stored as 0x10003 but expected as 3, so only the low part of the stored number is kept.
    SetBoardDword(6, BoardValue::RemoteBoardNumber, 0x10003);
    auto c = std::make_unique<CtrlExt>();
    c->BoardNumber = 6;
    c->Config.BoardType = TYPE_KOLMAGATE;
    ASSERT_EQ(readBoardConfiguration(nullptr, c.get(), KeyPath(6).c_str()), STATUS_SUCCESS);
    EXPECT_EQ(c->Config.OperationMode, GetParam().runs);
    EXPECT_EQ(std::u16string(c->GatewayIpText), u"10.0.0.7");
    EXPECT_EQ(c->Config.GatewayRemoteBoardNumber, 3u);
    EXPECT_EQ(c->Config.MaxIdleTime, 32000u);
    EXPECT_EQ(c->Config.MinDataIntervall, 100u);
    EXPECT_EQ(c->Config.MaxDataIntervall, 10000u);
    EXPECT_EQ(c->Config.ConnectTimeout, 3000u);
    EXPECT_EQ(c->Config.ResponseTimeout, 22000u);
    EXPECT_EQ(c->Config.DpramSize, 0x4000u);
}

// With no stored mode, an Ethernet subtype gives mode 0 while a proxy subtype or no subtype gives
// 6; a stored mode such as 5 is used as it is.
INSTANTIATE_TEST_SUITE_P(Subtypes, GatewayConfigurationTest,
                         ::testing::Values(GatewayCase{"Ethernet", SUBTYPE_KOLMAGATE_ETH, std::nullopt, 0},
                                           GatewayCase{"Proxy", SUBTYPE_KOLMAGATE_PROXY, std::nullopt, 6},
                                           GatewayCase{"NoSubtype", std::nullopt, std::nullopt, 6},
                                           GatewayCase{"ModeGiven", SUBTYPE_KOLMAGATE_ETH, 5u, 5}),
                         plat::testing::CaseName());

TEST_F(RegistryV5Test, UnknownTypeHasNoConfiguration)
{
    auto c = std::make_unique<CtrlExt>();
    c->Config.BoardType = TYPE_KOLMA104;
    SetBoardDword(2, BoardValue::Status, 7);
    c->BoardNumber = 2;
    // TYPE_KOLMA104 has no configuration to read: the call returns STATUS_UNSUCCESSFUL and leaves
    // the stored Status of 7 unchanged.
    EXPECT_EQ(readBoardConfiguration(nullptr, c.get(), KeyPath(2).c_str()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(BoardDword(2, BoardValue::Status), 7u);
}

TEST_F(RegistryV5Test, WritersNeverCreateAKey)
{
    UNICODE_STRING text = RTL_CONSTANT_STRING(u"x");
    // The writers only open an existing key, so on board 8 both writes fail and the operation-mode
    // setter adds nothing; a null path returns STATUS_INSUFFICIENT_RESOURCES and is logged.
    EXPECT_FALSE(NT_SUCCESS(RegistryWriteDWord(KeyPath(8).c_str(), u"A", 1)));
    EXPECT_FALSE(NT_SUCCESS(RegistryWriteString(KeyPath(8).c_str(), u"B", &text)));
    RegistrySetBoardOperationMode(8, 2);
    EXPECT_FALSE(BoardKeyExists(8));
    EXPECT_EQ(RegistryWriteDWord(nullptr, u"A", 1), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(plat::kernel::LogContains("Tavlon/Registry/RegistryWriteDWord() registry path not available\n"));
    // Once board 8's key exists, the same operation-mode call is stored.
    SetBoardDword(8, BoardValue::TypeId, TYPE_KOLMAGATE);
    RegistrySetBoardOperationMode(8, 2);
    EXPECT_EQ(BoardDword(8, BoardValue::OperationMode), 2u);
}

} // namespace
} // namespace tavlon::testing
