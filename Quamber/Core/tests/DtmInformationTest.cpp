// The DTM's identity in its documents: version information, the device type
// with the GSD text, languages and icon, the module's directory and the
// board names other DTM objects use.
#include "Quamber/Core/DtmInformation.h"

#include "Quamber/Core/tests/DataSetSupport.h"

#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/Clipboard.h"
#include "Quamber/Xml/NxmlDTMParameter.h"

#include <gtest/gtest.h>

namespace {

using namespace coretest;
using namespace NxmlFDTDataTypes;

// document_ holds the latest parameter document, so its XML can be read after the element is
// filled.
class DtmInformation : public DataSetTest {
protected:
    // A device type element of a new parameter document.
    CCmRef<CDtmDeviceType> NewDeviceType()
    {
        document_ = NxmlDTMParameter::CXMLDocument::NewDocument();
        CCmRef<NxmlDTMParameter::CFDT> root = document_->CreateRoot();
        root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
        return root->CreateDtmDeviceType();
    }

    CCmRef<NxmlDTMParameter::CXMLDocument> document_;
};

TEST_F(DtmInformation, TheThreeVersionElementsDifferOnlyInTheirNames)
{
    using Filler = void (*)(CVersionInformation*);
    // Each filler is applied to a new device type's version element. The name is the only thing
    // expected to differ.
    const std::pair<Filler, std::u16string> fillers[] = {
        {&SetDtmInfoVersionInformation, u"Quamber"},
        {&SetDtmVersionInformation, u"Quamber DPV1"},
        {&SetChannelVersionInformation, u"Quamber DPV1 Channel"},
    };
    for (const auto& [fill, name] : fillers) {
        CCmRef<CVersionInformation> version = NewDeviceType()->CreateVersionInformation();
        fill(version.Get());
        EXPECT_EQ(Std(version->GetName()), name);
        CCmString text;
        ASSERT_TRUE(version->TryGetVersion(text));
        // The version text and the date are the same for all three elements.
        EXPECT_EQ(Std(text), u"V 2.23.0(163)");
        const std::u16string xml = Std(version->GetXml());
        EXPECT_NE(xml.find(u"date=\"2019-04-08\""), std::u16string::npos) << plat::Utf16ToUtf8(xml);
        // A null element gives E_POINTER from every filler.
        EXPECT_EQ(CodeOf([&] { fill(nullptr); }), E_POINTER);
    }
}

TEST_F(DtmInformation, TheDeviceTypeCarriesTheGsdFileTheLanguagesAndTheIcon)
{
    CCmRef<CDtmDeviceType> type = NewDeviceType();
    // The GSD text comes from the module resources that the fixture set up. The device type is
    // filled only after loading it succeeds.
    ASSERT_EQ(CodeOf([&] { LoadGsdText(); }), S_OK);
    ASSERT_EQ(CodeOf([&] { FillDtmDeviceType(environment_, type.Get()); }), S_OK);
    const std::u16string xml = Std(document_->GetXml());
    // The checker returns an empty string when the XML validates.
    EXPECT_EQ(checker_->Check(xml), u"");
    // The languages in the environment's order (the fixture's file has two).
    const CCmArray<TlLanguage> languages = environment_->GetLanguages();
    ASSERT_EQ(languages.GetCount(), 2u);
    // Each language shows up as a languageId attribute. Comparing positions shows that the
    // environment's order is kept.
    const size_t first = xml.find(u"languageId=\"" + plat::Utf8ToUtf16(std::to_string(languages.GetAt(0).id)) + u"\"");
    const size_t second = xml.find(u"languageId=\"" + plat::Utf8ToUtf16(std::to_string(languages.GetAt(1).id)) + u"\"");
    ASSERT_NE(first, std::u16string::npos);
    ASSERT_NE(second, std::u16string::npos);
    EXPECT_LT(first, second);
    EXPECT_NE(xml.find(u"path=\"C:\\Program Files\\Corvane\\Quamber\\Corvane.ico\""), std::u16string::npos);
    EXPECT_NE(xml.find(u"busCategory=\"036D1499-387B-11D4-86E1-00E0987270B9\""), std::u16string::npos);
    const std::u16string gsd = Std(LoadGsdText());
    // The GSD text starts with a comment line and uses CRLF line ends.
    EXPECT_EQ(gsd.substr(0, 1), u";");
    EXPECT_NE(gsd.find(u"\r\n#Profibus_DP\r\n"), std::u16string::npos);
    EXPECT_NE(gsd.find(u"Max_Slaves_supp"), std::u16string::npos);
    // A null environment gives E_POINTER.
    EXPECT_EQ(CodeOf([&] { FillDtmDeviceType(nullptr, NewDeviceType().Get()); }), E_POINTER);
}

TEST_F(DtmInformation, AModuleWithoutTheResourceCannotDescribeItsDeviceType)
{
    // With an empty resource set, the resource type lookup fails. Once the resources are cleared,
    // the failure is an invalid handle instead. TearDown clears them once more.
    plat::win32::SetModuleResources(module_, {});
    EXPECT_EQ(CodeOf([&] { FillDtmDeviceType(environment_, NewDeviceType().Get()); }),
              HRESULT_FROM_WIN32(1813)   /* resource type not found */);
    plat::win32::ClearModuleResources(module_);
    EXPECT_EQ(CodeOf([&] { FillDtmDeviceType(environment_, NewDeviceType().Get()); }),
              HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
}

TEST_F(DtmInformation, OtherDtmsBoardNamesAreCollectedWithDuplicates)
{
    AddOtherDtm(u"Board0");
    AddOtherDtm(u"Board0");
    // A DTM object with no data set adds no name, so the count stays 2.
    otherUnknowns_.push_back(NewGate());   // a DTM object still without a data set
    CdsDataSetPtr own = NewDataSet();
    const CCmArray<CCmString> used = CollectUsedBoardNames(own.Get());
    ASSERT_EQ(used.GetCount(), 2u);
    EXPECT_EQ(Std(used.GetAt(0)), u"Board0");
    EXPECT_EQ(Std(used.GetAt(1)), u"Board0");
    // Registered Win32 clipboard formats are numbered from 0xC000 up, and registering the same
    // name again returns the same number.
    EXPECT_GE(GetDragDropClipboardFormat(), 0xC000u);
    EXPECT_EQ(GetDragDropClipboardFormat(), RegisterClipboardFormatW(u"quamber.deviceaddress"));
}

struct DirectoryCase {
    std::string name;
    std::u16string module;
    std::u16string directory;
};
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

// Uses only the test frame. No DTM object or data set is needed here.
class ModuleDirectory : public fdtframe::TestFrame, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(ModuleDirectory, IsTheModulesFolderWithoutItsLastSeparator)
{
    // Loads a module that reports the given path as its file name.
    HMODULE module = fdtframe::LoadStandInModule(GetParam().module);
    ASSERT_NE(module, nullptr);
    CMain::SetModuleInstance(module);
    // The file name and the separator before it are removed. C:\Dtm\Quamber.dll becomes C:\Dtm.
    EXPECT_EQ(Std(GetModuleDirectory()), GetParam().directory);
    // The module instance is reset before the library is freed, so no later test sees a freed
    // handle.
    CMain::SetModuleInstance(nullptr);
    FreeLibrary(module);
}

INSTANTIATE_TEST_SUITE_P(Paths, ModuleDirectory,
                         ::testing::Values(DirectoryCase{"Windows", u"C:\\Dtm\\Quamber.dll", u"C:\\Dtm"},
                                           DirectoryCase{"Deeper", u"C:\\A\\B\\Quamber.dll", u"C:\\A\\B"}),
                         plat::testing::CaseName());

TEST(ModuleDirectoryWithoutModule, FailsWithTheLastError)
{
    CMain::SetModuleInstance(nullptr);
    // With no module instance, the path lookup fails and its last error becomes a failed HRESULT.
    EXPECT_TRUE(FAILED(CodeOf([] { GetModuleDirectory(); })));
}

} // namespace
