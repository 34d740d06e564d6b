/*
 * Reads and writes bus-configuration profiles in the current user's registry, and reports every
 * failure by throwing. Reading goes through ReadDtmProfile, which reads each group's action first
 * and only then that group's values, each checked by ReadRanged. Writing always replaces a
 * profile's whole key through WriteDtmProfile, and CreateProfile and CreateInitialProfile both
 * build on it. ReadInitialProfileName falls back to CreateInitialProfile only when asked to. A
 * writer that fails partway removes what it made before rethrowing.
 */
#include "Quamber/Core/Profiles.h"

#include "Quamber/Core/BusParameters.h"
#include "Quamber/Framework/CmRegKey.h"

namespace {

constexpr const char16_t* kProductKey = u"Software\\Corvane\\Quamber";
constexpr const char16_t* kProfilesKey = u"Software\\Corvane\\Quamber\\Profiles";
constexpr const char16_t* kInitialProfile = u"InitialProfile";
constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;

CCmString ProfileKeyPath(const CCmGuid& identifier)
{
    return CCmString(kProfilesKey) + u"\\" + identifier.ToString();
}

// Reads one DWORD and checks it against [low, high], unsigned.
ULONG ReadRanged(CCmRegKey& key, LPCWSTR name, ULONG low, ULONG high)
{
    // The comparison is unsigned, so a value stored as a negative number reads as a large DWORD
    // and fails the upper bound. A bad value throws E_FAIL here; a missing value throws from
    // GetDWord itself.
    const DWORD value = key.GetDWord(name);
    if (value < low || value > high)
        throw CCmCodeException(E_FAIL);
    return value;
}

ULONG ReadAction(CCmRegKey& key, LPCWSTR name) { return ReadRanged(key, name, 0, 1); }

BYTE ReadAddress(CCmRegKey& key, LPCWSTR name) { return static_cast<BYTE>(ReadRanged(key, name, 0, 126)); }

void ReadBusParameters(CCmRegKey& key, TdtmProfile& profile)
{
    profile.BaudRate = ReadRanged(key, u"BaudRate", 0, 9);
    profile.HighestAddress = static_cast<BYTE>(ReadRanged(key, u"HighestAddress", 1, 126));
    profile.MaxRetryLimit = ReadRanged(key, u"MaxRetryLimit", 0, 7);
    profile.GapUpdateFactor = ReadRanged(key, u"GapUpdateFactor", 1, 100);
    profile.SlotTime = ReadRanged(key, u"SlotTime", 37, 16383);
    profile.QuietTime = ReadRanged(key, u"QuietTime", 0, 493);
    profile.TargetRotationTime = ReadRanged(key, u"TargetRotationTime", 256, 16777215);
    // The upper bound depends on QuietTime, which is read just before it. With QuietTime 100 the
    // setup time must lie in 1 to 394. QuietTime's own cap of 493 keeps the bound at 1 or more.
    profile.SetupTime = ReadRanged(key, u"SetupTime", 1, 494 - profile.QuietTime);
    profile.MinStationDelay = ReadRanged(key, u"MinStationDelay", 11, 1023);
    profile.MaxStationDelay = ReadRanged(key, u"MaxStationDelay", 37, 65535);
    // The two delays are compared only after each has passed its own range. Equal values pass,
    // while a minimum of 500 with a maximum of 400 fails.
    if (profile.MaxStationDelay < profile.MinStationDelay)
        throw CCmCodeException(E_FAIL);
}

// Every field is written whatever its action says, so a profile read back later finds each value
// in place.
void WriteValues(CCmRegKey& key, const TdtmProfile& p)
{
    // An empty name addresses the key's default value, where the profile's name is kept, which is
    // where ReadDtmProfile reads it from.
    key.SetString(CCmString(), p.Name);
    key.SetDWord(u"BoardNameAction", p.BoardNameAction);
    key.SetString(u"BoardName", p.BoardName);
    key.SetDWord(u"MasterAddressAction", p.MasterAddressAction);
    key.SetDWord(u"MasterAddress", p.MasterAddress);
    key.SetDWord(u"BusParametersAction", p.BusParametersAction);
    key.SetDWord(u"BaudRate", p.BaudRate);
    key.SetDWord(u"HighestAddress", p.HighestAddress);
    key.SetDWord(u"MaxRetryLimit", p.MaxRetryLimit);
    key.SetDWord(u"GapUpdateFactor", p.GapUpdateFactor);
    key.SetDWord(u"SlotTime", p.SlotTime);
    key.SetDWord(u"QuietTime", p.QuietTime);
    key.SetDWord(u"TargetRotationTime", p.TargetRotationTime);
    key.SetDWord(u"SetupTime", p.SetupTime);
    key.SetDWord(u"MinStationDelay", p.MinStationDelay);
    key.SetDWord(u"MaxStationDelay", p.MaxStationDelay);
    key.SetDWord(u"ScanRangeAction", p.ScanRangeAction);
    key.SetDWord(u"ScanStartAddress", p.ScanStartAddress);
    key.SetDWord(u"ScanEndAddress", p.ScanEndAddress);
}

} // namespace

