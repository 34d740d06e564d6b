// A request left pending on an asynchronous handle, and how it ended.
#pragma once

#include "Platform/Base/Clock.h"
#include "Platform/Kernel/UserIo.h"

#include <atomic>
#include <vector>

namespace tavlon::testing {

struct Pending {
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{0};
    std::atomic<ULONG_PTR> bytes{0};
    std::atomic<plat::clock::Ticks> endedAt{0};
    std::atomic<int> completions{0};   // a request must end exactly once
    std::vector<UCHAR> buffer;
    static void Complete(void* context, NTSTATUS status, ULONG_PTR information)
    {
        auto* p = static_cast<Pending*>(context);
        p->status = status;
        p->bytes = information;
        p->endedAt = plat::clock::Now();
        ++p->completions;
        p->done = true;
    }
    plat::kernel::io::RequestSink Sink() { return {&Pending::Complete, this}; }
};

} // namespace tavlon::testing
