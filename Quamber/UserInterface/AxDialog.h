// The class template between the dialog core and each of the DTM's own
// modeless dialogs: the dialog window from template T::IDD, the count its
// COM face and the framework's references share, and the routing of the
// window's messages to the core. The opener learns of the window's end
// (after its last message) through the core's listener.
#pragma once

#include "Platform/Ui/Atl.h"
#include "Quamber/UserInterface/AxDialogCore.h"

#include <atomic>

template <class T>
class CaxDialog : public CaxDialogCore, public CDialogImpl<T> {
public:
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        const ULONG now = --m_refs;
        if (now == 0)
            delete static_cast<T*>(this);
        return now;
    }
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IDispatch::Iid || iid == IQuamberGateEvents::Iid) {
            *object = static_cast<IQuamberGateEvents*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    HWND GetWindowHandle() override { return this->m_hWnd; }

    BEGIN_MSG_MAP(CaxDialog)
        MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialogMessage)
        MESSAGE_HANDLER(WM_SIZE, OnSizeMessage)
        MESSAGE_HANDLER(WM_DESTROY, OnDestroyMessage)
        NOTIFY_CODE_HANDLER(TTN_GETDISPINFOW, OnGetDispInfoNotify)
    END_MSG_MAP()

protected:
    CaxDialog() = default;
    ~CaxDialog() override = default;

    void OnFinalMessage(HWND) override { NotifyDialogClosed(); }

    LRESULT OnInitDialogMessage(UINT, WPARAM, LPARAM, BOOL& handled)
    {
        Relayout();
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
        handled = OnGetDispInfo(header) ? TRUE : FALSE;
        return 0;
    }

private:
    std::atomic<ULONG> m_refs{0};
};
