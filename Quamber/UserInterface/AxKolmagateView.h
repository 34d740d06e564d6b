// The gateway view: the web page of the Ethernet gateway through which the
// DTM's channel reaches the bus, in a hosted browser. A board that is no
// gateway, or one whose gateway address is unknown or no plain host,
// shows an empty page.
#pragma once

#include "Quamber/Framework/CmObject.h"
#include "Quamber/UserInterface/AxBrowserSinks.h"
#include "Quamber/UserInterface/AxResources.h"
#include "Quamber/UserInterface/AxUserInterface.h"

// The board type of an Ethernet gateway.
inline constexpr ULONG kBoardTypeKolmagate = 0x80;

// True when `address` is a host name, an IPv4 literal or a bracketed IPv6
// literal, with an optional ":port" (1..65535): nothing that could add a
// path, a query, credentials or another scheme to "http://" + address.
bool AxIsGatewayHost(const CCmString& address);

class CaxKolmagateView : public CaxUserInterface<CaxKolmagateView, &CLSID_QuamberKolmagateView>,
                         public IQuamberKolmagateView {
public:
    enum { IDD = IDD_AXKOLMAGATEVIEW };
    DECLARE_REGISTRY_RESOURCEID(123)

    CaxKolmagateView() : CaxUserInterface(QuamberGUIKolmagateView) {}
    // The core's count serves every interface (the default interface brings
    // IUnknown's names once more).
    using CaxUserInterfaceCore::AddRef;
    using CaxUserInterfaceCore::Release;
    using CaxUserInterfaceCore::QueryInterface;

    BEGIN_COM_MAP(CaxKolmagateView)
        COM_INTERFACE_ENTRY(IQuamberKolmagateView)
        CAX_USER_INTERFACE_ENTRIES()
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberKolmagateView)
    END_COM_MAP()

    BEGIN_MSG_MAP(CaxKolmagateView)
        CHAIN_MSG_MAP(CaxUserInterface)
    END_MSG_MAP()

    // ---- hooks ----
    void DoInitialize() override;
    void DoCleanup() override;
    void DoAccessBusinessLogic() override;
    void DoReleaseBusinessLogic() override;
    void ApplyLayout(RECT rect) override;
    void CreateControls() override;

    void DetermineKolmagateURL();
    CCmComPtr<IQuamberIOChannel> FindIOChannel(const CCmString& boardName);
    void Navigate();

    const CCmString& GetKolmagateAddress() const { return m_kolmagateAddress; }
    HWND GetBrowserWindow() const { return m_browserWindow; }

private:
    CCmComPtr<IQuamberChannel3> m_channel;
    CCmComPtr<IQuamberIOManager> m_ioManager;
    HWND m_browserWindow = nullptr;
    CCmRef<CaxBrowserEventSink<CaxKolmagateView>> m_sink;
    int m_cookie = 0;
    CCmString m_kolmagateAddress;
};
