// Bus parameters applied through the bus configuration control reach the
// board: the DTM object's channel runs on the real I/O manager, whose I/O
// channel drives board 0 through the V5 driver, and the simulated board's
// DP master joins the segment with the applied values.
#include "Quamber/UserInterface/tests/BusConfigurationHost.h"

#include "Quamber/Communication/Channel.h"
#include "Quamber/Communication/IoManager.h"
#include "Quamber/Communication/tests/IoChannelFixture.h"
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

#include <gtest/gtest.h>

namespace {

using namespace io::testing;

class BusConfigurationOnTheBoard : public IoChannelTest {
protected:
    void SetUp() override
    {
        plat::ui::testing::UseOffscreenPlatform();
        IoChannelTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(AddBoard());

        // The frame, as the test frame sets it up.
        schemaFolder_ = xmltesting::InstallSchemaFolder();
        xmltesting::InstallLanguageFile();
        checker_ = std::make_unique<fdtframe::XmlChecker>(schemaFolder_);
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
        ASSERT_EQ(CdtmGate::_CreatorClass::CreateInstance(nullptr, IID_IUnknown,
                                                          reinterpret_cast<void**>(gate_.ReleaseAndGetAddressOf())),
                  S_OK);
        const CCmArray<CCmRef<CdtmGate>> gates = runtime_->GetGates();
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
        host_ = std::make_unique<axtest::BusConfigurationHost>(frame_.Get(), environment_, dataSet_,
                                                               static_cast<IQuamberChannel4*>(channel_.Get()));
    }
    void TearDown() override
    {
        host_.reset();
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
        IoChannelTest::TearDown();
    }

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
    std::unique_ptr<axtest::BusConfigurationHost> host_;
};

TEST_F(BusConfigurationOnTheBoard, TheMasterJoinsTheSegmentWithTheAppliedValues)
{
    ASSERT_NO_FATAL_FAILURE(host_->Open());
    // A new data set holds the 93.75 kBit/s defaults: automatic mode is on.
    ASSERT_TRUE(host_->Checked());
    ASSERT_TRUE(host_->Choose(IDC_BUSCONFIG_BAUDRATE, ioBaudRate1m5));
    ASSERT_TRUE(host_->Click(IDC_BUSCONFIG_AUTO_DEFAULTS));
    host_->SetField(IDC_BUSCONFIG_ADDRESS, "2");
    host_->SetField(IDC_BUSCONFIG_SLOTTIME, "400");
    host_->SetField(IDC_BUSCONFIG_MAXDELAY, "200");
    host_->SetField(IDC_BUSCONFIG_HIGHADDR, "60");
    ASSERT_TRUE(host_->Click(IDC_BUSCONFIG_APPLY));
    ASSERT_TRUE(host_->gate->messages.empty());

    channel_->Run();
    ASSERT_TRUE(Eventually([&] { return Bus().MasterParameters(2).has_value(); }));
    const sim::segment::BusParameters bus = *Bus().MasterParameters(2);
    EXPECT_EQ(bus.baudCode, 6);   // 1.5 MBit/s
    EXPECT_EQ(bus.slotTime, 400);
    EXPECT_EQ(bus.maxTsdr, 200);
    EXPECT_EQ(bus.highestAddress, 60);
    EXPECT_EQ(bus.gapFactor, 50);
    EXPECT_EQ(bus.targetRotationTime, 100000u);
}

} // namespace
