// The registrar's scripts, registering and unregistering in the machine's
// registry (HKEY_LOCAL_MACHINE, read back straight from the store).
#include "Platform/Com/Registrar.h"
#include "Platform/Com/TypeLibRegistration.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/Registry.h"

#include <gtest/gtest.h>

namespace {

using plat::com::RunRegistrationScript;
namespace rawreg = plat::testing::rawreg;

class Registrar : public plat::testing::SystemRootTest {
protected:
    HRESULT Run(std::u16string_view script, bool registering,
                const std::vector<plat::com::RegistrarReplacement>& replacements = {})
    {
        return RunRegistrationScript(script, replacements, registering);
    }
};

// A product key as the system keeps it: the script creates Trace and Debug
// below it; the I/O time-outs are values of the key itself, written by
// someone else.
constexpr std::u16string_view kProductScript = u"HKLM\n"
                                               u"{\n"
                                               u"  NoRemove Software\n"
                                               u"  {\n"
                                               u"    NoRemove Maker\n"
                                               u"    {\n"
                                               u"      Product\n"
                                               u"      {\n"
                                               u"        Trace\n"
                                               u"        Debug\n"
                                               u"      }\n"
                                               u"    }\n"
                                               u"  }\n"
                                               u"}\n";

TEST_F(Registrar, UnregisteringKeepsAnUnmarkedKeyThatHoldsValuesTheScriptDidNotCreate)
{
    ASSERT_EQ(Run(kProductScript, true), S_OK);
    EXPECT_TRUE(rawreg::KeyExists(u"Software\\Maker\\Product\\Trace"));
    EXPECT_TRUE(rawreg::KeyExists(u"Software\\Maker\\Product\\Debug"));
    rawreg::SetDword(u"Software\\Maker\\Product", u"ReadSleepTime", 50);

    ASSERT_EQ(Run(kProductScript, false), S_OK);
    EXPECT_FALSE(rawreg::KeyExists(u"Software\\Maker\\Product\\Trace"));
    EXPECT_FALSE(rawreg::KeyExists(u"Software\\Maker\\Product\\Debug"));
    EXPECT_EQ(rawreg::Dword(u"Software\\Maker\\Product", u"ReadSleepTime"), 50u);
}

TEST_F(Registrar, UnregisteringRemovesWhatTheScriptCreatedUpToTheNeverRemovedKeys)
{
    ASSERT_EQ(Run(kProductScript, true), S_OK);
    rawreg::SetDword(u"Software\\Maker\\Product\\Trace", u"Foreign", 1);
    ASSERT_EQ(Run(kProductScript, false), S_OK);
    // Trace keeps the foreign value, so it and its parent stay.
    EXPECT_TRUE(rawreg::KeyExists(u"Software\\Maker\\Product\\Trace"));
    rawreg::DeleteValue(u"Software\\Maker\\Product\\Trace", u"Foreign");
    ASSERT_EQ(Run(kProductScript, false), S_OK);
    EXPECT_FALSE(rawreg::KeyExists(u"Software\\Maker\\Product"));
    EXPECT_TRUE(rawreg::KeyExists(u"Software\\Maker"));   // NoRemove
    // Unregistering what is not there is no failure.
    EXPECT_EQ(Run(kProductScript, false), S_OK);
}

TEST_F(Registrar, ValuesOfEveryTypeAndTheirRemoval)
{
    constexpr std::u16string_view script = u"HKLM { NoRemove Software { Item = s 'It''s here' {\n"
                                           u"  val Count = d '0x10'\n"
                                           u"  val Plain = d 42\n"
                                           u"  val Bytes = b '00A1ff'\n"
                                           u"  'Sub Key' = s '%MODULE%|%%|%WHO%'\n"
                                           u"} } }";
    const std::vector<plat::com::RegistrarReplacement> replacements{{u"MODULE", u"C:\\x'}y.dll"},
                                                                    {u"WHO", u"me"}};
    ASSERT_EQ(Run(script, true, replacements), S_OK);
    EXPECT_EQ(rawreg::String(u"Software\\Item", u""), std::u16string(u"It's here") + u'\0');
    EXPECT_EQ(rawreg::Dword(u"Software\\Item", u"Count"), 16u);
    EXPECT_EQ(rawreg::Dword(u"Software\\Item", u"Plain"), 42u);
    const auto bytes = rawreg::Value(u"Software\\Item", u"Bytes");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->type, REG_BINARY);
    EXPECT_EQ(bytes->data, (std::vector<uint8_t>{0x00, 0xA1, 0xFF}));
    // Replaced text is data, even with quotes and braces in it.
    EXPECT_EQ(rawreg::String(u"Software\\Item\\Sub Key", u""), std::u16string(u"C:\\x'}y.dll|%|me") + u'\0');

