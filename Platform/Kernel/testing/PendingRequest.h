// A request left pending on an asynchronous handle, and how it ended.
#pragma once

#include "Platform/Base/Clock.h"
#include "Platform/Kernel/UserIo.h"

#include <atomic>
#include <deque>
#include <vector>

namespace plat::kernel::testing {

class PendingRequests;

struct Pending {
    // Only PendingRequests makes them: a request outlives any stack frame
    // that could hold it (see there).
    class Key {
        friend class PendingRequests;
        Key() = default;
    };
    explicit Pending(Key) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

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

// The requests a test starts, owned by its fixture. A check that stops the
// test early leaves a request pending; TearDown's close cancels it later, and
// its sink and the buffer the driver fills must still be there then.
class PendingRequests {
public:
    Pending& New() { return list_.emplace_back(Pending::Key{}); }

private:
    std::deque<Pending> list_;   // a deque never moves what it holds
};

} // namespace plat::kernel::testing
