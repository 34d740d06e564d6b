// The DTM on the real bus end to end: the test frame takes a DTM object
// online on board 0 (the boards' I/O manager, the real V5 driver, a
// simulated board and segment), a device DTM talks to the PA device through
// FDT documents, the frame and an internal client scan the bus. Every answer
// comes from the event thread, in the order of the requests, in documents
// the schemas accept.
#include "Quamber/Communication/tests/RealBusFixture.h"

#include "Quamber/Communication/Channel.h"
#include "Quamber/Communication/EvManager.h"
#include "Quamber/Communication/IoManager.h"
#include "Simulation/Segment/PaDevice.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <string>

namespace io::testing {
namespace {

using coretest::Dtm;
using coretest::Text;
using plat::com::ComPtr;
namespace seg = sim::segment;

// Narrow converts each UTF-16 unit to one char by plain conversion, and Wide does the reverse, so
// the round trip only holds for ASCII text, which is all these tests build and compare.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Wraps a body in the FDT root element. The DPV1 communication schema is the default namespace,
// and the fdt prefix is bound to the data types schema, which the fdt:CommunicationData element of
// WriteElement needs.
std::u16string Document(const std::string& body)
{
    return Wide("<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTProfibusDPV1CommunicationSchema.xml\" "
                "xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" +
                body + "</FDT>");
}
// Slot and index are written as decimal attributes. cr is the communication reference that
// ConnectPa returned, so the request is tied to that connection.
std::string ReadElement(const std::string& cr, int slot, int index)
{
    return "<ReadRequest communicationReference=\"" + cr + "\" slot=\"" + std::to_string(slot) + "\" index=\"" +
           std::to_string(index) + "\"/>";
}
// hex goes into byteArray as given, so the caller must pass the upper-case two-digit form that
// PaTextHex produces.
std::string WriteElement(const std::string& cr, int slot, int index, const std::string& hex)
{
    return "<WriteRequest communicationReference=\"" + cr + "\" slot=\"" + std::to_string(slot) + "\" index=\"" +
           std::to_string(index) + "\"><fdt:CommunicationData byteArray=\"" + hex + "\"/></WriteRequest>";
}

// An attribute of the first element that has it.
std::string Attribute(const std::u16string& xml, const std::string& name)
{
    std::smatch match;
    const std::string text = Narrow(xml);
    if (!std::regex_search(text, match, std::regex(" " + name + "=\"([^\"]*)\"")))
        return "<none>";
    return match[1];
}

// The upper-case hex text of a blank-padded PA string, as byteArray carries it.
std::string PaTextHex(const std::string& text, size_t size)
{
    // resize pads short text with blanks up to size and cuts longer text. For example, "TT-102"
    // with size 32 becomes 6 characters and 26 blanks, which gives 64 hex digits: 54542D313032
    // followed by 26 pairs of 20.
    std::string padded = text;
    padded.resize(size, ' ');
    std::string hex;
    // Each byte is read as unsigned char, so a byte above 0x7F prints as two hex digits and is not
    // sign-extended.
    for (unsigned char c : padded) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    return hex;
}

// Every request takes a fresh invoke id as GUID text, so the responses can be matched to their
// requests through their first argument.
std::u16string NewInvoke() { return std::u16string(CCmGuid(true).ToString().c_str()); }

// The event thread's id, read by an event on it.
DWORD EventThreadId()
{
    // The probe is fired as an event, so Execute runs on the event thread. id.get() blocks until
    // it has run. Without a manager the function returns 0, and the thread-id comparisons that use
    // it then fail.
    struct Probe : CevEvent {
        std::promise<DWORD> id;
        void Execute() override { id.set_value(GetCurrentThreadId()); }
    };
    CCmRef<CevManager> manager = CevManager::GetInstance();
    if (!manager)
        return 0;
    CCmRef<Probe> probe(new Probe);
    std::future<DWORD> id = probe->id.get_future();
    manager->Fire(CCmRef<CevEvent>(probe.Get()));
    return id.get();
}

// Builds a zero-based VT_UI1 vector holding one element per address. The caller owns the array and
// destroys it after StartScan.
SAFEARRAY* AddressArray(const std::vector<BYTE>& values)
{
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        LONG index = static_cast<LONG>(i);
        BYTE value = values[i];
        SafeArrayPutElement(array, &index, &value);
    }
    return array;
}

class DtmOnTheBus : public RealBusTest {
protected:
    // The device is added before the DTM goes online. Its tag TT-101 is what the fault test reads
    // back. A fatal failure in the base SetUp, or a missing channel or communication interface,
    // ends the test before its body runs.
    void SetUp() override
    {
        RealBusTest::SetUp();
        if (HasFatalFailure())
            return;
        device_ = &AddDevice(u"PT100_1", u"TT-101", kPaStation);
        dtm_ = &Online();
        channel_ = FrameChannel(*dtm_);
        ASSERT_TRUE(channel_);
        fdt_ = channel_.As<IFdtCommunication>();
        ASSERT_TRUE(fdt_);
    }

