// The DTM on the board, as the device information board test runs it: the test
// frame, the DTM's runtime on the real I/O manager, one DTM object with a new
// data set on board 0 ("Node0") and its channel, whose I/O channel drives the
// board through the V5 driver to the simulated segment. The channel is not
// yet running: a test calls channel_->Run().
#pragma once

#include "Quamber/Communication/Channel.h"
#include "Quamber/Communication/IoManager.h"
#include "Quamber/Communication/tests/IoChannelFixture.h"
#include "Quamber/Core/DataSet.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Core/Gate.h"
#include "Quamber/Core/ModuleResources.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/Core/tests/GateTestAccess.h"
#include "Quamber/Framework/CmToolkit.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"
#include "Simulation/FdtFrame/LogReceiver.h"
#include "Simulation/FdtFrame/ModuleLoader.h"
#include "Simulation/FdtFrame/ScriptedFrame.h"
#include "Simulation/FdtFrame/XmlChecker.h"

#include "Platform/Ui/testing/UiDriver.h"

#include <gtest/gtest.h>

#include <memory>

namespace axtest {

// Fixture that stacks the frame, the runtime and a DTM object with its channel on top of the I/O
// channel fixture's board.
class DtmOnBoardTest : public io::testing::IoChannelTest {
protected:
    // The order matters: the module instance and the I/O manager factory are set before CMain is
    // constructed. The runtime is made the instance before the toolkit and resources are
    // initialised. The environment is configured before a data set is attached and the channel is
    // initialised.
    void SetUp() override
    {
        plat::ui::testing::UseOffscreenPlatform();
        io::testing::IoChannelTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(AddBoard());

        // The frame, as the test frame sets it up.
        schemaFolder_ = xmltesting::InstallSchemaFolder();
        xmltesting::InstallLanguageFile();
        checker_ = std::make_unique<fdtframe::XmlChecker>(schemaFolder_);
        // The frame is given log_ and *checker_, both declared before frame_, so they outlive it.
        frame_ = plat::com::ComPtr<fdtframe::ScriptedFrame>::Adopt(new fdtframe::ScriptedFrame(
            log_, *checker_, std::u16string(schemaFolder_.c_str(), schemaFolder_.GetLength())));
        logReceiver_ = std::make_unique<fdtframe::LogReceiverScope>(log_);

        // The DTM's runtime with the real I/O manager, and one DTM object.
        module_ = fdtframe::LoadStandInModule(u"C:\\Program Files\\Corvane\\Quamber\\Host.dll");
        ASSERT_NE(module_, nullptr);
        CMain::SetModuleInstance(module_);
        CMain::SetIoManagerFactory(&CioManager::Create);
        runtime_ = new CMain;
        CMain::SetInstance(runtime_);
        CmToolkitInitialize();
        plat::win32::SetModuleResources(module_, QuamberModuleResources());
        // The gate is created without an outer object, and its IUnknown is kept in gate_;
        // ReleaseAndGetAddressOf drops any earlier one first.
        ASSERT_EQ(CdtmGate::_CreatorClass::CreateInstance(nullptr, IID_IUnknown,
                                                          reinterpret_cast<void**>(gate_.ReleaseAndGetAddressOf())),
                  S_OK);
        const CCmArray<CCmRef<CdtmGate>> gates = runtime_->GetGates();
        // The gate just created is taken to be the last entry of the runtime's gate list.
        gateObject_ = gates.GetAt(static_cast<LONG>(gates.GetCount()) - 1);
        environment_ = gateObject_->GetEnvironment();
        Configure(*environment_);

        dataSet_ = CdsDataSet::Create();
        dataSet_->SetEnvironment(environment_);
        dataSet_->New();
        dataSet_->SetBoardName(u"Node0");
        gateObject_->SetDataSet(dataSet_);
        channel_ = CcChannel::Create();
        channel_->Initialize(gateObject_.Get());
    }
    // Teardown runs roughly in reverse: the channel is stopped and released, the data set is
    // detached and the gate's channel is dropped. Pending stops are awaited before the module
    // resources, the toolkit, the runtime and finally the library are released.
    void TearDown() override
    {
        // Exceptions from Stop are swallowed so that the rest of teardown still runs.
        if (channel_) {
            try {
                channel_->Stop();
            } catch (...) {
            }
        }
        channel_ = nullptr;
        dataSet_ = nullptr;
        if (gateObject_)
            gateObject_->SetDataSet(nullptr);
        environment_ = nullptr;
        if (gateObject_)
            CdtmGateTestAccess::DropChannel(*gateObject_);
        gateObject_ = nullptr;
        gate_.Reset();
        if (runtime_)
            runtime_->WaitForPendingStops();
        plat::win32::ClearModuleResources(module_);
        CmToolkitTerminate();
        CMain::SetInstance(nullptr);
        runtime_ = nullptr;
        CMain::SetIoManagerFactory(nullptr);
        CMain::SetModuleInstance(nullptr);
        if (module_)
            FreeLibrary(module_);
        logReceiver_.reset();
        frame_.Reset();
        io::testing::IoChannelTest::TearDown();
    }

    // Drives the environment through its Begin/End phase pairs in the order New, Environment,
    // Init, Config. The environment is given the frame and the schema set, and the user is a
    // planning engineer.
    void Configure(CdtmEnvironment& e)
    {
        e.BeginNew();
        e.EndNew();
        e.BeginEnvironment();
        e.EndEnvironment(u"Quamber_1", frame_.Get(), xmltesting::BuildSchemaSet(schemaFolder_));
        e.BeginInit();
        e.EndInit();
        e.BeginConfig();
        TdtmUserInformation user;
        user.userName = u"Engineer";
        user.userLevel = DTM_USER_PLANNING_ENGINEER;
        e.EndConfig(user);
    }

    // Shared by the frame and the log receiver scope.
    fdtframe::FrameLog log_;
    CCmString schemaFolder_;
    std::unique_ptr<fdtframe::XmlChecker> checker_;
    plat::com::ComPtr<fdtframe::ScriptedFrame> frame_;
    std::unique_ptr<fdtframe::LogReceiverScope> logReceiver_;
    HMODULE module_ = nullptr;
    CCmRef<CMain> runtime_;
    plat::com::ComPtr<IUnknown> gate_;
    CCmRef<CdtmGate> gateObject_;
    CCmRef<CdtmEnvironment> environment_;
    CdsDataSetPtr dataSet_;
    CcChannelPtr channel_;
};

} // namespace axtest
