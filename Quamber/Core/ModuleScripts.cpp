// The module's registration scripts, one per class of the object map: the
// gate's with the FDT component categories and the product's key, and one
// per control, all of one shape.
#include "Quamber/Core/ModuleScripts.h"

#include "Quamber/Core/QuamberTypeLib.h"

#include <string>

namespace {

// Every class id, category id and library id in the scripts passes through this one conversion, so
// each appears in the same text form wherever the registrar meets it.
std::u16string Braced(const GUID& guid) { return plat::GuidToString(guid); }

// Builds the gate's script once, on the first call, and keeps it in a function-local static. The
// reference stays valid for the rest of the process, which ModuleRegistryResources relies on when
// it stores the string's c_str() in its own static table.
const std::u16string& GateScript()
{
    static const std::u16string script = [] {
        const std::u16string clsid = Braced(CLSID_QuamberGate);
        const std::u16string dtm = Braced(CATID_FdtDtm);
        const std::u16string communication = Braced(CATID_FdtDtmCommunication);
        const std::u16string dpv1 = Braced(CATID_FdtProfibusDpv1);
        // In the registrar's script, NoRemove keeps a shared key such as CLSID on unregistration
        // while still adding children under it. ForceRemove deletes a key with everything beneath
        // it before writing it again, and %MODULE% becomes the module's path. The gate registers
        // with the Free threading model and lists the three category ids under 'Implemented
        // Categories'. The same ids appear with their display names under 'Component Categories'.
        return u"HKCR\n"
               u"{\n"
               u"  Quamber.Gate.1 = s 'QuamberGate Class'\n"
               u"  {\n"
               u"    CLSID = s '" + clsid + u"'\n"
               u"  }\n"
               u"  Quamber.Gate = s 'QuamberGate Class'\n"
               u"  {\n"
               u"    CLSID = s '" + clsid + u"'\n"
               u"    CurVer = s 'Quamber.Gate.1'\n"
               u"  }\n"
               u"  NoRemove CLSID\n"
               u"  {\n"
               u"    ForceRemove " + clsid + u" = s 'QuamberGate Class'\n"
               u"    {\n"
               u"      ProgID = s 'Quamber.Gate.1'\n"
               u"      VersionIndependentProgID = s 'Quamber.Gate'\n"
               u"      ForceRemove 'Programmable'\n"
               u"      InprocServer32 = s '%MODULE%'\n"
               u"      {\n"
               u"        val ThreadingModel = s 'Free'\n"
               u"      }\n"
               u"      'TypeLib' = s '" + Braced(LIBID_QUAMBERLib) + u"'\n"
               u"      'Version' = s '1.0'\n"
               u"      'Implemented Categories'\n"
               u"      {\n"
               u"        " + dtm + u"\n"
               u"        " + communication + u"\n"
               u"        " + dpv1 + u"\n"
               u"      }\n"
               u"    }\n"
               u"  }\n"
               u"  NoRemove 'Component Categories'\n"
               u"  {\n"
               u"    NoRemove " + dtm + u" = s 'FDT DTM'\n"
               u"    NoRemove " + communication + u" = s 'FDT DTM Communication'\n"
               u"    NoRemove " + dpv1 + u" = s 'FDT FIELDBUS Profibus DPV1'\n"
               u"  }\n"
               u"}\n"
               u"HKLM\n"
               u"{\n"
               u"  NoRemove Software\n"
               u"  {\n"
               u"    NoRemove Corvane\n"
               u"    {\n"
               u"      Quamber\n"
               u"      {\n"
               u"        Trace\n"
               u"        Debug\n"
               u"      }\n"
               u"    }\n"
               u"  }\n"
               u"}\n";
    }();
    return script;
}

// One row per control: the resource id its script is stored under, the name that both ProgIDs and
// the description are built from, its class id, and the text written as its 'Version'.
struct ControlRegistration {
    UINT id;
    const char16_t* name;   // coclass without "Quamber.", as in the ProgIDs
    const CLSID* clsid;
    const char16_t* version;
};

// The rows run in resource-id order, 103 to 123, and ModuleRegistryResources reaches them by index
// 0 to 6. A new control needs a row here, matching entries in both of that function's arrays, and
// an object-map entry.
const ControlRegistration kControls[] = {
    {103, u"BusConfiguration", &CLSID_QuamberBusConfiguration, u"1.0"},
    {105, u"SetAddress", &CLSID_QuamberSetAddress, u"1.0"},
    {107, u"AboutBox", &CLSID_QuamberAboutBox, u"1.0"},
    {112, u"EditAddresses", &CLSID_QuamberEditAddresses, u"1.0"},
    {115, u"QueryAddress", &CLSID_QuamberQueryAddress, u"1.1"},
    {118, u"LiveList", &CLSID_QuamberLiveList, u"1.3"},
    {123, u"KolmagateView", &CLSID_QuamberKolmagateView, u"1.5"},
};

// For the row 118, "LiveList", version "1.3", the description is "LiveList Class", the versioned
// ProgID is the prefixed name with ".1" appended, and 'Version' is '1.3'. The ".1" stays fixed
// whatever the row's version says. Unlike the gate, each control is Apartment-threaded and puts
// ForceRemove on both ProgIDs.
std::u16string ControlScript(const ControlRegistration& control)
{
    const std::u16string name = control.name;
    const std::u16string clsid = Braced(*control.clsid);
    const std::u16string description = name + u" Class";
    const std::u16string progId = u"Quamber." + name;
    return u"HKCR\n"
           u"{\n"
           u"  ForceRemove " + progId + u".1 = s '" + description + u"'\n"
           u"  {\n"
           u"    CLSID = s '" + clsid + u"'\n"
           u"  }\n"
           u"  ForceRemove " + progId + u" = s '" + description + u"'\n"
           u"  {\n"
           u"    CLSID = s '" + clsid + u"'\n"
           u"    CurVer = s '" + progId + u".1'\n"
           u"  }\n"
           u"  NoRemove CLSID\n"
           u"  {\n"
           u"    ForceRemove " + clsid + u" = s '" + description + u"'\n"
           u"    {\n"
           u"      ProgID = s '" + progId + u".1'\n"
           u"      VersionIndependentProgID = s '" + progId + u"'\n"
           u"      ForceRemove 'Programmable'\n"
           u"      InprocServer32 = s '%MODULE%'\n"
           u"      {\n"
           u"        val ThreadingModel = s 'Apartment'\n"
           u"      }\n"
           u"      ForceRemove 'Control'\n"
           u"      ForceRemove 'Insertable'\n"
           u"      ForceRemove 'ToolboxBitmap32' = s '%MODULE%, 102'\n"
           u"      'MiscStatus' = s '0'\n"
           u"      {\n"
           u"        '1' = s '131473'\n"
           u"      }\n"
           u"      'TypeLib' = s '" + Braced(LIBID_QUAMBERLib) + u"'\n"
           u"      'Version' = s '" + control.version + u"'\n"
           u"    }\n"
           u"  }\n"
           u"}\n";
}

} // namespace

