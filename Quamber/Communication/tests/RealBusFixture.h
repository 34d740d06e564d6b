// The DTM on the real bus, for tests of anything that needs a running
// channel: the test frame (schema folder, language file, scripted frame, XML
// checker, log receiver) over the I/O channel's machine (the real V5 driver,
// board 0 "Node0" (a PCI board, or a gateway board at 127.0.0.1 whose
// simulated gateway answers there), a simulated segment with DP slaves 3
// and 4 and the PA device 10, see IoChannelFixture.h), the DTM's runtime in the test's own
// process with the boards' I/O manager (CioManager), DTM objects made
// through the class factory and taken through the frame's calls to state 5
// or online, and device DTMs below a channel. Virtual time throughout: wait
// with Eventually or WaitForCalls, never with real sleeps.
#pragma once

#include "Quamber/Communication/tests/IoChannelFixture.h"
#include "Quamber/Core/tests/GateSupport.h"
#include "Simulation/FdtFrame/FakeClients.h"
#include "Simulation/FdtFrame/FakeDeviceDtm.h"
#include "Simulation/FdtFrame/FrameLog.h"
#include "Simulation/FdtFrame/LogReceiver.h"
#include "Simulation/FdtFrame/ScriptedFrame.h"
#include "Simulation/FdtFrame/XmlChecker.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace io::testing {

// The board name of board 0, as its I/O channel and a data set name it.
inline constexpr const char16_t* kBoardName = u"Node0";

class RealBusTest : public IoChannelTest {
protected:
    enum class BoardKind { Pci, Gateway };
    explicit RealBusTest(BoardKind board = BoardKind::Pci) : board_(board) {}

    void SetUp() override;
    void TearDown() override;

    // A new DTM object through the class's factory (state: released).
    coretest::Dtm& Create();
    // New, environment, DTMInit and configuration: state 5.
    coretest::Dtm& Configured();
    // Configured, its data set on board 0 (a new data set's bus
    // parameters), and SetCommunication: online, the board's DP master
    // running. Fails the test when it does not get there.
    coretest::Dtm& Online();

    // The channel as the frame gets it: item 1 of the object's collection.
    plat::com::ComPtr<IFdtChannel> FrameChannel(coretest::Dtm& d);
    // A device DTM below that channel with this tag and bus address, listed
    // in the frame's topology under systemTag and owned by the fixture.
    fdtframe::FakeDeviceDtm& AddDevice(const std::u16string& systemTag, const std::u16string& tag, int busAddress);

    // Waits (virtual time) until the method has been called count times in
    // all (FrameLog's own wait is in real time).
    bool WaitForCalls(const char* method, size_t count);
    // The XML of the call, checked against the schemas (a refusal fails the
    // test with the checker's text).
    std::u16string CheckedXml(const fdtframe::FrameCall& call);

    fdtframe::FrameLog log_;
    CCmString schemaFolder_;
    std::unique_ptr<fdtframe::XmlChecker> checker_;
    plat::com::ComPtr<fdtframe::ScriptedFrame> frame_;
    std::unique_ptr<fdtframe::LogReceiverScope> logReceiver_;
    HMODULE module_ = nullptr;
    CCmRef<CMain> runtime_;

private:
    BoardKind board_;
    std::deque<coretest::Dtm> dtms_;
    std::vector<plat::com::ComPtr<fdtframe::FakeDeviceDtm>> devices_;
};

} // namespace io::testing
