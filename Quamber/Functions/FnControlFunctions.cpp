#include "Quamber/Functions/FnControlFunctions.h"

#include "Quamber/Core/DtmInformation.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Xml/CxmlDocument.h"
#include "Quamber/Xml/NxmlDTMDocumentation.h"
#include "Quamber/Xml/NxmlDTMInformation.h"
#include "Quamber/Xml/NxmlFDTApplicationId.h"
#include "Quamber/Xml/NxmlFDTDataTypes.h"

namespace {

// A control's function is enabled only while no control of its kind is open.
bool NoGUIOpen(const CfnEnvironment& environment, TQuamberGUI kind)
{
    return !environment->IsGUIOpen(kind);
}

bool Online(const CfnEnvironment& environment)
{
    return environment->GetState() == DTM_STATE_ONLINE;
}

bool MaintenanceOrPlanning(const CfnEnvironment& environment)
{
    return CfnUserLevelIn(environment, DTM_USER_MAINTENANCE, DTM_USER_PLANNING_ENGINEER);
}

// One row of the bus configuration's documentation.
struct DocumentRow {
    const char16_t* nameKey;
    const char16_t* descriptorKey;
};

constexpr DocumentRow kRows[12] = {
    {u"print_channel_boardname_name", u"print_channel_boardname_descriptor"},
    {u"print_channel_address_name", u"print_channel_address_descriptor"},
    {u"print_channel_baudrate_name", u"print_channel_baudrate_descriptor"},
    {u"print_channel_highaddr_name", u"print_channel_highaddr_descriptor"},
    {u"print_channel_maxretries_name", u"print_channel_maxretries_descriptor"},
    {u"print_channel_gapupdate_name", u"print_channel_gapupdate_descriptor"},
    {u"print_channel_slottime_name", u"print_channel_slottime_descriptor"},
    {u"print_channel_quiettime_name", u"print_channel_quiettime_descriptor"},
    {u"print_channel_trtime_name", u"print_channel_trtime_descriptor"},
    {u"print_channel_setuptime_name", u"print_channel_setuptime_descriptor"},
    {u"print_channel_mindelay_name", u"print_channel_mindelay_descriptor"},
    {u"print_channel_maxdelay_name", u"print_channel_maxdelay_descriptor"},
};

CCmString Number(LONG value)
{
    CCmString text;
    text.Format(u"%ld", value);
    return text;
}

// The twelve display texts in the rows' order.
void CollectDisplays(CdsDataSet& dataSet, CCmString (&displays)[12])
{
    const TdsBusParameters p = dataSet.GetConfiguration();
    displays[0] = dataSet.GetBoardName();
    displays[1] = Number(p.MasterAddress);
    displays[2] = CfnBaudRateDisplay(p.BaudRate);
    const LONG rest[9] = {p.HighestAddress, p.MaxRetryCount, p.GapUpdateRate, p.SlotTime, p.QuietTime,
                          p.TargetRotationTime, p.SetupTime, p.MinDelay, p.MaxDelay};
    for (int i = 0; i < 9; ++i)
        displays[3 + i] = Number(rest[i]);
}

} // namespace

const char16_t* CfnBaudRateDisplay(LONG baudRate)
{
    static constexpr const char16_t* kTexts[10] = {u"9.6 kBit/s",  u"19.2 kBit/s", u"45.45 kBit/s", u"93.75 kBit/s",
                                                   u"187.5 kBit/s", u"500 kBit/s", u"1.5 MBit/s",   u"3 MBit/s",
                                                   u"6 MBit/s",    u"12 MBit/s"};
    return baudRate >= 0 && baudRate < 10 ? kTexts[baudRate] : u"";
}

// ---- bus configuration ----

CfnBusConfiguration::CfnBusConfiguration()
    : CfnStandardFunction(1, u"busconfig", NxmlFDTApplicationId::ApplicationId_fdtConfiguration,
                          CLSID_QuamberBusConfiguration)
{
}

CCmString CfnBusConfiguration::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_busconfig_help");
}

