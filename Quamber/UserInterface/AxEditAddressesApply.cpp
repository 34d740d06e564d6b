// Apply of the edit-addresses control: the typed addresses are parsed,
// checked against each other and the master address (the user confirms a
// collision), written to the children in one change sequence of the gate
// and read back.
#include "Quamber/UserInterface/AxEditAddresses.h"

#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxGuiServices.h"

#include <array>
#include <vector>

namespace {

constexpr const char16_t* kClass = u"AA";

// Builds the trace tags of one method of this class from the module, the class tag and the method
// name.
constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kAxModule, kClass, method}; }

ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// User roles that may change the configuration: maintenance, planning engineer.
constexpr LONG kRoleMaintenance = 2;
constexpr LONG kRolePlanningEngineer = 3;

// Row numbers as the user counts them, joined by ",".
CCmString RowNumbers(const std::vector<int>& rows)
{
    CCmString text;
    for (size_t i = 0; i < rows.size(); ++i) {
        CCmString number;
        number.Format(u"%d", rows[i] + 1);
        if (i > 0)
            text += u",";
        text += number;
    }
    return text;
}

} // namespace

LRESULT CaxEditAddresses::OnClickSet(WORD, WORD, HWND, BOOL&)
{
    // AxHandle catches and traces any exception, so nothing thrown by ClickSet leaves the message
    // handler.
    AxHandle(kClass, u"OnClickSet", [&] { ClickSet(); });
    return 0;
}

bool CaxEditAddresses::MayApply()
{
    // The role stays -1 when there is no gate or the role query fails, so those cases refuse
    // Apply.
    IQuamberGate5* gate = GetGate();
    LONG role = -1;
    if (!gate || FAILED(gate->get_UserRole(&role)))
        return false;
    return role == kRoleMaintenance || role == kRolePlanningEngineer;
}

void CaxEditAddresses::ClickSet()
{
    const CCmString title = ResolveKey(u"editaddresses_message_title");
    if (!MayApply()) {
        TraceMessage(CM_TRACE_ERROR, kAxModule, kClass, u"OnClickSet", u"The user's role may not change addresses");
        ShowMessage(title, 0, ResolveKey(u"editaddresses_role_denied"));
        return;
    }
    // The order matters: parsing sets each row's state text, which CheckAddresses and
    // WriteEnteredAddresses use to skip rows that already failed.
    ParseEnteredAddresses();
    if (CheckAddresses()) {
        ApplyAddresses();
        UpdateRowTexts();
        UpdateAddressField();
        UpdateApplyButton();
        UpdateStateText();
    }
    // This runs whether or not the check was confirmed, so parse problems are still reported when
    // the user declines the collisions.
    for (ULONG i = 0; i < m_entries.GetCount(); ++i)
        if (!m_entries.GetAt(static_cast<LONG>(i)).stateText.IsEmpty()) {
            ULONG status = 0, button = 0;
            ShowMessage(title, 0, ResolveKey(u"editaddresses_errors_when_applying"), 1, 3, status, button);
            break;
        }
}

void CaxEditAddresses::ParseEnteredAddresses()
{
    CmTracedCall(Tags(u"ParseEnteredAddresses"), [&] {
        const int rows = RowCount();
        for (int row = 0; row < rows; ++row) {
            TEntry& entry = EntryOfRow(row);
            // Every row's problem is cleared first, so problems from an earlier Apply do not stay
            // on rows that are now fine or no longer typed over.
            entry.stateText = CCmString();
            if (!entry.infoAvailable || !entry.modified)
                continue;
            try {
                const std::optional<ULONG> address =
                    AxParseAddressText(GetGate(), GetAddressColumnText(row), TaxAddressInput::EditAddresses);
                // Text that gives no address leaves newAddressValid false without a problem text;
                // WriteEnteredAddresses then drops the row's modified flag without writing.
                entry.newAddressValid = address.has_value();
                if (address)
                    entry.newAddress = *address;
            } catch (const CCmException&) {
                const CCmRef<CCmError> error = CmCurrentExceptionError(EA_E_INVALID_ADDRESS);
                entry.stateText = FormatKey(u"editaddresses_cannot_apply", static_cast<ULONG>(row + 1));
                if (error && !error->GetText().IsEmpty())
                    entry.stateText += u" " + error->GetText();
            }
        }
    });
}

