// The channel's communication end to end on the test frame: device DTMs
// (FDT requests and responses) and the DTM's own clients over a fake I/O
// channel that answers inside the request or from a worker thread of its
// own; bus scans, address settings and bus errors.
#include "Quamber/Communication/Channel.h"
#include "Platform/Base/Clock.h"
#include "Platform/Testing/TestNames.h"
#include "Quamber/Communication/tests/DocumentSupport.h"
#include "Quamber/Communication/tests/EventSupport.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Core/tests/DataSetSupport.h"
#include "Simulation/FdtFrame/FakeClients.h"
#include "Simulation/FdtFrame/FakeDeviceDtm.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace coretest;
using fdtframe::FakeIoRequest;

// Widens each char to one char16_t, which fits the ASCII-only documents built here.
std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }
using commtest::Attribute;
using commtest::Holds;
using commtest::Narrow;

// ---- request documents ----

std::u16string Document(const std::string& body)
{
    // Wraps a body in the FDT root element with the DPV1 communication and data-type schemas, the
    // form that LastXml checks with checker_.
    return U16("<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTProfibusDPV1CommunicationSchema.xml\" "
               "xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" +
               body + "</FDT>");
}
std::u16string ConnectXml(int busAddress, int api = 0, const std::string& children = "")
{
    // children are placed inside ConnectRequest, for example the network-address elements of the
    // network-address test. The api defaults to 0.
    return Document("<ConnectRequest api=\"" + std::to_string(api) + "\" busAddress=\"" + std::to_string(busAddress) +
                    "\">" + children + "</ConnectRequest>");
}
std::u16string DisconnectXml(const std::string& cr)
{
    return Document("<DisconnectRequest communicationReference=\"" + cr + "\"/>");
}
std::string ReadElement(const std::string& cr, int slot = 1, int index = 2)
{
    // Defaults to slot 1 and index 2. The read test passes 4 and 9 so it can see them echoed in
    // the response.
    return "<ReadRequest communicationReference=\"" + cr + "\" slot=\"" + std::to_string(slot) + "\" index=\"" +
           std::to_string(index) + "\"/>";
}
std::string WriteElement(const std::string& cr, const std::string& hex = "0A0B")
{
    // Always slot 1 and index 3. The hex text reaches the board as bytes, so "CAFE" arrives as
    // 0xCA 0xFE.
    return "<WriteRequest communicationReference=\"" + cr +
           "\" slot=\"1\" index=\"3\"><fdt:CommunicationData byteArray=\"" + hex + "\"/></WriteRequest>";
}
std::u16string AbortXml(const std::string& cr)
{
    return Document("<Abort communicationReference=\"" + cr + "\"/>");
}

// ---- a fake board behind the fake I/O channel ----

// Runs what the board reports on a thread of its own, in order.
class BoardWorker {
public:
    // m_thread is the last member, so the mutex, condition and queue are built before Loop starts
    // on the new thread.
    BoardWorker() : m_thread([this] { Loop(); }) {}
    ~BoardWorker()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // m_stop is set under the lock, so Loop cannot miss it between its check and its wait.
            m_stop = true;
        }
        m_changed.notify_all();
        // Loop returns only once the queue is empty, so everything posted before destruction still
        // runs before the join returns.
        m_thread.join();
    }
    void Post(std::function<void()> work)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_work.push_back(std::move(work));
        }
        m_changed.notify_all();
    }
    // Returns once everything posted so far has run.
    void Flush()
    {
        std::promise<void> done;
        // Tasks run in posting order, so this marker runs after every earlier task. The promise
        // stays on this stack until the wait returns.
        Post([&] { done.set_value(); });
        done.get_future().wait();
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            // Wakes for new work or for stop; a stop ends the loop only when the queue is empty.
            m_changed.wait(guard, [&] { return m_stop || !m_work.empty(); });
            if (m_work.empty())
                return;
            std::function<void()> work = std::move(m_work.front());
            m_work.pop_front();
            // The lock is released while a task runs, so Post can be called from inside a task
            // without blocking.
            guard.unlock();
            work();
            guard.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_work;
    bool m_stop = false;
    plat::clock::Thread m_thread;
};

// What the stations on the simulated bus answer.
struct Bus {
    // Stations 3, 5 and 7 answer a scan with these ident numbers; every other address gets
    // NoStationFound.
    std::map<LONG, LONG> stations{{3, 0x0A11}, {5, 0x0B22}, {7, 0x0C33}};   // address -> ident number
    std::vector<BYTE> data{0x01, 0x02, 0x03};
    // The three DPV1 error bytes carried by every answered connect, read and write.
    BYTE errorBytes[3] = {0, 0, 0};
    ULONG commError = 0;
    // The local status and commError go into every completion; the outcome tests set them after
    // connecting.
    HRESULT local = S_OK;
    // When false, a scan with addresses reports each address but sends no ScanComplete, so the
    // scan keeps running.
    bool finishScans = true;
    // Transaction id of the address setting still unanswered, 0 when none is.
    LONG pendingSetAddress = 0;
};

// Answers a request as the board would, through the sink.
void Answer(Bus& bus, const FakeIoRequest& r, CioResponseSink& sink)
{
    const BYTE* e = bus.errorBytes;
    switch (r.kind) {
    case FakeIoRequest::Connect:
        // 240 is the maximum data unit length. The tests read it back as maxLenDataUnit and as the
        // length of each read.
        sink.ConnectComplete(r.transactionId, bus.local, bus.commError, e[0], e[1], e[2], 240);
        break;
    case FakeIoRequest::Disconnect:
        // A disconnect with id 0 gets no completion. The abort and lost-station tests see their
        // disconnects arrive with id 0.
        if (r.transactionId != 0)
            sink.DisconnectComplete(r.transactionId, bus.local, bus.commError);
        break;
    case FakeIoRequest::Read: {
        CCmByteBuffer data;
        data.Assign(bus.data.data(), static_cast<ULONG>(bus.data.size()));
        sink.ReadComplete(r.transactionId, bus.local, bus.commError, e[0], e[1], e[2], data);
        break;
    }
    case FakeIoRequest::Write:
        sink.WriteComplete(r.transactionId, bus.local, bus.commError, e[0], e[1], e[2]);
        break;
    case FakeIoRequest::RunScan: {
        // Each address is reported with its index i and the count n. For addresses {3, 4, 5}:
        // StationFound at 0/3, NoStationFound at 1/3, StationFound at 2/3.
        const LONG n = static_cast<LONG>(r.addresses.size());
        for (LONG i = 0; i < n; ++i) {
            TioStationInfo info;
            info.Address.BusAddress = r.addresses[static_cast<size_t>(i)];
            const auto found = bus.stations.find(info.Address.BusAddress);
            if (found != bus.stations.end()) {
                info.IdentNumber = found->second;
                sink.StationFound(info, i, n);
            } else {
                sink.NoStationFound(info.Address, 0x11, i, n);
            }
        }
        // An empty scan always completes, even with finishScans false.
        if (bus.finishScans || n == 0)
            sink.ScanComplete(S_OK);
        break;
    }
    case FakeIoRequest::StopScan:
        break;
    case FakeIoRequest::SetAddress:
        // The board keeps only the newest setting.
        if (bus.pendingSetAddress)
            sink.SetAddressComplete(bus.pendingSetAddress, E_ABORT, 0);
        // The newest setting stays unanswered until a test completes it through the sink.
        bus.pendingSetAddress = r.transactionId;
        break;
    }
}

