// The analyzer device's host ring and outstanding requests (one per board
// while the device is open).
#pragma once

#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {

struct AnalyzerState {
    PUCHAR Ring;                     // 0x100000 bytes
    volatile ULONG ReadIndex;        // equal to WriteIndex: empty
    volatile ULONG WriteIndex;       // moved by the interrupt routine only
    volatile ULONG RingFull;         // the record stays on the board until a read frees room
    volatile ULONG AnswerWaiting;
    ULONG Timeout;                   // ms, 0xFFFFFFFF none
    ULONG Elapsed;                   // ms since the last request was parked
    PIRP volatile OutstandingRead;
    PIRP volatile OutstandingSend;
};

} // namespace tavlon
