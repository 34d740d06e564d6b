// Default bus parameters, station addresses and the profiles in the current
// user's registry: what a read takes, refuses and ignores, and what a new
// data set takes from the initial profile.
#include "Quamber/Core/Profiles.h"
#include "Quamber/Core/tests/DataSetSupport.h"

#include "Platform/Testing/TestNames.h"
#include "Quamber/Framework/CmRegKey.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace coretest;

// The profiles key holds one subkey per profile identifier. The product key holds the
// InitialProfile string that NewDataSet reads to find which profile applies to a new data set.
constexpr const char16_t* kProductKey = u"Software\\Corvane\\Quamber";
constexpr const char16_t* kProfilesKey = u"Software\\Corvane\\Quamber\\Profiles";

// Every rate from ioBaudRate9k6 to ioBaudRate12m gets a row with its own BaudRate and a
// HighestAddress of 126. Values outside the table, such as 10 and -1, are refused with E_FAIL
// instead of being given a row.
TEST(DefaultBusParameters, TheRowsFollowTheBaudRate)
{
    const TdsBusParameters fast = GetDefaultBusParameters(ioBaudRate12m);
    // Fields run as master address, baud rate, highest address, retry limit, gap factor, slot
    // time, quiet time, target rotation time, setup time, minimum and maximum station delay. The
    // same order appears in the comparison in TheInitialProfilesGroupsAreTakenWhereItAsks. Here
    // the default master address is 0.
    EXPECT_EQ(fast, (TdsBusParameters{0, ioBaudRate12m, 126, 4, 100, 1000, 9, 1000000, 16, 11, 800}));
    for (LONG rate = ioBaudRate9k6; rate <= ioBaudRate12m; ++rate) {
        EXPECT_EQ(GetDefaultBusParameters(rate).BaudRate, rate);
        EXPECT_EQ(GetDefaultBusParameters(rate).HighestAddress, 126);
    }
    EXPECT_EQ(CodeOf([] { GetDefaultBusParameters(10); }), E_FAIL);
    EXPECT_EQ(CodeOf([] { GetDefaultBusParameters(-1); }), E_FAIL);
    EXPECT_TRUE(IsValidStationAddress(126));
    // 127 is the first refused station address. The all-ones value is refused too, so a wrapped
    // negative number does not pass.
    EXPECT_FALSE(IsValidStationAddress(127));
    EXPECT_FALSE(IsValidStationAddress(0xFFFFFFFFu));
    EXPECT_EQ(std::u16string(GetBaudRateText(ioBaudRate1m5)), u"1,5MBit/s");
    EXPECT_EQ(std::u16string(GetBaudRateName(ioBaudRate45k45)), u"baudRate45k45");
    // An unknown rate gives an empty text rather than E_FAIL, unlike GetDefaultBusParameters.
    EXPECT_EQ(std::u16string(GetBaudRateText(10)), u"");
}

// A profile with every group taken from it and valid values.
TdtmProfile FullProfile()
{
    TdtmProfile p;
    p.Name = u"Line 2";
    p.BoardNameAction = 1;
    p.BoardName = u"Board9";
    p.MasterAddressAction = 1;
    p.MasterAddress = 3;
    p.BusParametersAction = 1;
    p.BaudRate = ioBaudRate3m;
    p.HighestAddress = 60;
    p.MaxRetryLimit = 2;
    p.GapUpdateFactor = 100;
    p.SlotTime = 400;
    p.QuietTime = 3;
    p.TargetRotationTime = 1000000;
    // SetupTime 4 with QuietTime 3 stays inside the limit that the
    // SetupTimeAboveTheQuietTimesLimit case breaks.
    p.SetupTime = 4;
    p.MinStationDelay = 11;
    p.MaxStationDelay = 250;
    p.ScanRangeAction = 1;
    // Start 100 above end 20 is kept on purpose, because a read takes the scan range without
    // ordering it.
    p.ScanStartAddress = 100;
    p.ScanEndAddress = 20;
    return p;
}

// A fixed identifier, so every case writes and reads the same subkey, and ProfileKey can open that
// subkey directly.
const CCmGuid kProfile(CCmString(u"6B1E2F30-4C5D-4E6F-8A9B-0C1D2E3F4A5B"));

CCmRef<CCmRegKey> ProfileKey()
{
    // The final false opens the key without creating it; the tests that must create a key pass
    // true. The callbacks therefore edit exactly what WriteDtmProfile just stored.
    return CCmRef<CCmRegKey>(new CCmRegKey(CM_REG_CURRENT_USER,
                                           CCmString(kProfilesKey) + u"\\" + kProfile.ToString(),
                                           KEY_READ | KEY_WRITE, false));
}

