// The about box: the module's about page (HTML resource 109) in a hosted
// browser, filled after it has loaded with the product's name and version,
// the maker's details and the caption of its Close button, whose click
// closes the control through the frame.
#pragma once

#include "Quamber/UserInterface/AxBrowserSinks.h"
#include "Quamber/UserInterface/AxResources.h"
#include "Quamber/UserInterface/AxUserInterface.h"

inline constexpr int IDC_AXABOUT_BROWSERHOST = 1200;

inline constexpr const char16_t* kAboutProductName = u"Quamber";
inline constexpr const char16_t* kAboutVersion = u"Version 2.23.0 Build 163";
inline constexpr const char16_t* kAboutCompany = u"Corvane GmbH";
inline constexpr const char16_t* kAboutSupport = u"Support: support@corvane.example, +49 721 555 0150";
inline constexpr const char16_t* kAboutWebAddress = u"www.corvane.example";

class CaxAboutBox : public CaxUserInterface<CaxAboutBox, &CLSID_QuamberAboutBox>, public IQuamberAboutBox {
public:
    enum { IDD = IDD_AXABOUTBOX };
    DECLARE_REGISTRY_RESOURCEID(107)

    CaxAboutBox() : CaxUserInterface(QuamberGUIAboutBox) {}
    // The core's count serves every interface (the default interface brings
    // IUnknown's names once more).
    using CaxUserInterfaceCore::AddRef;
    using CaxUserInterfaceCore::Release;
    using CaxUserInterfaceCore::QueryInterface;

    BEGIN_COM_MAP(CaxAboutBox)
        COM_INTERFACE_ENTRY(IQuamberAboutBox)
        CAX_USER_INTERFACE_ENTRIES()
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberAboutBox)
    END_COM_MAP()

    BEGIN_MSG_MAP(CaxAboutBox)
        CHAIN_MSG_MAP(CaxUserInterface)
    END_MSG_MAP()

    // ---- hooks ----
    void DoInitialize() override;
    void CreateControls() override;
    void DoCleanup() override;
    void DoLanguageChanged() override;
    void DoEnableStateChanged() override;
    void ApplyLayout(RECT rect) override;
    void GetInitialExtent(SIZE& extent) override;

    // ---- the page ----
    void CreateBrowserControl();
    void OnDocumentComplete();
    void FillPage();
    // The element of the page with that id; an empty element when none.
    CaxHtmlElement FindHTMLElement(const CCmString& id);
    void SetHTMLElementText(const CCmString& elementId, const CCmString& attribute, const CCmString& value);
    void SetHTMLElementText(const CCmString& elementId, const CCmString& text);
    void AttachCloseHandler();
    void DetachCloseHandler();
    void OnClickClose();

    HWND GetHostWindow() const { return m_hostWindow; }

private:
    plat::ui::Browser* HostedBrowserOrNull() const;

    HWND m_hostWindow = nullptr;
    CCmRef<CaxBrowserEventSink<CaxAboutBox>> m_browserSink;
    int m_browserCookie = 0;
    CCmRef<CaxElementEventSink<CaxAboutBox>> m_closeSink;
};
