/*
 * Builds the test control's dialog resources and behaviour, and the fixture that hosts it.
 * RegisterTestResources registers one template twice, as a child dialog and as a captioned popup,
 * in a resource module made current for ATL. The control puts a tooltip and a drop target on its
 * edit, lays out the label, edit and close button in a group, and takes only dropped texts whose
 * part before '=' is kAddressName. The fixture's SetUp must run before CreateControl, ShowControl
 * and Init; TearDown releases the control before the gate and the frame window.
 */
#include "Quamber/UserInterface/tests/TestControl.h"

#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/UserInterface/AxCloseHandler.h"

namespace axtest {

void RegisterTestResources()
{
    plat::ui::ResourceTable table;
    plat::ui::DialogTemplate control;
    control.id = kTestDialogId;
    control.style = WS_CHILD | WS_VISIBLE;
    control.cx = 200;
    control.cy = 70;
    control.items = {plat::ui::GroupBox("Station", kGroupId, 5, 5, 190, 60),
                     plat::ui::LText("&Address:", kLabelId, 12, 20, 40, 8),
                     plat::ui::EditText(kEditId, 55, 18, 60, 12),
                     plat::ui::PushButton("Close", kCloseId, 140, 45, 50, 14)};
    table.dialogs.push_back(control);
    // The popup copies every item of the child template; only the id, style and caption differ.
    plat::ui::DialogTemplate popup = control;
    popup.id = kTestPopupId;
    popup.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    popup.caption = "Station";
    table.dialogs.push_back(popup);
    plat::ui::atl::SetResourceInstance(plat::ui::RegisterResourceModule(u"C:\\Test\\Controls.dll", table));
}

// ---- the control ----

void CaxTestControl::CreateControls()
{
    CreateToolTip();
    AddTool(GetDlgItem(kEditId));
    // The edit is the only window registered here as a drop target.
    RegisterDragTarget(GetDlgItem(kEditId));
}

CCmRef<CcmnLayoutNode> CaxTestControl::BuildLayout()
{
    CCmRef<CcmnLayoutGrid> grid = new CcmnLayoutGrid(1, 2, 0, 6);
    grid->SetColumnFlag(0, false);
    AddLabelledEdit(grid, 0, 0, kLabelId, kEditId);
    grid->SetItem(0, 1, new CcmnLayoutButton(m_hWnd, kCloseId), CcmnLayoutGrid::AlignRight, CcmnLayoutGrid::AlignFill,
                  0, 0);
    CCmRef<CcmnLayoutGroup> group = new CcmnLayoutGroup(m_hWnd, kGroupId);
    group->SetMargins(7, 7, 7, 7);
    group->SetChild(grid);
    return group.Get();
}

bool CaxTestControl::GetToolTipText(LONG controlId, CCmString& text)
{
    if (controlId != kEditId)
        return false;
    // An empty toolTip still returns true; the tooltip tests expect a single blank to be shown
    // then.
    text = toolTip.c_str();
    return true;
}

DWORD CaxTestControl::DoQueryDrop(HWND, LONG, LONG, DWORD, const CCmString& text, DWORD effect)
{
    if (onQueryDrop)
        onQueryDrop();
    ULONG equals = 0;
    // Refused when refuseDrops is set, when the text has no '=', or when the part before '='
    // differs from kAddressName; "Quamber.LiveList.Device.Address=9" splits at its '=' and passes.
    if (refuseDrops || !text.Find(u'=', equals) || text.Left(equals).Compare(kAddressName) != 0)
        return DROPEFFECT_NONE;
    // Only copy is given back, and only when the caller offered it; an offer of move alone yields
    // DROPEFFECT_NONE.
    return effect & DROPEFFECT_COPY;
}

void CaxTestControl::DoDrop(HWND window, LONG, LONG, DWORD, const CCmString& text)
{
    // Every drop is recorded before its text is used.
    droppedTexts.push_back(text.c_str());
    ULONG equals = 0;
    text.Find(u'=', equals);
    ::SetWindowTextW(window, text.Mid(equals + 1).c_str());
}

// ---- the fixture ----

void ControlFixture::SetUp()
{
    plat::ui::testing::UseOffscreenPlatform();
    TestFrame::SetUp();
    RegisterTestResources();
    frameWindow_ = CreateWindowExW(0, u"Static", u"Frame", WS_POPUP | WS_VISIBLE, 0, 0, 600, 400, nullptr, nullptr,
                                   nullptr, nullptr);
    gate_ = new FakeGate(fdtframe::kSystemTag, frame_.Get());
}

void ControlFixture::TearDown()
{
    if (control_) {
        // As a frame does before it lets a control go: the gate and the
        // control hold each other until the control is cleaned up.
        if (control_->GetGate()) {
            VARIANT_BOOL released = VARIANT_FALSE;
            control_->PrepareToRelease(&released);
        }
        control_->DestroyControlWindow();
        control_->Release();
    }
    plat::ui::PumpEventsUntil([] { return true; }, 1000);
    if (gate_)
        gate_->Release();
    DestroyWindow(frameWindow_);
    TestFrame::TearDown();
}

void ControlFixture::CreateControl()
{
    ASSERT_EQ(CComObject<CaxTestControl>::CreateInstance(&control_), S_OK);
    // CreateInstance leaves the count at zero; this AddRef is the reference TearDown releases.
    control_->AddRef();
}

HWND ControlFixture::ShowControl(int width, int height)
{
    const RECT site{0, 0, width, height};
    // Cleared first, so a failed CreateControlWindow returns null rather than an earlier window.
    window_ = nullptr;
    EXPECT_EQ(control_->CreateControlWindow(frameWindow_, &site, &window_), S_OK);
    return window_;
}

VARIANT_BOOL ControlFixture::Init(BSTR invokeId, BSTR functionCall)
{
    CCmBstr id{CCmString(kInvokeId)};
    CCmBstr call{CCmString(kFunctionCall)};
    VARIANT_BOOL result = VARIANT_FALSE;
    // Null arguments fall back to kInvokeId and kFunctionCall; the gate goes in as IQuamberGate5.
    EXPECT_EQ(control_->Init(invokeId ? invokeId : static_cast<BSTR>(id),
                             functionCall ? functionCall : static_cast<BSTR>(call),
                             static_cast<IQuamberGate5*>(gate_), &result),
              S_OK);
    return result;
}

VARIANT_BOOL ControlFixture::PrepareToRelease()
{
    VARIANT_BOOL result = VARIANT_FALSE;
    EXPECT_EQ(control_->PrepareToRelease(&result), S_OK);
    return result;
}

void ControlFixture::Pump()
{
    // Pumps until no close handler is pending, with 10000 as the limit passed to PumpEventsUntil.
    EXPECT_TRUE(plat::ui::PumpEventsUntil([] { return CaxCloseHandler::PendingCount() == 0; }, 10000));
}

RECT ControlFixture::ItemRect(int id) const
{
    RECT rect{};
    GetWindowRect(GetDlgItem(window_, id), &rect);
    // Turns the item's screen rectangle into client coordinates of the control window.
    MapWindowPoints(nullptr, window_, reinterpret_cast<LPPOINT>(&rect), 2);
    return rect;
}

} // namespace axtest
