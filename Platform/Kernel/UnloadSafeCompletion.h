// Completion routines that are safe against their driver's unload.
#pragma once

#include "Platform/Kernel/Io.h"

// Sets a completion routine like IoSetCompletionRoutine, and the I/O manager
// holds a reference on `deviceObject` until the routine has returned. A
// referenced device keeps its driver's module loaded, so a routine that
// completes the request its driver's unload waits for still returns into
// loaded code. Fails with STATUS_INSUFFICIENT_RESOURCES (and sets nothing)
// when the I/O manager cannot allocate its record. The request must then
// reach IoCallDriver: the reference goes when its completion passes the
// routine's stack location.
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT deviceObject, PIRP irp, PIO_COMPLETION_ROUTINE completionRoutine,
                                  PVOID context, BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError,
                                  BOOLEAN invokeOnCancel, std::source_location site = std::source_location::current());
