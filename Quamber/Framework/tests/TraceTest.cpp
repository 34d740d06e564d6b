#include "Quamber/Framework/CmTrace.h"

#include "FrameworkTestSupport.h"
#include "TraceTestSupport.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace cmtest;
namespace fs = std::filesystem;

namespace {

const std::string kBanner = "\r\n***** " + std::string(80, '-');

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

DWORD ReadDWordValue(LPCWSTR name, DWORD* type = nullptr)
{
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kTraceSubKey, 0, KEY_READ, &key));
    DWORD value = 0xDEADBEEF, size = sizeof(value), t = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, name, nullptr, &t, reinterpret_cast<BYTE*>(&value), &size));
    RegCloseKey(key);
    if (type)
        *type = t;
    return value;
}

std::u16string ReadStringValue(LPCWSTR name)
{
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kTraceSubKey, 0, KEY_READ, &key));
    WCHAR buffer[256] = {};
    DWORD size = sizeof(buffer), type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size));
    RegCloseKey(key);
    EXPECT_EQ(REG_SZ, type);
    EXPECT_EQ(0, buffer[size / 2 - 1]) << "stored with its terminating NUL";
    return std::u16string(buffer, size / 2 - 1);
}

class TraceTest : public plat::testing::VirtualTimeTest {
protected:
    void SetUp() override
    {
        VirtualTimeTest::SetUp();
        plat::clock::SetVirtualLocalTime(SYSTEMTIME{2024, 3, 0, 5, 10, 20, 30, 40});
    }
    void TearDown() override
    {
        TraceTerm();
        plat::fault::DisarmAll();
        VirtualTimeTest::TearDown();
    }

    static std::string Trace() { return MaskThreadIds(TraceText()); }
};

} // namespace

TEST_F(TraceTest, DisabledTracingWritesNothingUntilSwitchedOn)
{
    StartDtmTrace();
    ASSERT_TRUE(TraceGetState().IsInitialized());
    EXPECT_FALSE(TraceGetState().IsEnabled());
    TraceEnter(u"G", u"GATE", u"InitNew");
    TraceMessage(CM_TRACE_ERROR, u"G", u"GATE", u"InitNew", u"not written");
    EXPECT_FALSE(fs::exists(TraceFolderPath() / "Quamber.trc"));
    EXPECT_TRUE(fs::is_directory(TraceFolderPath()));

    TraceGetState().SetEnabled(true);
    const std::string expected = kBanner + "\r\n***** Starting trace at 2024-03-05 10:20:30.040" +
                                 "\r\n***** Tracking: enabled"
                                 "\r\n***** Category ERROR: enabled\r\n***** Category INFO: enabled"
                                 "\r\n***** Category UNEX: enabled\r\n***** Category WARN: enabled"
                                 "\r\n***** Category CCOM: enabled\r\n***** Category COMM: enabled"
                                 "\r\n***** Category LIVE: enabled" +
                                 kBanner;
    EXPECT_EQ(expected, Trace());
}

TEST_F(TraceTest, LinesHaveTheirDocumentedColumns)
{
    SetTraceSetting(u"Enabled", 1);
    StartDtmTrace();
    const size_t start = TraceText().size();
    plat::clock::Advance(plat::clock::Milliseconds(1005));
    TraceEnter(u"G", u"GATE", u"InitNew");
    TraceMessage(CM_TRACE_WARN, u"G", u"GATE", u"InitNew", u"value %d of %s", -7, CCmString(u"x"));
    const BYTE bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0xAB};
    TraceData(CM_TRACE_CCOM, u"IO", u"CHA", u"Send", u"[DP.REQ] %u bytes", bytes, 10, 4, 10u);
    TraceData(CM_TRACE_CCOM, u"IO", u"CHA", u"Send", u"all", bytes, 10, 10);
    TraceLeave(u"G", u"GATE", u"InitNew", E_POINTER);
    const std::string expected =
        "\r\n10:20:31.045| TID|-->> |G  |GATE |InitNew                       |"
        "\r\n10:20:31.045| TID|WARN |G  |GATE |InitNew                       |value -7 of x"
        "\r\n10:20:31.045| TID|CCOM |IO |CHA  |Send                          |[DP.REQ] 10 bytes"
        "\r\n>>>>> 0x00000000: 00 01 02 03 ...(truncated by 6 bytes)"
        "\r\n10:20:31.045| TID|CCOM |IO |CHA  |Send                          |all"
        "\r\n>>>>> 0x00000000: 00 01 02 03 04 05 06 07 08 ab"
        "\r\n10:20:31.045| TID|<<-- |G  |GATE |InitNew                       |80004003";
    EXPECT_EQ(expected, MaskThreadIds(TraceText().substr(start)));
}

