// A simulated interrupt line as the boards on it drive it: each board is one
// source; a level-sensitive line is asserted while any source asserts it, a
// latched line gets one edge each time a source starts asserting. Boards
// given the same vector share one line object.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace sim::boards {

class InterruptLine {
public:
    // The line of the vector; one object per vector while anyone holds it.
    static std::shared_ptr<InterruptLine> For(ULONG vector, bool latched);

    explicit InterruptLine(ULONG vector, bool latched) : vector_(vector), latched_(latched) {}
    ULONG Vector() const { return vector_; }
    bool Latched() const { return latched_; }
    // Sets what `source` drives; the kernel's line follows at once (the
    // service routines run on the kernel's interrupt thread).
    void Drive(const void* source, bool asserted);
    bool Asserted() const;

private:
    const ULONG vector_;
    const bool latched_;
    mutable std::mutex mutex_;
    std::vector<const void*> sources_;   // those asserting it now
    bool level_ = false;
};

} // namespace sim::boards
