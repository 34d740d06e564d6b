// The data set as an FDT parameter document: what GetParameters writes and
// what SetParameters takes, refuses, and keeps when it fails half-way.
#include "Quamber/Core/tests/DataSetSupport.h"

#include "Quamber/Core/DtmInformation.h"

#include "Platform/Testing/TestNames.h"
#include "Quamber/Framework/CmError.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace coretest;

std::string Number(const std::string& name, const std::string& number)
{
    return R"(<fdt:DtmVariable name=")" + name + R"("><fdt:Value><fdt:Variant dataType="int">)" +
           R"(<fdt:NumberData number=")" + number + R"("/></fdt:Variant></fdt:Value></fdt:DtmVariable>)";
}

std::string BaudRate(int index)
{
    return R"(<fdt:DtmVariable name="baudrate"><fdt:Value><fdt:Variant dataType="enumerator">)"
           R"(<fdt:EnumeratorVariable><fdt:Variable><fdt:EnumeratorEntry index=")" +
           std::to_string(index) + R"("/></fdt:Variable></fdt:EnumeratorVariable></fdt:Variant></fdt:Value>)"
                                   R"(</fdt:DtmVariable>)";
}

// A parameter document: the device tag, then the root group's content (no
// ExportedVariables when std::nullopt).
std::u16string Document(const std::optional<std::string>& group, const std::string& groupName = "root")
{
    std::string xml = R"(<FDT xmlns="x-schema:DTMParameterSchema.xml" xmlns:fdt="x-schema:FDTDataTypesSchema.xml">)"
                      R"(<DtmDevice fdt:tag="Press 4">)";
    if (group)
        xml += R"(<ExportedVariables><fdt:DtmVariables name=")" + groupName + R"(">)" + *group +
               "</fdt:DtmVariables></ExportedVariables>";
    xml += "</DtmDevice></FDT>";
    return plat::Utf8ToUtf16(xml);
}

class DataSetParameters : public DataSetTest {
protected:
    void SetUp() override
    {
        DataSetTest::SetUp();
        d_ = NewDataSet();
        events_ = plat::com::ComPtr<fdtframe::RecordingDataSetEvents>::Adopt(new fdtframe::RecordingDataSetEvents(log_));
        IConnectionPoint* point = nullptr;
        ASSERT_EQ(d_->FindConnectionPoint(IQuamberDataSetEvents::Iid, &point), S_OK);
        DWORD cookie = 0;
        point->Advise(events_.Get(), &cookie);
        point->Release();
    }
    void TearDown() override
    {
        d_ = nullptr;
        DataSetTest::TearDown();
    }

    // The data set saved (not modified), with the 1.5 MBit/s row.
    void Saved()
    {
        d_->SetConfiguration(GetDefaultBusParameters(ioBaudRate1m5));
        d_->Store(EmptyStream().Get(), true);
        ASSERT_FALSE(d_->IsModified());
    }

    CdsDataSetPtr d_;
    plat::com::ComPtr<fdtframe::RecordingDataSetEvents> events_;
};

TEST_F(DataSetParameters, TheDocumentIsValidAndShowsTheModifiedState)
{
    const std::u16string modified = Std(d_->GetParameters(u"FDT"));
    EXPECT_EQ(checker_->Check(modified), u"");
    EXPECT_NE(modified.find(u"dataSetState=\"validModified\""), std::u16string::npos);
    EXPECT_NE(modified.find(u"storageState=\"transient\""), std::u16string::npos);
    Saved();
    const std::u16string saved = Std(d_->GetParameters(u"FDT"));
    EXPECT_NE(saved.find(u"dataSetState=\"default\""), std::u16string::npos);
    EXPECT_NE(saved.find(u"storageState=\"persistent\""), std::u16string::npos);
    EXPECT_NE(saved.find(u"descriptor=\"1,5MBit/s\""), std::u16string::npos);
    EXPECT_EQ(CodeOf([&] { d_->GetParameters(u"fdt"); }), E_INVALIDARG);
    EXPECT_EQ(CodeOf([&] { d_->SetParameters(u"Fdt", Document("").c_str(), true); }), E_INVALIDARG);
}