TEST_F(TraceTest, ContextDataDumpsEveryByteSixteenARow)
{
    SetTraceSetting(u"Enabled", 1);
    StartDtmTrace();
    const size_t start = TraceText().size();
    BYTE bytes[18];
    for (BYTE i = 0; i < 18; ++i)
        bytes[i] = i;
    TraceContextData({CM_TRACE_CCOM, u"IO", u"CHA", u"Read"}, u"100% data", bytes, 18);
    EXPECT_EQ("\r\n10:20:30.040| TID|CCOM |IO |CHA  |Read                          |100% data"
              "\r\n>>>>> 0x00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"
              "\r\n>>>>> 0x00000010: 10 11",
              MaskThreadIds(TraceText().substr(start)));
}

TEST_F(TraceTest, FirstStartCreatesEverySettingWithItsComment)
{
    StartDtmTrace();
    DWORD type = 0;
    struct Case {
        LPCWSTR name;
        DWORD value;
        LPCWSTR comment;
        std::u16string commentText;
    };
    const Case cases[] = {
        {u"Enabled", 0, u"EnabledComment", u"0: tracing disabled\r\n1: tracing enabled"},
        {u"Tracking", 1, u"TrackingComment", u"0: tracking disabled\r\n1: tracking enabled"},
        {u"CategoryMask", 0xFFFFFFFF, u"CategoryMaskComment", u"Module specific category bitmask."},
        {u"MaxFileSize", 10000, u"MaxFileSizeComment", u"Maximum trace file size in KB."},
        {u"KeepFileOpen", 1, u"KeepFileOpenComment", u"0: close file after write\r\n1: keep file open after write"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, ReadDWordValue(c.name, &type));
        EXPECT_EQ(REG_DWORD, type);
        EXPECT_EQ(c.commentText, ReadStringValue(c.comment));
    }
    EXPECT_EQ(u"", ReadStringValue(u"TargetPath"));
    EXPECT_EQ(u"The path to the folder where the trace files are located", ReadStringValue(u"TargetPathComment"));
}

TEST_F(TraceTest, UserSettingsSurviveTheWriteBack)
{
    SetTraceSetting(u"Enabled", 5);
    SetTraceSetting(u"MaxFileSize", 77);
    StartDtmTrace();
    TraceTerm();
    EXPECT_EQ(1u, ReadDWordValue(u"Enabled"));
    EXPECT_EQ(77u, ReadDWordValue(u"MaxFileSize"));
    StartDtmTrace();
    EXPECT_TRUE(TraceGetState().IsEnabled());
}

TEST_F(TraceTest, DisabledCategoriesAndUnknownIndexesWriteNothing)
{
    SetTraceSetting(u"Enabled", 1);
    SetTraceSetting(u"CategoryMask", ~(1u << CM_TRACE_WARN));
    StartDtmTrace();
    const size_t start = TraceText().size();
    EXPECT_FALSE(TraceIsCategoryEnabled(CM_TRACE_WARN));
    EXPECT_FALSE(TraceIsCategoryEnabled(7));
    EXPECT_TRUE(TraceIsCategoryEnabled(CM_TRACE_ERROR));
    TraceMessage(CM_TRACE_WARN, u"G", u"T", u"M", u"warn");
    TraceData(CM_TRACE_WARN, u"G", u"T", u"M", u"warn", "ab", 2, 2);
    TraceMessage(7, u"G", u"T", u"M", u"seven");
    TraceGetState().SetCategoryEnabled(7, true);
    EXPECT_EQ("", TraceText().substr(start));
}

TEST_F(TraceTest, TrackingOffSuppressesOnlyEntryAndExitLines)
{
    SetTraceSetting(u"Enabled", 1);
    SetTraceSetting(u"Tracking", 0);
    StartDtmTrace();
    const size_t start = TraceText().size();
    TraceEnter(u"G", u"T", u"M");
    TraceMessage(CM_TRACE_INFO, u"G", u"T", u"M", u"info");
    TraceLeave(u"G", u"T", u"M", 0);
    EXPECT_EQ("\r\n10:20:30.040| TID|INFO |G  |T    |M                             |info",
              MaskThreadIds(TraceText().substr(start)));
}

