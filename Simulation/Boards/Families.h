// The family subclasses of Board (internal to the board library).
#pragma once

#include "Simulation/Boards/Board.h"

#include <memory>

namespace sim::boards {

std::unique_ptr<Board> MakeFamilyBoard(const BoardSpec& spec, const BoardResources& resources);

} // namespace sim::boards