    // The device DTM's request; the channel's acceptance.
    bool Connect(const std::u16string& invoke, int busAddress)
    {
        // accepted starts at VARIANT_FALSE, so a call that never sets it counts as refused.
        VARIANT_BOOL accepted = VARIANT_FALSE;
        const std::u16string request =
            Document("<ConnectRequest api=\"0\" busAddress=\"" + std::to_string(busAddress) + "\"/>");
        EXPECT_EQ(device_->Connect(fdt_.Get(), invoke, request, &accepted), S_OK);
        return accepted == VARIANT_TRUE;
    }
    bool Transaction(const std::u16string& invoke, const std::string& body)
    {
        VARIANT_BOOL accepted = VARIANT_FALSE;
        EXPECT_EQ(device_->Transaction(fdt_.Get(), invoke, Document(body), &accepted), S_OK);
        return accepted == VARIANT_TRUE;
    }
    bool Disconnect(const std::u16string& invoke, const std::string& cr)
    {
        VARIANT_BOOL accepted = VARIANT_FALSE;
        EXPECT_EQ(device_->Disconnect(fdt_.Get(), invoke,
                                      Document("<DisconnectRequest communicationReference=\"" + cr + "\"/>"), &accepted),
                  S_OK);
        return accepted == VARIANT_TRUE;
    }
    // A connection to the PA device; its communication reference.
    std::string ConnectPa()
    {
        const std::u16string invoke = NewInvoke();
        EXPECT_TRUE(Connect(invoke, kPaStation));
        EXPECT_TRUE(WaitForCalls("OnConnectResponse", 1));
        const auto responses = log_.CallsOf("OnConnectResponse");
        if (responses.empty())
            return "<none>";
        EXPECT_EQ(responses.back().arguments.at(0), invoke);
        return Attribute(CheckedXml(responses.back()), "communicationReference");
    }

