#include "Simulation/FdtFrame/TestFrame.h"

#include "Platform/Base/WideString.h"

#include "Quamber/Xml/testing/XmlTestFiles.h"

namespace fdtframe {

// The schema folder must be installed before XmlChecker reads it, and the checker must exist
// before the frame, which keeps a reference to it and gets the folder as a UTF-16 Windows path.
void TestFrame::SetUp()
{
    schemaFolder_ = xmltesting::InstallSchemaFolder();
    languageFile_ = xmltesting::InstallLanguageFile();
    checker_ = std::make_unique<XmlChecker>(schemaFolder_);
    frame_ = plat::com::ComPtr<ScriptedFrame>::Adopt(
        new ScriptedFrame(log_, *checker_, std::u16string(schemaFolder_.c_str(), schemaFolder_.GetLength())));
    logReceiver_ = std::make_unique<LogReceiverScope>(log_);
}

void TestFrame::TearDown()
{
    // Errors are read while the frame still exists, each reported as a non-fatal failure; the
    // frame is released last.
    for (const auto& problem : frame_->XmlErrors())
        ADD_FAILURE() << "the frame got an invalid document: " << plat::Utf16ToUtf8(problem);
    logReceiver_.reset();
    frame_.Reset();
}

CCmRef<CxmlSchemaSet> TestFrame::DtmSchemaSet() const { return xmltesting::BuildSchemaSet(schemaFolder_); }

} // namespace fdtframe