// AtOnce answers inside the request on the calling thread; FromWorker answers later from a
// BoardWorker thread.
enum class Pace { AtOnce, FromWorker };

// Lets gtest print the pace by name in messages about parameterized tests.
void PrintTo(Pace pace, std::ostream* os) { *os << (pace == Pace::AtOnce ? "AtOnce" : "FromWorker"); }

class ChannelCommunication : public DataSetTest {
protected:
    // Before any test sends a request, the data set names board Board0, the channel is created,
    // initialized and running, and the DTM is online.
    void SetUp() override
    {
        DataSetTest::SetUp();
        NewDataSet();
        dataSet_->SetBoardName(u"Board0");
        channel_ = CcChannel::Create();
        channel_->Initialize(Gate());
        channel_->Run();
        SetState(DTM_STATE_ONLINE);
        device_ = plat::com::ComPtr<fdtframe::FakeDeviceDtm>::Adopt(new fdtframe::FakeDeviceDtm(log_));
        device2_ = plat::com::ComPtr<fdtframe::FakeDeviceDtm>::Adopt(new fdtframe::FakeDeviceDtm(log_));
        client_ = plat::com::ComPtr<fdtframe::RecordingCommunicationEvents>::Adopt(
            new fdtframe::RecordingCommunicationEvents(log_));
        // Default pace: every request is answered inside the call.
        Pace(Pace::AtOnce);
    }
    void TearDown() override
    {
        // Answers still queued on the worker are delivered first. Stop can fire events of its own,
        // as the stop tests show, so the event thread is drained again after it.
        if (worker_)
            worker_->Flush();
        Drain();
        // Exceptions from Stop are swallowed so teardown always gets through; several tests have
        // already stopped the channel.
        try {
            channel_->Stop();
        } catch (...) {
        }
        Drain();
        // The worker is joined, with its queue empty, before the channel is released.
        worker_.reset();
        channel_ = nullptr;
        DataSetTest::TearDown();
    }

    void SetState(ULONG state)
    {
        // Moves the environment to state through one begin/end transition pair.
        environment_->BeginTransition();
        environment_->EndTransition(state);
    }
    void Pace(enum Pace pace)
    {
        if (pace == Pace::AtOnce) {
            Board0().SetResponder([this](const FakeIoRequest& r, CioResponseSink& sink) {
                Answer(bus_, r, sink);
                return S_OK;
            });
            return;
        }
        worker_ = std::make_unique<BoardWorker>();
        // The answer runs later on the worker. The CCmRef keeps the sink referenced while the task
        // exists, and r is copied because the responder has returned by then.
        Board0().SetResponder([this](const FakeIoRequest& r, CioResponseSink& sink) {
            CCmRef<CioResponseSink> keep(&sink);
            worker_->Post([this, r, keep] { Answer(bus_, r, *keep); });
            return S_OK;
        });
    }
    fdtframe::FakeIoChannel& Board0() { return Io().Channel(0); }
    IFdtCommunication* Fdt() { return static_cast<IFdtCommunication*>(channel_.Get()); }
    IQuamberCommunication* Client() { return static_cast<IQuamberCommunication*>(channel_.Get()); }

    // Everything fired so far has been delivered.
    void Drain()
    {
        // Worker first: its answers can fire events, which DrainEventThread then delivers.
        if (worker_)
            worker_->Flush();
        evtest::DrainEventThread();
    }
    std::vector<fdtframe::FrameCall> Delivered(const char* method)
    {
        Drain();
        return log_.CallsOf(method);
    }
    // The XML of the last delivery of the method, checked against the schemas.
    std::u16string LastXml(const char* method)
    {
        const auto calls = Delivered(method);
        if (calls.empty())
            return u"<none>";
        const std::u16string xml = calls.back().xml;
        // An empty string means the XML passed the schema check; any error text fails the test and
        // prints the XML.
        EXPECT_EQ(checker_->Check(xml), u"") << Narrow(xml);
        return xml;
    }

    // A device DTM's connection to the station; its communication reference.
    std::string ConnectDevice(fdtframe::FakeDeviceDtm& device, int busAddress, int api = 0)
    {
        VARIANT_BOOL accepted = VARIANT_FALSE;
        EXPECT_EQ(device.Connect(Fdt(), NewInvoke(), ConnectXml(busAddress, api), &accepted), S_OK);
        EXPECT_EQ(accepted, VARIANT_TRUE);
        // The reference comes from the last OnConnectResponse. With FromWorker, the drain inside
        // LastXml waits until the worker has answered.
        return Attribute(LastXml("OnConnectResponse"), "communicationReference");
    }
    std::string ConnectClient(BYTE busAddress)
    {
        EXPECT_EQ(Client()->Connect(CCmBstr(CCmString(NewInvoke().c_str())), busAddress, 0, client_.Get()), S_OK);
        const auto calls = Delivered("ConnectComplete");
        return calls.empty() ? "<none>" : Narrow(calls.back().arguments.at(1));
    }
    VARIANT_BOOL Transaction(fdtframe::FakeDeviceDtm& device, const std::string& body)
    {
        VARIANT_BOOL accepted = VARIANT_FALSE;
        EXPECT_EQ(device.Transaction(Fdt(), NewInvoke(), Document(body), &accepted), S_OK);
        return accepted;
    }
    VARIANT_BOOL DisconnectDevice(fdtframe::FakeDeviceDtm& device, const std::string& cr)
    {
        VARIANT_BOOL accepted = VARIANT_FALSE;
        EXPECT_EQ(device.Disconnect(Fdt(), NewInvoke(), DisconnectXml(cr), &accepted), S_OK);
        return accepted;
    }
    // A fresh GUID for each call, so every request carries its own invoke id.
    std::u16string NewInvoke() { return std::u16string(CCmGuid(true).ToString().c_str()); }
    size_t RequestsOf(FakeIoRequest::Kind kind) { return Board0().RequestsOf(kind).size(); }

    CcChannelPtr channel_;
    Bus bus_;
    std::unique_ptr<BoardWorker> worker_;
    plat::com::ComPtr<fdtframe::FakeDeviceDtm> device_;
    plat::com::ComPtr<fdtframe::FakeDeviceDtm> device2_;
    plat::com::ComPtr<fdtframe::RecordingCommunicationEvents> client_;
};

// Each test runs once per pace. SetUp installs the chosen responder after the base SetUp has
// installed AtOnce.
class ChannelCommunicationPaced : public ChannelCommunication, public testing::WithParamInterface<enum Pace> {
protected:
    void SetUp() override
    {
        ChannelCommunication::SetUp();
        Pace(GetParam());
    }
};