    // Set in SetUp from what AddDevice, Online and FrameChannel returned. They stay null or empty
    // if SetUp stopped early.
    fdtframe::FakeDeviceDtm* device_ = nullptr;
    Dtm* dtm_ = nullptr;
    ComPtr<IFdtChannel> channel_;
    ComPtr<IFdtCommunication> fdt_;
};

// One I/O channel for board 0, in the running state, and exactly one online state change reported
// to the frame.
TEST_F(DtmOnTheBus, TheFrameTakesTheDtmOnlineOnBoardZero)
{
    const CCmRef<CioManager> manager = CioManager::GetInstance();
    ASSERT_TRUE(manager);
    const CioManager::ChannelArray channels = manager->GetChannels();
    ASSERT_EQ(channels.GetCount(), 1u);
    EXPECT_EQ(std::u16string(channels.GetAt(0)->GetBoardName().c_str()), kBoardName);
    EXPECT_EQ(CioChannelTestAccess::State(*channels.GetAt(0)), IO_STATE_RUNNING);
    ASSERT_EQ(log_.CallsOf("OnOnlineStateChanged").size(), 1u);
    // The board's DP master joined the segment with the data set's address.
    EXPECT_TRUE(Eventually([&] { return Bus().MasterParameters(static_cast<uint8_t>(dtm_->gate->GetDataSet()->GetConfiguration().MasterAddress)).has_value(); }));
}

TEST_F(DtmOnTheBus, ADeviceDtmReadsAndWritesThePaDeviceInOrderOnTheEventThread)
{
    const std::string cr = ConnectPa();
    // 36 characters is the text of a GUID without braces: 32 hex digits and 4 hyphens.
    ASSERT_EQ(cr.size(), 36u);
    const DWORD eventThread = EventThreadId();
    EXPECT_EQ(log_.CallsOf("OnConnectResponse").back().threadId, eventThread);
    EXPECT_EQ(Attribute(log_.CallsOf("OnConnectResponse").back().xml, "busAddress"), std::to_string(kPaStation));

    // Three transactions at once: the directory, a new tag, the tag read back.
    const int tagIndex = seg::kPaPhysicalBlockIndex + seg::pb::kTagDesc;
    // All three requests are sent before any wait, so they are pending together. The loop then
    // proves that the responses come back in request order, by invoke id.
    const std::vector<std::u16string> invokes = {NewInvoke(), NewInvoke(), NewInvoke()};
    ASSERT_TRUE(Transaction(invokes[0], ReadElement(cr, seg::kPaDirectorySlot, 0)));
    ASSERT_TRUE(Transaction(invokes[1], WriteElement(cr, seg::kPaPhysicalBlockSlot, tagIndex, PaTextHex("TT-102", 32))));
    ASSERT_TRUE(Transaction(invokes[2], ReadElement(cr, seg::kPaPhysicalBlockSlot, tagIndex)));
    ASSERT_TRUE(WaitForCalls("OnTransactionResponse", 3));

    const auto responses = log_.CallsOf("OnTransactionResponse");
    ASSERT_EQ(responses.size(), 3u);
    for (size_t i = 0; i < responses.size(); ++i) {
        EXPECT_EQ(responses[i].arguments.at(0), invokes[i]) << "response " << i << " out of order";
        EXPECT_EQ(responses[i].threadId, eventThread);
        const std::u16string xml = CheckedXml(responses[i]);
        EXPECT_EQ(Attribute(xml, "communicationReference"), cr);
        EXPECT_EQ(Attribute(xml, "errorCode"), "") << Narrow(xml);
    }
    EXPECT_NE(Narrow(responses[0].xml).find("<ReadResponse"), std::string::npos);
    EXPECT_NE(Attribute(responses[0].xml, "byteArray"), "");   // the directory header
    EXPECT_NE(Narrow(responses[1].xml).find("<WriteResponse"), std::string::npos);
    // The read returns the written tag, so the write was carried out before the read queued after
    // it.
    EXPECT_EQ(Attribute(responses[2].xml, "byteArray"), PaTextHex("TT-102", 32));

    // A normal disconnect answers its own invoke on the event thread and causes no OnAbort.
    const std::u16string bye = NewInvoke();
    ASSERT_TRUE(Disconnect(bye, cr));
    ASSERT_TRUE(WaitForCalls("OnDisconnectResponse", 1));
    const auto disconnected = log_.CallsOf("OnDisconnectResponse").back();
    EXPECT_EQ(disconnected.arguments.at(0), bye);
    EXPECT_EQ(disconnected.threadId, eventThread);
    // Called only for the checks CheckedXml makes on the document; its result is not needed.
    CheckedXml(disconnected);
    EXPECT_EQ(log_.Count("OnAbort"), 0u);
}

// The injected fault makes only reads of the tag's slot and index fail. The three error bytes come
// back as errorCode "80B607", and byteArray stays present but empty.
TEST_F(DtmOnTheBus, ADpv1ReadErrorGivesAReadResponseWithTheThreeErrorBytesAndNoData)
{
    seg::Dpv1Fault fault;
    fault.operation = seg::Dpv1Operation::Read;
    fault.slot = seg::kPaPhysicalBlockSlot;
    fault.index = seg::kPaPhysicalBlockIndex + seg::pb::kTagDesc;
    fault.error = {0x80, 0xB6, 0x07};   // access denied
    ASSERT_TRUE(Bus().InjectDpv1Fault(kPaStation, fault));

    const std::string cr = ConnectPa();
    const std::u16string invoke = NewInvoke();
    // fault.index is optional and is set above, so dereferencing it is valid here.
    ASSERT_TRUE(Transaction(invoke, ReadElement(cr, seg::kPaPhysicalBlockSlot, *fault.index)));
    ASSERT_TRUE(WaitForCalls("OnTransactionResponse", 1));
    const auto response = log_.CallsOf("OnTransactionResponse").back();
    EXPECT_EQ(response.arguments.at(0), invoke);
    const std::u16string xml = CheckedXml(response);
    EXPECT_NE(Narrow(xml).find("<ReadResponse"), std::string::npos) << Narrow(xml);
    EXPECT_EQ(Attribute(xml, "errorCode"), "80B607");
    EXPECT_EQ(Attribute(xml, "byteArray"), "");
    // The connection stays: the next read works.
    Bus().ClearDpv1Faults(kPaStation);
    ASSERT_TRUE(Transaction(NewInvoke(), ReadElement(cr, seg::kPaPhysicalBlockSlot, *fault.index)));
    ASSERT_TRUE(WaitForCalls("OnTransactionResponse", 2));
    EXPECT_EQ(Attribute(log_.CallsOf("OnTransactionResponse").back().xml, "byteArray"), PaTextHex("TT-101", 32));
}

// The data set limits the frame's scan to addresses 2 to 12. The expected stations 3, 4 and 10 are
// those of the fixture's segment within that range.
TEST_F(DtmOnTheBus, AFrameScanReportsProgressFirstAndTheStationsInATopologyScan)
{
    CdsDataSetPtr dataSet = dtm_->gate->GetDataSet();
    dataSet->SetScanStartAddress(2);
    dataSet->SetScanEndAddress(12);
    const std::u16string invoke = NewInvoke();
    VARIANT_BOOL accepted = VARIANT_FALSE;
    ASSERT_EQ(channel_.As<IFdtChannelSubTopology>()->ScanRequest(Text(invoke), &accepted), S_OK);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(WaitForCalls("OnScanResponse", 1));

    const std::vector<std::string> methods = log_.Methods();
    // Methods are listed in call order. WaitForCalls has ensured that OnScanResponse is present,
    // so comparing the iterators shows that progress came first.
    const auto firstProgress = std::find(methods.begin(), methods.end(), "OnProgress");
    const auto response = std::find(methods.begin(), methods.end(), "OnScanResponse");
    ASSERT_NE(firstProgress, methods.end());
    EXPECT_LT(firstProgress, response);
    const auto scan = log_.CallsOf("OnScanResponse").back();
    EXPECT_EQ(scan.arguments.at(0), invoke);
    const std::string xml = Narrow(CheckedXml(scan));
    EXPECT_NE(xml.find("TopologyScan"), std::string::npos);
    std::set<std::string> found;
    // Collects the busAddress of each ProfibusDevice element. A set makes order and repeats
    // irrelevant.
    const std::regex address("ProfibusDevice[^>]* busAddress=\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), address); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1]);
    EXPECT_EQ(found, (std::set<std::string>{"3", "4", "10"})) << xml;
}

// Scanning addresses 3, 5 and 10 gives StationFound for 3 and 10 and one NoStationFound for 5.
// Argument 1 of StationFound is the address.
TEST_F(DtmOnTheBus, AClientScanCompletesAndItsStopGivesScanErrorAbort)
{
    auto events = ComPtr<fdtframe::RecordingBusScanEvents>::Adopt(new fdtframe::RecordingBusScanEvents(log_));
    ComPtr<IQuamberBusScan> scan = channel_.As<IQuamberBusScan>();
    ASSERT_TRUE(scan);
    SAFEARRAY* few = AddressArray({3, 5, 10});
    ASSERT_EQ(scan->StartScan(Text(NewInvoke()), few, events.Get()), S_OK);
    SafeArrayDestroy(few);
    ASSERT_TRUE(WaitForCalls("ScanComplete", 1));
    std::set<std::u16string> stations;
    for (const auto& call : log_.CallsOf("StationFound"))
        stations.insert(call.arguments.at(1));
    EXPECT_EQ(stations, (std::set<std::u16string>{u"3", u"10"}));
    EXPECT_EQ(log_.Count("NoStationFound"), 1u);

    // A scan of the whole bus, stopped at once.
    std::vector<BYTE> all;
    // The loop variable is a BYTE, but the bound 126 ends the loop at 127, well below the type's
    // limit. That gives 127 addresses, from 0 to 126.
    for (BYTE a = 0; a <= 126; ++a)
        all.push_back(a);
    SAFEARRAY* whole = AddressArray(all);
    const std::u16string invoke = NewInvoke();
    ASSERT_EQ(scan->StartScan(Text(invoke), whole, events.Get()), S_OK);
    SafeArrayDestroy(whole);
    // StopScan comes right after the start, before results for 127 addresses can all arrive. It
    // ends with ScanError for this invoke carrying E_ABORT, shown as 0x80004004.
    ASSERT_EQ(scan->StopScan(), S_OK);
    ASSERT_TRUE(WaitForCalls("ScanError", 1));
    const auto error = log_.CallsOf("ScanError").back();
    EXPECT_EQ(error.arguments.at(0), invoke);
    EXPECT_EQ(Narrow(error.arguments.at(1)), "0x80004004");
    // Still one ScanComplete: the stopped scan never completed.
    EXPECT_EQ(log_.Count("ScanComplete"), 1u);
}

} // namespace
} // namespace io::testing
