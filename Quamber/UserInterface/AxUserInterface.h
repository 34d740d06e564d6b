// The class template between the control core and each control: the
// control's dialog window (its template T::IDD from the DTM's resources),
// its WTL scroll state, its COM object with the control's class id, and the
// in-place activation a frame's site uses. A control:
//
//     class CaxAboutBox : public CaxUserInterface<CaxAboutBox, &CLSID_QuamberAboutBox> {
//     public:
//         enum { IDD = 113 };
//         DECLARE_REGISTRY_RESOURCEID(107)
//         CaxAboutBox() : CaxUserInterface(QuamberGUIAboutBox) {}
//         BEGIN_MSG_MAP(CaxAboutBox)
//             COMMAND_HANDLER(...)
//             CHAIN_MSG_MAP(CaxUserInterface)
//         END_MSG_MAP()
//         ...
//     };
#pragma once

#include "Platform/Com/AtlCom.h"
#include "Platform/Ui/Atl.h"
#include "Platform/Ui/AxControl.h"
#include "Quamber/UserInterface/AxUserInterfaceCore.h"

#include <algorithm>

// The interfaces every control answers; a control with a default
// interface of its own lists it, these, and IDispatch through it.
#define CAX_USER_INTERFACE_ENTRIES()                                                               \
    COM_INTERFACE_ENTRY(IDtmActiveXControl)                                                        \
    COM_INTERFACE_ENTRY(IQuamberUserInterface)                                                     \
    COM_INTERFACE_ENTRY(IQuamberGateEvents2)                                                       \
    COM_INTERFACE_ENTRY(IQuamberGateEvents)                                                        \
    COM_INTERFACE_ENTRY(IAxHostedControl)

// T is the control deriving from this template and ClassId its CLSID; the template passes that id,
// as a GUID, together with the control's GUI kind to the core.
template <class T, const CLSID* ClassId>
class CaxUserInterface : public CComObjectRootEx<CComSingleThreadModel>,
                         public CComCoClass<T, ClassId>,
                         public CaxUserInterfaceCore,
                         public CDialogImpl<T>,
                         public CScrollImpl<T>,
                         public IAxHostedControl {
public:
    explicit CaxUserInterface(TQuamberGUI kind) : CaxUserInterfaceCore(CCmGuid(*ClassId), kind) {}

    BEGIN_COM_MAP(CaxUserInterface)
        CAX_USER_INTERFACE_ENTRIES()
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberUserInterface)
    END_COM_MAP()

    // The class factory's step after construction: the control may change
    // the extent its template gives.
    HRESULT FinalConstruct()
    {
        // Starts from the template's size; an exception from GetInitialExtent is swallowed, so
        // construction never fails on it and m_extent keeps whatever it holds at that point.
        m_extent = TemplateExtent();
        try {
            GetInitialExtent(m_extent);
        } catch (...) {
        }
        return S_OK;
    }

    // ---- hooks the template supplies ----
    HWND GetWindowHandle() override { return this->m_hWnd; }
    void Initialize(const CCmGuid& invokeId, IUnknown* businessLogic) override
    {
        // Scrolling is reset to the origin and sized to the design rectangle before the core
        // initializes.
        this->m_ptOffset = POINT{0, 0};
        this->SetScrollOffset(0, 0, TRUE);
        this->SetScrollSize(DesignWidth(), DesignHeight(), TRUE);
        CaxUserInterfaceCore::Initialize(invokeId, businessLogic);
    }
    // Gives the core a rectangle at least the design size, shifted by the scroll offset. For
    // example, with a 300x200 client area, a 400x150 design and an offset of (50,0), the result
    // runs from -50 to 350 across and from 0 to 200 down.
    void GetLayoutRect(RECT& rect) override
    {
        rect = RECT{};
        ::GetClientRect(this->m_hWnd, &rect);
        rect.right = std::max<LONG>(rect.right, rect.left + DesignWidth());
        rect.bottom = std::max<LONG>(rect.bottom, rect.top + DesignHeight());
        rect.left -= this->m_ptOffset.x;
        rect.right -= this->m_ptOffset.x;
        rect.top -= this->m_ptOffset.y;
        rect.bottom -= this->m_ptOffset.y;
    }

    // ---- IAxHostedControl ----
    HRESULT CreateControlWindow(HWND parent, const RECT* rect, HWND* window) override
    {
        // A null out pointer fails first; after that, *window is null on every failure, and a call
        // while the window already exists returns E_UNEXPECTED.
        if (!window)
            return E_POINTER;
        *window = nullptr;
        if (this->m_hWnd)
            return E_UNEXPECTED;
        if (!this->Create(parent))
            return E_FAIL;
        if (rect)
            this->SetWindowPos(nullptr, rect, SWP_NOZORDER | SWP_NOACTIVATE);
        ::ShowWindow(this->m_hWnd, SW_SHOW);
        *window = this->m_hWnd;
        return S_OK;
    }
    HRESULT DestroyControlWindow() override
    {
        // S_FALSE tells the caller there was no window to destroy.
        if (!this->m_hWnd)
            return S_FALSE;
        this->DestroyWindow();
        return S_OK;
    }
    HRESULT GetExtent(SIZE* himetric) override
    {
        if (!himetric)
            return E_POINTER;
        *himetric = m_extent;
        return S_OK;
    }

    // Scroll messages reach CScrollImpl first. The handlers below leave handled FALSE, so the
    // deriving control's own map still sees initialization, sizing, destruction and mouse
    // messages.
    BEGIN_MSG_MAP(CaxUserInterface)
        CHAIN_MSG_MAP(CScrollImpl<T>)
        MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialogMessage)
        MESSAGE_HANDLER(WM_SIZE, OnSizeMessage)
        MESSAGE_HANDLER(WM_DESTROY, OnDestroyMessage)
        NOTIFY_CODE_HANDLER(TTN_GETDISPINFOW, OnGetDispInfoNotify)
        MESSAGE_RANGE_HANDLER(WM_MOUSEFIRST, WM_MBUTTONUP, OnMouseMessage)
    END_MSG_MAP()

