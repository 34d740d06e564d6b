// The test frame: one fixture that plays the frame application for the
// DTM's tests. Per test it gives a fresh system root with the project's FDT
// schema folder and the language file installed, the frame log, the XML
// checker, the scripted frame (container and optional interfaces) and the
// log receiver's class; it fails a test in which the DTM sent the frame an
// XML document the schemas refuse.
#pragma once

#include "Platform/Testing/TempSystemRoot.h"
#include "Simulation/FdtFrame/Concurrency.h"
#include "Simulation/FdtFrame/FakeClients.h"
#include "Simulation/FdtFrame/FakeDeviceDtm.h"
#include "Simulation/FdtFrame/FakeIoManager.h"
#include "Simulation/FdtFrame/FrameLog.h"
#include "Simulation/FdtFrame/LogReceiver.h"
#include "Simulation/FdtFrame/ModuleLoader.h"
#include "Simulation/FdtFrame/ScriptedFrame.h"
#include "Simulation/FdtFrame/XmlChecker.h"

#include <memory>

namespace fdtframe {

// The DTM's system tag in the tests.
inline constexpr const char16_t* kSystemTag = u"Quamber_1";

class TestFrame : public plat::testing::SystemRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The schema set the DTM builds from the frame's schema folder.
    CCmRef<CxmlSchemaSet> DtmSchemaSet() const;

    FrameLog log_;
    CCmString schemaFolder_;   // "C:\FDT\Schemas"
    CCmString languageFile_;   // beside the installed module
    std::unique_ptr<XmlChecker> checker_;
    plat::com::ComPtr<ScriptedFrame> frame_;
    std::unique_ptr<LogReceiverScope> logReceiver_;
};

} // namespace fdtframe
