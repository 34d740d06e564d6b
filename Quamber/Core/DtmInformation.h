// The DTM's identity as frames see it in its XML documents: the version
// information of the DTM, of the device type it handles and of its channel,
// the device type with the GSD file of the maker's DP-master board (module
// resource 116 of type "GSD"), and three small module services.
#pragma once

#include "Quamber/Core/Environment.h"
#include "Quamber/Framework/CmArray.h"
#include "Quamber/Xml/NxmlFDTDataTypes.h"

class CdsDataSet;

inline constexpr const char16_t* kDtmName = u"Quamber";
inline constexpr const char16_t* kDtmDeviceTypeName = u"Quamber DPV1";
inline constexpr const char16_t* kDtmChannelName = u"Quamber DPV1 Channel";
inline constexpr const char16_t* kDtmVendor = u"Corvane GmbH";
inline constexpr const char16_t* kDtmVersion = u"V 2.23.0(163)";
inline constexpr LONG kDtmDeviceTypeId = 0x5A310001;
inline constexpr WORD kGsdResourceId = 116;
inline constexpr const char16_t* kGsdResourceType = u"GSD";
inline constexpr const char16_t* kDeviceIconFile = u"Corvane.ico";

// name, vendor, version and date of a "VersionInformation" element, named
// "Quamber" (DTM information), "Quamber DPV1" (device type) and "Quamber DPV1
// Channel" (channel parameters). A null element is E_POINTER.
void SetDtmInfoVersionInformation(NxmlFDTDataTypes::CVersionInformation* element);
void SetDtmVersionInformation(NxmlFDTDataTypes::CVersionInformation* element);
void SetChannelVersionInformation(NxmlFDTDataTypes::CVersionInformation* element);

// The device type: id, GSD text, version, the environment's languages in
// its order, the PROFIBUS DPV1 bus category and the device icon. A missing
// resource passes the last error out; no environment is E_POINTER.
void FillDtmDeviceType(const CCmRef<CdtmEnvironment>& environment, NxmlFDTDataTypes::CDtmDeviceType* element);

// The GSD file of the module's resources, decoded from Windows-1252.
CCmString LoadGsdText();

// The module file's directory without its last separator (a backslash, or a
// slash for a module loaded by its Linux path); a name without one is
// E_UNEXPECTED.
CCmString GetModuleDirectory();

// The board names of the data sets of all registered DTM objects but the
// one left out (may be null), in registration order, duplicates and empty
// names included. Without the runtime E_POINTER.
CCmArray<CCmString> CollectUsedBoardNames(const CdsDataSet* leaveOut);

// The clipboard format of the controls' drag and drop: the format
// "Quamber.DeviceAddress", registered on first use, the same for the life
// of the process.
UINT GetDragDropClipboardFormat();
