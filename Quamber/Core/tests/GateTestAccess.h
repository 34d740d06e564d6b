// Tests let a DTM object go by dropping its channel.
#pragma once

#include "Quamber/Communication/Channel.h"
#include "Quamber/Core/Gate.h"

// The channel holds its DTM object until PrepareToRelease takes it out, and
// PrepareToRelease is refused in most states: a test's objects are let go
// by dropping their channels.
class CdtmGateTestAccess {
public:
    static void DropChannel(CdtmGate& gate)
    {
        if (CcChannelPtr channel = gate.TakeChannel()) {
            try {
                channel->Stop();
            } catch (...) {
            }
        }
    }
};
