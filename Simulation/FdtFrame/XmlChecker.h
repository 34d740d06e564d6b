// Checks the XML the DTM sends out against the project's schemas: every
// schema file of the schema folder, the write-only ones (audit trail,
// documentation, topology scan, log events) included.
#pragma once

#include "Quamber/Framework/CmString.h"
#include "Quamber/Xml/CxmlSchemaSet.h"

#include <string>

namespace fdtframe {

class XmlChecker {
public:
    // folder: the schema folder as a Windows path (as the frame gives it).
    explicit XmlChecker(const CCmString& folder);

    // Empty when the document is well formed and valid; else the parser's
    // reason.
    std::u16string Check(const std::u16string& xml) const;

private:
    CCmRef<CxmlSchemaSet> m_schemas;
};

} // namespace fdtframe