bool CfnBusConfiguration::QueryEnabled(const CfnEnvironment& environment)
{
    return NoGUIOpen(environment, QuamberGUIBusConfiguration) && MaintenanceOrPlanning(environment);
}

CCmString CfnBusConfiguration::QueryDocumentation(const CfnEnvironment& environment, CdsDataSet* dataSet)
{
    using namespace NxmlDTMDocumentation;
    CCmRef<CXMLDocument> document = CXMLDocument::NewDocument();
    CCmRef<CFDT> root = CxmlRequired(document->CreateRoot());
    root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
    root->DeclareNamespace(u"dtminfo", NxmlDTMInformation::GetNamespaceURI());
    root->SetTitle(environment->ResolveTextKey(u"print_title"));
    SetDtmVersionInformation(CxmlRequired(root->CreateVersionInformation()).Get());
    CCmRef<CDocumentVariables> variables = CxmlRequired(root->CreateDocumentVariables());
    variables->SetName(environment->ResolveTextKey(u"print_rootgroup"));
    if (!dataSet)
        throw CCmCodeException(E_POINTER);
    CCmString displays[12];
    CollectDisplays(*dataSet, displays);
    for (int i = 0; i < 12; ++i) {
        CCmRef<CDocumentVariable> variable = CxmlRequired(variables->CreateDocumentVariable());
        variable->SetName(environment->ResolveTextKey(kRows[i].nameKey));
        variable->SetDisplay(displays[i]);
        variable->SetDescriptor(environment->ResolveTextKey(kRows[i].descriptorKey));
    }
    return document->GetXml();
}

// ---- set address ----

CfnSetAddress::CfnSetAddress() : CfnActiveXFunction(2, u"setaddress", CLSID_QuamberSetAddress) {}

CCmString CfnSetAddress::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_setaddress_help");
}

CCmString CfnSetAddress::QueryLabel(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_setaddress_label");
}

bool CfnSetAddress::QueryEnabled(const CfnEnvironment& environment)
{
    return NoGUIOpen(environment, QuamberGUISetAddress) && Online(environment) && MaintenanceOrPlanning(environment);
}

bool CfnSetAddress::QueryResizable(const CfnEnvironment&) { return true; }

// ---- edit addresses ----

CfnEditAddresses::CfnEditAddresses() : CfnActiveXFunction(3, u"editaddresses", CLSID_QuamberEditAddresses) {}

CCmString CfnEditAddresses::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_editaddresses_help");
}

CCmString CfnEditAddresses::QueryLabel(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_editaddresses_label");
}

bool CfnEditAddresses::QueryEnabled(const CfnEnvironment& environment)
{
    return NoGUIOpen(environment, QuamberGUIEditAddresses) && MaintenanceOrPlanning(environment);
}

bool CfnEditAddresses::QueryResizable(const CfnEnvironment&) { return true; }

// ---- about box ----

CfnAboutBox::CfnAboutBox() : CfnActiveXFunction(7, u"about", CLSID_QuamberAboutBox) {}

CCmString CfnAboutBox::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_about_help");
}

CCmString CfnAboutBox::QueryLabel(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_about_label");
}

// ---- query address ----

CfnQueryAddress::CfnQueryAddress() : CfnActiveXFunction(kFnQueryAddressId, u"queryaddress", CLSID_QuamberQueryAddress) {}

bool CfnQueryAddress::QueryHidden(const CfnEnvironment&) { return true; }

// ---- live list ----

CfnLiveList::CfnLiveList() : CfnActiveXFunction(10, u"livelist", CLSID_QuamberLiveList) {}

CCmString CfnLiveList::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_livelist_help");
}

CCmString CfnLiveList::QueryLabel(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_livelist_label");
}

bool CfnLiveList::QueryEnabled(const CfnEnvironment& environment)
{
    return Online(environment) && NoGUIOpen(environment, QuamberGUILiveList) &&
           CfnUserLevelIn(environment, DTM_USER_OBSERVER, DTM_USER_PLANNING_ENGINEER);
}

bool CfnLiveList::QueryResizable(const CfnEnvironment&) { return true; }
