// The bus configuration control's field rules on a table of field texts:
// what a field accepts and refuses with which message, the scan range, the
// millisecond labels, showing a profile and the defaults test; and the
// defaults and initial profile its commands take values from.
#include "Quamber/UserInterface/AxBusConfigurationDefaults.h"
#include "Quamber/UserInterface/AxBusConfigurationFields.h"

#include "Platform/Testing/TestNames.h"
#include "Quamber/Core/BusParameters.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmRegKey.h"
#include "Simulation/FdtFrame/TestFrame.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

// The fields as a table, the language texts as a map.
class TableView : public IaxBusConfigurationView {
public:
    // Control id to text. operator[] on a missing id inserts an empty text, so an unset field
    // reads as "".
    std::map<LONG, std::u16string> fields;
    // nullopt means no baud rate is selected.
    std::optional<LONG> baudRate;
    // Text keys and their display texts. The two error formats produce messages such as "Slot
    // Time: from 37 to 16383.".
    std::map<std::u16string, std::u16string> texts{
        {u"busconfig_address", u"Station Address"},
        {u"busconfig_slottime", u"Slot Time"},
        {u"busconfig_maxretries", u"Max. Retry Limit"},
        {u"busconfig_maxdelay", u"Max. Station Delay"},
        {u"busconfig_setuptime", u"Setup Time"},
        {u"busconfig_trtime", u"Target Rotation Time"},
        {u"busconfig_scanend", u"End"},
        {u"error_c2000100", u"%s: not a number."},
        {u"error_c2000101", u"%s: from %d to %d."},
    };

    CCmString GetFieldText(LONG id) override { return CCmString(fields[id].c_str()); }
    void SetFieldText(LONG id, const CCmString& text) override { fields[id] = std::u16string(text.c_str()); }
    // Returning false is what ReadControls reports as E_FAIL with the baud-rate field as the
    // failing one.
    bool GetSelectedBaudRate(LONG& rate) override
    {
        if (!baudRate)
            return false;
        rate = *baudRate;
        return true;
    }
    // Only rates 0 to 9 become a selection; any other value clears it. A profile with rate 10
    // therefore shows no selection.
    void SelectBaudRate(LONG rate) override
    {
        if (rate >= 0 && rate <= 9)
            baudRate = rate;
        else
            baudRate.reset();
    }
    // An unknown key resolves to the key itself.
    CCmString ResolveTextKey(const CCmString& key) override
    {
        auto it = texts.find(std::u16string(key.c_str()));
        return CCmString(it == texts.end() ? key.c_str() : it->second.c_str());
    }
    // Errors resolve their texts through Resolve, so messages come from the same texts map.
    CCmRef<CCmError> CreateError(HRESULT code, plat::FormatArgs args) override
    {
        return CmCreateGateError(this, &TableView::Resolve, code, args);
    }

    // Fields holding the 93.75 kBit/s defaults, the scan range blank.
    void ShowDefaults(LONG rate)
    {
        // The defaults profile has no master-address part (its MasterAddressAction is 0), so the
        // address field is set by hand to a valid 2.
        CaxBusConfigurationFields(*this).ShowProfile(MakeDefaultValuesProfile(rate));
        fields[IDC_BUSCONFIG_ADDRESS] = u"2";
    }

private:
    // Unknown keys fail with E_INVALIDARG. The returned BSTR is newly allocated and belongs to the
    // caller.
    static HRESULT Resolve(void* self, BSTR key, BSTR* text)
    {
        auto& map = static_cast<TableView*>(self)->texts;
        auto it = map.find(std::u16string(key));
        if (it == map.end())
            return E_INVALIDARG;
        *text = SysAllocString(it->second.c_str());
        return S_OK;
    }
};

std::u16string Text(const CCmString& s) { return std::u16string(s.c_str()); }

// S_OK with empty text means the call returned without throwing.
struct Failure {
    HRESULT code = S_OK;
    std::u16string text;
};