TEST_F(TraceTest, TheFirstLineOfANewDayGetsTheDateBlock)
{
    SetTraceSetting(u"Enabled", 1);
    StartDtmTrace();
    TraceMessage(CM_TRACE_INFO, u"G", u"T", u"M", u"before");
    const size_t start = TraceText().size();
    plat::clock::Advance(plat::clock::Seconds(14 * 3600));
    TraceMessage(CM_TRACE_INFO, u"G", u"T", u"M", u"after");
    EXPECT_EQ(kBanner + "\r\n***** Current date: 2024-03-06" + kBanner +
                  "\r\n00:20:30.040| TID|INFO |G  |T    |M                             |after",
              MaskThreadIds(TraceText().substr(start)));
}

TEST_F(TraceTest, SettersWriteChangeBlocksOnlyForChanges)
{
    SetTraceSetting(u"Enabled", 1);
    StartDtmTrace();
    TraceState& state = TraceGetState();
    const size_t start = TraceText().size();
    state.SetTracking(true);   // unchanged
    state.SetTracking(false);
    state.SetCategoryEnabled(CM_TRACE_LIVE, false);
    state.SetMaxFileSize(20);
    state.SetKeepFileOpen(false);
    const std::string at = " at 2024-03-05 10:20:30.040";
    EXPECT_EQ(kBanner + "\r\n***** Tracking disabled" + at + kBanner + kBanner + "\r\n***** Category disabled" +
                  at + kBanner + kBanner + "\r\n***** Maximum file size changed to 20" + at + kBanner + kBanner +
                  "\r\n***** Keep file open flag changed to false" + at + kBanner,
              TraceText().substr(start));

    state.SetEnabled(false);
    EXPECT_NE(std::string::npos, TraceText().find("\r\n***** Stopping trace" + at));
    const size_t stopped = TraceText().size();
    state.SetTracking(true);   // off: no block
    TraceMessage(CM_TRACE_ERROR, u"G", u"T", u"M", u"off");
    EXPECT_EQ(stopped, TraceText().size());
}

TEST_F(TraceTest, ANewFilePathGetsTheContinuationBlock)
{
    SetTraceSetting(u"Enabled", 1);
    StartDtmTrace();
    TraceState& state = TraceGetState();
    const std::string oldText = TraceText();
    state.SetFilePath(u"C:\\Users\\Default\\AppData\\Local\\Corvane\\Quamber\\Trace\\Other.log");
    EXPECT_EQ(u"C:\\Users\\Default\\AppData\\Local\\Corvane\\Quamber\\Trace\\Other.otc",
              Str(state.GetPreviousFilePath()));
    EXPECT_EQ(oldText + kBanner +
                  "\r\n***** File path changed to C:\\Users\\Default\\AppData\\Local\\Corvane\\Quamber\\Trace\\Other.log"
                  " at 2024-03-05 10:20:30.040" +
                  kBanner,
              TraceText());
    const std::string newText = ReadFileText(TraceFolderPath() / "Other.log");
    EXPECT_EQ(0u, newText.find(kBanner + "\r\n***** Continuing trace here at 2024-03-05 10:20:30.040"
                                         "\r\n***** Tracking: enabled\r\n***** Category ERROR: enabled"));
}

TEST_F(TraceTest, TheFileRotatesAtTheMaximumSize)
{
    SetTraceSetting(u"Enabled", 1);
    SetTraceSetting(u"MaxFileSize", 1);
    StartDtmTrace();
    std::string before;
    while (!fs::exists(TraceFolderPath() / "Quamber.otc")) {
        before = TraceText();
        TraceMessage(CM_TRACE_INFO, u"G", u"T", u"M", u"%s", std::u16string(100, u'x'));
        ASSERT_LT(before.size(), 2048u);
    }
    const std::string rotated = ReadFileText(TraceFolderPath() / "Quamber.otc");
    EXPECT_GE(rotated.size(), 1024u);
    EXPECT_EQ(0u, TraceText().find(kBanner + "\r\n***** Continuing trace here at "));
    EXPECT_LT(TraceText().size(), 1024u);
}

