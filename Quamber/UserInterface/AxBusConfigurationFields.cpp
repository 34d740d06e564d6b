/*
 * Converts between the bus configuration edits and TdtmProfile values through the view interface
 * m_view. ReadControls parses and range-checks the text of each requested group into a profile,
 * and ShowProfile writes a profile's marked groups back as text. The labels beside the six timing
 * edits show each value in milliseconds at the selected baud rate. Parse and range failures throw
 * errors built by the view, and failingField tells the caller which field to focus. Limits and
 * label keys come from kBusConfigurationFields.
 */
#include "Quamber/UserInterface/AxBusConfigurationFields.h"

#include "Platform/Base/WideString.h"
#include "Quamber/Core/BusParameters.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"

namespace {

constexpr const char16_t* kModule = u"AX";
constexpr const char16_t* kClass = u"BC";

constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kModule, kClass, method}; }

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kModule, kClass, method, format, args...);
}

struct TimeLabel {
    LONG editId;
    LONG labelId;
};
constexpr TimeLabel kTimeLabels[] = {
    {IDC_BUSCONFIG_SLOTTIME, IDC_BUSCONFIG_SLOTTIME_MS},   {IDC_BUSCONFIG_QUIETTIME, IDC_BUSCONFIG_QUIETTIME_MS},
    {IDC_BUSCONFIG_TRTIME, IDC_BUSCONFIG_TRTIME_MS},       {IDC_BUSCONFIG_SETUPTIME, IDC_BUSCONFIG_SETUPTIME_MS},
    {IDC_BUSCONFIG_MINDELAY, IDC_BUSCONFIG_MINDELAY_MS},   {IDC_BUSCONFIG_MAXDELAY, IDC_BUSCONFIG_MAXDELAY_MS},
};

// Any id that is not a timing edit gives BC_NO_FIELD, which makes UpdateTimeLabel do nothing.
LONG TimeLabelOf(LONG editId)
{
    for (const TimeLabel& t : kTimeLabels)
        if (t.editId == editId)
            return t.labelId;
    return BC_NO_FIELD;
}

CCmString Trimmed(const CCmString& text)
{
    CCmString result = text;
    result.TrimLeft();
    result.TrimRight();
    return result;
}

CCmString Formatted(LPCWSTR format, LONG value)
{
    CCmString text;
    text.Format(format, value);
    return text;
}

// The result is dereferenced without a check, so editId must be one of the table's ids;
// ReadControls passes only such ids.
const TaxBusConfigurationField& Field(LONG editId) { return *FindBusConfigurationField(editId); }

} // namespace

// Each row holds the edit id, the label text key, the minimum, the maximum, the trace format and
// the millisecond label, or BC_NO_FIELD for fields without one. Setup time's maximum is lowered at
// read time.
const TaxBusConfigurationField kBusConfigurationFields[] = {
    {IDC_BUSCONFIG_ADDRESS, u"busconfig_address", 0, 126, u"Invalid master address %d\n", BC_NO_FIELD},
    {IDC_BUSCONFIG_HIGHADDR, u"busconfig_highaddr", 1, 126, u"Invalid highest address %d\n", BC_NO_FIELD},
    {IDC_BUSCONFIG_MAXRETRIES, u"busconfig_maxretries", 0, 7, u"Invalid max retry count %d\n", BC_NO_FIELD},
    {IDC_BUSCONFIG_GAPUPDATE, u"busconfig_gapupdate", 1, 100, u"Invalid gap update rate %d\n", BC_NO_FIELD},
    {IDC_BUSCONFIG_SLOTTIME, u"busconfig_slottime", 37, 16383, u"Invalid slot time %d\n", IDC_BUSCONFIG_SLOTTIME_MS},
    {IDC_BUSCONFIG_QUIETTIME, u"busconfig_quiettime", 0, 493, u"Invalid quiet time %d\n",
     IDC_BUSCONFIG_QUIETTIME_MS},
    {IDC_BUSCONFIG_TRTIME, u"busconfig_trtime", 256, 16777215, u"Invalid target rotation time %d\n",
     IDC_BUSCONFIG_TRTIME_MS},
    {IDC_BUSCONFIG_SETUPTIME, u"busconfig_setuptime", 1, 494, u"Invalid setup time %d\n",
     IDC_BUSCONFIG_SETUPTIME_MS},
    {IDC_BUSCONFIG_MINDELAY, u"busconfig_mindelay", 11, 1023, u"Invalid min delay %d\n", IDC_BUSCONFIG_MINDELAY_MS},
    {IDC_BUSCONFIG_MAXDELAY, u"busconfig_maxdelay", 37, 65535, u"Invalid max delay %d\n", IDC_BUSCONFIG_MAXDELAY_MS},
    {IDC_BUSCONFIG_SCANSTART, u"busconfig_scanstart", 0, 126, u"Invalid scan start address %d\n", BC_NO_FIELD},
    {IDC_BUSCONFIG_SCANEND, u"busconfig_scanend", 0, 126, u"Invalid scan end address %d\n", BC_NO_FIELD},
};
const ULONG kBusConfigurationFieldCount = sizeof(kBusConfigurationFields) / sizeof(kBusConfigurationFields[0]);

