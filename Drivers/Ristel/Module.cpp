// The loadable driver module's entry.
#include "Drivers/Ristel/DriverEntry.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    return ristel::RistelDriverEntry(driverObject, registryPath);
}