TEST_F(TraceTest, MaximumSizeZeroNeverRotates)
{
    SetTraceSetting(u"Enabled", 1);
    SetTraceSetting(u"MaxFileSize", 0);
    StartDtmTrace();
    for (int i = 0; i < 40; ++i)
        TraceMessage(CM_TRACE_INFO, u"G", u"T", u"M", u"%s", std::u16string(100, u'x'));
    EXPECT_GT(TraceText().size(), 4096u);
    EXPECT_FALSE(fs::exists(TraceFolderPath() / "Quamber.otc"));
}

TEST_F(TraceTest, AFailedRotationIsRetriedOnlyAfterFurtherGrowth)
{
    SetTraceSetting(u"Enabled", 1);
    SetTraceSetting(u"MaxFileSize", 2);
    StartDtmTrace();
    // A folder in the way of the previous file: neither delete nor move works.
    fs::create_directories(TraceFolderPath() / "Quamber.otc");
    for (int i = 0; i < 40; ++i)   // about 7 KB
        TraceMessage(CM_TRACE_INFO, u"G", u"T", u"M", u"%s", std::u16string(100, u'x'));
    const std::string text = TraceText();
    EXPECT_GT(text.size(), 6000u);
    // Attempts at 2 KB and then after each further KB of lines, not after
    // every one of the 30 lines beyond the limit.
    const size_t blocks = Count(text, "Continuing trace here");
    EXPECT_GE(blocks, 2u);
    EXPECT_LE(blocks, 6u);
}

TEST_F(TraceTest, ATargetPathIsUsedAsItIs)
{
    fs::create_directories(root_.Path() / "Logs");
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kTraceSubKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &key, nullptr));
    const std::u16string target = u"C:\\Logs";
    RegSetValueExW(key, u"TargetPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(target.c_str()),
                   static_cast<DWORD>((target.size() + 1) * 2));
    RegCloseKey(key);
    SetTraceSetting(u"Enabled", 1);
    StartDtmTrace();
    EXPECT_EQ(u"C:\\Logs\\Quamber.trc", Str(TraceGetState().GetFilePath()));
    EXPECT_TRUE(fs::exists(root_.Path() / "Logs" / "Quamber.trc"));
    EXPECT_EQ(u"C:\\Logs", ReadStringValue(u"TargetPath"));
}

TEST_F(TraceTest, AFileThatCannotBeOpenedDropsTheTextAndTheNextLineTriesAgain)
{
    SetTraceSetting(u"Enabled", 1);
    SetTraceSetting(u"KeepFileOpen", 0);
    StartDtmTrace();
    const size_t start = TraceText().size();
    {
        plat::fault::ScopedFault fault(plat::fault::Point::FileOpen, 3, 0, ERROR_SHARING_VIOLATION);
        TraceMessage(CM_TRACE_INFO, u"G", u"T", u"M", u"lost");
    }
    TraceMessage(CM_TRACE_INFO, u"G", u"T", u"M", u"kept");
    EXPECT_EQ("\r\n10:20:30.040| TID|INFO |G  |T    |M                             |kept",
              MaskThreadIds(TraceText().substr(start)));
}

TEST_F(TraceTest, TextOutsideTheAnsiCodePageIsWrittenAsItsReplacement)
{
    SetTraceSetting(u"Enabled", 1);
    StartDtmTrace();
    const size_t start = TraceText().size();
    TraceMessage(CM_TRACE_INFO, u"G", u"T", u"M", u"\u20AC \u0416");
    EXPECT_EQ("\r\n10:20:30.040| TID|INFO |G  |T    |M                             |\x80 ?",
              MaskThreadIds(TraceText().substr(start)));
}

TEST_F(TraceTest, WithoutAFolderOrWithTooManyCategoriesTracingStaysOff)
{
    LPCWSTR names[33] = {};
    TraceInit(CSIDL_LOCAL_APPDATA, kTraceFolder, u"Quamber.trc", kTraceKey, 33, names, 3, 5, 30);
    EXPECT_FALSE(TraceGetState().IsInitialized());
    TraceInit(CSIDL_LOCAL_APPDATA, u"", u"Quamber.trc", kTraceKey, 7, TraceCategoryNames(), 3, 5, 30);
    EXPECT_FALSE(TraceGetState().IsInitialized());
    TraceInit(CSIDL_LOCAL_APPDATA, kTraceFolder, u"Quamber.trc", kTraceKey, 2, nullptr, 3, 5, 30);
    ASSERT_TRUE(TraceGetState().IsInitialized());
    TraceGetState().SetEnabled(true);
    EXPECT_NE(std::string::npos, TraceText().find("Category 1: enabled"));
}