const TaxBusConfigurationField* FindBusConfigurationField(LONG editId)
{
    for (const TaxBusConfigurationField& field : kBusConfigurationFields)
        if (field.editId == editId)
            return &field;
    return nullptr;
}

// Unknown codes fall back to 9600, so the divisor in FormatTimeLabel is never zero. For example,
// ioBaudRate93k75 gives 93750.
ULONG GetBitRate(LONG baudRate)
{
    switch (baudRate) {
    case ioBaudRate19k2: return 19200;
    case ioBaudRate45k45: return 45450;
    case ioBaudRate93k75: return 93750;
    case ioBaudRate187k5: return 187500;
    case ioBaudRate500k: return 500000;
    case ioBaudRate1m5: return 1500000;
    case ioBaudRate3m: return 3000000;
    case ioBaudRate6m: return 6000000;
    case ioBaudRate12m: return 12000000;
    default: return 9600;
    }
}

LPCWSTR GetTimeFormat(double d)
{
    if (d > 100)
        return u"%6.0f ms";
    if (d > 10)
        return u"%6.1f ms";
    if (d > 1)
        return u"%6.2f ms";
    if (d > 0.01)
        return u"%6.3f ms";
    if (d > 0.001)
        return u"%6.4f ms";
    if (d > 0)
        return u"%6.5f ms";
    return u"%6.0f ms";
}

// Worked case: the text "100" at 93.75 kBit/s gives 100 / 93750 * 1000 = 1.0667 ms, which is above
// 1, so it is formatted as "  1.07 ms" and trimmed to "1.07 ms". No baud rate (-1) or a negative
// value yields an empty label.
CCmString FormatTimeLabel(const CCmString& editText, LONG baudRate)
{
    // The edit's leading number as a plain integer conversion reads it: an
    // empty text counts as no value, letters alone as 0.
    const LONG value = editText.IsEmpty() ? -1 : wcstol(editText.c_str(), nullptr, 10);
    if (value < 0 || baudRate < 0)
        return CCmString();
    const double milliseconds = static_cast<double>(value) / GetBitRate(baudRate) * 1000.0;
    CCmString text;
    text.Format(GetTimeFormat(milliseconds), milliseconds);
    text.TrimLeft();
    return text;
}

// ---- CaxBusConfigurationFields ----

LONG CaxBusConfigurationFields::GetCheckedInteger(const CCmString& text, LPCWSTR labelKey, LONG minimum,
                                                  LONG maximum, LPCWSTR traceFormat)
{
    // The whole trimmed text must be a base-10 number, so "12a" or blank text fails with
    // BC_E_NOT_A_NUMBER, which names the field by its resolved label. A value outside
    // minimum..maximum fails with BC_E_OUT_OF_RANGE, which carries both limits. A number too large
    // for LONG is clamped by wcstol and then fails the range check, since every table maximum is
    // below LONG_MAX. The trace logs 0 for blank text.
    return CmTracedCall(Tags(u"GetCheckedInteger"), [&]() -> LONG {
        const CCmString number = Trimmed(text);
        char16_t* end = nullptr;
        const LONG value = number.IsEmpty() ? 0 : wcstol(number.c_str(), &end, 10);
        if (number.IsEmpty() || *end != 0) {
            Trace(CM_TRACE_ERROR, u"GetCheckedInteger", traceFormat, value);
            const CCmString label = m_view.ResolveTextKey(labelKey);
            CmThrow(m_view.CreateError(BC_E_NOT_A_NUMBER, CmMakeFormatArgs(label)));
        }
        if (value < minimum || value > maximum) {
            Trace(CM_TRACE_ERROR, u"GetCheckedInteger", traceFormat, value);
            const CCmString label = m_view.ResolveTextKey(labelKey);
            CmThrow(m_view.CreateError(BC_E_OUT_OF_RANGE, CmMakeFormatArgs(label, minimum, maximum)));
        }
        return value;
    });
}

LONG CaxBusConfigurationFields::ReadIntegerField(LONG editId, LPCWSTR labelKey, LONG minimum, LONG maximum,
                                                 LPCWSTR traceFormat)
{
    return GetCheckedInteger(m_view.GetFieldText(editId), labelKey, minimum, maximum, traceFormat);
}