    ASSERT_EQ(Run(script, false, replacements), S_OK);
    EXPECT_FALSE(rawreg::KeyExists(u"Software\\Item"));
}

TEST_F(Registrar, ForceRemoveReplacesAKeyWholeAndRemovesItWhole)
{
    constexpr std::u16string_view script = u"HKLM { NoRemove Software { ForceRemove Item = s 'new' { Inner } } }";
    rawreg::SetDword(u"Software\\Item\\Old", u"Stale", 1);
    ASSERT_EQ(Run(script, true), S_OK);
    EXPECT_FALSE(rawreg::KeyExists(u"Software\\Item\\Old"));
    EXPECT_TRUE(rawreg::KeyExists(u"Software\\Item\\Inner"));
    rawreg::SetDword(u"Software\\Item", u"Foreign", 1);
    ASSERT_EQ(Run(script, false), S_OK);
    EXPECT_FALSE(rawreg::KeyExists(u"Software\\Item"));
}

TEST_F(Registrar, DeleteRemovesAKeyWhenRegisteringAndIsLeftAloneWhenUnregistering)
{
    constexpr std::u16string_view script = u"HKLM { NoRemove Software { Delete Old } }";
    rawreg::SetDword(u"Software\\Old\\Below", u"Stale", 1);
    ASSERT_EQ(Run(script, true), S_OK);
    EXPECT_FALSE(rawreg::KeyExists(u"Software\\Old"));
    rawreg::CreateKey(u"Software\\Old");
    ASSERT_EQ(Run(script, false), S_OK);
    EXPECT_TRUE(rawreg::KeyExists(u"Software\\Old"));
}

struct BadScript {
    const char* name;
    std::u16string_view script;
};
void PrintTo(const BadScript& c, std::ostream* os) { *os << c.name; }

class RegistrarRefuses : public Registrar, public ::testing::WithParamInterface<BadScript> {};

TEST_P(RegistrarRefuses, AScriptThatDoesNotParseChangesNothing)
{
    const auto& c = GetParam();
    EXPECT_EQ(Run(c.script, true), DISP_E_EXCEPTION);
    EXPECT_FALSE(rawreg::KeyExists(u"Software\\First"));
    EXPECT_EQ(Run(c.script, false), DISP_E_EXCEPTION);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrarRefuses,
    ::testing::Values(BadScript{"UnterminatedQuote", u"HKLM { Software { First = s 'open } } }"},
                      BadScript{"UnknownRoot", u"HKXX { Software { First } }"},
                      BadScript{"MissingCloseBrace", u"HKLM { Software { First }"},
                      BadScript{"UnknownValueType", u"HKLM { Software { First = q 'x' } }"},
                      BadScript{"NumberTooLarge", u"HKLM { Software { First { val N = d 4294967296 } } }"},
                      BadScript{"OddHexDigits", u"HKLM { Software { First { val B = b 'ABC' } } }"},
                      BadScript{"UnknownReplacement", u"HKLM { Software { First = s '%NOBODY%' } }"},
                      BadScript{"PathInAKeyName", u"HKLM { Software { 'First\\Second' } }"},
                      BadScript{"ValueWithoutEquals", u"HKLM { Software { First { val N d 1 } } }"}),
    plat::testing::CaseName());

TEST_F(Registrar, TypeLibraryKeysComeAndGo)
{
    const plat::com::TypeLibDescription library{
        {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}},
        1,
        10,
        u"SOMELib",
        {{{0x11111112, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}}, u"ISome"}}};
    ASSERT_EQ(plat::com::RegisterTypeLibrary(library, u"C:\\Folder\\Some.dll"), S_OK);
    const std::u16string version = u"SOFTWARE\\Classes\\TypeLib\\{11111111-2222-3333-4444-555555555555}\\1.a";
    EXPECT_EQ(rawreg::String(version, u""), std::u16string(u"SOMELib") + u'\0');
    EXPECT_EQ(rawreg::String(version + u"\\FLAGS", u""), std::u16string(u"0") + u'\0');
    EXPECT_EQ(rawreg::String(version + u"\\HELPDIR", u""), std::u16string(u"C:\\Folder\\") + u'\0');
    // Another version of the library, registered by someone else, keeps the library's key.
    rawreg::CreateKey(u"SOFTWARE\\Classes\\TypeLib\\{11111111-2222-3333-4444-555555555555}\\2.0");
    ASSERT_EQ(plat::com::UnregisterTypeLibrary(library), S_OK);
    EXPECT_FALSE(rawreg::KeyExists(version));
    EXPECT_TRUE(rawreg::KeyExists(u"SOFTWARE\\Classes\\TypeLib\\{11111111-2222-3333-4444-555555555555}\\2.0"));
    EXPECT_FALSE(rawreg::KeyExists(u"SOFTWARE\\Classes\\Interface\\{11111112-2222-3333-4444-555555555555}"));
}

} // namespace
