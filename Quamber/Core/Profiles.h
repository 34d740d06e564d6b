// Bus-configuration profiles in the current user's registry, and the
// initial profile whose groups of values a new data set takes.
//
// HKCU\Software\Corvane\Quamber, value "InitialProfile": the initial
// profile's identifier. HKCU\Software\Corvane\Quamber\Profiles\<GUID>: one
// key per profile (GUID text upper case without braces), its name as the
// default value and one DWORD or string per field. Reading checks every
// value it takes against its range; one bad value fails the whole profile.
#pragma once

#include "Quamber/Framework/CmGuid.h"
#include "Quamber/Framework/CmString.h"

#include <cstdint>

// An action field says whether its group of values is taken from the
// profile (1) or left to the DTM's own default (0).
struct TdtmProfile {
    CCmString Name;
    ULONG BoardNameAction = 0;
    CCmString BoardName;
    ULONG MasterAddressAction = 0;
    BYTE MasterAddress = 0;
    ULONG BusParametersAction = 0;
    ULONG BaudRate = 3;   // 93.75 kBit/s
    BYTE HighestAddress = 126;
    ULONG MaxRetryLimit = 1;
    ULONG GapUpdateFactor = 10;
    ULONG SlotTime = 4000;
    ULONG QuietTime = 0;
    ULONG TargetRotationTime = 85000;
    ULONG SetupTime = 250;
    ULONG MinStationDelay = 450;
    ULONG MaxStationDelay = 1000;
    ULONG ScanRangeAction = 0;
    BYTE ScanStartAddress = 0;
    BYTE ScanEndAddress = 126;
};

// The identifier in "InitialProfile"; when it is missing or not a GUID the
// failure is thrown, or with createIfMissing a new initial profile is made.
CCmGuid ReadInitialProfileName(bool createIfMissing);
// The initial profile (no creation); every failure is thrown.
TdtmProfile LoadInitialProfile();
// A missing key or value throws the registry's result; a value out of range
// (or an action above 1) throws E_FAIL.
TdtmProfile ReadDtmProfile(const CCmGuid& identifier);
// Replaces the profile's key with a new one holding every field; when a
// write fails the new key is removed again.
void WriteDtmProfile(const CCmGuid& identifier, const TdtmProfile& profile);
// Writes the profile under a new identifier and returns it.
CCmGuid CreateProfile(const TdtmProfile& profile);
// The built-in profile named "Initial" under a new identifier, named in
// "InitialProfile"; a failure leaves no half-made profile behind.
CCmGuid CreateInitialProfile();
// Deletes the profile's key alone; a missing key, or one with sub-keys, is
// an error.
void DeleteProfile(const CCmGuid& identifier);
