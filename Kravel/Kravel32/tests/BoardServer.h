// Which driver serves the boards an API-library test opens. The scenario
// tests talk to a board only through this interface, so they run against the
// V5 driver double and against the real V5 driver with a simulated board
// whose classic firmware answers from a simulated segment. What a server
// offers is what a board and its bus can do: services are confirmed by the
// board itself (the double echoes them), indications and slaves are put on
// the board or its segment. Tests of misbehaving drivers use the double
// directly.
#pragma once

#include "Kravel/Kravel32/tests/V5DriverDouble.h"

#include <memory>
#include <string>
#include <vector>

namespace kravel::testing {

// A DP slave on a segment: address, ident number and configuration bytes.
struct DpSlave {
    UCHAR station;
    USHORT ident;
    Bytes config;
};

class BoardServer {
public:
    virtual ~BoardServer() = default;
    virtual std::string Name() const = 0;

    // Loads the drivers; Stop unloads them.
    virtual void Start() = 0;
    virtual void Stop() = 0;

    // A board declared in the registry as the applet does, served, and known
    // to the protocol driver (its Management devices).
    virtual void AddBoard(UCHAR board, ULONG typeId, ULONG operationMode) = 0;

    // The last service request the board's controller took, header and data
    // as they reached it; empty when it took none.
    virtual Bytes LastRequest(UCHAR board) = 0;
    // A block the controller presents on its own (an indication), exactly as given.
    virtual void Indicate(UCHAR board, const Bytes& block) = 0;
    // A controller that stops answering takes no further request: the send
    // after the one that finds it silent is refused.
    virtual void SetControllerResponsive(UCHAR board, bool responsive) = 0;
    // The board's information text (data object 241); shown from the board's
    // next open on, when its controller starts.
    virtual void SetBoardInfo(UCHAR board, const std::string& text) = 0;

    // A DP slave on the segment of a DP-master board, sending these inputs
    // once it exchanges data. The master's process image holds them at
    // offset 0 when it is the board's only slave.
    virtual void AddDpSlave(UCHAR board, const DpSlave& slave, const Bytes& inputs) = 0;
    // The outputs that slave works with (the double: the last bytes written
    // to the process image, it has no bus).
    virtual Bytes SlaveOutputs(UCHAR board, UCHAR station) = 0;

    // Another DP master on the segment of a DP-slave board exchanges data
    // with the board's slave: it sends `outputs` and gets the slave's inputs
    // (the double: the last DP-slave input data written). `state` is the
    // byte the board reports with the outputs.
    struct DpsExchange {
        UCHAR state = 0;
        Bytes inputs;
    };
    virtual DpsExchange ExchangeWithDpSlave(UCHAR board, const DpSlave& slave, const Bytes& outputs) = 0;
};

// The servers the parameterised tests run against.
std::vector<std::shared_ptr<BoardServer>> BoardServers();

// The V5 driver double of V5DriverDouble.h with the simulated protocol driver.
std::shared_ptr<BoardServer> DoubleServer();
// The V5 driver Tavlon, boards of the simulated machine, the simulated outside drivers.
std::shared_ptr<BoardServer> TavlonServer();
// The V5 driver Tavlon forwarding DP-master boards (PCI boards in operation
// mode 1) to the V6 driver module at `ristelModule`; other boards as TavlonServer.
std::shared_ptr<BoardServer> ForwardedServer(const std::string& ristelModule);
// The V5 driver Tavlon with gateway boards, each served by a simulated
// Ethernet gateway over loopback TCP.
std::shared_ptr<BoardServer> GatewayServer();

} // namespace kravel::testing
