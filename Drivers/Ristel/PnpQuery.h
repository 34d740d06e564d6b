// The configuration query to the PnP hardware driver, compiled into both
// drivers (see SharedModule.h): the record of the board whose interface a
// PnP notification named.
#pragma once

#include "Drivers/Ristel/SharedModule.h"
#include "Include/OutsideDrivers.h"
#include "Platform/Kernel/Kernel.h"

namespace DRIVER_MODULE_NAMESPACE {

// Sends IOCTL_KOLMA_PNP_GET_CONFIGURATION to the device the interface link
// names and waits for it. The record is zeroed first and counts only when
// the query succeeded with all of its 88 bytes; a shorter answer gives
// STATUS_DEVICE_CONFIGURATION_ERROR. *deviceMissing (when given) says whether
// the device could not be opened at all (the PnP hardware driver is not
// running). Callers log the failure themselves.
NTSTATUS PnpQueryConfiguration(PCUNICODE_STRING linkName, pnp_device_configuration* configuration,
                               PBOOLEAN deviceMissing = nullptr);

} // namespace DRIVER_MODULE_NAMESPACE
