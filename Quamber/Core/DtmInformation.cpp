/*
 * Builds the parts of the DTM's FDT XML documents that describe the DTM itself, plus a few
 * module-level services. The three version-information setters share one filler that differs only
 * in the name. FillDtmDeviceType combines the device-type version, the GSD text read from the
 * module's resources, the environment's languages and the icon path from GetModuleDirectory.
 * CollectUsedBoardNames walks the runtime's gates for their data sets' board names, and the
 * drag-and-drop format is registered once and kept for the process.
 */
#include "Quamber/Core/DtmInformation.h"

#include "Platform/Win32/Clipboard.h"
#include "Platform/Win32/Resources.h"
#include "Quamber/Core/DataSet.h"
#include "Quamber/Core/Gate.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/Framework/CmEncoding.h"
#include "Quamber/Framework/CmSystemError.h"

namespace {

// The FDT bus category of PROFIBUS DPV1.
constexpr const char16_t* kProfibusDpv1Category = u"036D1499-387B-11D4-86E1-00E0987270B9";
constexpr const char16_t* kProfibusDpv1CategoryName = u"Profibus DP/V1";
constexpr UINT kGsdCodePage = 1252;

// All three callers share every field except the name. The date is built from fixed numbers, so it
// follows neither the build nor the clock. A null element throws before anything is set.
void FillVersionInformation(NxmlFDTDataTypes::CVersionInformation* element, LPCWSTR name)
{
    if (!element)
        throw CCmCodeException(E_POINTER);
    element->SetName(name);
    element->SetVendor(kDtmVendor);
    element->SetVersion(kDtmVersion);
    CCmString date;
    date.Format(u"%04d-%02d-%02d", 2019, 4, 8);
    element->SetDate(date);
}

// The HRESULT of the resource call that failed.
template <class T>
T Checked(T result)
{
    // Passes any non-zero, non-null result through unchanged and turns zero or null into an
    // exception carrying the thread's last error. For SizeofResource this means an empty resource
    // throws too, not only a missing one.
    if (!result)
        CmThrowLastError();
    return result;
}

} // namespace

void SetDtmInfoVersionInformation(NxmlFDTDataTypes::CVersionInformation* element)
{
    FillVersionInformation(element, kDtmName);
}

void SetDtmVersionInformation(NxmlFDTDataTypes::CVersionInformation* element)
{
    FillVersionInformation(element, kDtmDeviceTypeName);
}

void SetChannelVersionInformation(NxmlFDTDataTypes::CVersionInformation* element)
{
    FillVersionInformation(element, kDtmChannelName);
}

CCmString LoadGsdText()
{
    const HINSTANCE module = CMain::GetModuleInstance();
    if (!module)
        throw CCmCodeException(E_FAIL);
    const HRSRC resource = Checked(FindResourceW(module, MAKEINTRESOURCEW(kGsdResourceId), kGsdResourceType));
    const DWORD size = Checked(SizeofResource(module, resource));
    const HGLOBAL loaded = Checked(LoadResource(module, resource));
    const void* bytes = Checked(LockResource(loaded));
    CCmByteBuffer buffer;
    buffer.Assign(static_cast<const BYTE*>(bytes), size);
    return CCmEncoding::GetEncoding(kGsdCodePage)->Decode(buffer, false);
}

void FillDtmDeviceType(const CCmRef<CdtmEnvironment>& environment, NxmlFDTDataTypes::CDtmDeviceType* element)
{
    using namespace NxmlFDTDataTypes;
    if (!element)
        throw CCmCodeException(E_POINTER);
    element->SetDeviceTypeId(kDtmDeviceTypeId);
    element->SetDeviceTypeInformation(LoadGsdText());
    SetDtmVersionInformation(CxmlRequired(element->CreateVersionInformation()).Get());
    // The environment is checked only after the id, GSD text and version have been written, so a
    // null environment leaves those already set in the element.
    if (!environment)
        throw CCmCodeException(E_POINTER);
    CCmRef<CSupportedLanguages> languages = CxmlRequired(element->CreateSupportedLanguages());
    const CCmArray<TlLanguage> offered = environment->GetLanguages();
    for (ULONG i = 0; i < offered.GetCount(); ++i)
        CxmlRequired(languages->CreateLanguageId())->SetLanguageId(static_cast<LONG>(offered.GetAt(static_cast<LONG>(i)).id));
    CCmRef<CBusCategory> category = CxmlRequired(CxmlRequired(element->CreateBusCategories())->CreateBusCategory());
    category->SetBusCategory(CCmGuid(kProfibusDpv1Category));
    category->SetBusCategoryName(kProfibusDpv1CategoryName);
    CxmlRequired(category->CreateCommunicationTypeEntry())->SetCommunicationType(CommunicationType_supported);
    CxmlRequired(element->CreateDeviceIcon())->SetPath(GetModuleDirectory() + u"\\" + kDeviceIconFile);
}

CCmString GetModuleDirectory()
{
    const CCmString name = CMain::GetModuleFileName();
    ULONG cut = 0;
    bool found = false;
    // The scan runs to the end, so cut holds the last separator. For "C:\Dtm\Quamber.dll" cut ends
    // at 6 and Left(6) gives "C:\Dtm". A separator at index 0, as in "/x.dll", gives an empty
    // string.
    for (ULONG i = 0; i < name.GetLength(); ++i) {
        if (name.GetAt(i) == u'\\' || name.GetAt(i) == u'/') {
            cut = i;
            found = true;
        }
    }
    if (!found)
        throw CCmCodeException(E_UNEXPECTED);
    return name.Left(cut);
}

CCmArray<CCmString> CollectUsedBoardNames(const CdsDataSet* leaveOut)
{
    CCmRef<CMain> runtime = CMain::GetInstance();
    if (!runtime)
        throw CCmCodeException(E_POINTER);
    const CCmArray<CCmRef<CdtmGate>> gates = runtime->GetGates();
    CCmArray<CCmString> names;
    for (ULONG i = 0; i < gates.GetCount(); ++i) {
        const CdsDataSetPtr dataSet = gates.GetAt(static_cast<LONG>(i))->GetDataSet();
        // Data sets are compared by pointer, so another data set with equal content is still
        // counted. Gates without a data set are skipped.
        if (!dataSet || static_cast<const CdsDataSet*>(dataSet.Get()) == leaveOut)
            continue;
        names.Append(dataSet->GetBoardName());
    }
    return names;
}

// RegisterClipboardFormatW returns the same id for the same name in every process of the session,
// so both sides of a drag between DTM instances see one format.
UINT GetDragDropClipboardFormat()
{
    // Registered once: a format of its own keeps the DTM's address texts
    // apart from anything else that is dragged.
    static const UINT format = RegisterClipboardFormatW(u"Quamber.DeviceAddress");
    return format;
}