// ---- connections and transactions ----

TEST_P(ChannelCommunicationPaced, DeviceConnectsReadsWritesAndDisconnectsOnTheEventThread)
{
    // Bus address 5 with API 2. The reference returned is a GUID string of 36 characters.
    const std::string cr = ConnectDevice(*device_.Get(), 5, 2);
    const std::u16string connected = LastXml("OnConnectResponse");
    EXPECT_EQ(Attribute(connected, "busAddress"), "5");
    EXPECT_EQ(Attribute(connected, "api"), "2");
    EXPECT_EQ(Attribute(connected, "maxLenDataUnit"), "240");
    EXPECT_EQ(cr.size(), 36u);
    // The response arrived on a different thread from the test's, the event thread.
    EXPECT_NE(log_.CallsOf("OnConnectResponse").back().threadId, GetCurrentThreadId());

    EXPECT_EQ(Transaction(*device_.Get(), ReadElement(cr, 4, 9)), VARIANT_TRUE);
    const std::u16string read = LastXml("OnTransactionResponse");
    EXPECT_TRUE(Holds(read, "ReadResponse"));
    EXPECT_EQ(Attribute(read, "slot"), "4");
    EXPECT_EQ(Attribute(read, "index"), "9");
    EXPECT_EQ(Attribute(read, "byteArray"), "010203");
    const auto reads = Board0().RequestsOf(FakeIoRequest::Read);
    ASSERT_EQ(reads.size(), 1u);
    // The read asks for the connection's maximum data unit, the 240 reported by the connect.
    EXPECT_EQ(reads[0].length, 240u);

    EXPECT_EQ(Transaction(*device_.Get(), WriteElement(cr, "CAFE")), VARIANT_TRUE);
    EXPECT_TRUE(Holds(LastXml("OnTransactionResponse"), "WriteResponse"));
    const auto writes = Board0().RequestsOf(FakeIoRequest::Write);
    ASSERT_EQ(writes.size(), 1u);
    // The hex text "CAFE" from the document reached the board as two bytes.
    EXPECT_EQ(writes[0].data, (std::vector<BYTE>{0xCA, 0xFE}));

    EXPECT_EQ(DisconnectDevice(*device_.Get(), cr), VARIANT_TRUE);
    const std::u16string disconnected = LastXml("OnDisconnectResponse");
    EXPECT_TRUE(Holds(disconnected, "DisconnectResponse"));
    EXPECT_EQ(Attribute(disconnected, "communicationReference"), cr);
    EXPECT_EQ(RequestsOf(FakeIoRequest::Disconnect), 1u);

    // The reference is gone: a read on it is refused.
    EXPECT_EQ(Transaction(*device_.Get(), ReadElement(cr)), VARIANT_FALSE);
}

TEST_P(ChannelCommunicationPaced, ClientConnectsReadsWritesAndDisconnects)
{
    // The client connects to station 7. ConnectComplete carries the reference as its second
    // argument and 240 as its third.
    const std::string cr = ConnectClient(7);
    ASSERT_EQ(cr.size(), 36u);
    EXPECT_EQ(Narrow(log_.CallsOf("ConnectComplete").back().arguments.at(2)), "240");
    const CCmBstr reference(CCmString(U16(cr).c_str()));
    EXPECT_EQ(Client()->Read(CCmBstr(CCmString(NewInvoke().c_str())), reference, 1, 2), S_OK);
    ASSERT_EQ(Delivered("ReadComplete").size(), 1u);
    EXPECT_EQ(Narrow(log_.CallsOf("ReadComplete")[0].arguments.at(1)), "010203");
    EXPECT_EQ(Client()->Write(CCmBstr(CCmString(NewInvoke().c_str())), reference, 1, 2, CCmBstr(CCmString(u"0102"))),
              S_OK);
    EXPECT_EQ(Delivered("WriteComplete").size(), 1u);
    EXPECT_EQ(Client()->Disconnect(CCmBstr(CCmString(NewInvoke().c_str())), reference), S_OK);
    EXPECT_EQ(Delivered("DisconnectComplete").size(), 1u);
    EXPECT_EQ(RequestsOf(FakeIoRequest::Disconnect), 1u);
}

INSTANTIATE_TEST_SUITE_P(Paces, ChannelCommunicationPaced, testing::Values(Pace::AtOnce, Pace::FromWorker),
                         [](const testing::TestParamInfo<enum Pace>& info) {
                             return info.param == Pace::AtOnce ? std::string("AtOnce") : std::string("FromWorker");
                         });