CCmGuid ReadInitialProfileName(bool createIfMissing)
{
    try {
        CCmRegKey key(CM_REG_CURRENT_USER, kProductKey, kReadWrite, true);
        // A missing value, or one that is not a GUID, ends here as a CCmException. Only then, and
        // only with createIfMissing, does control reach the creation below.
        return CCmGuid(key.GetString(kInitialProfile));
    } catch (const CCmException&) {
        if (!createIfMissing)
            throw;
    }
    return CreateInitialProfile();
}

TdtmProfile LoadInitialProfile() { return ReadDtmProfile(ReadInitialProfileName(false)); }

TdtmProfile ReadDtmProfile(const CCmGuid& identifier)
{
    CCmRegKey key(CM_REG_CURRENT_USER, ProfileKeyPath(identifier), KEY_READ, false);
    TdtmProfile profile;
    profile.Name = key.GetString(CCmString());
    profile.BoardNameAction = ReadAction(key, u"BoardNameAction");
    // A group's values are read only when its action is 1. With 0 they keep the struct's defaults,
    // so BaudRate stays 3 whatever the key holds.
    if (profile.BoardNameAction == 1)
        profile.BoardName = key.GetString(u"BoardName");
    profile.MasterAddressAction = ReadAction(key, u"MasterAddressAction");
    if (profile.MasterAddressAction == 1)
        profile.MasterAddress = ReadAddress(key, u"MasterAddress");
    profile.BusParametersAction = ReadAction(key, u"BusParametersAction");
    if (profile.BusParametersAction == 1)
        ReadBusParameters(key, profile);
    profile.ScanRangeAction = ReadAction(key, u"ScanRangeAction");
    if (profile.ScanRangeAction == 1) {
        profile.ScanStartAddress = ReadAddress(key, u"ScanStartAddress");
        profile.ScanEndAddress = ReadAddress(key, u"ScanEndAddress");
    }
    return profile;
}

void WriteDtmProfile(const CCmGuid& identifier, const TdtmProfile& profile)
{
    CCmRegKey profiles(CM_REG_CURRENT_USER, kProfilesKey, kReadWrite, true);
    const CCmString name = identifier.ToString();
    // Clears any key already under this identifier, so only the values written below are left in
    // the new one.
    profiles.DeleteSubKey(name, true);
    CCmRef<CCmRegKey> key = profiles.CreateSubKey(name, kReadWrite);
    try {
        WriteValues(*key, profile);
    } catch (...) {
        // Releases the new key before its deletion is tried. A failure of that clean-up is
        // swallowed, so the write's own exception is the one rethrown.
        key = nullptr;
        try {
            profiles.DeleteSubKey(name, true);
        } catch (const CCmException&) {
        }
        throw;
    }
}

CCmGuid CreateProfile(const TdtmProfile& profile)
{
    const CCmGuid identifier(true);
    WriteDtmProfile(identifier, profile);
    return identifier;
}

CCmGuid CreateInitialProfile()
{
    TdtmProfile profile;
    profile.Name = u"Initial";
    const CCmGuid identifier = CreateProfile(profile);
    try {
        CCmRegKey key(CM_REG_CURRENT_USER, kProductKey, kReadWrite, true);
        key.SetString(kInitialProfile, identifier.ToString());
    } catch (...) {
        try {
            // Removes the profile just written when it cannot be named as the initial one, and
            // keeps the original exception as the one rethrown.
            DeleteProfile(identifier);
        } catch (const CCmException&) {
        }
        throw;
    }
    return identifier;
}

void DeleteProfile(const CCmGuid& identifier)
{
    CCmRegKey profiles(CM_REG_CURRENT_USER, kProfilesKey, kReadWrite, true);
    profiles.DeleteSubKey(identifier.ToString(), false);
}
