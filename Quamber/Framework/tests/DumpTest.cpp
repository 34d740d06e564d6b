#include "Quamber/Framework/CmDump.h"

#include "DumpTestSupport.h"
#include "FrameworkTestSupport.h"
#include "Platform/Base/Clock.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

#include <string>

using namespace cmtest;

namespace {

const std::string kSeparator = "\r\n" + std::string(75, '-') + "\r\n\r\n";

class DumpTest : public plat::testing::VirtualTimeTest {
protected:
    void SetUp() override
    {
        VirtualTimeTest::SetUp();
        plat::clock::SetVirtualLocalTime(SYSTEMTIME{2024, 3, 0, 5, 10, 20, 30, 40});
    }
    void TearDown() override
    {
        plat::fault::DisarmAll();
        VirtualTimeTest::TearDown();
    }
};

std::string Pretty(const char16_t* xml)
{
    const CCmString result = DumpPrettyPrint(CCmString(xml));
    return plat::Utf16ToUtf8(std::u16string(result.c_str(), result.GetLength()));
}

} // namespace

TEST(DumpPrettyPrintTest, IndentsTagsByTheirNesting)
{
    struct Case {
        const char16_t* xml;
        std::string expected;
    };
    const Case cases[] = {
        {u"<a><b/>text</a>", "\n<a>\n    <b/>text\n</a>"},
        {u"<?xml version=\"1.0\"?>\n<a>\n  <b>x</b>\n</a>", "\n<?xml version=\"1.0\"?>\n<a>\n    <b>x\n    </b>\n</a>"},
        {u"<a><!-- note --><b/></a>", "\n<a>\n    <!-- note -->\n        <b/>\n    </a>"},
        {u"<a x=\"1>2\" y='<'><b/></a>", "\n<a x=\"1>2\" y='<'>\n    <b/>\n</a>"},
        {u"<a>the device's name<b/></a>", "\n<a>the device's name\n    <b/>\n</a>"},
        {u"plain text", "plain text"},
        {u"</a></b>", "\n</a>\n</b>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Pretty(c.xml));
}

TEST_F(DumpTest, ASectionHasItsHeaderPreambleDocumentAndSeparator)
{
    SetDumpSwitch(u"DumpTransactionRequest", 1);
    DumpSession session;
    DumpWriteTransactionRequest(CCmString(u"7"), CCmString(u"<a><b/></a>"));
    const std::string bytes = DumpBytes();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2));
    EXPECT_EQ("TransactionRequest (05.03.2024 10:20:30.040)\r\n\r\nInvoke Id: 7\r\n\r\n\r\n<a>\r\n    <b/>\r\n</a>" +
                  kSeparator,
              DumpText());
}

TEST_F(DumpTest, SwitchesChooseNothingPrettyOrAsIs)
{
    SetDumpSwitch(u"DumpInitNew", 7);
    SetDumpSwitch(u"DumpGetInformation", 1);
    DumpSession session;
    DumpWriteInitNew(CCmString(u"<a><b/></a>"));
    DumpWriteGetInformation(CCmString(u"<i/>"));
    DumpWriteTransactionRequest(CCmString(u"1"), CCmString(u"<off/>"));
    EXPECT_EQ("InitNew (05.03.2024 10:20:30.040)\r\n\r\n<a><b/></a>" + kSeparator +
                  "GetInformation (05.03.2024 10:20:30.040)\r\n\r\n\r\n<i/>" + kSeparator,
              DumpText());
}

TEST_F(DumpTest, TheConfigSwitchGovernsConfigAndEnvironment)
{
    SetDumpSwitch(u"DumpEnvironment", 2);
    {
        DumpSession session;
        DumpWriteEnvironment(CCmString(u"tag"));
        DumpWriteConfig(CCmString(u"<user name=\"x\"/>"));
        EXPECT_EQ("", DumpText());
    }
    SetDumpSwitch(u"DumpConfig", 1);
    DumpSession session;
    DumpWriteConfig(CCmString(u"<c/>"));
    DumpWriteEnvironment(CCmString(u"tag"));
    EXPECT_EQ("Config (05.03.2024 10:20:30.040)\r\n\r\n\r\n<c/>" + kSeparator +
                  "Environment (05.03.2024 10:20:30.040)\r\n\r\nSystem Tag: tag\r\n" + kSeparator,
              DumpText());
}

TEST_F(DumpTest, EveryMissingSwitchIsCreatedOff)
{
    DumpSession session;
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kDumpKey, 0, KEY_READ, &key));
    DWORD values = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                              nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(25u, values);
    for (LPCWSTR name : {u"DumpConfig", u"DumpGetInformationChild", u"DumpInitializeTLQLogging", u"DumpUserDialog"}) {
        DWORD value = 9, size = sizeof(value), type = 0;
        EXPECT_EQ(ERROR_SUCCESS,
                  RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size));
        EXPECT_EQ(REG_DWORD, type);
        EXPECT_EQ(0u, value);
    }
    RegCloseKey(key);
}

TEST_F(DumpTest, WritersWithTwoDocumentsOrOnlyAPreamble)
{
    for (LPCWSTR name : {u"DumpGetFunctions", u"DumpUserDialog", u"DumpOnAbort", u"DumpGetParameters"})
        SetDumpSwitch(name, 2);
    DumpSession session;
    DumpWriteGetFunctions(CCmString(u"operational"), CCmString(u"<f/>"));
    DumpWriteUserDialog(false, CCmString(u"<q/>"));
    DumpWriteUserDialog(true, CCmString(u"<r/>"));
    DumpWriteOnAbort(CCmString(u"{ref}"));
    DumpWriteGetParametersIn(CCmString(u"/p"));
    const std::string at = " (05.03.2024 10:20:30.040)\r\n\r\n";
    EXPECT_EQ("GetFunctions" + at + "operational\r\n\r\n<f/>" + kSeparator + "UserDialog" + at + "Request\r\n\r\n<q/>" +
                  kSeparator + "UserDialog" + at + "Response\r\n\r\n<r/>" + kSeparator + "OnAbort" + at +
                  "Communication Reference: {ref}\r\n\r\n" + kSeparator + "GetParameters (in)" + at +
                  "Parameter Path: /p\r\n\r\n" + kSeparator,
              DumpText());
}

TEST_F(DumpTest, AFileThatCannotBeOpenedSkipsTheSectionAndReleasesTheLock)
{
    SetDumpSwitch(u"DumpInitNew", 2);
    DumpSession session;
    {
        plat::fault::ScopedFault fault(plat::fault::Point::FileOpen, 1, 0, ERROR_SHARING_VIOLATION);
        DumpWriteInitNew(CCmString(u"<lost/>"));
        EXPECT_EQ(1u, plat::fault::FailedCount(plat::fault::Point::FileOpen));
    }
    DumpWriteInitNew(CCmString(u"<kept/>"));
    EXPECT_EQ("InitNew (05.03.2024 10:20:30.040)\r\n\r\n<kept/>" + kSeparator, DumpText());
}

TEST_F(DumpTest, WithoutInitialisationNothingIsDumpedAndBeginFails)
{
    SetDumpSwitch(u"DumpInitNew", 2);
    {
        DumpSession session;
    }
    EXPECT_EQ(E_POINTER, CodeOf([] { DumpBegin(CCmString(u"x")); }));
    EXPECT_EQ(E_POINTER, CodeOf([] { DumpEnd(); }));
    DumpWriteInitNew(CCmString(u"<after-term/>"));
    EXPECT_EQ("", DumpText());
}
