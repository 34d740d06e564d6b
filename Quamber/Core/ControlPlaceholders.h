// The DTM's controls not built yet, as the module's object map names them:
// stand-ins, creatable and registered like the controls, answering
// IQuamberUserInterface with their kind, and nothing else.
#pragma once

#include "Platform/Com/AtlCom.h"
#include "Quamber/Core/QuamberTypeLib.h"

template <TQuamberGUI Kind, const CLSID* Clsid, UINT ScriptId>
class CaxControlPlaceholder : public CComObjectRootEx<CComSingleThreadModel>,
                              public CComCoClass<CaxControlPlaceholder<Kind, Clsid, ScriptId>, Clsid>,
                              public IQuamberUserInterface {
public:
    DECLARE_REGISTRY_RESOURCEID(ScriptId)

    BEGIN_COM_MAP(CaxControlPlaceholder)
        COM_INTERFACE_ENTRY(IQuamberUserInterface)
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberUserInterface)
    END_COM_MAP()

    HRESULT get_InvokeId(BSTR* invokeId) override
    {
        if (!invokeId)
            return E_POINTER;
        *invokeId = nullptr;
        return S_OK;
    }
    HRESULT get_Kind(TQuamberGUI* kind) override
    {
        if (!kind)
            return E_POINTER;
        *kind = Kind;
        return S_OK;
    }
};

using CaxEditAddresses = CaxControlPlaceholder<QuamberGUIEditAddresses, &CLSID_QuamberEditAddresses, 112>;
using CaxLiveList = CaxControlPlaceholder<QuamberGUILiveList, &CLSID_QuamberLiveList, 118>;
using CaxQueryAddress = CaxControlPlaceholder<QuamberGUIQueryAddress, &CLSID_QuamberQueryAddress, 115>;
using CaxSetAddress = CaxControlPlaceholder<QuamberGUISetAddress, &CLSID_QuamberSetAddress, 105>;