TEST_F(ChannelCommunication, TheResponseMayArriveBeforeConnectRequestReturns)
{
    // The board answers inside the request: the device DTM hears of its
    // connection on the event thread while ConnectRequest has not returned.
    std::promise<void> delivered;
    std::future<void> seen = delivered.get_future();
    Board0().SetResponder([&](const FakeIoRequest& r, CioResponseSink& sink) {
        Answer(bus_, r, sink);
        // Answer has already fired the completion. The responder then blocks until the event
        // thread delivers it, while Connect is still inside the board request.
        EXPECT_TRUE(log_.WaitFor("OnConnectResponse", 1));
        return S_OK;
    });
    VARIANT_BOOL accepted = VARIANT_FALSE;
    EXPECT_EQ(device_->Connect(Fdt(), NewInvoke(), ConnectXml(5), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_TRUE);
    EXPECT_EQ(Attribute(LastXml("OnConnectResponse"), "busAddress"), "5");
}

TEST_F(ChannelCommunication, AConnectionSharedWithAnEqualStationIsDisconnectedWithoutTheBoard)
{
    const std::string first = ConnectDevice(*device_.Get(), 5);
    const std::string second = ConnectDevice(*device2_.Get(), 5);
    const std::string otherApi = ConnectDevice(*device2_.Get(), 5, 1);   // same bus address, other API
    // Two devices at bus address 5 with API 0 get different references. The API 1 connection
    // counts as a different station.
    EXPECT_NE(first, second);

    // Equal stations share one board connection. The board sees a disconnect only when the last
    // connection to that station goes.
    EXPECT_EQ(DisconnectDevice(*device_.Get(), first), VARIANT_TRUE);
    EXPECT_EQ(Delivered("OnDisconnectResponse").size(), 1u);
    EXPECT_EQ(RequestsOf(FakeIoRequest::Disconnect), 0u);

    EXPECT_EQ(DisconnectDevice(*device2_.Get(), otherApi), VARIANT_TRUE);
    EXPECT_EQ(RequestsOf(FakeIoRequest::Disconnect), 1u);
    EXPECT_EQ(DisconnectDevice(*device2_.Get(), second), VARIANT_TRUE);
    EXPECT_EQ(RequestsOf(FakeIoRequest::Disconnect), 2u);
    EXPECT_EQ(Delivered("OnDisconnectResponse").size(), 3u);
}

// ---- outcomes ----

struct OutcomeCase {
    const char* name;
    HRESULT local;
    ULONG commError;
    // The DPV1 error bytes the board reports.
    BYTE bytes[3];
    // What the device DTM reads: the errorCode, or "CommunicationError".
    const char* deviceSees;
    // What the client hears: "ReadComplete" or "TransactionError".
    const char* clientHears;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class ChannelOutcome : public ChannelCommunication, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(ChannelOutcome, ReachesDeviceAndClientInTheirForms)
{
    const OutcomeCase& c = GetParam();
    const std::string deviceCr = ConnectDevice(*device_.Get(), 5);
    const std::string clientCr = ConnectClient(5);
    // Set after connecting, so the connects themselves succeed.
    bus_.local = c.local;
    bus_.commError = c.commError;
    std::copy(std::begin(c.bytes), std::end(c.bytes), bus_.errorBytes);

    EXPECT_EQ(Transaction(*device_.Get(), ReadElement(deviceCr)), VARIANT_TRUE);
    const std::u16string xml = LastXml("OnTransactionResponse");
    if (std::string(c.deviceSees) == "CommunicationError") {
        EXPECT_TRUE(Holds(xml, "CommunicationError")) << Narrow(xml);
        EXPECT_EQ(Attribute(xml, "communicationError"), "abort");
    } else {
        EXPECT_EQ(Attribute(xml, "errorCode"), c.deviceSees);
        // A refusal carries no data.
        EXPECT_EQ(Attribute(xml, "byteArray"), std::string(c.deviceSees).empty() ? "010203" : "");
    }

    EXPECT_EQ(Client()->Read(CCmBstr(CCmString(NewInvoke().c_str())), CCmBstr(CCmString(U16(clientCr).c_str())), 1,
                             2),
              S_OK);
    Drain();
    // The client hears exactly one event: ReadComplete on success, TransactionError in every other
    // case.
    EXPECT_EQ(log_.Count(c.clientHears), 1u);
}

// Precedence shown by the cases: a local error beats the DPV1 bytes, and the bytes beat a
// communication error. A timeout is treated as a local error, and a success carries the bus data.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ChannelOutcome,
    testing::Values(OutcomeCase{"Success", S_OK, 0, {0, 0, 0}, "", "ReadComplete"},
                    OutcomeCase{"Dpv1BytesWinOverCommunicationError", S_OK, 0x33, {0x80, 0xB0, 0x00}, "80B000",
                                "TransactionError"},
                    OutcomeCase{"CommunicationError", S_OK, 0x33, {0, 0, 0}, "CommunicationError", "TransactionError"},
                    OutcomeCase{"LocalErrorWinsOverBytes", E_ABORT, 0, {0x80, 0xB0, 0x00}, "CommunicationError",
                                "TransactionError"},
                    OutcomeCase{"TimeOut", HRESULT_FROM_WIN32(ERROR_TIMEOUT), 0, {0, 0, 0}, "CommunicationError",
                                "TransactionError"}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// ---- edge cases of requests ----

struct WriteRefusalCase {
    const char* name;
    const char16_t* value;
    bool knownReference;
    bool online;
    HRESULT board;   // what the I/O channel answers the write
    HRESULT expected;
};

void PrintTo(const WriteRefusalCase& c, std::ostream* os) { *os << c.name; }

class ClientWriteRefusal : public ChannelCommunication, public testing::WithParamInterface<WriteRefusalCase> {};

TEST_P(ClientWriteRefusal, FailsWithItsCodeAndLeavesNoTransaction)
{
    const WriteRefusalCase& c = GetParam();
    const std::string cr = ConnectClient(5);
    // A well-formed GUID that the channel never issued.
    const std::string reference = c.knownReference ? cr : "5E6F7A8B-1111-4111-8111-11111111111B";
    // Only writes are answered with c.board; a failing status means the board was asked and
    // refused.
    Board0().SetResponder([&](const FakeIoRequest& r, CioResponseSink& sink) {
        if (r.kind == FakeIoRequest::Write)
            return c.board;
        Answer(bus_, r, sink);
        return S_OK;
    });
    if (!c.online)
        SetState(DTM_STATE_COMMUNICATION);
    EXPECT_EQ(Client()->Write(CCmBstr(CCmString(NewInvoke().c_str())), CCmBstr(CCmString(U16(reference).c_str())), 1,
                              2, CCmBstr(CCmString(c.value))),
              c.expected);
    // A completion for the id the board was given finds nothing.
    for (const FakeIoRequest& write : Board0().RequestsOf(FakeIoRequest::Write))
        Board0().Sink()->WriteComplete(write.transactionId, S_OK, 0, 0, 0, 0);
    EXPECT_EQ(Delivered("WriteComplete").size(), 0u);
    EXPECT_EQ(log_.Count("TransactionError"), 0u);
    // Only RefusedByTheIoChannel reaches the board. Every other case fails before any write is
    // sent.
    EXPECT_EQ(RequestsOf(FakeIoRequest::Write), FAILED(c.board) ? 1u : 0u);
}

// OddLength and NotHex fail the hex parse. Offline moves the DTM to the communication state, where
// a client write gets E_FAIL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientWriteRefusal,
    testing::Values(WriteRefusalCase{"Offline", u"0102", true, false, S_OK, E_FAIL},
                    WriteRefusalCase{"OddLength", u"010", true, true, S_OK, CM_E_INVALID_HEX_TEXT},
                    WriteRefusalCase{"NotHex", u"0G", true, true, S_OK, CM_E_INVALID_HEX_TEXT},
                    WriteRefusalCase{"UnknownReference", u"0102", false, true, S_OK,
                                     CM_E_INVALID_COMMUNICATION_REFERENCE},
                    WriteRefusalCase{"RefusedByTheIoChannel", u"0102", true, true, E_OUTOFMEMORY, E_OUTOFMEMORY}),
    plat::testing::CaseName());

TEST_F(ChannelCommunication, ARefusedConnectLeavesNothingAndTheNextIdFollows)
{
    // Every board request fails, so the connect is not accepted.
    Board0().SetResponder([](const FakeIoRequest&, CioResponseSink&) { return E_OUTOFMEMORY; });
    VARIANT_BOOL accepted = VARIANT_TRUE;
    EXPECT_EQ(device_->Connect(Fdt(), NewInvoke(), ConnectXml(5), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_FALSE);
    // Puts back an answering responder in place of the refusing one.
    Pace(Pace::AtOnce);
    ConnectDevice(*device_.Get(), 5);
    const auto connects = Board0().RequestsOf(FakeIoRequest::Connect);
    ASSERT_EQ(connects.size(), 2u);
    // The refused connect used id n and the next connect gets n + 1, so a refused id is not handed
    // out again.
    EXPECT_EQ(connects[1].transactionId, connects[0].transactionId + 1);
    EXPECT_EQ(Delivered("OnConnectResponse").size(), 1u);
}

TEST_F(ChannelCommunication, AForeignProtocolIsRefusedWithoutTakingAnId)
{
    // A protocol GUID other than the channel's own; the channel refuses it before asking the
    // board.
    BSTR protocol = SysAllocString(u"{00000000-0000-0000-0000-000000000001}");
    VARIANT_BOOL accepted = VARIANT_TRUE;
    EXPECT_EQ(Fdt()->ConnectRequest(device_.Get(), CCmBstr(CCmString(NewInvoke().c_str())), protocol,
                                    CCmBstr(CCmString(ConnectXml(5).c_str())), &accepted),
              S_OK);
    SysFreeString(protocol);
    EXPECT_EQ(accepted, VARIANT_FALSE);
    ConnectDevice(*device_.Get(), 5);
    // The first connect to reach the board gets id 1, so the refused one took no id.
    EXPECT_EQ(Board0().RequestsOf(FakeIoRequest::Connect).at(0).transactionId, 1);
}

TEST_F(ChannelCommunication, AnAddressNoStationCanHaveIsAnsweredWithACommunicationErrorAndNeverReachesTheBoard)
{
    // 127 and 255 lie above 126, the highest address a scan sends, and -1 lies below 0. Each
    // connect is accepted and answered at once with a communicationError of abort.
    for (int address : {127, 255, -1}) {
        VARIANT_BOOL accepted = VARIANT_FALSE;
        EXPECT_EQ(device_->Connect(Fdt(), NewInvoke(), ConnectXml(address), &accepted), S_OK);
        EXPECT_EQ(accepted, VARIANT_TRUE);
        EXPECT_EQ(Attribute(LastXml("OnConnectResponse"), "communicationError"), "abort");
    }
    EXPECT_EQ(RequestsOf(FakeIoRequest::Connect), 0u);
    // The client interface rejects such an address with E_INVALIDARG instead of answering it.
    EXPECT_EQ(Client()->Connect(CCmBstr(CCmString(NewInvoke().c_str())), 127, 0, client_.Get()), E_INVALIDARG);
}

TEST_F(ChannelCommunication, NetworkAddressesOfTheRequestReachTheBoardAndTheResponse)
{
    // Source: API 1, SCL 2, MAC A1A2 (two bytes). Destination: API 3, SCL 4, MAC B1.
    const std::string children = "<srcNetworkAddress><NetworkAddress api=\"1\" scl=\"2\" networkMACAddress=\"A1A2\"/>"
                                 "</srcNetworkAddress><destNetworkAddress><NetworkAddress api=\"3\" scl=\"4\" "
                                 "networkMACAddress=\"B1\"/></destNetworkAddress>";
    VARIANT_BOOL accepted = VARIANT_FALSE;
    EXPECT_EQ(device_->Connect(Fdt(), NewInvoke(), ConnectXml(5, 9, children), &accepted), S_OK);
    const auto connects = Board0().RequestsOf(FakeIoRequest::Connect);
    ASSERT_EQ(connects.size(), 1u);
    const TioStationAddress& s = connects[0].station;
    EXPECT_EQ(s.BusAddress, 5);
    EXPECT_EQ(s.SourceApi, 1);
    EXPECT_EQ(s.SourceScl, 2);
    EXPECT_EQ(s.SourceMac.GetLength(), 2u);
    EXPECT_EQ(s.DestinationApi, 3);   // the destination's API overrides the request's
    EXPECT_EQ(s.DestinationScl, 4);
    const std::u16string xml = LastXml("OnConnectResponse");
    EXPECT_TRUE(Holds(xml, "srcNetworkAddress"));
    EXPECT_TRUE(Holds(xml, "destNetworkAddress"));
}

TEST_F(ChannelCommunication, ADocumentWithReadAndWriteIsARead)
{
    const std::string cr = ConnectDevice(*device_.Get(), 5);
    // A write element followed by a read element: only the read reaches the board. An empty
    // document is not accepted.
    EXPECT_EQ(Transaction(*device_.Get(), WriteElement(cr) + ReadElement(cr)), VARIANT_TRUE);
    EXPECT_EQ(RequestsOf(FakeIoRequest::Read), 1u);
    EXPECT_EQ(RequestsOf(FakeIoRequest::Write), 0u);
    EXPECT_EQ(Transaction(*device_.Get(), ""), VARIANT_FALSE);
}

TEST_F(ChannelCommunication, ThePendingReadOfADisconnectedConnectionIsStillAnswered)
{
    const std::string cr = ConnectDevice(*device_.Get(), 5);
    // Reads stay unanswered, so the test can complete the read by hand after the disconnect.
    Board0().SetResponder([this](const FakeIoRequest& r, CioResponseSink& sink) {
        if (r.kind != FakeIoRequest::Read)
            Answer(bus_, r, sink);
        return S_OK;
    });
    EXPECT_EQ(Transaction(*device_.Get(), ReadElement(cr)), VARIANT_TRUE);
    EXPECT_EQ(DisconnectDevice(*device_.Get(), cr), VARIANT_TRUE);
    const LONG readId = Board0().RequestsOf(FakeIoRequest::Read).at(0).transactionId;
    // The completion arrives after the connection is gone and is still delivered to the device.
    Board0().Sink()->ReadComplete(readId, S_OK, 0, 0, 0, 0, CCmByteBuffer());
    EXPECT_EQ(Delivered("OnTransactionResponse").size(), 1u);
    // Its second completion finds nothing.
    Board0().Sink()->ReadComplete(readId, S_OK, 0, 0, 0, 0, CCmByteBuffer());
    EXPECT_EQ(Delivered("OnTransactionResponse").size(), 1u);
}

TEST_F(ChannelCommunication, AbortDropsTheConnectionAndItsPendingReadUnanswered)
{
    const std::string cr = ConnectDevice(*device_.Get(), 5);
    Board0().SetResponder([this](const FakeIoRequest& r, CioResponseSink& sink) {
        if (r.kind != FakeIoRequest::Read)
            Answer(bus_, r, sink);
        return S_OK;
    });
    EXPECT_EQ(Transaction(*device_.Get(), ReadElement(cr)), VARIANT_TRUE);
    // An abort sends the board a disconnect with id 0 and drops the pending read, so the read's
    // later completion is not delivered.
    EXPECT_EQ(Fdt()->Abort(CCmBstr(CCmString(AbortXml(cr).c_str()))), S_OK);
    const auto disconnects = Board0().RequestsOf(FakeIoRequest::Disconnect);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].transactionId, 0);
    Board0().Sink()->ReadComplete(Board0().RequestsOf(FakeIoRequest::Read).at(0).transactionId, S_OK, 0, 0, 0, 0,
                                  CCmByteBuffer());
    EXPECT_EQ(Delivered("OnTransactionResponse").size(), 0u);
    // A second abort of the same reference fails quietly.
    EXPECT_EQ(Fdt()->Abort(CCmBstr(CCmString(AbortXml(cr).c_str()))), S_OK);
    // The second abort sent the board no further disconnect.
    EXPECT_EQ(RequestsOf(FakeIoRequest::Disconnect), 1u);
}

TEST_F(ChannelCommunication, ALostStationReachesFellowsWhichGoAndTheClientWhichStays)
{
    const std::string a = ConnectDevice(*device_.Get(), 7);
    const std::string b = ConnectDevice(*device2_.Get(), 7);
    const std::string c = ConnectClient(7);
    const std::string other = ConnectDevice(*device_.Get(), 5);
    TioStationAddress station;
    station.BusAddress = 7;
    // Station 7 is lost. Both device connections to it get OnAbort, the client gets
    // ConnectionAborted, and station 5 is untouched.
    Board0().Sink()->ConnectionAborted(station, S_OK, 0x20);
    const auto aborts = Delivered("OnAbort");
    ASSERT_EQ(aborts.size(), 2u);
    std::set<std::string> aborted{Narrow(aborts[0].arguments.at(0)), Narrow(aborts[1].arguments.at(0))};
    EXPECT_EQ(aborted, (std::set<std::string>{a, b}));
    ASSERT_EQ(Delivered("ConnectionAborted").size(), 1u);
    EXPECT_EQ(Narrow(log_.CallsOf("ConnectionAborted")[0].arguments.at(0)), c);

    // The fellows' connections are gone without a request to the board; the
    // client's and the other station's stay.
    EXPECT_EQ(Transaction(*device_.Get(), ReadElement(a)), VARIANT_FALSE);
    EXPECT_EQ(Transaction(*device_.Get(), ReadElement(other)), VARIANT_TRUE);
    EXPECT_EQ(Client()->Read(CCmBstr(CCmString(NewInvoke().c_str())), CCmBstr(CCmString(U16(c).c_str())), 1, 2), S_OK);
    EXPECT_EQ(RequestsOf(FakeIoRequest::Disconnect), 0u);
}

TEST_F(ChannelCommunication, ALostStationOfOneDeviceIsClosedAtTheBoardFromTheEventThread)
{
    // The board's worker holds the board while it reports a completion,
    // which needs the channel; the event thread meanwhile drops the lost
    // connection and closes it at the board. The channel must have let go
    // of its lock before it asks the board, or both wait for ever.
    const std::string lost = ConnectDevice(*device_.Get(), 5);
    const std::string client = ConnectClient(7);
    // Stands in for the board: whoever holds it blocks the other side.
    std::mutex board;
    std::promise<void> disconnectArrived;
    // The disconnect signals its arrival, then waits for the board mutex. The worker holds that
    // mutex until its read completion returns.
    Board0().SetResponder([&](const FakeIoRequest& r, CioResponseSink&) {
        if (r.kind == FakeIoRequest::Disconnect) {
            disconnectArrived.set_value();
            std::lock_guard<std::mutex> hold(board);
        }
        return S_OK;
    });
    EXPECT_EQ(Client()->Read(CCmBstr(CCmString(NewInvoke().c_str())), CCmBstr(CCmString(U16(client).c_str())), 1, 2),
              S_OK);
    const LONG readId = Board0().RequestsOf(FakeIoRequest::Read).at(0).transactionId;

    std::promise<void> held;
    // The worker holds the board and waits for the disconnect to reach the responder. Still
    // holding the board, it then completes the client's read through the sink.
    plat::clock::Thread worker([&] {
        std::lock_guard<std::mutex> hold(board);
        held.set_value();
        disconnectArrived.get_future().wait();
        Board0().Sink()->ReadComplete(readId, S_OK, 0, 0, 0, 0, CCmByteBuffer());
    });
    held.get_future().wait();
    TioStationAddress station;
    station.BusAddress = 5;
    Board0().Sink()->ConnectionAborted(station, S_OK, 0x20);
    worker.join();

    ASSERT_EQ(Delivered("OnAbort").size(), 1u);
    EXPECT_EQ(Narrow(log_.CallsOf("OnAbort")[0].arguments.at(0)), lost);
    // The read completed and the disconnect went out, so neither side waited for the other
    // forever.
    EXPECT_EQ(log_.Count("ReadComplete"), 1u);
    const auto disconnects = Board0().RequestsOf(FakeIoRequest::Disconnect);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].transactionId, 0);
    EXPECT_EQ(disconnects[0].station.BusAddress, 5);
    EXPECT_EQ(Transaction(*device_.Get(), ReadElement(lost)), VARIANT_FALSE);
}

