#include "Quamber/Communication/tests/RealBusFixture.h"

#include "Platform/Base/Clock.h"
#include "Quamber/Communication/IoManager.h"
#include "Quamber/Core/ModuleResources.h"
#include "Quamber/Core/tests/GateTestAccess.h"
#include "Quamber/Framework/CmToolkit.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"
#include "Simulation/FdtFrame/ModuleLoader.h"
#include "Simulation/FdtFrame/TestFrame.h"

namespace io::testing {

using coretest::Dtm;
using coretest::Text;
using plat::com::ComPtr;

void RealBusTest::SetUp()
{
    IoChannelTest::SetUp();
    // The board kind chosen for the test decides which board backs the channel.
    if (board_ == BoardKind::Gateway)
        ASSERT_NO_FATAL_FAILURE(AddGatewayBoard());
    else
        ASSERT_NO_FATAL_FAILURE(AddBoard());

    // The frame, as the test frame sets it up.
    schemaFolder_ = xmltesting::InstallSchemaFolder();
    xmltesting::InstallLanguageFile();
    checker_ = std::make_unique<fdtframe::XmlChecker>(schemaFolder_);
    // The frame shares log_ with the fake devices, so WaitForCalls can count calls from either
    // side.
    frame_ = ComPtr<fdtframe::ScriptedFrame>::Adopt(new fdtframe::ScriptedFrame(
        log_, *checker_, std::u16string(schemaFolder_.c_str(), schemaFolder_.GetLength())));
    logReceiver_ = std::make_unique<fdtframe::LogReceiverScope>(log_);

    // The runtime as the module's attach makes it, with the boards' I/O manager.
    module_ = fdtframe::LoadStandInModule(coretest::kStandInModule);
    ASSERT_NE(module_, nullptr);
    CMain::SetModuleInstance(module_);
    // The factory and module instance are set before the runtime is constructed.
    CMain::SetIoManagerFactory(&CioManager::Create);
    runtime_ = new CMain;
    CMain::SetInstance(runtime_);
    CmToolkitInitialize();
    plat::win32::SetModuleResources(module_, QuamberModuleResources());
}

void RealBusTest::TearDown()
{
    // Channels are dropped and pending stops awaited before the toolkit and module go away, so no
    // stop runs against freed resources.
    for (Dtm& d : dtms_)
        if (d.gate)
            CdtmGateTestAccess::DropChannel(*d.gate);
    dtms_.clear();
    devices_.clear();
    if (runtime_)
        runtime_->WaitForPendingStops();
    plat::win32::ClearModuleResources(module_);
    CmToolkitTerminate();
    CMain::SetInstance(nullptr);
    runtime_ = nullptr;
    CMain::SetIoManagerFactory(nullptr);
    CMain::SetModuleInstance(nullptr);
    // The module is freed only after the runtime instance and module hooks are cleared.
    if (module_)
        FreeLibrary(module_);
    logReceiver_.reset();
    frame_.Reset();
    IoChannelTest::TearDown();
}

Dtm& RealBusTest::Create()
{
    Dtm d;
    EXPECT_EQ(CdtmGate::_CreatorClass::CreateInstance(nullptr, IID_IUnknown,
                                                      reinterpret_cast<void**>(d.unknown.ReleaseAndGetAddressOf())),
              S_OK);
    d.dtm = d.unknown.As<IDtm>();
    d.persist = d.unknown.As<IPersistStreamInit>();
    const CCmArray<CCmRef<CdtmGate>> gates = runtime_->GetGates();
    // The newest gate is taken as the one this CreateInstance call produced.
    d.gate = gates.GetAt(static_cast<LONG>(gates.GetCount()) - 1);
    dtms_.push_back(d);
    return dtms_.back();
}

Dtm& RealBusTest::Configured()
{
    Dtm& d = Create();
    EXPECT_EQ(d.persist->InitNew(), S_OK);
    // Environment, InitNew and Config run in this order; each must report success before the gate
    // counts as configured.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->Environment(Text(fdtframe::kSystemTag), frame_.Get(), r); }));
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->InitNew(Text(coretest::kInitDocument), r); }));
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->Config(Text(coretest::kUserDocument), r); }));
    EXPECT_EQ(d.State(), DTM_STATE_CONFIGURED);
    return d;
}

Dtm& RealBusTest::Online()
{
    Dtm& d = Configured();
    // The board name goes on the gate's channel before SetCommunication, which is called with no
    // parent channel.
    EXPECT_EQ(d.gate->GetChannel()->put_BoardName(Text(kBoardName)), S_OK);
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->SetCommunication(nullptr, r); }));
    EXPECT_EQ(d.State(), DTM_STATE_ONLINE);
    return d;
}

ComPtr<IFdtChannel> RealBusTest::FrameChannel(Dtm& d)
{
    ComPtr<IFdtChannelCollection> channels;
    EXPECT_EQ(d.unknown.As<IDtmChannel>()->GetChannels(channels.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IFdtChannel> channel;
    if (!channels)
        return channel;
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    // Item 1 is requested as a VT_I4 index; no other channel is looked up.
    index.lVal = 1;
    EXPECT_EQ(channels->get_Item(&index, channel.ReleaseAndGetAddressOf()), S_OK);
    return channel;
}

fdtframe::FakeDeviceDtm& RealBusTest::AddDevice(const std::u16string& systemTag, const std::u16string& tag,
                                                int busAddress)
{
    fdtframe::DeviceParameters parameters;
    parameters.tag = tag;
    parameters.busAddress = busAddress;
    devices_.push_back(ComPtr<fdtframe::FakeDeviceDtm>::Adopt(
        new fdtframe::FakeDeviceDtm(log_, fdtframe::DeviceParameterDocument(parameters))));
    // The device is attached under systemTag in the frame's topology, while devices_ keeps it
    // alive until TearDown.
    frame_->AddChild(systemTag, static_cast<IDtmParameter*>(devices_.back().Get()));
    return *devices_.back().Get();
}

bool RealBusTest::WaitForCalls(const char* method, size_t count)
{
    // Polls until the log has seen at least count calls to method, e.g. count 2 passes once a
    // second call arrives.
    return Eventually([&] { return log_.Count(method) >= count; });
}

std::u16string RealBusTest::CheckedXml(const fdtframe::FrameCall& call)
{
    // The checker returns an empty string for valid XML; on failure the XML is printed with each
    // UTF-16 unit narrowed to a char.
    EXPECT_EQ(checker_->Check(call.xml), u"") << std::string(call.xml.begin(), call.xml.end());
    return call.xml;
}

} // namespace io::testing