bool CaxEditAddresses::CheckAddresses()
{
    // Collects, per station address, the rows that would hold it after Apply: typed rows use their
    // new address, untouched rows their current one, and rows with a problem or without info are
    // left out.
    return CmTracedCall(Tags(u"CheckAddresses"), [&] {
        if (!m_channel)
            throw CCmCodeException(E_POINTER);
        LONG master = 0;
        const bool masterKnown = m_channel->get_MasterAddress(&master) == S_OK;

        std::array<std::vector<int>, kAxStationAddressCount> holders;
        std::array<bool, kAxStationAddressCount> typed{};
        std::vector<int> masterRows;
        const int rows = RowCount();
        for (int row = 0; row < rows; ++row) {
            const TEntry& entry = EntryOfRow(row);
            if (!entry.infoAvailable || !entry.stateText.IsEmpty())
                continue;
            ULONG address = 0;
            if (entry.modified) {
                if (!entry.newAddressValid)
                    continue;
                address = entry.newAddress;
            } else {
                // An untouched row whose current address is missing or not below
                // kAxStationAddressCount is left out, since it cannot index holders.
                if (!entry.hasAddress || entry.address >= kAxStationAddressCount)
                    continue;
                address = entry.address;
            }
            holders[address].push_back(row);
            if (entry.modified) {
                typed[address] = true;
                if (masterKnown && static_cast<LONG>(address) == master)
                    masterRows.push_back(row);
            }
        }

        CCmString message;
        // A duplicate is reported only when at least one of its holders is typed; two untouched
        // rows sharing an address do not stop Apply. For example, if rows 2 and 5 both hold 7 and
        // row 5 was typed, the line names rows "2,5" and address 7.
        for (ULONG address = 0; address < kAxStationAddressCount; ++address) {
            if (!typed[address] || holders[address].size() < 2)
                continue;
            CCmString line;
            line.Format(ResolveKey(u"editaddresses_entered_duplicate_addresses").c_str(), RowNumbers(holders[address]),
                        address);
            message += line + u"\r\n";
        }
        // Only typed rows are compared with the master address, and only when the channel gave
        // that address with S_OK.
        if (!masterRows.empty()) {
            CCmString line;
            line.Format(ResolveKey(u"editaddresses_entered_master_addresses").c_str(), static_cast<ULONG>(master),
                        RowNumbers(masterRows));
            message += line + u"\r\n";
        }
        if (message.IsEmpty())
            return true;
        message += u"\r\n";
        message += ResolveKey(u"editaddresses_apply_anyway");
        ULONG status = 0, button = 0;
        ShowMessage(ResolveKey(u"editaddresses_message_title"), 1, message, 4, 5, status, button);
        // If showing the message fails, button stays 0 and Apply is refused.
        return button == 6;
    });
}

void CaxEditAddresses::ApplyAddresses()
{
    constexpr LPCWSTR kMethod = u"ApplyAddresses";
    CmTracedCall(Tags(kMethod), [&] {
        IQuamberGate5* gate = GetGate();
        if (!gate)
            throw CCmCodeException(E_POINTER);
        ULONG context = 0;
        HRESULT hr = gate->BeginChanges(&context);
        if (FAILED(hr)) {
            TraceMessage(CM_TRACE_ERROR, kAxModule, kClass, kMethod, u"Failed to enter change sequence (hr=0x%08lx)",
                         Code(hr));
            FQueryErrorInfo(gate, IQuamberGate::Iid, hr);
        }
        // Any exception from the writes still ends the change sequence before it is rethrown; that
        // EndChanges result is not checked.
        try {
            WriteEnteredAddresses(gate);
        } catch (...) {
            // The writes made stay made; the sequence is closed all the same.
            gate->EndChanges(context);
            throw;
        }
        hr = gate->EndChanges(context);
        if (FAILED(hr)) {
            TraceMessage(CM_TRACE_ERROR, kAxModule, kClass, kMethod, u"Failed to leave change sequence (hr=0x%08lx)",
                         Code(hr));
            FQueryErrorInfo(gate, IQuamberGate::Iid, hr);
        }
    });
}

void CaxEditAddresses::WriteEnteredAddresses(IQuamberGate5* gate)
{
    const int rows = RowCount();
    for (int row = 0; row < rows; ++row) {
        TEntry& entry = EntryOfRow(row);
        if (!entry.infoAvailable || !entry.modified || !entry.stateText.IsEmpty())
            continue;
        // A typed row that gave no address is treated as if it had not been typed and is not
        // written.
        if (!entry.newAddressValid) {
            entry.modified = false;
            continue;
        }
        const ULONG number = static_cast<ULONG>(row + 1);
        try {
            if (FAILED(gate->SetChildAddress(CCmBstr(entry.systemTag), entry.newAddress)))
                ThrowError(static_cast<IQuamberGate*>(gate), EA_E_SET_CHILD_ADDRESS_FAILED);
        } catch (const CCmException&) {
            const CCmRef<CCmError> error = CmCurrentExceptionError(EA_E_SET_CHILD_ADDRESS_FAILED);
            entry.stateText = FormatKey(u"editaddresses_cannot_apply", number);
            if (error && !error->GetText().IsEmpty())
                entry.stateText += u" " + error->GetText();
            continue;
        }
        // After a write the entry is read back from the gate, so the row shows what the child
        // really holds; if reading back throws, the row keeps no problem text.
        entry.modified = false;
        try {
            AxFillChildEntry(gate, TaxAddressInput::EditAddresses, entry);
        } catch (...) {
            continue;
        }
        // The child took the call but holds another address or none, so the row says it was not
        // accepted.
        if (!entry.hasAddress || entry.address != entry.newAddress)
            entry.stateText = FormatKey(u"editaddresses_not_accepted", number);
    }
}
