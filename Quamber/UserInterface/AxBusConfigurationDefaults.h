// Where the bus configuration control's commands take values from instead
// of the channel: the built-in defaults of a baud rate and the initial
// profile in the current user's registry. None of them writes to the
// channel; the control shows the values and the user applies them.
#pragma once

#include "Quamber/Core/Profiles.h"
#include "Quamber/Framework/CmGuid.h"

// The defaults of a baud rate as the fields show them: bus parameters and
// scan range present (highest address 126, scan range 0 to 126), board name
// and master address left alone. An unknown rate throws E_FAIL.
TdtmProfile MakeDefaultValuesProfile(LONG baudRate);

// The initial profile with the groups it sets; when it cannot be read, the
// 93.75 kBit/s defaults with only the bus parameters present.
TdtmProfile LoadResetProfile();

// Stores the bus parameters of `fields` as the initial profile (creating the
// profile "Initial" when none is named yet); the stored profile keeps its
// name, gets the bus-parameter group only, and its identifier is returned.
CCmGuid StoreAsInitialProfile(const TdtmProfile& fields);