// profile changes the fields before the write. registry then edits the stored values to reach what
// the fields cannot express, such as a missing value or a number where a string belongs. code is
// what ReadDtmProfile must end with.
struct ProfileCase {
    std::string name;
    std::function<void(TdtmProfile&)> profile;          // before writing
    std::function<void(CCmRegKey&)> registry;           // after writing
    HRESULT code;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class ProfileRead : public fdtframe::TestFrame, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileRead, ChecksWhatItTakes)
{
    const ProfileCase& c = GetParam();
    TdtmProfile profile = FullProfile();
    // A null callback leaves the profile or the key as written; the Full case passes both as null
    // and must read with S_OK.
    if (c.profile)
        c.profile(profile);
    WriteDtmProfile(kProfile, profile);
    if (c.registry)
        c.registry(*ProfileKey());
    TdtmProfile read;
    // Only the code is checked here; the values read back are checked in
    // AProfileReadsBackAsWrittenWithItsScanRangeUnchecked.
    EXPECT_EQ(CodeOf([&] { read = ReadDtmProfile(kProfile); }), c.code);
}

// name is captured as a pointer, so the wide literals passed below must outlive the case, as
// static literals do. It stores a DWORD even under BoardName, which gives CM_E_WRONG_VALUE_TYPE.
auto Set(LPCWSTR name, DWORD value)
{
    return [name, value](CCmRegKey& key) { key.SetDWord(name, value); };
}

// Ranges are checked only for a group whose action is 1. With BusParametersAction 0, a BaudRate of
// 99, a SlotTime of 1 or a missing SlotTime are all accepted; with action 1 the missing value
// fails with HResult(0x80070002). A SetupTime of 494 fails with QuietTime 1 but passes with
// QuietTime 0. An action of 2 is refused, as is a TargetRotationTime of 16777216 (2^24).
INSTANTIATE_TEST_SUITE_P(
    Values, ProfileRead,
    ::testing::Values(
        ProfileCase{"Full", nullptr, nullptr, S_OK},
        ProfileCase{"SetupTimeAboveTheQuietTimesLimit",
                    [](TdtmProfile& p) { p.QuietTime = 1; p.SetupTime = 494; }, nullptr, E_FAIL},
        ProfileCase{"SetupTime494WithoutQuietTime", [](TdtmProfile& p) { p.QuietTime = 0; p.SetupTime = 494; },
                    nullptr, S_OK},
        ProfileCase{"MaxDelayBelowMinDelay", [](TdtmProfile& p) { p.MinStationDelay = 300; p.MaxStationDelay = 299; },
                    nullptr, E_FAIL},
        ProfileCase{"OutOfRangeBusValuesNotTaken",
                    [](TdtmProfile& p) { p.BusParametersAction = 0; p.BaudRate = 99; p.SlotTime = 1; }, nullptr,
                    S_OK},
        ProfileCase{"MissingBusValueNotTaken", [](TdtmProfile& p) { p.BusParametersAction = 0; },
                    [](CCmRegKey& k) { k.DeleteValue(u"SlotTime"); }, S_OK},
        ProfileCase{"MissingBusValueTaken", nullptr, [](CCmRegKey& k) { k.DeleteValue(u"SlotTime"); },
                    HResult(0x80070002)},
        ProfileCase{"ActionAboveOne", nullptr, Set(u"ScanRangeAction", 2), E_FAIL},
        ProfileCase{"MasterAddress127", nullptr, Set(u"MasterAddress", 127), E_FAIL},
        ProfileCase{"HighestAddress0", nullptr, Set(u"HighestAddress", 0), E_FAIL},
        ProfileCase{"BaudRate10", nullptr, Set(u"BaudRate", 10), E_FAIL},
        ProfileCase{"TargetRotationTimeAbove24Bits", nullptr, Set(u"TargetRotationTime", 16777216), E_FAIL},
        ProfileCase{"ScanEnd127", nullptr, Set(u"ScanEndAddress", 127), E_FAIL},
        ProfileCase{"BoardNameAsNumber", nullptr, Set(u"BoardName", 1), CM_E_WRONG_VALUE_TYPE}),
    plat::testing::CaseName());

class Profiles : public fdtframe::TestFrame {};

TEST_F(Profiles, AProfileReadsBackAsWrittenWithItsScanRangeUnchecked)
{
    WriteDtmProfile(kProfile, FullProfile());
    const TdtmProfile read = ReadDtmProfile(kProfile);
    EXPECT_EQ(Std(read.Name), u"Line 2");
    EXPECT_EQ(Std(read.BoardName), u"Board9");
    EXPECT_EQ(read.MasterAddress, 3);
    EXPECT_EQ(read.BaudRate, static_cast<ULONG>(ioBaudRate3m));
    EXPECT_EQ(read.HighestAddress, 60);
    EXPECT_EQ(read.MaxStationDelay, 250u);
    EXPECT_EQ(read.ScanStartAddress, 100);   // start above end is taken
    EXPECT_EQ(read.ScanEndAddress, 20);
}

