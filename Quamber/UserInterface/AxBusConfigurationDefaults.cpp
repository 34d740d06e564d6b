/*
 * Builds the profiles that the control's default and reset commands show, and stores field values
 * as the initial profile. Each entry point runs inside a traced call tagged with its command's
 * method name. Default rows come from GetDefaultBusParameters. Each profile's Action flags mark
 * which field groups it carries.
 */
#include "Quamber/UserInterface/AxBusConfigurationDefaults.h"

#include "Quamber/Core/BusParameters.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"

namespace {

constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{u"AX", u"BC", method}; }

// The bus-parameter group of a default row; the profile's other values stay.
void TakeBusParameters(TdtmProfile& profile, const TdsBusParameters& row)
{
    // Each row value is cast to ULONG. The row's HighestAddress is not taken here, so a caller
    // that wants it copies it itself, as LoadResetProfile does.
    profile.BaudRate = static_cast<ULONG>(row.BaudRate);
    profile.MaxRetryLimit = static_cast<ULONG>(row.MaxRetryCount);
    profile.GapUpdateFactor = static_cast<ULONG>(row.GapUpdateRate);
    profile.SlotTime = static_cast<ULONG>(row.SlotTime);
    profile.QuietTime = static_cast<ULONG>(row.QuietTime);
    profile.TargetRotationTime = static_cast<ULONG>(row.TargetRotationTime);
    profile.SetupTime = static_cast<ULONG>(row.SetupTime);
    profile.MinStationDelay = static_cast<ULONG>(row.MinDelay);
    profile.MaxStationDelay = static_cast<ULONG>(row.MaxDelay);
}

} // namespace

TdtmProfile MakeDefaultValuesProfile(LONG baudRate)
{
    return CmTracedCall(Tags(u"SetDefaultValues"), [&] {
        TdtmProfile profile;
        // Only the bus-parameter and scan-range groups are marked present. This function sets
        // neither the highest address nor the scan addresses, so they keep whatever TdtmProfile's
        // constructor gives them.
        profile.BusParametersAction = 1;
        profile.ScanRangeAction = 1;
        TakeBusParameters(profile, GetDefaultBusParameters(baudRate));
        return profile;
    });
}

TdtmProfile LoadResetProfile()
{
    return CmTracedCall(Tags(u"ResetToInitialValues"), [] {
        try {
            // A readable initial profile is returned as stored, with whatever groups it marks
            // itself.
            return LoadInitialProfile();
        } catch (const CCmException& e) {
            TraceMessage(CM_TRACE_WARN, u"AX", u"BC", u"ResetToInitialValues",
                         u"Initial profile not readable (hr=0x%08lx)", static_cast<ULONG>(e.GetCode()));
        }
        // This fallback is reached only after a CCmException. Other exception types pass through
        // the lambda uncaught.
        TdtmProfile profile;
        profile.BusParametersAction = 1;
        const TdsBusParameters row = GetDefaultBusParameters(ioBaudRate93k75);
        TakeBusParameters(profile, row);
        profile.HighestAddress = static_cast<BYTE>(row.HighestAddress);
        return profile;
    });
}

CCmGuid StoreAsInitialProfile(const TdtmProfile& fields)
{
    return CmTracedCall(Tags(u"UseAsInitialValues"), [&] {
        // The identifier is read first so that the stored profile can keep the name already saved
        // under it.
        const CCmGuid identifier = ReadInitialProfileName(true);
        TdtmProfile profile = fields;
        profile.Name = ReadDtmProfile(identifier).Name;
        // Only the bus-parameter group is marked. The board name, master address and scan range
        // copied from fields are stored but flagged absent.
        profile.BoardNameAction = 0;
        profile.MasterAddressAction = 0;
        profile.BusParametersAction = 1;
        profile.ScanRangeAction = 0;
        WriteDtmProfile(identifier, profile);
        return identifier;
    });
}
