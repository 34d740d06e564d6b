// The fields of the bus configuration control (dialog 104): their ids, the
// accepted range of each value, reading and checking the fields into a
// profile, showing a profile in them, the millisecond labels beside the
// timing values, and the test whether the fields hold a baud rate's
// defaults. The rules work on the fields through IaxBusConfigurationView, so
// the control supplies its dialog items and tests a plain table.
#pragma once

#include "Platform/Base/Format.h"
#include "Quamber/Core/Profiles.h"
#include "Quamber/Framework/CmError.h"
#include "Quamber/Framework/CmString.h"

// Items of dialog 104.
enum : LONG {
    IDC_BUSCONFIG_BOARD_GROUP = 1000,
    IDC_BUSCONFIG_MISC_GROUP = 1001,
    IDC_BUSCONFIG_TIMING_GROUP = 1002,
    IDC_BUSCONFIG_NAME_LABEL = 1003,
    IDC_BUSCONFIG_NAME = 1004,
    IDC_BUSCONFIG_ADDRESS_LABEL = 1005,
    IDC_BUSCONFIG_ADDRESS = 1006,
    IDC_BUSCONFIG_BAUDRATE = 1007,
    IDC_BUSCONFIG_BAUDRATE_LABEL = 1008,
    IDC_BUSCONFIG_HIGHADDR_LABEL = 1009,
    IDC_BUSCONFIG_HIGHADDR = 1010,
    IDC_BUSCONFIG_MAXRETRIES_LABEL = 1011,
    IDC_BUSCONFIG_MAXRETRIES = 1012,
    IDC_BUSCONFIG_GAPUPDATE_LABEL = 1013,
    IDC_BUSCONFIG_GAPUPDATE = 1014,
    IDC_BUSCONFIG_SLOTTIME_LABEL = 1015,
    IDC_BUSCONFIG_SLOTTIME = 1016,
    IDC_BUSCONFIG_QUIETTIME_LABEL = 1017,
    IDC_BUSCONFIG_QUIETTIME = 1018,
    IDC_BUSCONFIG_TRTIME_LABEL = 1019,
    IDC_BUSCONFIG_TRTIME = 1020,
    IDC_BUSCONFIG_SETUPTIME_LABEL = 1021,
    IDC_BUSCONFIG_SETUPTIME = 1022,
    IDC_BUSCONFIG_MINDELAY_LABEL = 1023,
    IDC_BUSCONFIG_MINDELAY = 1024,
    IDC_BUSCONFIG_MAXDELAY_LABEL = 1025,
    IDC_BUSCONFIG_MAXDELAY = 1026,
    IDC_BUSCONFIG_SCANRANGE_GROUP = 1027,
    IDC_BUSCONFIG_SCANSTART_LABEL = 1028,
    IDC_BUSCONFIG_SCANSTART = 1029,
    IDC_BUSCONFIG_SCANEND_LABEL = 1030,
    IDC_BUSCONFIG_SCANEND = 1031,
    IDC_BUSCONFIG_DEFAULTS = 1032,
    IDC_BUSCONFIG_OK = 1034,
    IDC_BUSCONFIG_CANCEL = 1035,
    IDC_BUSCONFIG_APPLY = 1036,
    IDC_BUSCONFIG_SLOTTIME_MS = 1037,
    IDC_BUSCONFIG_MAXDELAY_MS = 1038,
    IDC_BUSCONFIG_QUIETTIME_MS = 1039,
    IDC_BUSCONFIG_TRTIME_MS = 1040,
    IDC_BUSCONFIG_SETUPTIME_MS = 1041,
    IDC_BUSCONFIG_MINDELAY_MS = 1042,
    IDC_BUSCONFIG_AUTO_DEFAULTS = 1043,
};

// DTM codes of the field checks and the delay check of Apply.
inline constexpr HRESULT BC_E_NOT_A_NUMBER = static_cast<HRESULT>(0xC2000100);
inline constexpr HRESULT BC_E_OUT_OF_RANGE = static_cast<HRESULT>(0xC2000101);
inline constexpr HRESULT BC_E_DELAYS_OUT_OF_ORDER = static_cast<HRESULT>(0xC2000102);

// No field (a failure that names none).
inline constexpr LONG BC_NO_FIELD = 0;