TEST_F(DataSetParameters, AWrittenDocumentReadsBackIntoAnotherDataSet)
{
    const TdsBusParameters bus = {5, ioBaudRate12m, 90, 4, 100, 1000, 9, 1000000, 16, 11, 800};
    d_->SetConfiguration(bus);
    d_->SetBoardName(u"Board <&> 9");
    d_->SetScanStartAddress(10);
    d_->SetScanEndAddress(20);
    const CCmString xml = d_->GetParameters(u"FDT");
    CdsDataSetPtr other = CdsDataSet::Create();
    other->SetEnvironment(environment_);
    other->New();
    other->SetParameters(u"FDT", xml, true);
    EXPECT_EQ(other->GetConfiguration(), bus);
    EXPECT_EQ(Std(other->GetBoardName()), u"Board <&> 9");
    EXPECT_EQ(other->GetScanStartAddress(), 10);
    EXPECT_EQ(other->GetScanEndAddress(), 20);
    EXPECT_EQ(Std(other->GetDeviceTag()), u"Quamber");
    EXPECT_EQ(log_.Count("SaveRequest"), 1u);   // its own context locked and unlocked
}

// The device's tag, then an ExportedVariables element without its group.
std::u16string ExportedVariablesWithoutGroup()
{
    return plat::Utf8ToUtf16(R"(<FDT xmlns="x-schema:DTMParameterSchema.xml" xmlns:fdt="x-schema:FDTDataTypesSchema.xml">)"
                             R"(<DtmDevice fdt:tag="Press 4"><ExportedVariables/></DtmDevice></FDT>)");
}

struct SetCase {
    std::string name;
    std::u16string document;
    HRESULT code;
    // What the data set holds afterwards (it started with the 1.5 MBit/s row).
    std::function<void(CdsDataSet&)> check;
    // A document that fails once it has stored something (the device tag is
    // stored first) leaves the data set modified, so that a save is asked
    // for; one that stores no variable and does not fail leaves it as it was.
    bool modified;
};
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

std::vector<SetCase> SetCases()
{
    const TdsBusParameters row = GetDefaultBusParameters(ioBaudRate1m5);
    auto bus = [row](std::function<void(TdsBusParameters&)> change) {
        return [row, change](CdsDataSet& d) {
            TdsBusParameters expected = row;
            change(expected);
            EXPECT_EQ(d.GetConfiguration(), expected);
        };
    };
    auto unchanged = bus([](TdsBusParameters&) {});
    return {
        {"OnlyTheBaudRate", Document(BaudRate(9)), S_OK, bus([](auto& b) { b.BaudRate = ioBaudRate12m; }), true},
        {"AnyBaudRateIndex", Document(BaudRate(42)), S_OK, bus([](auto& b) { b.BaudRate = 42; }), true},
        {"MasterAddress127", Document(Number("address", "127")), S_OK, bus([](auto& b) { b.MasterAddress = 127; }),
         true},
        {"ScanStart126", Document(Number("scanstart", "126")), S_OK,
         [](CdsDataSet& d) { EXPECT_EQ(d.GetScanStartAddress(), 126); }, true},
        {"ScanStart127", Document(Number("scanstart", "127")), DS_E_SCAN_ADDRESS,
         [](CdsDataSet& d) { EXPECT_EQ(d.GetScanStartAddress(), 0); }, true},
        {"NegativeScanEnd", Document(BaudRate(9) + Number("scanend", "-1")), DS_E_SCAN_ADDRESS,
         [](CdsDataSet& d) { EXPECT_EQ(d.GetScanEndAddress(), 126); }, true},
        {"FractionIsTruncatedAndRefused", Document(Number("slottime", "300.5")), E_FAIL,
         bus([](auto& b) { b.SlotTime = 300; }), true},
        {"NumberBeyond32BitsStoresNothing", Document(Number("slottime", "3000000000")), E_FAIL, unchanged, true},
        {"NegativeBeyond32BitsStoresNothing", Document(Number("maxdelay", "-2147483649")), E_FAIL, unchanged, true},
        {"SmallestLong", Document(Number("maxdelay", "-2147483648")), S_OK,
         bus([](auto& b) { b.MaxDelay = INT32_MIN; }), true},
        {"UnknownVariableAfterKnownOnes", Document(Number("trtime", "5000") + Number("turbo", "1")),
         DS_E_UNKNOWN_VARIABLE, bus([](auto& b) { b.TargetRotationTime = 5000; }), true},
        {"RootGroupOfAnotherName", Document(BaudRate(9), "main"), DS_E_ROOT_GROUP, unchanged, true},
        {"NestedGroups", Document(R"(<fdt:DtmVariables name="inner"/>)"), DS_E_SUB_GROUPS, unchanged, true},
        {"VariableWithoutValue", Document(R"(<fdt:DtmVariable name="slottime"/>)"), E_POINTER, unchanged, true},
        {"ExportedVariablesWithoutDtmVariables", ExportedVariablesWithoutGroup(), E_POINTER, unchanged, true},
        {"LaterVariableOfTheSameNameWins", Document(Number("gapupdate", "7") + Number("gapupdate", "8")), S_OK,
         bus([](auto& b) { b.GapUpdateRate = 8; }), true},
        {"EmptyRootGroup", Document(""), S_OK, unchanged, true},
        // Only the tag, and nothing failed: the document carries no variables.
        {"NoExportedVariables", Document(std::nullopt), S_OK, unchanged, false},
        {"NotValidAgainstTheSchema", u"<FDT xmlns=\"x-schema:DTMParameterSchema.xml\"><Stray/></FDT>",
         HResult(0xC00CE014), unchanged, false},
    };
}

