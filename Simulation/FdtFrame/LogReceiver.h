// The TLQ log receiver as the frame's machine offers it: a class object for
// its class id that counts the receivers made and records every LogEvent.
#pragma once

#include "Platform/Com/ClassObjects.h"
#include "Platform/Com/ComObject.h"
#include "Platform/Fdt/Fdt.h"
#include "Simulation/FdtFrame/FrameLog.h"

#include <atomic>

namespace fdtframe {

class FakeLogReceiverClass;

// Offered while it lives (CoRegisterClassObject); without one the DTM's
// creation of a receiver fails with REGDB_E_CLASSNOTREG.
class LogReceiverScope {
public:
    explicit LogReceiverScope(FrameLog& log);
    ~LogReceiverScope();
    LogReceiverScope(const LogReceiverScope&) = delete;
    LogReceiverScope& operator=(const LogReceiverScope&) = delete;

    int Created() const;

private:
    FakeLogReceiverClass* m_class;
    DWORD m_cookie = 0;
};

} // namespace fdtframe