// What the field rules need of the control: the texts of its fields, the
// baud-rate list's selection, the language texts and the DTM's errors.
class IaxBusConfigurationView {
public:
    virtual ~IaxBusConfigurationView() = default;
    // The text of an edit, of the board-name combo box or of a label.
    virtual CCmString GetFieldText(LONG id) = 0;
    virtual void SetFieldText(LONG id, const CCmString& text) = 0;
    // The data of the selected baud-rate item; false when none is selected.
    virtual bool GetSelectedBaudRate(LONG& baudRate) = 0;
    // Selects the first item whose data is the baud rate; none when no item
    // has it.
    virtual void SelectBaudRate(LONG baudRate) = 0;
    // The key's text in the gate's language (the key itself when none).
    virtual CCmString ResolveTextKey(const CCmString& key) = 0;
    // The error of a DTM code with its language text formatted from args.
    virtual CCmRef<CCmError> CreateError(HRESULT code, plat::FormatArgs args) = 0;
};

// One checked numeric field.
struct TaxBusConfigurationField {
    LONG editId;
    LPCWSTR labelKey;
    LONG minimum;
    LONG maximum;
    LPCWSTR traceFormat;
    LONG timeLabelId; // BC_NO_FIELD for a field without a millisecond label
};

// The checked fields in reading order (the setup time's maximum is 494 minus
// the quiet time read before it; the table holds its widest range).
extern const TaxBusConfigurationField kBusConfigurationFields[];
extern const ULONG kBusConfigurationFieldCount;
// The field of an edit; null for any other id.
const TaxBusConfigurationField* FindBusConfigurationField(LONG editId);

// The six timing edits in the order their labels are refreshed.
inline constexpr LONG kBusConfigurationTimingEdits[] = {IDC_BUSCONFIG_SLOTTIME,   IDC_BUSCONFIG_QUIETTIME,
                                                        IDC_BUSCONFIG_TRTIME,     IDC_BUSCONFIG_SETUPTIME,
                                                        IDC_BUSCONFIG_MINDELAY,   IDC_BUSCONFIG_MAXDELAY};

// Bit rate of a baud rate in bit/s; 9600 for 9.6 kBit/s and any unknown value.
ULONG GetBitRate(LONG baudRate);
// The printf format of a duration in milliseconds.
LPCWSTR GetTimeFormat(double milliseconds);
// The text of a millisecond label: a timing edit's text at a baud rate (-1:
// none selected); empty for an empty text, a negative value or no rate.
CCmString FormatTimeLabel(const CCmString& editText, LONG baudRate);

// The fields' rules (trace module "AX", class "BC").
class CaxBusConfigurationFields {
public:
    explicit CaxBusConfigurationFields(IaxBusConfigurationView& view) : m_view(view) {}

    // A field's text as a number in [minimum, maximum]: blanks at both ends
    // are ignored; an empty text or one that is not a plain decimal number
    // throws 0xC2000100, a number out of range 0xC2000101.
    LONG GetCheckedInteger(const CCmString& text, LPCWSTR labelKey, LONG minimum, LONG maximum,
                           LPCWSTR traceFormat);
    LONG ReadIntegerField(LONG editId, LPCWSTR labelKey, LONG minimum, LONG maximum, LPCWSTR traceFormat);
    // As ReadIntegerField; a blank field gives the default unchecked.
    LONG ReadAddressField(LONG editId, LPCWSTR labelKey, LONG minimum, LONG maximum, LONG defaultValue,
                          LPCWSTR traceFormat);

    // Reads the requested parts into a new profile whose four flags are the
    // arguments. The first invalid field throws; failingField then names it.
    TdtmProfile ReadControls(bool boardName, bool masterAddress, bool busParameters, bool scanRange,
                             LONG& failingField);
    // Writes the profile's present parts into the fields and refreshes the
    // millisecond labels.
    void ShowProfile(const TdtmProfile& profile);
    void UpdateTimeLabel(LONG editId);
    void UpdateTimeLabels();
    // True when the eight values below the highest address equal the
    // defaults of the baud rate; field errors and an unknown rate throw.
    bool HasDefaultValues(LONG baudRate);
    // The same for the selected rate; none selected throws E_FAIL.
    bool HasDefaultValuesForCurrent();

private:
    IaxBusConfigurationView& m_view;
};
