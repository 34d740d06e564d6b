// A small control on the control core, as the tests' stand-in for the
// DTM's controls: a labelled edit for a station address and a close button
// in a group box, with a tooltip on the edit and the edit as a drop window
// for the live list's address texts. Hosted by ControlFixture in a frame
// window on the test frame, with a fake gate as its business logic.
#pragma once

#include "Quamber/UserInterface/AxDialog.h"
#include "Quamber/UserInterface/AxDragDrop.h"
#include "Quamber/UserInterface/AxUserInterface.h"
#include "Quamber/UserInterface/tests/FakeGate.h"
#include "Simulation/FdtFrame/TestFrame.h"

#include <functional>
#include <string>

namespace axtest {

inline constexpr CLSID CLSID_TestControl = plat::MakeGuid("0D3C6E54-6F0A-4E21-9B3A-7C2F4D100001");
inline constexpr UINT kTestDialogId = 9400;
inline constexpr UINT kTestPopupId = 9401;
inline constexpr int kGroupId = 1000;
inline constexpr int kLabelId = 1001;
inline constexpr int kEditId = 1002;
inline constexpr int kCloseId = 1003;
inline constexpr const char16_t* kInvokeId = u"{7D9E3C1A-52B4-4C88-A1F0-3E6B2D9C4A11}";
inline constexpr const char16_t* kInvokeIdText = u"7D9E3C1A-52B4-4C88-A1F0-3E6B2D9C4A11";
inline constexpr const char16_t* kFunctionCall =
    u"<FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\"><FDTFunctionCall functionId=\"7\"/></FDT>";
inline constexpr const char16_t* kAddressName = u"Quamber.LiveList.Device.Address";

class CaxTestControl : public CaxUserInterface<CaxTestControl, &CLSID_TestControl> {
public:
    enum { IDD = kTestDialogId };
    CaxTestControl() : CaxUserInterface(QuamberGUIAboutBox) {}

    BEGIN_MSG_MAP(CaxTestControl)
        COMMAND_HANDLER(kCloseId, BN_CLICKED, OnClickClose)
        CHAIN_MSG_MAP(CaxUserInterface)
    END_MSG_MAP()

    void DoInitialize() override { ++initialized; }
    void DoLanguageChanged() override
    {
        ++languageChanges;
        if (failLanguageChange)
            throw CCmCodeException(E_FAIL);
    }
    void CreateControls() override;
    CCmRef<CcmnLayoutNode> BuildLayout() override;
    bool GetToolTipText(LONG controlId, CCmString& text) override;
    void DoDragEnter(HWND) override { ++dragEnters; }
    void DoDragEnd(HWND) override { ++dragEnds; }
    void DoDragRestore(HWND) override { ++dragRestores; }
    DWORD DoQueryDrop(HWND window, LONG x, LONG y, DWORD keyState, const CCmString& text, DWORD effect) override;
    void DoDrop(HWND window, LONG x, LONG y, DWORD keyState, const CCmString& text) override;

    LRESULT OnClickClose(WORD, WORD, HWND, BOOL&)
    {
        CloseWindow();
        return 0;
    }

    int initialized = 0;
    int languageChanges = 0;
    bool failLanguageChange = false;
    std::u16string toolTip = u"The station address, 0 to 126";
    bool refuseDrops = false;
    std::function<void()> onQueryDrop;
    int dragEnters = 0;
    int dragEnds = 0;
    int dragRestores = 0;
    std::vector<std::u16string> droppedTexts;
};

// The control in a frame window on the test frame, with its fake gate.
class ControlFixture : public fdtframe::TestFrame {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the control through its class (FinalConstruct included).
    void CreateControl();
    // Creates the control's window in the frame window (in-place).
    HWND ShowControl(int width = 400, int height = 300);
    VARIANT_BOOL Init(BSTR invokeId = nullptr, BSTR functionCall = nullptr);
    VARIANT_BOOL PrepareToRelease();
    // Lets the event loop deliver the close handlers' posted messages.
    void Pump();
    RECT ItemRect(int id) const;

    HWND frameWindow_ = nullptr;
    CComObject<CaxTestControl>* control_ = nullptr;
    HWND window_ = nullptr;
    FakeGate* gate_ = nullptr;
};

void RegisterTestResources();

} // namespace axtest
