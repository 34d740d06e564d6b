// The dialog core: a modeless popup dialog opened with the gate, its
// layout, language events, deferred close and the listener told at the end.
#include "Quamber/UserInterface/tests/TestControl.h"

#include "Platform/Ui/testing/UiDriver.h"
#include "Quamber/UserInterface/AxCloseHandler.h"

#include <gtest/gtest.h>

namespace axtest {
namespace {

// Test dialog that handles only its close button and otherwise relies on CaxDialog for layout,
// tooltips, gate events and the deferred close. It counts the language changes it receives so the
// tests can see whether gate events arrive.
class CaxTestDialog : public CaxDialog<CaxTestDialog> {
public:
    enum { IDD = kTestPopupId };
    // Only the close button's click is handled here; every other message is chained on to the base
    // dialog's map.
    BEGIN_MSG_MAP(CaxTestDialog)
        COMMAND_HANDLER(kCloseId, BN_CLICKED, OnClickClose)
        CHAIN_MSG_MAP(CaxDialog<CaxTestDialog>)
    END_MSG_MAP()

    void DoLanguageChanged() override { ++languageChanges; }
    // The tooltip control is created before AddTool registers the edit with it; the tooltip's text
    // comes from GetToolTipText below.
    void CreateControls() override
    {
        CreateToolTip();
        AddTool(GetDlgItem(kEditId));
    }
    // The text is set for any id, but only the edit's id returns true, so only the edit gets the
    // "Address" tooltip.
    bool GetToolTipText(LONG id, CCmString& text) override
    {
        text = u"Address";
        return id == kEditId;
    }
    // A single-cell grid holding the label and its edit; the first test expects the edit's right
    // edge to reach the dialog's client right edge.
    CCmRef<CcmnLayoutNode> BuildLayout() override
    {
        CCmRef<CcmnLayoutGrid> grid = new CcmnLayoutGrid(1, 1, 0, 0);
        grid->SetColumnFlag(0, false);
        AddLabelledEdit(grid, 0, 0, kLabelId, kEditId);
        return grid.Get();
    }
    // CloseWindow does not destroy the window at once: the first test sees it disabled but still
    // alive until the messages are pumped.
    LRESULT OnClickClose(WORD, WORD, HWND, BOOL&)
    {
        CloseWindow();
        return 0;
    }
    // Stays 0 when the dialog is not connected to the gate's events.
    int languageChanges = 0;
};

// Counts DialogClosed calls and cleans the dialog up, after which the gate has no event sinks left
// and GetGate returns null.
class Listener final : public CCmObject, public CaxDialogCoreEvents {
public:
    void DialogClosed(const CCmRef<CaxDialogCore>& dialog) override
    {
        ++closed;
        dialog->Cleanup();
    }
    int closed = 0;
};

class DialogCore : public ControlFixture {
protected:
    CCmRef<CaxTestDialog> NewDialog()
    {
        CCmRef<CaxTestDialog> dialog = new CaxTestDialog();
        return dialog;
    }
};

TEST_F(DialogCore, OpensWithTheGateAndClosesThroughTheCloseHandler)
{
    CCmRef<Listener> listener = new Listener();
    CCmRef<CaxTestDialog> dialog = NewDialog();
    dialog->Initialize(gate_, listener.Get());
    EXPECT_TRUE(dialog->IsConnectedToGateEvents());
    HWND window = dialog->Create(frameWindow_);
    ASSERT_TRUE(IsWindow(window));
    EXPECT_EQ(plat::ui::testing::ToolTipText(GetDlgItem(window, kEditId)), std::u16string(u"Address"));
    RECT client{};
    GetClientRect(window, &client);
    RECT edit{};
    GetWindowRect(GetDlgItem(window, kEditId), &edit);
    // Maps both corners of the edit's screen rectangle into the dialog's client coordinates so
    // they can be compared with GetClientRect.
    MapWindowPoints(nullptr, window, reinterpret_cast<LPPOINT>(&edit), 2);
    EXPECT_EQ(edit.right, client.right);   // the dialog's layout gets its client area

    // The language value is only passed through; the test checks that DoLanguageChanged ran
    // exactly once.
    gate_->FireLanguageChanged(1031);
    EXPECT_EQ(dialog->languageChanges, 1);

    ASSERT_TRUE(plat::ui::testing::Click(window, kCloseId));
    EXPECT_FALSE(IsWindowEnabled(window));
    EXPECT_TRUE(IsWindow(window));
    Pump();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(listener->closed, 1);
    EXPECT_EQ(gate_->EventSinks(), 0u);   // the listener cleaned it up
    EXPECT_EQ(dialog->GetGate(), nullptr);
}

// A failing GetSystemTag surfaces from Initialize as a CCmException with the same code, and no
// container is left behind.
TEST_F(DialogCore, GateWithoutSystemTagFailsInitialize)
{
    gate_->failures["GetSystemTag"] = E_ACCESSDENIED;
    CCmRef<CaxTestDialog> dialog = NewDialog();
    try {
        dialog->Initialize(gate_, nullptr);
        // Reached only if Initialize returned normally.
        ADD_FAILURE() << "no exception";
    } catch (const CCmException& e) {
        EXPECT_EQ(e.GetCode(), E_ACCESSDENIED);
    }
    EXPECT_EQ(dialog->GetContainer(), nullptr);
}

// With offerEvents false, Initialize still succeeds and builds the container, but language events
// never reach the dialog.
TEST_F(DialogCore, WithoutTheGatesEventsTheDialogStillWorks)
{
    gate_->offerEvents = false;
    CCmRef<CaxTestDialog> dialog = NewDialog();
    dialog->Initialize(gate_, nullptr);
    EXPECT_FALSE(dialog->IsConnectedToGateEvents());
    EXPECT_NE(dialog->GetContainer(), nullptr);
    HWND window = dialog->Create(frameWindow_);
    gate_->FireLanguageChanged(1031);
    EXPECT_EQ(dialog->languageChanges, 0);
    // No listener: the end of the window tells nobody.
    DestroyWindow(window);
    // With no listener to call Cleanup, the test has to call it itself.
    dialog->Cleanup();
}

} // namespace
} // namespace axtest
