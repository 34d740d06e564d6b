#include "Simulation/FdtFrame/XmlChecker.h"

#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Quamber/Xml/CxmlDocument.h"
#include "Quamber/Xml/CxmlParseException.h"

#include <filesystem>

namespace fdtframe {

// Each entry of the folder, found through its mapped host path, is added under its file name with
// its Windows path beside it.
XmlChecker::XmlChecker(const CCmString& folder) : m_schemas(new CxmlSchemaSet)
{
    m_schemas->Create();
    const std::u16string windowsFolder(folder.c_str(), folder.GetLength());
    const auto files = plat::MapWindowsPath(plat::Utf16ToUtf8(windowsFolder));
    for (const auto& entry : std::filesystem::directory_iterator(files)) {
        const std::u16string name = plat::Utf8ToUtf16(entry.path().filename().string());
        m_schemas->AddSchema(CCmString(name.c_str()), CCmString((windowsFolder + u"\\" + name).c_str()));
    }
}

// Parses a fresh document each call. A parse failure gives its reason, or "invalid document" when
// that is empty; any other framework error gives its code in decimal, e.g. "document not loaded
// (5)".
std::u16string XmlChecker::Check(const std::u16string& xml) const
{
    CCmRef<CxmlDocument> document(new CxmlDocument);
    try {
        document->CreateFromString(CCmString(xml.c_str(), static_cast<ULONG>(xml.size())), m_schemas);
        return {};
    } catch (const CxmlParseException& e) {
        const std::u16string reason(e.GetReason().c_str(), e.GetReason().GetLength());
        return reason.empty() ? u"invalid document" : reason;
    } catch (const CCmException& e) {
        return u"document not loaded (" + plat::Utf8ToUtf16(std::to_string(static_cast<ULONG>(e.GetCode()))) + u")";
    }
}

} // namespace fdtframe