// Only CCmException is caught; any other exception leaves the test. An exception without an error
// object gives empty text.
template <class F>
Failure FailureOf(F&& call)
{
    try {
        call();
    } catch (const CCmException& e) {
        CCmRef<CCmError> error = e.GetError();
        return {e.GetCode(), error ? std::u16string(error->GetText().c_str()) : u""};
    }
    return {};
}

// ---- the field table ----

struct FieldCase {
    std::string name;
    LONG field;
    std::u16string text;
    HRESULT code;             // S_OK: accepted
    LONG value;               // the value read when accepted
    std::u16string message;   // the error's text when refused
    // The setup-time limit depends on this field: with quiet time 100, setup time may go up to
    // 394.
    std::u16string quietTime = u"0";
};
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class FieldRead : public ::testing::TestWithParam<FieldCase> {};

// Each row starts from the 93.75 kBit/s defaults, sets the quiet time, overwrites one field and
// reads all four parts.
TEST_P(FieldRead, AcceptsOrNamesTheFieldAndItsLimits)
{
    const FieldCase& c = GetParam();
    TableView view;
    view.ShowDefaults(ioBaudRate93k75);
    view.fields[IDC_BUSCONFIG_QUIETTIME] = c.quietTime;
    view.fields[c.field] = c.text;

    // failing starts at -1 so the test can see that ReadControls set it: to BC_NO_FIELD on success
    // or to the bad field's id on failure.
    LONG failing = -1;
    TdtmProfile profile;
    const Failure f =
        FailureOf([&] { profile = CaxBusConfigurationFields(view).ReadControls(true, true, true, true, failing); });
    EXPECT_EQ(f.code, c.code);
    if (c.code != S_OK) {
        EXPECT_EQ(f.text, c.message);
        EXPECT_EQ(failing, c.field);
        return;
    }
    EXPECT_EQ(failing, BC_NO_FIELD);
    // Maps a field id back to the profile member it fills. at() throws for an id not listed, so
    // every accepted row must use one of these five fields.
    const std::map<LONG, LONG> read{
        {IDC_BUSCONFIG_ADDRESS, profile.MasterAddress},        {IDC_BUSCONFIG_MAXRETRIES, LONG(profile.MaxRetryLimit)},
        {IDC_BUSCONFIG_SLOTTIME, LONG(profile.SlotTime)},      {IDC_BUSCONFIG_SETUPTIME, LONG(profile.SetupTime)},
        {IDC_BUSCONFIG_TRTIME, LONG(profile.TargetRotationTime)},
    };
    EXPECT_EQ(read.at(c.field), c.value);
}