const AtlRegistryResource* ModuleRegistryResources()
{
    // Each control's script is built once into a static string. These strings are declared before
    // the table below so they exist first, and they must outlive it, because the table holds only
    // pointers into them.
    static const std::u16string controls[] = {ControlScript(kControls[0]), ControlScript(kControls[1]),
                                              ControlScript(kControls[2]), ControlScript(kControls[3]),
                                              ControlScript(kControls[4]), ControlScript(kControls[5]),
                                              ControlScript(kControls[6])};
    // The table the registrar walks: the gate's script under 101, then each control's script under
    // its row's id. The {0, nullptr} entry marks the end, so a reader stops at the first null
    // script.
    static const AtlRegistryResource resources[] = {
        {101, GateScript().c_str()},
        {kControls[0].id, controls[0].c_str()},
        {kControls[1].id, controls[1].c_str()},
        {kControls[2].id, controls[2].c_str()},
        {kControls[3].id, controls[3].c_str()},
        {kControls[4].id, controls[4].c_str()},
        {kControls[5].id, controls[5].c_str()},
        {kControls[6].id, controls[6].c_str()},
        {0, nullptr},
    };
    return resources;
}

// Describes the library by its id, the version pair declared with it (1.7), and one name for each
// interface id. It is built once, on the first call, and returned by reference.
const plat::com::TypeLibDescription& ModuleTypeLibrary()
{
    static const plat::com::TypeLibDescription library{
        LIBID_QUAMBERLib,
        QUAMBERLib_Major,
        QUAMBERLib_Minor,
        u"QUAMBERLib",
        {
            {IQuamberGate::Iid, u"IQuamberGate"},
            {IQuamberGate2::Iid, u"IQuamberGate2"},
            {IQuamberGate3::Iid, u"IQuamberGate3"},
            {IQuamberGate4::Iid, u"IQuamberGate4"},
            {IQuamberGate5::Iid, u"IQuamberGate5"},
            {IQuamberGateEvents::Iid, u"IQuamberGateEvents"},
            {IQuamberGateEvents2::Iid, u"IQuamberGateEvents2"},
            {IQuamberDataSet::Iid, u"IQuamberDataSet"},
            {IQuamberDataSetEvents::Iid, u"IQuamberDataSetEvents"},
            {IQuamberChannel::Iid, u"IQuamberChannel"},
            {IQuamberChannel2::Iid, u"IQuamberChannel2"},
            {IQuamberChannel3::Iid, u"IQuamberChannel3"},
            {IQuamberChannel4::Iid, u"IQuamberChannel4"},
            {IQuamberCommunication::Iid, u"IQuamberCommunication"},
            {IQuamberCommunicationEvents::Iid, u"IQuamberCommunicationEvents"},
            {IQuamberBusScan::Iid, u"IQuamberBusScan"},
            {IQuamberBusScanEvents::Iid, u"IQuamberBusScanEvents"},
            {IQuamberSetAddressEvents::Iid, u"IQuamberSetAddressEvents"},
            {IQuamberUserInterface::Iid, u"IQuamberUserInterface"},
            {IQuamberIOManager::Iid, u"IQuamberIOManager"},
            {IQuamberIOChannel::Iid, u"IQuamberIOChannel"},
            {IQuamberBusConfiguration::Iid, u"IQuamberBusConfiguration"},
            {IQuamberAboutBox::Iid, u"IQuamberAboutBox"},
            {IQuamberLiveList::Iid, u"IQuamberLiveList"},
            {IQuamberSetAddress::Iid, u"IQuamberSetAddress"},
            {IQuamberKolmagateView::Iid, u"IQuamberKolmagateView"},
            {IQuamberEditAddresses::Iid, u"IQuamberEditAddresses"},
            {IQuamberQueryAddress::Iid, u"IQuamberQueryAddress"},
        }};
    return library;
}