class DataSetSetParameters : public DataSetParameters, public ::testing::WithParamInterface<SetCase> {};

TEST_P(DataSetSetParameters, StoresWhatItReadsBeforeAnyFailure)
{
    const SetCase& c = GetParam();
    Saved();
    log_.Clear();
    const HRESULT code = CodeOf([&] { d_->SetParameters(u"FDT", c.document.c_str(), true); });
    if (c.code == HResult(0xC00CE014))
        EXPECT_TRUE(FAILED(code));
    else
        EXPECT_EQ(code, c.code);
    c.check(*d_);
    EXPECT_EQ(d_->IsModified(), c.modified);
    // The context always ends: its unlock asks for the save, then the event.
    EXPECT_EQ(log_.Count("SaveRequest"), 1u);
    EXPECT_EQ(log_.Count("DataSetModified"), 1u);
    d_->EndChanges(d_->BeginChanges(false), false);   // no context left open
    const bool parsed = c.code != HResult(0xC00CE014);
    EXPECT_EQ(Std(d_->GetDeviceTag()), parsed ? u"Press 4" : u"Quamber");
}

INSTANTIATE_TEST_SUITE_P(Documents, DataSetSetParameters, ::testing::ValuesIn(SetCases()),
                         plat::testing::CaseName());

TEST_F(DataSetParameters, AnUnknownVariableIsNamedInTheErrorText)
{
    try {
        d_->SetParameters(u"FDT", Document(Number("turbo", "1")).c_str(), true);
        FAIL() << "accepted";
    } catch (const CCmException& e) {
        EXPECT_EQ(e.GetCode(), DS_E_UNKNOWN_VARIABLE);
        EXPECT_NE(Std(e.GetError()->GetText()).find(u"'turbo'"), std::u16string::npos);
    }
}

// The name map has 17 buckets, a name's bucket the sum of its code units
// modulo 17: "DD" and "U" fall into bucket 0, "y" and "h" into 2, "zz" into
// 6, "q" into 11, "b" into 13. The first name left is the first put into the
// lowest bucket, wherever it stands in the document; every distinct name is
// counted.
TEST_F(DataSetParameters, UnknownNamesAreCountedAndTheFirstInTheMapsOrderIsNamed)
{
    cmtest::EnabledTrace trace;
    std::string group;
    for (const char* name : {"zz", "q", "y", "DD", "h", "zz", "U", "DD", "b"})
        group += Number(name, "1");
    group += Number("trtime", "5000");
    try {
        d_->SetParameters(u"FDT", Document(group).c_str(), true);
        FAIL() << "accepted";
    } catch (const CCmException& e) {
        EXPECT_EQ(e.GetCode(), DS_E_UNKNOWN_VARIABLE);
        EXPECT_NE(Std(e.GetError()->GetText()).find(u"'DD'"), std::u16string::npos) << Narrow(e.GetError()->GetText());
    }
    EXPECT_EQ(d_->GetConfiguration().TargetRotationTime, 5000);
    TraceTerm();
    EXPECT_NE(cmtest::TraceText().find("7 invalid parameters"), std::string::npos);
}

// Texts that a parameter document cannot carry: control characters (NUL
// among them), lone surrogates, U+FFFE and U+FFFF.
std::vector<std::pair<std::string, std::u16string>> UncarriedTexts()
{
    return {
        {"U+0001", std::u16string(u"Board") + char16_t(0x0001)},
        {"embedded NUL", std::u16string(u"Bo\0ard", 6)},
        {"U+001F", std::u16string(1, char16_t(0x001F))},
        {"U+FFFE", std::u16string(u"x") + char16_t(0xFFFE)},
        {"U+FFFF", std::u16string(1, char16_t(0xFFFF))},
        {"lone high surrogate", std::u16string(u"a") + char16_t(0xD83D) + u"b"},
        {"high surrogate at the end", std::u16string(u"a") + char16_t(0xD83D)},
        {"lone low surrogate", std::u16string(1, char16_t(0xDE00)) + u"z"},
    };
}

