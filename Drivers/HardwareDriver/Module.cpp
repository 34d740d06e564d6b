// The loadable driver module's entry.
#include "Drivers/HardwareDriver/DriverEntry.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    return tavlon::TavlonDriverEntry(driverObject, registryPath);
}