// Notable rows: blanks around the digits are accepted but a blank between them is not. Hex and a
// lone "+" are not numbers, while "+7" is accepted. A number beyond 32 bits is reported as out of
// range, not as not-a-number.
INSTANTIATE_TEST_SUITE_P(
    Values, FieldRead,
    ::testing::Values(
        FieldCase{"SlotTimeWithBlanks", IDC_BUSCONFIG_SLOTTIME, u"  42 ", S_OK, 42, u""},
        FieldCase{"SlotTimeBelowRange", IDC_BUSCONFIG_SLOTTIME, u"30", BC_E_OUT_OF_RANGE, 0,
                  u"Slot Time: from 37 to 16383."},
        FieldCase{"DigitsWithABlankBetween", IDC_BUSCONFIG_MAXRETRIES, u"4 2", BC_E_NOT_A_NUMBER, 0,
                  u"Max. Retry Limit: not a number."},
        FieldCase{"Hexadecimal", IDC_BUSCONFIG_MAXRETRIES, u"0x10", BC_E_NOT_A_NUMBER, 0,
                  u"Max. Retry Limit: not a number."},
        FieldCase{"Letters", IDC_BUSCONFIG_MAXRETRIES, u"abc", BC_E_NOT_A_NUMBER, 0,
                  u"Max. Retry Limit: not a number."},
        FieldCase{"SignAlone", IDC_BUSCONFIG_MAXRETRIES, u"+", BC_E_NOT_A_NUMBER, 0,
                  u"Max. Retry Limit: not a number."},
        FieldCase{"PlusSign", IDC_BUSCONFIG_MAXRETRIES, u"+7", S_OK, 7, u""},
        FieldCase{"RetryLimitAboveRange", IDC_BUSCONFIG_MAXRETRIES, u"8", BC_E_OUT_OF_RANGE, 0,
                  u"Max. Retry Limit: from 0 to 7."},
        FieldCase{"EmptyMaxDelay", IDC_BUSCONFIG_MAXDELAY, u"", BC_E_NOT_A_NUMBER, 0,
                  u"Max. Station Delay: not a number."},
        FieldCase{"SetupTimeAtTheQuietTimesLimit", IDC_BUSCONFIG_SETUPTIME, u"394", S_OK, 394, u"", u"100"},
        FieldCase{"SetupTimeAboveTheQuietTimesLimit", IDC_BUSCONFIG_SETUPTIME, u"395", BC_E_OUT_OF_RANGE, 0,
                  u"Setup Time: from 1 to 394.", u"100"},
        FieldCase{"MasterAddress127", IDC_BUSCONFIG_ADDRESS, u"127", BC_E_OUT_OF_RANGE, 0,
                  u"Station Address: from 0 to 126."},
        FieldCase{"NegativeMasterAddress", IDC_BUSCONFIG_ADDRESS, u"-1", BC_E_OUT_OF_RANGE, 0,
                  u"Station Address: from 0 to 126."},
        FieldCase{"BeyondThirtyTwoBits", IDC_BUSCONFIG_TRTIME, u"99999999999", BC_E_OUT_OF_RANGE, 0,
                  u"Target Rotation Time: from 256 to 16777215."},
        FieldCase{"LargestRotationTime", IDC_BUSCONFIG_TRTIME, u"16777215", S_OK, 16777215, u""}),
    plat::testing::CaseName());

// The four flags select name, address, bus parameters and scan range. Here both slot time and max
// delay are bad, yet the slot-time range error is reported. So slot time is checked earlier and
// the read stops at the first bad field.
TEST(FieldRead, TheFirstInvalidFieldStopsTheRead)
{
    TableView view;
    view.ShowDefaults(ioBaudRate93k75);
    view.fields[IDC_BUSCONFIG_SLOTTIME] = u"1";
    view.fields[IDC_BUSCONFIG_MAXDELAY] = u"x";
    LONG failing = BC_NO_FIELD;
    EXPECT_EQ(FailureOf([&] { CaxBusConfigurationFields(view).ReadControls(false, false, true, false, failing); })
                  .code,
              BC_E_OUT_OF_RANGE);
    EXPECT_EQ(failing, IDC_BUSCONFIG_SLOTTIME);
}

// With no baud rate selected the read fails with E_FAIL, no message text, and the baud-rate
// control as the failing field.
TEST(FieldRead, WithoutABaudRateTheReadFailsWithoutText)
{
    TableView view;
    view.ShowDefaults(ioBaudRate93k75);
    view.baudRate.reset();
    LONG failing = BC_NO_FIELD;
    const Failure f =
        FailureOf([&] { CaxBusConfigurationFields(view).ReadControls(false, false, true, false, failing); });
    EXPECT_EQ(f.code, E_FAIL);
    EXPECT_EQ(f.text, u"");
    EXPECT_EQ(failing, IDC_BUSCONFIG_BAUDRATE);
}

// Only the name part is requested. The name is taken with its blanks, and the unparsable address
// text raises nothing because it is never read.
TEST(FieldRead, OnlyTheRequestedPartsAreReadAndFlagged)
{
    TableView view;
    view.fields[IDC_BUSCONFIG_NAME] = u" Board 7 ";
    view.fields[IDC_BUSCONFIG_ADDRESS] = u"not read";
    LONG failing = -1;
    const TdtmProfile p = CaxBusConfigurationFields(view).ReadControls(true, false, false, false, failing);
    EXPECT_EQ(std::u16string(p.BoardName.c_str()), u" Board 7 ");   // taken as it is
    EXPECT_EQ(p.BoardNameAction, 1u);
    EXPECT_EQ(p.MasterAddressAction + p.BusParametersAction + p.ScanRangeAction, 0u);
}

