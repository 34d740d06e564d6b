// Helpers both test drivers compile in (see Shared.cpp).
#pragma once

const char* SharedDriverName();
// Counts DriverEntry calls of this module instance.
int SharedLoadCount();
