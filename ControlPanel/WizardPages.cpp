/*
 * Implements the board wizard's pages on top of the framework's data exchange. When loading
 * (m_bSaveAndValidate false), each DoDataExchange turns stored numbers into control states; when
 * saving, it turns them back into numbers and runs checks. Drop-down lists are handled through
 * their window handles: a value is shown by selecting its formatted text, and read back by parsing
 * the selected text, where "auto" stands for a per-field automatic value. Failed checks go through
 * Refuse, which throws, so checks in one exchange run in order and stop at the first failure. Most
 * pages share CWizardPage, which attaches the picture before the framework's first exchange and
 * sets the wizard buttons on activation.
 */
#include "ControlPanel/WizardPages.h"

#include "ControlPanel/AppletResources.h"
#include "ControlPanel/AppletStrings.h"
#include "ControlPanel/KolmaRegistry.h"
#include "ControlPanel/KolmaWizard.h"
#include "ControlPanel/NodeNames.h"
#include "ControlPanel/OlvaneApp.h"
#include "ControlPanel/StartChecks.h"
#include "Include/BoardRegistry.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/WideString.h"

#include <cstdlib>

namespace olvane {
namespace {

constexpr DWORD kAutomatic = 0xFFFFFFFF;
constexpr DWORD kMaxTime = 7200000;
constexpr DWORD kResponseTimeout = 22000;
constexpr WCHAR kSenvaraKey[] = u"SOFTWARE\\Corvane\\PROFIBUS\\Senvara";

// ---- drop-down lists of fixed items ----

// The lists are plain windows of the page (no combo-box objects of ours).
HWND ListOf(CWnd& page, int id) { return ::GetDlgItem(page.m_hWnd, id); }

// Returns -1 both when the control is missing and when nothing is selected, since CB_GETCURSEL
// reports no selection as -1.
int ComboIndex(CWnd& page, int id)
{
    HWND list = ListOf(page, id);
    return list ? static_cast<int>(::SendMessageW(list, CB_GETCURSEL, 0, 0)) : -1;
}

void ShowComboIndex(CWnd& page, int id, int index)
{
    if (HWND list = ListOf(page, id))
        ::SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// Selects the item with exactly this text; none when the list has no such item.
void ShowComboText(CWnd& page, int id, const CString& text)
{
    HWND list = ListOf(page, id);
    if (!list)
        return;
    const std::u16string wide = plat::Utf8ToUtf16(text.Str());
    // When no item matches, the -1 result is passed on to CB_SETCURSEL, which clears the
    // selection; the search starts at -1 so it covers the whole list, and case is ignored.
    const LRESULT index =
        ::SendMessageW(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(wide.c_str()));
    ::SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// The selected item's text (a drop-down list's window text); empty when
// none is selected.
CString ComboText(CWnd& page, int id)
{
    CString text;
    // Checks for a selection first, so an unselected list reads as empty and TakeValue leaves the
    // member as it was.
    if (ComboIndex(page, id) >= 0)
        page.GetDlgItemText(id, text);
    return text;
}

// "auto" for `automatic`, else the value in `format`.
CString ValueText(DWORD value, DWORD automatic, const char* format)
{
    // For example, 0x300 with "0x%X" gives "0x300", and interrupt 5 with "%2d" gives " 5"; the
    // text must equal a list item to be selected.
    if (value == automatic)
        return "auto";
    CString text;
    text.Format(format, value);
    return text;
}

// "auto" gives `automatic`, any other text its number (0x for hexadecimal);
// no selection keeps the value shown.
void TakeValue(const CString& text, DWORD automatic, DWORD& value)
{
    if (text.IsEmpty())
        return;
    if (text == "auto") {
        value = automatic;
        return;
    }
    // Base 0 lets strtoul take the prefix: "0x300" gives 768, " 5" gives 5 after the leading
    // blank, a leading 0 means octal, and text that is not a number gives 0.
    value = static_cast<DWORD>(std::strtoul(text, nullptr, 0));
}

// Exchanges a resource list: "auto" <-> `automatic`, else the formatted number.
void ExchangeResource(CDataExchange* dx, int id, DWORD& value, DWORD automatic, const char* format)
{
    CWnd& page = *dx->m_pDlgWnd;
    // Saving reads the selected text into the value; loading selects the text for the value.
    if (dx->m_bSaveAndValidate)
        TakeValue(ComboText(page, id), automatic, value);
    else
        ShowComboText(page, id, ValueText(value, automatic, format));
}

// A time in milliseconds, checked against its range.
void ExchangeTime(CDataExchange* dx, int id, DWORD& value, DWORD minimum)
{
    DDX_Text(dx, id, value);
    // When saving, a number outside [minimum, 7200000] stops the exchange with the framework's own
    // message.
    DDV_MinMaxDWord(dx, value, minimum, kMaxTime);
}

// A value that fails a check of the page: the message, and the user stays
// on the page with the control that holds the value focused, as with the
// framework's own range checks (Fail throws: nothing after it runs).
void Refuse(CDataExchange* dx, const std::u16string& message)
{
    // Shows the message before Fail, because Fail does not return.
    AfxMessageBox(plat::Utf16ToUtf8(message).c_str(), MB_OK | MB_ICONEXCLAMATION);
    dx->Fail();
}

std::u16string Wide(const CString& text) { return plat::Utf8ToUtf16(text.Str()); }

// Any non-empty Version value counts as installed; an empty or missing value does not.
bool SenvaraInstalled()
{
    std::u16string version;
    CKolmaRegistry(kSenvaraKey).QueryString(u"Version", version, u"");
    return !version.empty();
}

} // namespace

// ---- the picture every page but the first has ----
CWizardPage::CWizardPage(CKolmaWizard& wizard, UINT templateId, int pictureId, UINT bitmapId)
    : CPropertyPage(templateId), m_wizard(wizard), m_pictureId(pictureId), m_bitmapId(bitmapId)
{
}

BOOL CWizardPage::OnInitDialog()
{
    // A page whose window is created again still has the picture subclassed from before; releasing
    // it lets SubclassDlgItem attach to the new control.
    if (m_picture.m_hWnd)
        m_picture.UnsubclassWindow();
    if (m_picture.SubclassDlgItem(static_cast<UINT>(m_pictureId), this)) {
        m_picture.LoadBitmap(m_bitmapId);
        m_picture.SizeToContent();
    }
    // The base call runs the first DoDataExchange, and the picture is ready before then.
    return CPropertyPage::OnInitDialog();
}

BOOL CWizardPage::ActivateWith(DWORD buttons)
{
    // The buttons are set before the base activation, so the page is shown with them already in
    // place.
    GetSheet()->SetWizardButtons(buttons);
    return CPropertyPage::OnSetActive();
}

// ---- board type ----
CPropPageBoardType::CPropPageBoardType(CKolmaWizard& wizard) : CPropertyPage(IDD_BOARD_TYPE), m_wizard(wizard) {}

BOOL CPropPageBoardType::OnInitDialog()
{
    const BOOL result = CPropertyPage::OnInitDialog();
    // The ISA families are gone from systems of version 6.1 on.
    if (IsSystemVersionAtLeast(6, 1, 0)) {
        // Only disables the radios; a stored index that points at one of them still checks it.
        for (int index : {kTypeIsa, kType104, kType104S})
            if (CWnd* radio = GetDlgItem(kBoardTypeRadios[index]))
                radio->EnableWindow(FALSE);
    }
    return result;
}

BOOL CPropPageBoardType::OnSetActive()
{
    GetSheet()->SetWizardButtons(PSWIZB_NEXT);
    return CPropertyPage::OnSetActive();
}

void CPropPageBoardType::DoDataExchange(CDataExchange* dx) { DDX_Radio(dx, kBoardTypeRadios[0], m_index); }

LRESULT CPropPageBoardType::OnWizardNext()
{
    // -1 keeps the user on the page when the exchange fails or no valid radio is checked
    // (DDX_Radio gives -1 when none is).
    if (!UpdateData(TRUE) || m_index < 0 || m_index >= kBoardTypeCount)
        return -1;
    // The wizard learns the chosen index only after it has been checked, so it can pick the pages
    // that follow.
    m_wizard.OnBoardTypeChosen(m_index);
    return 0;
}

// ---- node name ----
CPropPageNodeName::CPropPageNodeName(CKolmaWizard& wizard)
    : CWizardPage(wizard, IDD_NODE_NAME, IDC_PICTURE_NODE_NAME, IDB_NODE_NAME)
{
}

BOOL CPropPageNodeName::OnSetActive()
{
    // Back is offered only when the wizard started at the root, since only then is there a page
    // before this one.
    return ActivateWith(PSWIZB_NEXT | (m_wizard.GetStartMode() == kStartAtRoot ? PSWIZB_BACK : 0));
}

void CPropPageNodeName::DoDataExchange(CDataExchange* dx)
{
    DDX_Text(dx, IDC_NODE_NAME, m_name);
    DDV_MaxChars(dx, m_name, static_cast<int>(kMaxNodeNameLength));
    // An empty text keeps the node's name; any other must be one the drivers
    // can publish, and no other board's (the second would get no devices).
    const std::u16string name = Wide(m_name);
    // Loading and an empty name need no checks. Because Refuse throws, the check against other
    // boards' names runs only for a name that passed the validity check.
    if (!dx->m_bSaveAndValidate || name.empty())
        return;
    if (!IsValidNodeName(name))
        Refuse(dx, plat::Format(AppletString(IDS_NAME_REFUSED), name).text);
    if (m_wizard.App().IsNameTakenByOther(name, m_wizard.EditedNode()))
        Refuse(dx, plat::Format(AppletString(IDS_NAME_IN_USE), name).text);
}

// ---- operation modes ----
COperationModePage::COperationModePage(CKolmaWizard& wizard, UINT templateId, const Choice (&choices)[4],
                                       int descriptionId, UINT descriptionString)
    : CWizardPage(wizard, templateId, IDC_PICTURE_MODE, IDB_MODE),
      m_choices{choices[0], choices[1], choices[2], choices[3]},
      m_descriptionId(descriptionId),
      m_descriptionString(descriptionString)
{
}

BOOL COperationModePage::OnInitDialog()
{
    // The base call attaches the picture and runs the first exchange before the description text
    // is set and the radios are enabled or disabled.
    const BOOL result = CWizardPage::OnInitDialog();
    CString description;
    description.LoadString(m_descriptionString);
    SetDlgItemText(m_descriptionId, description);
    // The radio states come from the type index the wizard holds when the page is first created.
    EnableChoices(m_wizard.GetTypeIndex());
    return result;
}

BOOL COperationModePage::OnSetActive() { return ActivateWith(PSWIZB_BACK | PSWIZB_NEXT); }

void COperationModePage::EnableRadio(int id, bool enable)
{
    if (CWnd* radio = GetDlgItem(id))
        radio->EnableWindow(enable ? TRUE : FALSE);
}

void COperationModePage::DoDataExchange(CDataExchange* dx)
{
    int radio = -1;
    if (!dx->m_bSaveAndValidate) {
        // The loop does not stop at a match, so if two choices shared a code the last one would be
        // checked; a code without a choice leaves radio at -1 and checks none.
        for (int i = 0; i < 4; ++i)
            if (m_choices[i].mode == m_mode)
                radio = i;
    }
    // The first choice's radio starts the group, so the radio index is also the index into
    // m_choices.
    DDX_Radio(dx, m_choices[0].radioId, radio);
    // A board whose mode has no radio keeps it until the user picks one.
    if (dx->m_bSaveAndValidate && radio >= 0 && radio < 4)
        m_mode = m_choices[radio].mode;
}

namespace {
// Maps each radio to a mode code; the radio order need not follow the code order. For example,
// m_mode 3 checks the third radio, IDC_MODE_ANALYZER.
constexpr COperationModePage::Choice kModeChoices[4] = {{IDC_MODE_MASTER, 0},
                                                        {IDC_MODE_SLAVE, 2},
                                                        {IDC_MODE_ANALYZER, 3},
                                                        {IDC_MODE_CUSTOM, 1}};
constexpr COperationModePage::Choice kLindarModeChoices[4] = {{IDC_LINDAR_MASTER, 5},
                                                              {IDC_LINDAR_SLAVE, 2},
                                                              {IDC_LINDAR_FMS, 4},
                                                              {IDC_MODE_CUSTOM, 1}};
} // namespace

CPropPageOperationMode::CPropPageOperationMode(CKolmaWizard& wizard)
    : COperationModePage(wizard, IDD_OPERATION_MODE, kModeChoices, IDC_MODE_DESCRIPTION, IDS_MODE_DESCRIPTION)
{
}

void CPropPageOperationMode::EnableChoices(int typeIndex)
{
    const bool senvara = SenvaraInstalled();
    // Type indices not listed keep the template's enabled states, apart from the custom radio
    // below.
    switch (typeIndex) {
    case kTypeIsa:
    case kType104: EnableRadio(IDC_MODE_ANALYZER, false); break;
    case kTypePci: EnableRadio(IDC_MODE_ANALYZER, senvara); break;
    case kTypeCard:
        EnableRadio(IDC_MODE_SLAVE, false);
        EnableRadio(IDC_MODE_ANALYZER, senvara);
        break;
    default: break;
    }
    // The custom radio is disabled for every family on this page.
    EnableRadio(IDC_MODE_CUSTOM, false);
}

CPropPageOperationModeLindar::CPropPageOperationModeLindar(CKolmaWizard& wizard)
    : COperationModePage(wizard, IDD_OPERATION_MODE_LINDAR, kLindarModeChoices, IDC_LINDAR_DESCRIPTION,
                         IDS_LINDAR_MODE_DESCRIPTION)
{
}

void CPropPageOperationModeLindar::EnableChoices(int typeIndex)
{
    // Only these three families get the slave and FMS radios enabled; any other family keeps the
    // template's states.
    if (typeIndex == kTypePro104 || typeIndex == kTypeProPci || typeIndex == kTypeProPciE) {
        EnableRadio(IDC_LINDAR_SLAVE, true);
        EnableRadio(IDC_LINDAR_FMS, true);
    }
    if (typeIndex == kTypeProPciE)
        EnableRadio(IDC_MODE_CUSTOM, false);
}

// ---- resources ----
CPropPageKolmaBoard::CPropPageKolmaBoard(CKolmaWizard& wizard)
    : CWizardPage(wizard, IDD_ISA_RESOURCES, IDC_PICTURE_ISA, IDB_RESOURCES)
{
}

BOOL CPropPageKolmaBoard::OnSetActive() { return ActivateWith(PSWIZB_BACK | PSWIZB_FINISH); }

void CPropPageKolmaBoard::DoDataExchange(CDataExchange* dx)
{
    // All three use 0 as the automatic value, so a stored 0 shows as "auto" and choosing "auto"
    // stores 0.
    ExchangeResource(dx, IDC_DPRAM_ADDRESS, m_dpramAddress, 0, "0x%X");
    ExchangeResource(dx, IDC_INTERRUPT, m_interrupt, 0, "%2d");
    ExchangeResource(dx, IDC_IO_PORT, m_ioPort, 0, "0x%X");
}

CPropPageKolmaPci::CPropPageKolmaPci(CKolmaWizard& wizard, UINT templateId)
    : CWizardPage(wizard, templateId, IDC_PICTURE_PCI, IDB_RESOURCES)
{
}

BOOL CPropPageKolmaPci::OnSetActive() { return ActivateWith(PSWIZB_BACK | PSWIZB_FINISH); }

void CPropPageKolmaPci::DoDataExchange(CDataExchange* dx)
{
    // Bus and slot are found by the driver: always "auto".
    if (dx->m_bSaveAndValidate) {
        // Saving always stores automatic bus and slot, whatever the lists show.
        m_bus = kAutomatic;
        m_slot = kAutomatic;
    } else {
        ShowComboText(*this, IDC_PCI_BUS, "auto");
        ShowComboText(*this, IDC_PCI_SLOT, "auto");
    }
    // The channel uses the all-ones automatic value; any other channel is shown in decimal, for
    // example 1 as "1".
    ExchangeResource(dx, IDC_PCI_CHANNEL, m_channel, kAutomatic, "%u");
}

CPropPageKolmaProPci::CPropPageKolmaProPci(CKolmaWizard& wizard) : CPropPageKolmaPci(wizard, IDD_PRO_PCI_RESOURCES) {}

CPropPageKolmaPro104::CPropPageKolmaPro104(CKolmaWizard& wizard)
    : CWizardPage(wizard, IDD_PRO104_RESOURCES, IDC_PICTURE_PCI, IDB_RESOURCES)
{
}

BOOL CPropPageKolmaPro104::OnSetActive() { return ActivateWith(PSWIZB_BACK | PSWIZB_FINISH); }

void CPropPageKolmaPro104::DoDataExchange(CDataExchange* dx)
{
    // The board has one function; bus and slot are found by the driver.
    ShowComboText(*this, IDC_PCI_BUS, "auto");
    // Runs the same way in both directions, so every exchange, loading or saving, sets the members
    // to these fixed values.
    ShowComboText(*this, IDC_PCI_SLOT, "auto");
    m_bus = kAutomatic;
    m_slot = kAutomatic;
    m_function = 0;
}

CPropPageKolmaCard::CPropPageKolmaCard(CKolmaWizard& wizard)
    : CWizardPage(wizard, IDD_CARD_SOCKET, IDC_PICTURE_CARD, IDB_RESOURCES)
{
}

BOOL CPropPageKolmaCard::OnSetActive() { return ActivateWith(PSWIZB_BACK | PSWIZB_FINISH); }

void CPropPageKolmaCard::DoDataExchange(CDataExchange* dx)
{
    ExchangeResource(dx, IDC_SOCKET, m_socket, kAutomatic, "%u");
}

CPropPageKolmaUsb::CPropPageKolmaUsb(CKolmaWizard& wizard)
    : CWizardPage(wizard, IDD_USB_SERIAL, IDC_PICTURE_CARD, IDB_RESOURCES)
{
}

BOOL CPropPageKolmaUsb::OnSetActive() { return ActivateWith(PSWIZB_BACK | PSWIZB_FINISH); }

void CPropPageKolmaUsb::DoDataExchange(CDataExchange* dx)
{
    DDX_Text(dx, IDC_USB_SERIAL, m_serial);
    DDV_MaxChars(dx, m_serial, static_cast<int>(kMaxSerialTextLength));
    // Loading only fills the edit box; the checks and normalization below happen only when saving.
    if (!dx->m_bSaveAndValidate)
        return;
    const std::u16string serial = Wide(m_serial);
    if (!IsUsableSerialText(serial))
        Refuse(dx, plat::Format(AppletString(IDS_SERIAL_REFUSED), serial).text);
    // What is stored is the normalized form from SerialTextToStore, not the text as typed.
    m_serial = plat::Utf16ToUtf8(SerialTextToStore(serial));
}

// ---- gateways ----
CGatewayAddressPage::CGatewayAddressPage(CKolmaWizard& wizard, UINT templateId)
    : CWizardPage(wizard, templateId, IDC_PICTURE_GATEWAY, IDB_GATEWAY)
{
}

BOOL CGatewayAddressPage::OnSetActive() { return ActivateWith(PSWIZB_BACK | PSWIZB_NEXT); }

void CGatewayAddressPage::DoDataExchange(CDataExchange* dx)
{
    // The host as long as the drivers and the applet's reader take it.
    DDX_Text(dx, IDC_HOST_NAME, m_values.hostName);
    DDV_MaxChars(dx, m_values.hostName, static_cast<int>(GATEWAY_ADDRESS_MAX_CHARS));
    // Refuse throws, so with an empty host the bus is not read.
    if (dx->m_bSaveAndValidate && m_values.hostName.IsEmpty())
        Refuse(dx, AppletString(IDS_HOST_MISSING));
    // The subclass converts between stored bus numbers and list positions in both directions.
    if (dx->m_bSaveAndValidate)
        m_values.remoteBoardNumber = ItemToBus(ComboIndex(*this, IDC_BUS));
    else
        ShowComboIndex(*this, IDC_BUS, BusToItem(m_values.remoteBoardNumber));
}

CPropPageKolmaGate::CPropPageKolmaGate(CKolmaWizard& wizard) : CGatewayAddressPage(wizard, IDD_GATEWAY_ADDRESS) {}

// "Bus 1" to "Bus 4" for 0 to 3; any other number shows as "Bus 1".
int CPropPageKolmaGate::BusToItem(DWORD remoteBoardNumber) const
{
    // For example, 2 selects the third item, "Bus 3", and 7 falls back to the first item.
    return remoteBoardNumber <= 3 ? static_cast<int>(remoteBoardNumber) : 0;
}

// No selection (-1), the first item and any out-of-range item all give 0; items 1 to 3 give the
// same number.
DWORD CPropPageKolmaGate::ItemToBus(int item) const { return item >= 1 && item <= 3 ? static_cast<DWORD>(item) : 0; }

CPropPagePnPaProxy::CPropPagePnPaProxy(CKolmaWizard& wizard) : CGatewayAddressPage(wizard, IDD_PROXY_ADDRESS) {}

// "PA0" to "PA3" for 0 to 3, "DP" for 4; any other number shows as "PA0".
int CPropPagePnPaProxy::BusToItem(DWORD remoteBoardNumber) const
{
    return remoteBoardNumber <= 4 ? static_cast<int>(remoteBoardNumber) : 0;
}

// No selection, the first item and any position past "DP" all give 0; items 1 to 4 give the same
// number.
DWORD CPropPagePnPaProxy::ItemToBus(int item) const { return item >= 1 && item <= 4 ? static_cast<DWORD>(item) : 0; }

CPropPageTimeouts::CPropPageTimeouts(CKolmaWizard& wizard, UINT templateId)
    : CWizardPage(wizard, templateId, IDC_PICTURE_TIMEOUTS, IDB_TIMEOUTS)
{
}

BOOL CPropPageTimeouts::OnSetActive() { return ActivateWith(PSWIZB_BACK | PSWIZB_FINISH); }

void CPropPageTimeouts::DoDataExchange(CDataExchange* dx)
{
    // Each check can stop the exchange, so the fields are checked in this order, and a failure
    // leaves the later fields unread.
    ExchangeTime(dx, IDC_CONNECT_TIMEOUT, m_values.connectTimeout, 1);
    ExchangeTime(dx, IDC_IDLE_TIME, m_values.maxIdleTime, 100);
    ExchangeTime(dx, IDC_UPDATE_INTERVAL, m_values.updateInterval, 10);
    ExchangeTime(dx, IDC_FORCED_UPDATE_INTERVAL, m_values.forcedUpdateInterval, 10);
    // For example, update 500 with forced 200 saves forced as 500; the change is applied after
    // both values have passed their range checks.
    if (dx->m_bSaveAndValidate) {
        // A forced update never comes sooner than the regular one.
        if (m_values.forcedUpdateInterval < m_values.updateInterval)
            m_values.forcedUpdateInterval = m_values.updateInterval;
        // The response time-out has no control; each save sets it to 22000 whatever was loaded.
        m_values.responseTimeout = kResponseTimeout;
    }
}

CPropPageTimeoutsPnPaProxy::CPropPageTimeoutsPnPaProxy(CKolmaWizard& wizard)
    : CWizardPage(wizard, IDD_PROXY_TIMEOUTS, IDC_PICTURE_TIMEOUTS, IDB_TIMEOUTS)
{
}

BOOL CPropPageTimeoutsPnPaProxy::OnSetActive() { return ActivateWith(PSWIZB_BACK | PSWIZB_FINISH); }

void CPropPageTimeoutsPnPaProxy::DoDataExchange(CDataExchange* dx)
{
    ExchangeTime(dx, IDC_CONNECT_TIMEOUT, m_values.connectTimeout, 1);
    ExchangeTime(dx, IDC_IDLE_TIME, m_values.maxIdleTime, 100);
    // Only two times are shown on this page; the update intervals keep whatever values they had,
    // and the response time-out is set as on the other time-out page.
    if (dx->m_bSaveAndValidate)
        m_values.responseTimeout = kResponseTimeout;
}

} // namespace olvane