// ---- the scan range ----

struct ScanCase {
    std::string name;
    std::u16string start, end;
    BYTE first, last;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanRange : public ::testing::TestWithParam<ScanCase> {};

// A blank start reads as 0 and a blank end as 126. Swapped ends are reordered, so 100..20 becomes
// 20..100.
TEST_P(ScanRange, BlankFieldsAndSwappedEnds)
{
    const ScanCase& c = GetParam();
    TableView view;
    view.fields[IDC_BUSCONFIG_SCANSTART] = c.start;
    view.fields[IDC_BUSCONFIG_SCANEND] = c.end;
    LONG failing = -1;
    const TdtmProfile p = CaxBusConfigurationFields(view).ReadControls(false, false, false, true, failing);
    EXPECT_EQ(p.ScanStartAddress, c.first);
    EXPECT_EQ(p.ScanEndAddress, c.last);
    EXPECT_EQ(p.ScanRangeAction, 1u);
}

INSTANTIATE_TEST_SUITE_P(Values, ScanRange,
                         ::testing::Values(ScanCase{"Blank", u"", u"  ", 0, 126},
                                           ScanCase{"Swapped", u"100", u"20", 20, 100},
                                           ScanCase{"InOrder", u"3", u"9", 3, 9},
                                           ScanCase{"OneAddress", u"126", u"126", 126, 126}),
                         plat::testing::CaseName());

// The message uses the end field's own text, "End".
TEST(ScanRangeErrors, AnEndAbove126NamesTheEndField)
{
    TableView view;
    view.fields[IDC_BUSCONFIG_SCANEND] = u"127";
    LONG failing = BC_NO_FIELD;
    const Failure f =
        FailureOf([&] { CaxBusConfigurationFields(view).ReadControls(false, false, false, true, failing); });
    EXPECT_EQ(f.code, BC_E_OUT_OF_RANGE);
    EXPECT_EQ(f.text, u"End: from 0 to 126.");
    EXPECT_EQ(failing, IDC_BUSCONFIG_SCANEND);
}

// ---- the millisecond labels ----

struct TimeCase {
    std::string name;
    std::u16string text;
    // The baud-rate code from the ioBaudRate values, or -1 for no selection.
    LONG baudRate; // -1: none selected
    std::u16string label;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class TimeLabel : public ::testing::TestWithParam<TimeCase> {};

// The label is the bit count divided by the bit rate, in milliseconds. For example, 100 bits at
// 9.6 kBit/s is 10.416 ms, shown as "10.4 ms", and 85000 bits at 93.75 kBit/s is 906.7 ms, shown
// as "907 ms". An unknown code 12 counts as 9.6 kBit/s: 96 bits gives exactly 10.0 ms, which takes
// two decimals. Empty or negative text and no rate give an empty label; letters give "0 ms". The
// expected labels carry no width-6 padding.
TEST_P(TimeLabel, ShowsTheDurationInMilliseconds)
{
    const TimeCase& c = GetParam();
    EXPECT_EQ(std::u16string(FormatTimeLabel(CCmString(c.text.c_str()), c.baudRate).c_str()), c.label);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TimeLabel,
    ::testing::Values(TimeCase{"SlotTime100At9k6", u"100", ioBaudRate9k6, u"10.4 ms"},
                      TimeCase{"RotationTime85000At93k75", u"85000", ioBaudRate93k75, u"907 ms"},
                      TimeCase{"MinDelay450At93k75", u"450", ioBaudRate93k75, u"4.80 ms"},
                      TimeCase{"SlotTime600At12M", u"600", ioBaudRate12m, u"0.050 ms"},
                      TimeCase{"SlotTime100At12M", u"100", ioBaudRate12m, u"0.0083 ms"},
                      TimeCase{"MinDelay11At12M", u"11", ioBaudRate12m, u"0.00092 ms"},
                      TimeCase{"Zero", u"0", ioBaudRate93k75, u"0 ms"},
                      TimeCase{"LettersOnly", u"abc", ioBaudRate93k75, u"0 ms"},
                      TimeCase{"OutOfRangeStillShown", u"20000", ioBaudRate12m, u"1.67 ms"},
                      TimeCase{"Empty", u"", ioBaudRate93k75, u""},
                      TimeCase{"Negative", u"-5", ioBaudRate93k75, u""},
                      TimeCase{"NoBaudRate", u"100", -1, u""},
                      TimeCase{"UnknownRateCountsAs9k6AtTheRowBoundary", u"96", 12, u"10.00 ms"}),
    plat::testing::CaseName());

// Values on the boundaries fix which side each belongs to. 100.5 gets no decimals and 100.0 gets
// one. 10.0 gets two, 1.0 and 0.1 get three, 0.01 gets four, 0.001 gets five, and 0.0 gets none.
TEST(TimeFormat, TheFirstMatchingRowWins)
{
    const std::pair<double, std::u16string> rows[] = {
        {100.5, u"%6.0f ms"}, {100.0, u"%6.1f ms"}, {10.0, u"%6.2f ms"}, {1.0, u"%6.3f ms"},
        {0.1, u"%6.3f ms"},   {0.01, u"%6.4f ms"},  {0.001, u"%6.5f ms"}, {0.0, u"%6.0f ms"},
    };
    for (const auto& [d, format] : rows)
        EXPECT_EQ(std::u16string(GetTimeFormat(d)), format) << d;
}

// ---- showing a profile ----

TEST(ShowProfile, AProfileWithAnUnknownBaudRateLeavesNoSelectionAndEmptyLabels)
{
    // Rate 10 clears the selection and leaves the labels empty, yet the default-constructed
    // profile's slot time 4000 is still written. The name stays because its flag is 0.
    TableView view;
    view.baudRate = ioBaudRate93k75;
    view.fields[IDC_BUSCONFIG_NAME] = u"Board0";
    TdtmProfile p;
    p.BusParametersAction = 1;
    p.BaudRate = 10;
    CaxBusConfigurationFields(view).ShowProfile(p);
    EXPECT_FALSE(view.baudRate.has_value());
    EXPECT_EQ(view.fields[IDC_BUSCONFIG_SLOTTIME], u"4000");
    EXPECT_EQ(view.fields[IDC_BUSCONFIG_SLOTTIME_MS], u"");
    EXPECT_EQ(view.fields[IDC_BUSCONFIG_NAME], u"Board0");   // its flag is not set
}

TEST(ShowProfile, EveryPresentPartReachesItsField)
{
    // With all four flags set, the default-constructed profile's bus values reach their fields.
    // The labels are computed at 93.75 kBit/s: 1000 bits of max delay is 10.67 ms, shown as "10.7
    // ms".
    TableView view;
    TdtmProfile p;
    p.BoardNameAction = p.MasterAddressAction = p.BusParametersAction = p.ScanRangeAction = 1;
    p.BoardName = u"Board3";
    p.MasterAddress = 5;
    p.ScanStartAddress = 7;
    p.ScanEndAddress = 99;
    CaxBusConfigurationFields(view).ShowProfile(p);
    const std::map<LONG, std::u16string> expected{
        {IDC_BUSCONFIG_NAME, u"Board3"},      {IDC_BUSCONFIG_ADDRESS, u"5"},       {IDC_BUSCONFIG_HIGHADDR, u"126"},
        {IDC_BUSCONFIG_MAXRETRIES, u"1"},     {IDC_BUSCONFIG_GAPUPDATE, u"10"},    {IDC_BUSCONFIG_SLOTTIME, u"4000"},
        {IDC_BUSCONFIG_QUIETTIME, u"0"},      {IDC_BUSCONFIG_TRTIME, u"85000"},    {IDC_BUSCONFIG_SETUPTIME, u"250"},
        {IDC_BUSCONFIG_MINDELAY, u"450"},     {IDC_BUSCONFIG_MAXDELAY, u"1000"},   {IDC_BUSCONFIG_SCANSTART, u"7"},
        {IDC_BUSCONFIG_SCANEND, u"99"},       {IDC_BUSCONFIG_TRTIME_MS, u"907 ms"}, {IDC_BUSCONFIG_MAXDELAY_MS, u"10.7 ms"},
    };
    for (const auto& [id, text] : expected)
        EXPECT_EQ(view.fields[id], text) << id;
    EXPECT_EQ(view.baudRate, std::optional<LONG>(ioBaudRate93k75));
}

// ---- the defaults test ----

TEST(HasDefaultValues, ComparesTheEightValuesBelowTheHighestAddress)
{
    // The fields hold the 1.5 MBit/s defaults, so they match the current rate but not the 12
    // MBit/s defaults. The highest address is ignored, while max delay 151 differs from the
    // default 150. An empty slot time fails as not-a-number even when asked about rate 10. Without
    // a selection, the current-rate check fails with E_FAIL.
    TableView view;
    view.ShowDefaults(ioBaudRate1m5);
    CaxBusConfigurationFields fields(view);
    EXPECT_TRUE(fields.HasDefaultValuesForCurrent());
    EXPECT_FALSE(fields.HasDefaultValues(ioBaudRate12m));

    view.fields[IDC_BUSCONFIG_HIGHADDR] = u"30";   // not compared
    EXPECT_TRUE(fields.HasDefaultValuesForCurrent());
    view.fields[IDC_BUSCONFIG_MAXDELAY] = u"151";
    EXPECT_FALSE(fields.HasDefaultValuesForCurrent());

    view.fields[IDC_BUSCONFIG_SLOTTIME] = u"";
    EXPECT_EQ(FailureOf([&] { fields.HasDefaultValuesForCurrent(); }).code, BC_E_NOT_A_NUMBER);
    EXPECT_EQ(FailureOf([&] { fields.HasDefaultValues(10); }).code, BC_E_NOT_A_NUMBER);
    view.baudRate.reset();
    EXPECT_EQ(FailureOf([&] { fields.HasDefaultValuesForCurrent(); }).code, E_FAIL);
}

// ---- defaults and the initial profile ----

TEST(DefaultValues, TheDefaultsOfARateWithTheFullScanRange)
{
    // A defaults profile carries only the bus-parameter and scan-range parts, the scan range
    // covering 0..126. An unknown rate 10 is refused with E_FAIL.
    const TdtmProfile p = MakeDefaultValuesProfile(ioBaudRate1m5);
    EXPECT_EQ(p.BoardNameAction + p.MasterAddressAction, 0u);
    EXPECT_EQ(p.BusParametersAction, 1u);
    EXPECT_EQ(p.ScanRangeAction, 1u);
    EXPECT_EQ(p.BaudRate, ULONG(ioBaudRate1m5));
    EXPECT_EQ(p.GapUpdateFactor, 50u);
    EXPECT_EQ(p.SlotTime, 300u);
    EXPECT_EQ(p.TargetRotationTime, 100000u);
    EXPECT_EQ(p.MaxStationDelay, 150u);
    EXPECT_EQ(p.HighestAddress, 126);
    EXPECT_EQ(p.ScanStartAddress, 0);
    EXPECT_EQ(p.ScanEndAddress, 126);
    EXPECT_EQ(FailureOf([] { MakeDefaultValuesProfile(10); }).code, E_FAIL);
}

class InitialProfile : public fdtframe::TestFrame {
protected:
    // The 12 MBit/s defaults with every part flagged, a name and highest address 40. The tests use
    // it to see which parts get stored.
    static TdtmProfile Fields()
    {
        TdtmProfile p = MakeDefaultValuesProfile(ioBaudRate12m);
        p.BoardNameAction = p.MasterAddressAction = p.ScanRangeAction = 1;
        p.BoardName = u"Board9";
        p.HighestAddress = 40;
        return p;
    }
};

TEST_F(InitialProfile, UseAsInitialValuesCreatesTheProfileInitialWithTheBusParametersOnly)
{
    // With no profile named yet, storing creates one named "Initial" and records its id as the
    // initial profile. Only the bus parameters are kept; 800 is the 12 MBit/s default max station
    // delay.
    const CCmGuid id = StoreAsInitialProfile(Fields());
    EXPECT_EQ(Text(ReadInitialProfileName(false).ToString()), Text(id.ToString()));
    const TdtmProfile stored = ReadDtmProfile(id);
    EXPECT_EQ(std::u16string(stored.Name.c_str()), u"Initial");
    EXPECT_EQ(stored.BusParametersAction, 1u);
    EXPECT_EQ(stored.BoardNameAction + stored.MasterAddressAction + stored.ScanRangeAction, 0u);
    EXPECT_EQ(stored.BaudRate, ULONG(ioBaudRate12m));
    EXPECT_EQ(stored.HighestAddress, 40);
    EXPECT_EQ(stored.MaxStationDelay, 800u);
}

// When the registry already names a profile, that profile and id are reused. Its bus values are
// overwritten (slot time 1000 from the 12 MBit/s defaults) but its name "Plant A" stays.
TEST_F(InitialProfile, UseAsInitialValuesKeepsTheStoredProfilesName)
{
    TdtmProfile named;
    named.Name = u"Plant A";
    const CCmGuid id = CreateProfile(named);
    CCmRegKey(CM_REG_CURRENT_USER, u"Software\\Corvane\\Quamber", KEY_READ | KEY_WRITE, true)
        .SetString(u"InitialProfile", id.ToString());
    EXPECT_EQ(Text(StoreAsInitialProfile(Fields()).ToString()), Text(id.ToString()));
    EXPECT_EQ(std::u16string(ReadDtmProfile(id).Name.c_str()), u"Plant A");
    EXPECT_EQ(ReadDtmProfile(id).SlotTime, 1000u);
}

TEST_F(InitialProfile, ResetTakesTheStoredProfileAndItsGroups)
{
    StoreAsInitialProfile(Fields());
    // Reset returns only the parts that were stored: bus parameters yes, scan range no.
    const TdtmProfile p = LoadResetProfile();
    EXPECT_EQ(p.BusParametersAction, 1u);
    EXPECT_EQ(p.ScanRangeAction, 0u);
    EXPECT_EQ(p.BaudRate, ULONG(ioBaudRate12m));
}

TEST_F(InitialProfile, ResetWithABrokenOrMissingProfileGivesThe93k75Defaults)
{
    auto expectDefaults = [] {
        const TdtmProfile p = LoadResetProfile();
        EXPECT_EQ(p.BusParametersAction, 1u);
        EXPECT_EQ(p.BoardNameAction + p.MasterAddressAction + p.ScanRangeAction, 0u);
        EXPECT_EQ(p.BaudRate, ULONG(ioBaudRate93k75));
        EXPECT_EQ(p.SlotTime, 4000u);
        EXPECT_EQ(p.HighestAddress, 126);
    };
    // First call: no initial profile is named, so reset falls back to the 93.75 kBit/s defaults.
    expectDefaults();   // nothing named
    const CCmGuid id = StoreAsInitialProfile(Fields());
    // Overwriting the stored slot time with 5, below the range the fields accept, makes the
    // profile unreadable, so reset falls back to the 93.75 kBit/s defaults as well.
    CCmRegKey(CM_REG_CURRENT_USER, CCmString(u"Software\\Corvane\\Quamber\\Profiles\\") + id.ToString(),
              KEY_READ | KEY_WRITE, false)
        .SetDWord(u"SlotTime", 5);
    expectDefaults();   // out of range
}

TEST_F(InitialProfile, NothingIsStoredWhenTheNamedProfileCannotBeRead)
{
    // The named id has no readable profile behind it, so both storing and loading must fail.
    CCmRegKey(CM_REG_CURRENT_USER, u"Software\\Corvane\\Quamber", KEY_READ | KEY_WRITE, true)
        .SetString(u"InitialProfile", u"6B1E2F30-4C5D-4E6F-8A9B-0C1D2E3F4A5B");
    EXPECT_NE(FailureOf([] { StoreAsInitialProfile(MakeDefaultValuesProfile(ioBaudRate12m)); }).code, S_OK);
    EXPECT_NE(FailureOf([] { LoadInitialProfile(); }).code, S_OK);
}

} // namespace