TEST_F(Profiles, WritingAgainReplacesTheWholeKey)
{
    WriteDtmProfile(kProfile, FullProfile());
    // The second write removes a value the writer never sets, so it clears the subkey rather than
    // overwriting value by value.
    ProfileKey()->SetString(u"Stray", u"x");
    WriteDtmProfile(kProfile, FullProfile());
    CCmString value;
    EXPECT_FALSE(ProfileKey()->QueryString(u"Stray", value));
}

TEST_F(Profiles, TheInitialProfileIsCreatedOnlyWhenAsked)
{
    // With false, a missing initial profile is an error. With true, one is created and recorded,
    // so the next false read returns the same identifier.
    EXPECT_TRUE(FAILED(CodeOf([] { ReadInitialProfileName(false); })));
    const CCmGuid created = ReadInitialProfileName(true);
    EXPECT_EQ(ReadInitialProfileName(false), created);
    // The created profile is named Initial, takes no bus parameters and holds a slot time of 4000.
    const TdtmProfile initial = LoadInitialProfile();
    EXPECT_EQ(Std(initial.Name), u"Initial");
    EXPECT_EQ(initial.BusParametersAction, 0u);
    EXPECT_EQ(initial.SlotTime, 4000u);
    DeleteProfile(created);
    // After deletion, loading fails, and a second delete of the same identifier fails as well.
    EXPECT_TRUE(FAILED(CodeOf([] { LoadInitialProfile(); })));
    EXPECT_TRUE(FAILED(CodeOf([&] { DeleteProfile(created); })));
}

class NewDataSetProfile : public DataSetTest {};

TEST_F(NewDataSetProfile, WithoutAnInitialProfileTheDefaultsApplyAndNothingIsWritten)
{
    CdsDataSetPtr d = NewDataSet();
    EXPECT_EQ(d->GetConfiguration(), GetDefaultBusParameters(ioBaudRate93k75));
    EXPECT_EQ(Std(d->GetBoardName()), u"Board0");
    CCmRegKey product(CM_REG_CURRENT_USER, kProductKey, KEY_READ, false);
    CCmString value;
    // NewDataSet writes neither the InitialProfile value nor the profiles key when no initial
    // profile exists.
    EXPECT_FALSE(product.QueryString(u"InitialProfile", value));
    EXPECT_TRUE(FAILED(CodeOf([] { CCmRegKey(CM_REG_CURRENT_USER, kProfilesKey, KEY_READ, false); })));
}

TEST_F(NewDataSetProfile, TheInitialProfilesGroupsAreTakenWhereItAsks)
{
    TdtmProfile profile = FullProfile();
    // BoardNameAction 0 keeps the built-in Board0 over the profile's Board9, while the groups with
    // action 1 (master address, bus parameters, scan range) are taken.
    profile.BoardNameAction = 0;
    const CCmGuid identifier = CreateProfile(profile);
    CCmRegKey(CM_REG_CURRENT_USER, kProductKey, KEY_READ | KEY_WRITE, true)
        .SetString(u"InitialProfile", identifier.ToString());
    CdsDataSetPtr d = NewDataSet();
    EXPECT_EQ(Std(d->GetBoardName()), u"Board0");
    EXPECT_EQ(d->GetConfiguration(), (TdsBusParameters{3, ioBaudRate3m, 60, 2, 100, 400, 3, 1000000, 4, 11, 250}));
    EXPECT_EQ(d->GetScanStartAddress(), 100);
    EXPECT_EQ(d->GetScanEndAddress(), 20);
}

TEST_F(NewDataSetProfile, ABrokenInitialProfileFallsBackToTheBuiltInValues)
{
    TdtmProfile profile = FullProfile();
    profile.SetupTime = 600;   // out of range: the whole profile is refused
    CCmRegKey(CM_REG_CURRENT_USER, kProductKey, KEY_READ | KEY_WRITE, true)
        .SetString(u"InitialProfile", CreateProfile(profile).ToString());
    CdsDataSetPtr d = NewDataSet();
    // A refused profile falls back as a whole: the bus defaults and a scan end of 126, not the
    // profile's 20.
    EXPECT_EQ(d->GetConfiguration(), GetDefaultBusParameters(ioBaudRate93k75));
    EXPECT_EQ(d->GetScanEndAddress(), 126);
}

} // namespace
