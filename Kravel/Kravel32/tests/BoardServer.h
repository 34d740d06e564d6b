// Which driver serves the boards an API-library test opens. The scenario
// tests talk to a board only through this interface, so that a later
// server (the real V5 driver with a simulated board) can run them too; the
// tests of misbehaving drivers use the double directly.
#pragma once

#include "Kravel/Kravel32/tests/V5DriverDouble.h"

#include <memory>
#include <string>
#include <vector>

namespace kravel::testing {

class BoardServer {
public:
    virtual ~BoardServer() = default;
    virtual std::string Name() const = 0;

    // Loads the drivers; Stop unloads them.
    virtual void Start() = 0;
    virtual void Stop() = 0;

    // A board declared in the registry as the applet does, and served.
    virtual void AddBoard(UCHAR board, ULONG typeId, ULONG operationMode) = 0;

    // Blocks the board's Service device has taken, oldest first.
    virtual std::vector<Bytes> ServiceWrites(UCHAR board) = 0;
    // The controller's answer to the last request: the next block a read gets.
    virtual void Answer(UCHAR board, const Bytes& block) = 0;
    // A controller that stops answering refuses every service.
    virtual void SetControllerResponsive(UCHAR board, bool responsive) = 0;
    // What the board offers: its information text, the process image, the
    // DP-slave output data with its state byte.
    virtual void SetBoardInfo(UCHAR board, const std::string& text) = 0;
    virtual void SetProcessImage(UCHAR board, const Bytes& image) = 0;
    virtual void SetDpsOutput(UCHAR board, const Bytes& data, UCHAR state) = 0;
};

// The servers the parameterised tests run against.
std::vector<std::shared_ptr<BoardServer>> BoardServers();

// The test doubles of V5DriverDouble.h as a server.
std::shared_ptr<BoardServer> DoubleServer();

} // namespace kravel::testing
