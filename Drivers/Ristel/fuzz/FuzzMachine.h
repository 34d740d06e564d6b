// The machine the V6 driver's fuzz targets run on (Simulation/Machine/
// FuzzMachine.h), made once per process in virtual time: a PRO-PCI board in
// operation mode 1 on key 0, a classic USB adapter on key 1 and a PRO adapter
// on key 2, each running the protocol firmware, and the driver loaded as a
// built-in driver.
#pragma once

#include "Simulation/Machine/FuzzMachine.h"

#include <string>

namespace ristel::fuzz {

using sim::machine::fuzz::Die;
using sim::machine::fuzz::RequestSession;
using sim::machine::fuzz::Settle;
using sim::machine::fuzz::WaitUntil;

sim::machine::Machine& TheMachine();
inline constexpr unsigned kBoards = 3;
inline constexpr unsigned kUsbBoard = 1;   // the first adapter's key; the machine's USB board 0

// The devices of a board.
enum Device : unsigned { kBoardDevice, kService, kEvent, kData };
inline constexpr unsigned kDeviceKinds = 4;
// Its user-mode name below \??\, "RISTEL\Board<n>\..." (board and device
// taken modulo their numbers).
std::u16string DeviceName(unsigned board, unsigned device);

} // namespace ristel::fuzz