protected:
    LONG DesignWidth() const { return m_designRect.right - m_designRect.left; }
    LONG DesignHeight() const { return m_designRect.bottom - m_designRect.top; }

    LRESULT OnInitDialogMessage(UINT, WPARAM, LPARAM, BOOL& handled)
    {
        OnInitDialog();
        // Sets the scroll size again after OnInitDialog, so the scroll range matches the design
        // rectangle the core holds by then.
        this->SetScrollSize(DesignWidth(), DesignHeight(), TRUE);
        handled = FALSE;
        return 0;
    }
    LRESULT OnSizeMessage(UINT, WPARAM, LPARAM, BOOL& handled)
    {
        OnSize();
        handled = FALSE;
        return 0;
    }
    LRESULT OnDestroyMessage(UINT, WPARAM, LPARAM, BOOL& handled)
    {
        OnDestroy();
        handled = FALSE;
        return 0;
    }
    LRESULT OnGetDispInfoNotify(int, LPNMHDR header, BOOL& handled)
    {
        // The notification counts as handled only when the core supplied the tool-tip text.
        handled = OnGetDispInfo(header) ? TRUE : FALSE;
        return 0;
    }
    LRESULT OnMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled)
    {
        // Double clicks are not relayed to the tool tip; every other mouse message in the range
        // is.
        if (message != WM_LBUTTONDBLCLK && message != WM_RBUTTONDBLCLK)
            RelayToolTipEvent(message, wParam, lParam);
        handled = FALSE;
        return 0;
    }

private:
    // The dialog template's size in HIMETRIC.
    static SIZE TemplateExtent()
    {
        // Without a template for T::IDD, the extent stays 0 by 0.
        SIZE pixels{};
        if (const plat::ui::DialogTemplate* dialog =
                plat::ui::FindDialogTemplate(plat::ui::atl::GetResourceInstance(), T::IDD)) {
            // Dialog units become pixels here, and AtlPixelToHiMetric then turns the pixels into
            // HIMETRIC, hundredths of a millimetre.
            pixels.cx = plat::ui::DialogUnits::ToPixelsX(dialog->cx);
            pixels.cy = plat::ui::DialogUnits::ToPixelsY(dialog->cy);
        }
        SIZE himetric{};
        AtlPixelToHiMetric(&pixels, &himetric);
        return himetric;
    }

    // The HIMETRIC size that GetExtent reports; FinalConstruct sets it.
    SIZE m_extent{};
};
