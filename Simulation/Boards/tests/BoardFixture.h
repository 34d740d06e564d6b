// A fresh kernel and virtual time per test (KernelTest), and boards placed
// at distinct physical addresses and interrupt lines.
#pragma once

#include "Platform/Base/Clock.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Simulation/Boards/Board.h"
#include "Simulation/Boards/tests/HostView.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

namespace sim::boards {
// Parameterised tests name their cases after the family ("pro-pci").
inline void PrintTo(Family family, std::ostream* os) { *os << Traits(family).name; }
} // namespace sim::boards

namespace sim::boards::testing {

// BoardTest gives each test its own boards and host views on top of the kernel fixture. TearDown
// drops them before the kernel goes.
class BoardTest : public plat::kernel::testing::KernelTest {
protected:
    void TearDown() override
    {
        // Views go first because each HostView is made over a board that must still exist.
        views_.clear();
        boards_.clear();
        KernelTest::TearDown();
    }

    static BoardSpec Spec(Family family, unsigned channels = 1)
    {
        BoardSpec spec;
        spec.family = family;
        spec.channels = channels;
        spec.serial = 4711;
        return spec;
    }

    Board& Make(const BoardSpec& spec, ULONG vector = 0)
    {
        BoardResources r;
        // Each board gets its own 2 MiB window: registers at the base, channel 0's DPRAM 1 MiB
        // above it, and channel 1's at 1.5 MiB, but only for two channels. The second board, for
        // example, starts at 0xE0200000 with DPRAM at 0xE0300000.
        uint64_t base = 0xE0000000ull + 0x200000ull * boards_.size();
        r.registerAddress = base;
        r.dpramAddress = {base + 0x100000, spec.channels > 1 ? base + 0x180000 : 0};
        r.vector = vector ? vector : 40 + static_cast<ULONG>(boards_.size());
        r.level = 12;
        r.pciBus = 1;
        r.pciDevice = static_cast<ULONG>(boards_.size()) + 1;
        boards_.push_back(Board::Create(spec, r));
        // The vector holds unique_ptrs, so the returned reference stays valid as more boards are
        // added.
        return *boards_.back();
    }

    HostView& View(Board& board)
    {
        views_.push_back(std::make_unique<HostView>(board));
        return *views_.back();
    }

    std::vector<std::unique_ptr<Board>> boards_;
    std::vector<std::unique_ptr<HostView>> views_;
};

inline const char* FamilyName(Family family) { return Traits(family).name.data(); }

} // namespace sim::boards::testing