// Texts it carries, which come back unchanged from its document.
std::vector<std::u16string> CarriedTexts()
{
    return {u"Tab\there", u"Line\nfeed", u"Carriage\rreturn\r\n", u"  blanks around  ", u"<&\"'>",
            std::u16string(u"Smile ") + char16_t(0xD83D) + char16_t(0xDE00),
            std::u16string(1, char16_t(0xD7FF)) + char16_t(0xE000) + char16_t(0xFFFD), u"\u00C4rger"};
}

CCmString Cm16(const std::u16string& text) { return CCmString(text.c_str(), static_cast<ULONG>(text.size())); }

TEST_F(DataSetParameters, TextsADocumentCannotCarryAreRefusedWhereTheyEnter)
{
    const std::u16string document = Std(d_->GetParameters(u"FDT"));
    for (const auto& [name, text] : UncarriedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CodeOf([&] { d_->SetBoardName(Cm16(text)); }), E_INVALIDARG);
        EXPECT_EQ(CodeOf([&] { d_->SetChannelTag(Cm16(text)); }), E_INVALIDARG);
    }
    // Nothing was taken: the document is the one before.
    EXPECT_EQ(Std(d_->GetParameters(u"FDT")), document);
    EXPECT_EQ(Std(d_->GetChannelTag()), u"Channel");
}

TEST_F(DataSetParameters, EveryTextItTakesComesBackFromItsDocument)
{
    for (const std::u16string& text : CarriedTexts()) {
        SCOPED_TRACE(plat::Utf16ToUtf8(text));
        d_->SetBoardName(Cm16(text));
        const CCmString xml = d_->GetParameters(u"FDT");
        EXPECT_EQ(checker_->Check(Std(xml)), u"");
        CdsDataSetPtr other = NewDataSet();
        other->SetParameters(u"FDT", xml, false);
        EXPECT_EQ(Std(other->GetBoardName()), text);
    }
}

TEST_F(DataSetParameters, ADeviceTagADocumentCannotCarryIsRefused)
{
    // The parser takes a character reference to U+FFFD but none to U+FFFE;
    // what it takes reaches the data set only when a document carries it.
    Saved();
    const std::u16string before = Std(d_->GetDeviceTag());
    const std::u16string refused = plat::Utf8ToUtf16(
        R"(<FDT xmlns="x-schema:DTMParameterSchema.xml" xmlns:fdt="x-schema:FDTDataTypesSchema.xml">)"
        R"(<DtmDevice fdt:tag="A&#xFFFE;B"/></FDT>)");
    EXPECT_TRUE(FAILED(CodeOf([&] { d_->SetParameters(u"FDT", refused.c_str(), true); })));
    EXPECT_EQ(Std(d_->GetDeviceTag()), before);
    EXPECT_FALSE(d_->IsModified());
    const std::u16string taken = plat::Utf8ToUtf16(
        R"(<FDT xmlns="x-schema:DTMParameterSchema.xml" xmlns:fdt="x-schema:FDTDataTypesSchema.xml">)"
        R"(<DtmDevice fdt:tag="A&#xFFFD;&#9;&#x1F600;B"/></FDT>)");
    d_->SetParameters(u"FDT", taken.c_str(), true);
    const std::u16string tag = std::u16string(u"A") + char16_t(0xFFFD) + u"\t" + char16_t(0xD83D) + char16_t(0xDE00) + u"B";
    EXPECT_EQ(Std(d_->GetDeviceTag()), tag);
    CdsDataSetPtr other = NewDataSet();
    other->SetParameters(u"FDT", d_->GetParameters(u"FDT"), false);
    EXPECT_EQ(Std(other->GetDeviceTag()), tag);
}

TEST_F(DataSetParameters, ParameterChangesFromTheFrameTakeNoLock)
{
    d_->SetParameterChanges(Document(BaudRate(0)).c_str());
    EXPECT_EQ(d_->GetConfiguration().BaudRate, ioBaudRate9k6);
    EXPECT_EQ(log_.Count("LockDataSet"), 0u);
    EXPECT_EQ(log_.Count("SaveRequest"), 0u);
}

} // namespace
