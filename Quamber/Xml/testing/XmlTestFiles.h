// Test support: the project's FDT schema files and the language-file
// fixture, installed below the test's system root the way a frame and the
// DTM's installation would place them.
#pragma once

#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"
#include "Quamber/Xml/CxmlSchemaSet.h"

#include <filesystem>
#include <string>
#include <vector>

namespace xmltesting {

// The fifteen schema files of the DTM's schema set, in the order the DTM
// adds them.
const std::vector<CCmString>& SchemaSetFiles();

// Where the fixtures live in the source tree (testing/schemas and
// testing/Quamberlang.xml).
std::filesystem::path FixtureFolder();

// Copies every schema file except those named in leaveOut into
// <root>/FDT/Schemas; returns the folder's Windows path "C:\FDT\Schemas".
CCmString InstallSchemaFolder(const std::vector<std::string>& leaveOut = {});

// A schema set as the DTM builds it: created, then each file of
// SchemaSetFiles added in order from folder (a Windows path), the path
// formed with a backslash.
CCmRef<CxmlSchemaSet> BuildSchemaSet(const CCmString& folder);

// Copies the language fixture to <root>/<folder>/Quamberlang.xml; returns
// the file's Windows path.
CCmString InstallLanguageFile(const std::string& folder = "Program Files/Corvane/Quamber");

} // namespace xmltesting