LONG CaxBusConfigurationFields::ReadAddressField(LONG editId, LPCWSTR labelKey, LONG minimum, LONG maximum,
                                                 LONG defaultValue, LPCWSTR traceFormat)
{
    // Blank text returns defaultValue unchecked; ReadControls uses 0 for the scan start and 126
    // for the scan end. The untrimmed text is passed on because GetCheckedInteger trims it.
    const CCmString text = m_view.GetFieldText(editId);
    if (Trimmed(text).IsEmpty())
        return defaultValue;
    return GetCheckedInteger(text, labelKey, minimum, maximum, traceFormat);
}

TdtmProfile CaxBusConfigurationFields::ReadControls(bool boardName, bool masterAddress, bool busParameters,
                                                    bool scanRange, LONG& failingField)
{
    return CmTracedCall(Tags(u"ReadControls"), [&] {
        TdtmProfile profile;
        profile.BoardNameAction = boardName ? 1 : 0;
        profile.MasterAddressAction = masterAddress ? 1 : 0;
        profile.BusParametersAction = busParameters ? 1 : 0;
        profile.ScanRangeAction = scanRange ? 1 : 0;
        // failingField is set before each read and reset after each group. When an exception
        // leaves the lambda, failingField still names the field that threw, and BC_NO_FIELD means
        // no field is to blame.
        failingField = BC_NO_FIELD;

        // Reads one field of the table with the failing field set to it.
        auto read = [&](LONG editId, LONG maximum) -> LONG {
            const TaxBusConfigurationField& f = Field(editId);
            failingField = editId;
            return ReadIntegerField(editId, f.labelKey, f.minimum, maximum, f.traceFormat);
        };
        auto readRanged = [&](LONG editId) { return read(editId, Field(editId).maximum); };

        if (boardName) {
            // The board name is taken as typed, with no check.
            failingField = IDC_BUSCONFIG_NAME;
            profile.BoardName = m_view.GetFieldText(IDC_BUSCONFIG_NAME);
            failingField = BC_NO_FIELD;
        }
        if (masterAddress) {
            profile.MasterAddress = static_cast<BYTE>(readRanged(IDC_BUSCONFIG_ADDRESS));
            failingField = BC_NO_FIELD;
        }
        if (busParameters) {
            // If no baud rate is selected, this throws E_FAIL while failingField points at the
            // baud-rate list.
            failingField = IDC_BUSCONFIG_BAUDRATE;
            LONG baudRate = 0;
            if (!m_view.GetSelectedBaudRate(baudRate)) {
                Trace(CM_TRACE_ERROR, u"ReadControls", u"No baud rate selected");
                throw CCmCodeException(E_FAIL);
            }
            profile.BaudRate = static_cast<ULONG>(baudRate);
            profile.HighestAddress = static_cast<BYTE>(readRanged(IDC_BUSCONFIG_HIGHADDR));
            profile.MaxRetryLimit = readRanged(IDC_BUSCONFIG_MAXRETRIES);
            profile.GapUpdateFactor = readRanged(IDC_BUSCONFIG_GAPUPDATE);
            profile.SlotTime = readRanged(IDC_BUSCONFIG_SLOTTIME);
            profile.QuietTime = readRanged(IDC_BUSCONFIG_QUIETTIME);
            profile.TargetRotationTime = readRanged(IDC_BUSCONFIG_TRTIME);
            // The upper bound of setup time depends on the quiet time read just before, so the two
            // sum to at most 494. For example, a quiet time of 100 allows setup times of 1 to 394.
            // Because the table caps quiet time at 493, this bound never drops below the minimum
            // of 1.
            profile.SetupTime = read(IDC_BUSCONFIG_SETUPTIME, 494 - static_cast<LONG>(profile.QuietTime));
            profile.MinStationDelay = readRanged(IDC_BUSCONFIG_MINDELAY);
            profile.MaxStationDelay = readRanged(IDC_BUSCONFIG_MAXDELAY);
            failingField = BC_NO_FIELD;
        }
        if (scanRange) {
            const TaxBusConfigurationField& start = Field(IDC_BUSCONFIG_SCANSTART);
            const TaxBusConfigurationField& end = Field(IDC_BUSCONFIG_SCANEND);
            failingField = start.editId;
            BYTE first = static_cast<BYTE>(
                ReadAddressField(start.editId, start.labelKey, start.minimum, start.maximum, 0, start.traceFormat));
            failingField = end.editId;
            BYTE last = static_cast<BYTE>(
                ReadAddressField(end.editId, end.labelKey, end.minimum, end.maximum, 126, end.traceFormat));
            failingField = BC_NO_FIELD;
            // A reversed range is accepted and swapped. For example, start 100 and end 20 are
            // stored as 20 to 100.
            if (last < first)
                std::swap(first, last);
            profile.ScanStartAddress = first;
            profile.ScanEndAddress = last;
        }
        return profile;
    });
}

