// The reader and writer slots of a device (the board device here; the
// channel devices follow the same rule). An open whose access holds every
// bit of FILE_GENERIC_READ takes the reader slot, one holding every bit of
// FILE_GENERIC_WRITE the writer slot; a taken slot refuses the open with
// STATUS_DEVICE_BUSY and the open takes nothing. An open that is neither is
// admitted and takes nothing. Each slot remembers the handle that took it:
// a close releases only its own handle's slots. The caller serialises.
#pragma once

#include "Platform/Kernel/Kernel.h"

namespace ristel {

struct OPEN_SLOTS {
    PFILE_OBJECT Reader;   // null while free
    PFILE_OBJECT Writer;
};

inline bool IsReadOpen(ACCESS_MASK access) { return (access & FILE_GENERIC_READ) == FILE_GENERIC_READ; }
inline bool IsWriteOpen(ACCESS_MASK access) { return (access & FILE_GENERIC_WRITE) == FILE_GENERIC_WRITE; }

inline NTSTATUS TakeOpenSlots(OPEN_SLOTS* slots, ACCESS_MASK access, PFILE_OBJECT file)
{
    const bool read = IsReadOpen(access);
    const bool write = IsWriteOpen(access);
    if ((read && slots->Reader) || (write && slots->Writer))
        return STATUS_DEVICE_BUSY;
    if (read)
        slots->Reader = file;
    if (write)
        slots->Writer = file;
    return STATUS_SUCCESS;
}

// True when the handle held at least one slot.
inline bool ReleaseOpenSlots(OPEN_SLOTS* slots, PFILE_OBJECT file)
{
    if (!file)
        return false;
    bool released = false;
    if (slots->Reader == file) {
        slots->Reader = nullptr;
        released = true;
    }
    if (slots->Writer == file) {
        slots->Writer = nullptr;
        released = true;
    }
    return released;
}

} // namespace ristel