TEST_F(ChannelCommunication, FdtMethodsWorkWhileGoingOfflineTheClientsDoNot)
{
    // While going offline, device connects are still accepted and client connects fail with
    // E_FAIL. Once configured, a device connect is refused.
    SetState(DTM_STATE_GOING_OFFLINE);
    ConnectDevice(*device_.Get(), 5);
    EXPECT_EQ(Client()->Connect(CCmBstr(CCmString(NewInvoke().c_str())), 5, 0, client_.Get()), E_FAIL);
    SetState(DTM_STATE_CONFIGURED);
    VARIANT_BOOL accepted = VARIANT_TRUE;
    EXPECT_EQ(device_->Connect(Fdt(), NewInvoke(), ConnectXml(5), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_FALSE);
}

TEST_F(ChannelCommunication, OnAStoppedChannelAbortFindsNoReferenceAndConnectNoRunningChannel)
{
    const std::string cr = ConnectClient(5);
    channel_->Stop();
    // The client heard that its connection is gone.
    EXPECT_EQ(Delivered("ConnectionAborted").size(), 1u);
    const CCmBstr reference(CCmString(U16(cr).c_str()));
    EXPECT_EQ(Client()->AbortConnection(reference), CM_E_INVALID_COMMUNICATION_REFERENCE);
    // After Stop the reference is unknown, and a new connect gets CC_E_STOPPED.
    EXPECT_EQ(Client()->Connect(CCmBstr(CCmString(NewInvoke().c_str())), 5, 0, client_.Get()), CC_E_STOPPED);
}

TEST_F(ChannelCommunication, StopAnswersPendingRequestsAsAborted)
{
    const std::string cr = ConnectDevice(*device_.Get(), 5);
    // Nothing is answered, so the read is still pending when Stop runs.
    Board0().SetResponder([](const FakeIoRequest&, CioResponseSink&) { return S_OK; });
    EXPECT_EQ(Transaction(*device_.Get(), ReadElement(cr)), VARIANT_TRUE);
    channel_->Stop();
    // Stop answers the pending read with a communicationError of abort and fires OnAbort for the
    // connection.
    EXPECT_EQ(Attribute(LastXml("OnTransactionResponse"), "communicationError"), "abort");
    EXPECT_EQ(Delivered("OnAbort").size(), 1u);
}

// ---- scans ----

TEST_F(ChannelCommunication, AFrameScanShowsProgressAndAnswersWithTheStationsFound)
{
    // This frame scan runs in the communication state; the range tests run one online.
    SetState(DTM_STATE_COMMUNICATION);
    dataSet_->SetScanStartAddress(3);
    dataSet_->SetScanEndAddress(5);
    VARIANT_BOOL accepted = VARIANT_FALSE;
    EXPECT_EQ(channel_->ScanRequest(CCmBstr(CCmString(NewInvoke().c_str())), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_TRUE);
    // Three addresses give 1*100/3 = 33, 2*100/3 = 66, then 100. A fourth report at 100 follows,
    // and its text differs from the third's.
    const auto progress = Delivered("OnProgress");
    ASSERT_EQ(progress.size(), 4u);
    std::vector<std::string> seen;
    for (const auto& p : progress)
        seen.push_back(Narrow(p.arguments.at(2)) + "/" + Narrow(p.arguments.at(3)));
    EXPECT_EQ(seen[0].substr(0, 3), "33/");
    EXPECT_EQ(seen[1].substr(0, 3), "66/");
    EXPECT_EQ(seen[2].substr(0, 4), "100/");
    EXPECT_NE(seen[3], seen[2]);   // 100, hidden
    const std::u16string response = LastXml("OnScanResponse");
    EXPECT_EQ(Board0().RequestsOf(FakeIoRequest::RunScan).at(0).addresses, (std::vector<UCHAR>{3, 4, 5}));
    // Stations 3 and 5 answered.
    EXPECT_NE(Narrow(response).find("busAddress=\"3\""), std::string::npos);
    EXPECT_NE(Narrow(response).find("busAddress=\"5\""), std::string::npos);
    EXPECT_EQ(Narrow(response).find("busAddress=\"4\""), std::string::npos);
}

struct RangeCase {
    const char* name;
    BYTE start;
    BYTE end;
    size_t count;   // addresses sent
    // The last address sent; it is checked only when any are sent.
    UCHAR last;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class FrameScanRange : public ChannelCommunication, public testing::WithParamInterface<RangeCase> {};

TEST_P(FrameScanRange, SendsOnlyStationAddressesAndCompletes)
{
    const RangeCase& c = GetParam();
    dataSet_->SetScanStartAddress(c.start);
    dataSet_->SetScanEndAddress(c.end);
    VARIANT_BOOL accepted = VARIANT_FALSE;
    EXPECT_EQ(channel_->ScanRequest(CCmBstr(CCmString(NewInvoke().c_str())), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_TRUE);
    const auto scans = Board0().RequestsOf(FakeIoRequest::RunScan);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].addresses.size(), c.count);
    if (c.count) {
        EXPECT_EQ(scans[0].addresses.back(), c.last);
    }
    EXPECT_EQ(Delivered("OnScanResponse").size(), 1u);
}

// Addresses above 126 are dropped: 120..255 sends 120 to 126, which is 7 addresses. A start above
// the end sends none. Every case still gets its OnScanResponse.
INSTANTIATE_TEST_SUITE_P(Ranges, FrameScanRange,
                         testing::Values(RangeCase{"Whole", 0, 126, 127, 126}, RangeCase{"EndOf255", 120, 255, 7, 126},
                                         RangeCase{"StartAboveEnd", 9, 3, 0, 0},
                                         RangeCase{"StartOneAboveEnd", 4, 3, 0, 0},
                                         RangeCase{"AllAbove", 200, 255, 0, 0}),
                         [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

SAFEARRAY* Addresses(VARTYPE type, std::vector<BYTE> values, LONG lowerBound = 0)
{
    // A one-dimensional array starting at lowerBound. For VT_UI1 each value is stored from its
    // BYTE; for any other type it is stored from a LONG copy.
    SAFEARRAY* array = SafeArrayCreateVector(type, lowerBound, static_cast<ULONG>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        LONG index = lowerBound + static_cast<LONG>(i);
        LONG wide = values[i];
        SafeArrayPutElement(array, &index, type == VT_UI1 ? static_cast<void*>(&values[i]) : &wide);
    }
    return array;
}

TEST_F(ChannelCommunication, AClientScanReportsEveryAddressAndAFrameScanMeanwhileIsRefused)
{
    auto events = plat::com::ComPtr<fdtframe::RecordingBusScanEvents>::Adopt(new fdtframe::RecordingBusScanEvents(log_));
    // Scans stay open, so the frame scan below meets a running client scan.
    bus_.finishScans = false;
    SAFEARRAY* list = Addresses(VT_UI1, {3, 4});
    EXPECT_EQ(channel_->StartScan(CCmBstr(CCmString(NewInvoke().c_str())), list, events.Get()), S_OK);
    SafeArrayDestroy(list);
    // Station 3 is found and station 4 is not.
    EXPECT_EQ(Delivered("StationFound").size(), 1u);
    EXPECT_EQ(Delivered("NoStationFound").size(), 1u);

    VARIANT_BOOL accepted = VARIANT_TRUE;
    EXPECT_EQ(channel_->ScanRequest(CCmBstr(CCmString(NewInvoke().c_str())), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_FALSE);

    // The client scan is ended by hand. Only its RunScan ever reached the board, because the frame
    // scan was refused.
    Board0().Sink()->ScanComplete(S_OK);
    EXPECT_EQ(Delivered("ScanComplete").size(), 1u);
    EXPECT_EQ(RequestsOf(FakeIoRequest::RunScan), 1u);
}

TEST_F(ChannelCommunication, StopScanEndsAClientScanWithAbortAndDropsLaterReports)
{
    auto events = plat::com::ComPtr<fdtframe::RecordingBusScanEvents>::Adopt(new fdtframe::RecordingBusScanEvents(log_));
    // Nothing answers, so the scan is still running when StopScan is called.
    Board0().SetResponder([](const FakeIoRequest&, CioResponseSink&) { return S_OK; });
    SAFEARRAY* list = Addresses(VT_UI1, {3, 4, 5});
    EXPECT_EQ(channel_->StartScan(CCmBstr(CCmString(NewInvoke().c_str())), list, events.Get()), S_OK);
    SafeArrayDestroy(list);
    EXPECT_EQ(channel_->StopScan(), S_OK);
    TioStationInfo late;
    late.Address.BusAddress = 3;
    // A report arriving after the stop is dropped.
    Board0().Sink()->StationFound(late, 0, 3);
    const auto errors = Delivered("ScanError");
    ASSERT_EQ(errors.size(), 1u);
    // 0x80004004 is E_ABORT.
    EXPECT_EQ(Narrow(errors[0].arguments.at(1)), "0x80004004");
    EXPECT_EQ(log_.Count("StationFound"), 0u);
    EXPECT_EQ(log_.Count("ScanComplete"), 0u);
    EXPECT_EQ(channel_->StopScan(), S_OK);   // none runs: nothing happens
    // The second StopScan sent nothing to the board.
    EXPECT_EQ(RequestsOf(FakeIoRequest::StopScan), 1u);
}

TEST_F(ChannelCommunication, AnEmptyClientScanCompletesAtOnce)
{
    auto events = plat::com::ComPtr<fdtframe::RecordingBusScanEvents>::Adopt(new fdtframe::RecordingBusScanEvents(log_));
    // No addresses: the scan completes at once, without finishScans.
    SAFEARRAY* list = Addresses(VT_UI1, {});
    EXPECT_EQ(channel_->StartScan(CCmBstr(CCmString(NewInvoke().c_str())), list, events.Get()), S_OK);
    SafeArrayDestroy(list);
    EXPECT_EQ(Delivered("ScanComplete").size(), 1u);
}

struct ArrayCase {
    const char* name;
    std::function<SAFEARRAY*()> make;
};

void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.name; }

class StartScanArray : public ChannelCommunication, public testing::WithParamInterface<ArrayCase> {};

TEST_P(StartScanArray, IsRefusedWithInvalidArg)
{
    auto events = plat::com::ComPtr<fdtframe::RecordingBusScanEvents>::Adopt(new fdtframe::RecordingBusScanEvents(log_));
    SAFEARRAY* list = GetParam().make();
    EXPECT_EQ(channel_->StartScan(CCmBstr(CCmString(NewInvoke().c_str())), list, events.Get()), E_INVALIDARG);
    SafeArrayDestroy(list);
    EXPECT_EQ(RequestsOf(FakeIoRequest::RunScan), 0u);
}

// StartScan accepts only a one-dimensional VT_UI1 array with lower bound 0 and addresses up to
// 126. Each case breaks one of these conditions or passes no array at all.
INSTANTIATE_TEST_SUITE_P(
    Arrays, StartScanArray,
    testing::Values(ArrayCase{"TwoDimensions",
                              [] {
                                  // Two dimensions of two elements each.
                                  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
                                  return SafeArrayCreate(VT_UI1, 2, bounds);
                              }},
                    ArrayCase{"Longs", [] { return Addresses(VT_I4, {3, 4}); }},
                    ArrayCase{"LowerBoundOne", [] { return Addresses(VT_UI1, {3, 4}, 1); }},
                    ArrayCase{"AddressAbove126", [] { return Addresses(VT_UI1, {3, 127}); }},
                    ArrayCase{"None", [] { return static_cast<SAFEARRAY*>(nullptr); }}),
    [](const testing::TestParamInfo<ArrayCase>& info) { return std::string(info.param.name); });

TEST_F(ChannelCommunication, StartScanWhileGoingOnlineIsRefused)
{
    // While going online, StartScan is refused with E_FAIL.
    SetState(DTM_STATE_GOING_ONLINE);
    auto events = plat::com::ComPtr<fdtframe::RecordingBusScanEvents>::Adopt(new fdtframe::RecordingBusScanEvents(log_));
    SAFEARRAY* list = Addresses(VT_UI1, {3});
    EXPECT_EQ(channel_->StartScan(CCmBstr(CCmString(NewInvoke().c_str())), list, events.Get()), E_FAIL);
    SafeArrayDestroy(list);
}

// ---- station addresses ----

TEST_F(ChannelCommunication, TwoAddressSettingsInARowAbortTheFirst)
{
    auto events =
        plat::com::ComPtr<fdtframe::RecordingSetAddressEvents>::Adopt(new fdtframe::RecordingSetAddressEvents(log_));
    const std::u16string first = NewInvoke();
    const std::u16string second = NewInvoke();
    EXPECT_EQ(channel_->SetDeviceAddress(CCmBstr(CCmString(first.c_str())), 5, 6, events.Get()), S_OK);
    // The second setting makes the fake board complete the first one with E_ABORT.
    EXPECT_EQ(channel_->SetDeviceAddress(CCmBstr(CCmString(second.c_str())), 5, 7, events.Get()), S_OK);
    auto completes = Delivered("Complete");
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].arguments.at(0), first);
    EXPECT_EQ(Narrow(completes[0].arguments.at(1)), "0x80004004");

    // The second setting is completed by hand; its invoke id and S_OK reach the events.
    Board0().Sink()->SetAddressComplete(Board0().RequestsOf(FakeIoRequest::SetAddress).at(1).transactionId, S_OK, 0);
    completes = Delivered("Complete");
    ASSERT_EQ(completes.size(), 2u);
    EXPECT_EQ(completes[1].arguments.at(0), second);
    EXPECT_EQ(Narrow(completes[1].arguments.at(1)), "0x00000000");
}

TEST_F(ChannelCommunication, SetDeviceAddressChecksItsArgumentsAndTheChannel)
{
    auto events =
        plat::com::ComPtr<fdtframe::RecordingSetAddressEvents>::Adopt(new fdtframe::RecordingSetAddressEvents(log_));
    // Null events give E_POINTER and a malformed invoke id gives a failure. A board failure is
    // returned as it is, and after Stop the result is CC_E_STOPPED. None of these fires Complete.
    EXPECT_EQ(channel_->SetDeviceAddress(CCmBstr(CCmString(NewInvoke().c_str())), 5, 6, nullptr), E_POINTER);
    EXPECT_LT(channel_->SetDeviceAddress(CCmBstr(CCmString(u"not a guid")), 5, 6, events.Get()), 0);
    Board0().SetResponder([](const FakeIoRequest&, CioResponseSink&) { return E_INVALIDARG; });
    EXPECT_EQ(channel_->SetDeviceAddress(CCmBstr(CCmString(NewInvoke().c_str())), 5, 5, events.Get()), E_INVALIDARG);
    channel_->Stop();
    EXPECT_EQ(channel_->SetDeviceAddress(CCmBstr(CCmString(NewInvoke().c_str())), 5, 6, events.Get()), CC_E_STOPPED);
    EXPECT_EQ(Delivered("Complete").size(), 0u);
}

// ---- bus errors ----

TEST_F(ChannelCommunication, ABusErrorIsShownFromTheEventThreadOncePerReason)
{
    // Two different reasons, 19 and -2, give one dialog each.
    Board0().Sink()->NotifyBusError(19);
    Board0().Sink()->NotifyBusError(-2);
    const auto dialogs = Delivered("UserDialog");
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_NE(Narrow(dialogs[0].xml).find("the bus access failed"), std::string::npos) << Narrow(dialogs[0].xml);
    // The dialog is shown from a thread other than the test's.
    EXPECT_NE(dialogs[0].threadId, GetCurrentThreadId());
}

TEST_F(ChannelCommunication, RepeatedBusErrorsWhileTheMessageIsOpenShowOneMessage)
{
    // The user has not answered the first message yet.
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    // Keeps the first dialog open until answer is set, so the repeated errors arrive while it is
    // showing.
    frame_->OnUserDialog([answered] { answered.wait(); });
    Board0().Sink()->NotifyBusError(19);
    ASSERT_TRUE(log_.WaitFor("UserDialog", 1));
    Board0().Sink()->NotifyBusError(19);
    Board0().Sink()->NotifyBusError(19);
    answer.set_value();
    Drain();
    // The two repeats that arrived while the dialog was open were not shown.
    EXPECT_EQ(log_.Count("UserDialog"), 1u);
    Board0().Sink()->NotifyBusError(19);   // closed: shown again
    EXPECT_EQ(Delivered("UserDialog").size(), 2u);
}

} // namespace