void CaxBusConfigurationFields::ShowProfile(const TdtmProfile& p)
{
    // Only groups whose Action is nonzero are written. The time labels are refreshed in every
    // case, after the baud rate has been selected, so they reflect the rate just shown.
    CmTracedCall(Tags(u"ShowProfile"), [&] {
        if (p.BoardNameAction)
            m_view.SetFieldText(IDC_BUSCONFIG_NAME, p.BoardName);
        if (p.MasterAddressAction)
            m_view.SetFieldText(IDC_BUSCONFIG_ADDRESS, Formatted(u"%u", p.MasterAddress));
        if (p.BusParametersAction) {
            m_view.SelectBaudRate(static_cast<LONG>(p.BaudRate));
            m_view.SetFieldText(IDC_BUSCONFIG_HIGHADDR, Formatted(u"%u", p.HighestAddress));
            // Each value is cast to LONG and printed with "%d".
            const std::pair<LONG, ULONG> values[] = {
                {IDC_BUSCONFIG_MAXRETRIES, p.MaxRetryLimit}, {IDC_BUSCONFIG_GAPUPDATE, p.GapUpdateFactor},
                {IDC_BUSCONFIG_SLOTTIME, p.SlotTime},        {IDC_BUSCONFIG_QUIETTIME, p.QuietTime},
                {IDC_BUSCONFIG_TRTIME, p.TargetRotationTime}, {IDC_BUSCONFIG_SETUPTIME, p.SetupTime},
                {IDC_BUSCONFIG_MINDELAY, p.MinStationDelay}, {IDC_BUSCONFIG_MAXDELAY, p.MaxStationDelay},
            };
            for (const auto& [id, value] : values)
                m_view.SetFieldText(id, Formatted(u"%d", static_cast<LONG>(value)));
        }
        UpdateTimeLabels();
        if (p.ScanRangeAction) {
            m_view.SetFieldText(IDC_BUSCONFIG_SCANSTART, Formatted(u"%d", p.ScanStartAddress));
            m_view.SetFieldText(IDC_BUSCONFIG_SCANEND, Formatted(u"%d", p.ScanEndAddress));
        }
    });
}

void CaxBusConfigurationFields::UpdateTimeLabel(LONG editId)
{
    CmTracedCall(Tags(u"UpdateTimeLabel"), [&] {
        const LONG labelId = TimeLabelOf(editId);
        if (labelId == BC_NO_FIELD)
            return;
        // A failed lookup leaves -1, which makes FormatTimeLabel return an empty label.
        LONG baudRate = -1;
        if (!m_view.GetSelectedBaudRate(baudRate))
            baudRate = -1;
        m_view.SetFieldText(labelId, FormatTimeLabel(m_view.GetFieldText(editId), baudRate));
    });
}

void CaxBusConfigurationFields::UpdateTimeLabels()
{
    CmTracedCall(Tags(u"UpdateTimeLabels"), [&] {
        for (LONG editId : kBusConfigurationTimingEdits)
            UpdateTimeLabel(editId);
    });
}

bool CaxBusConfigurationFields::HasDefaultValues(LONG baudRate)
{
    // The bus-parameter group is read with full checks, so an invalid field or a missing baud rate
    // throws instead of returning false. Only the eight retry, gap and timing values are compared
    // with the row for baudRate; the highest address and the selected rate are not compared.
    return CmTracedCall(Tags(u"HasDefaultValues"), [&] {
        LONG failingField = BC_NO_FIELD;
        const TdtmProfile p = ReadControls(false, false, true, false, failingField);
        const TdsBusParameters d = GetDefaultBusParameters(baudRate);
        return static_cast<LONG>(p.MaxRetryLimit) == d.MaxRetryCount &&
               static_cast<LONG>(p.GapUpdateFactor) == d.GapUpdateRate &&
               static_cast<LONG>(p.SlotTime) == d.SlotTime && static_cast<LONG>(p.QuietTime) == d.QuietTime &&
               static_cast<LONG>(p.TargetRotationTime) == d.TargetRotationTime &&
               static_cast<LONG>(p.SetupTime) == d.SetupTime && static_cast<LONG>(p.MinStationDelay) == d.MinDelay &&
               static_cast<LONG>(p.MaxStationDelay) == d.MaxDelay;
    });
}

bool CaxBusConfigurationFields::HasDefaultValuesForCurrent()
{
    // E_FAIL is thrown when nothing is selected, so the comparison always uses the rate currently
    // shown.
    return CmTracedCall(Tags(u"HasDefaultValuesForCurrent"), [&] {
        LONG baudRate = 0;
        if (!m_view.GetSelectedBaudRate(baudRate))
            throw CCmCodeException(E_FAIL);
        return HasDefaultValues(baudRate);
    });
}
