#include "Quamber/Xml/testing/XmlTestFiles.h"

#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"

#include <algorithm>

namespace xmltesting {

namespace {

CCmString Wide(const std::string& text)
{
    // The length is passed explicitly instead of relying on a terminator, and is narrowed to ULONG
    // for CCmString.
    const std::u16string wide = plat::Utf8ToUtf16(text);
    return CCmString(wide.c_str(), static_cast<ULONG>(wide.size()));
}

// <root>/<relative> as the Windows path "C:\<relative>".
CCmString WindowsPath(std::string relative)
{
    // Only the separators change and case and spaces are kept, e.g. "FDT/Schemas" becomes
    // "C:\FDT\Schemas".
    std::replace(relative.begin(), relative.end(), '/', '\\');
    return Wide("C:\\" + relative);
}

} // namespace

const std::vector<CCmString>& SchemaSetFiles()
{
    // A function-local static, built on the first call and shared by every caller; BuildSchemaSet
    // adds the schemas in this order, and SchemaSetTest checks the collection's indices against
    // it.
    static const std::vector<CCmString> files = {
        u"DTMChannelFunctionsSchema.xml", u"DTMFunctionCallSchema.xml",
        u"DTMFunctionsSchema.xml", u"DTMInformationSchema.xml",
        u"DTMInitSchema.xml", u"DTMParameterSchema.xml",
        u"DTMProtocolsSchema.xml", u"DTMSystemTagListSchema.xml",
        u"FDTApplicationIdSchema.xml", u"FDTBasicChannelParameterSchema.xml",
        u"FDTDataTypesSchema.xml", u"FDTOperationPhaseSchema.xml",
        u"FDTProfibusDPV1CommunicationSchema.xml", u"FDTUserInformationSchema.xml",
        u"FDTUserMessageSchema.xml",
    };
    return files;
}

std::filesystem::path FixtureFolder()
{
    return QUAMBER_XML_FIXTURES;
}

CCmString InstallSchemaFolder(const std::vector<std::string>& leaveOut)
{
    const std::filesystem::path target = plat::SystemRoot() / "FDT" / "Schemas";
    // create_directories succeeds when the folder already exists, so repeated installs into one
    // root work; overwrite_existing lets a later call refresh the files.
    std::filesystem::create_directories(target);
    for (const auto& entry : std::filesystem::directory_iterator(FixtureFolder() / "schemas")) {
        const std::string name = entry.path().filename().string();
        // leaveOut is matched against the bare file name in exact case. A left-out file that an
        // earlier install copied into this root stays there.
        if (std::find(leaveOut.begin(), leaveOut.end(), name) == leaveOut.end())
            std::filesystem::copy_file(entry.path(), target / name, std::filesystem::copy_options::overwrite_existing);
    }
    return WindowsPath("FDT/Schemas");
}

CCmRef<CxmlSchemaSet> BuildSchemaSet(const CCmString& folder)
{
    // Create must come before any AddSchema. Each add takes the file name and folder + "\" + file,
    // e.g. "C:\FDT\Schemas\DTMInitSchema.xml".
    CCmRef<CxmlSchemaSet> schemas = new CxmlSchemaSet();
    schemas->Create();
    for (const CCmString& file : SchemaSetFiles())
        schemas->AddSchema(file, folder + u"\\" + file);
    return schemas;
}

CCmString InstallLanguageFile(const std::string& folder)
{
    const std::filesystem::path target = plat::SystemRoot() / folder;
    std::filesystem::create_directories(target);
    // Always overwrites, so the fixture's content replaces any earlier copy in this root.
    std::filesystem::copy_file(FixtureFolder() / "Quamberlang.xml", target / "Quamberlang.xml",
                               std::filesystem::copy_options::overwrite_existing);
    return WindowsPath(folder + "/Quamberlang.xml");
}

} // namespace xmltesting
