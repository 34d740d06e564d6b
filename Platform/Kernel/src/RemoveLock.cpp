// Remove locks: deletion waits until every request inside a routine has left.
#include "Platform/Kernel/src/Internal.h"

using namespace plat::kernel::detail;

void IoInitializeRemoveLock(PIO_REMOVE_LOCK lock, ULONG, ULONG, ULONG)
{
    __atomic_store_n(&lock->Common.Removed, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&lock->Common.IoCount, 1, __ATOMIC_SEQ_CST);
    KeInitializeEvent(&lock->Common.RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID)
{
    InterlockedIncrement(&lock->Common.IoCount);
    if (__atomic_load_n(&lock->Common.Removed, __ATOMIC_SEQ_CST)) {
        if (InterlockedDecrement(&lock->Common.IoCount) == 0)
            KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID)
{
    const LONG count = InterlockedDecrement(&lock->Common.IoCount);
    if (count < 0)
        BugCheck("IoReleaseRemoveLock more often than IoAcquireRemoveLock");
    if (count == 0)
        KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
}

void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait");
    __atomic_store_n(&lock->Common.Removed, 1, __ATOMIC_SEQ_CST);
    if (InterlockedDecrement(&lock->Common.IoCount) <= 0)
        BugCheck("IoReleaseRemoveLockAndWait without holding the remove lock");
    if (InterlockedDecrement(&lock->Common.IoCount) > 0)
        KeWaitForSingleObject(&lock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
