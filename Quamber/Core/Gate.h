// CdtmGate: the DTM object a frame creates through the module's class
// factory. Here it is the object's frame: it registers at the process-wide
// runtime in its final construction, owns its environment, and leaves the
// runtime when it goes. Its FDT and gate interfaces build on this.
#pragma once

#include "Platform/Com/AtlCom.h"
#include "Platform/Com/ErrorInfo.h"
#include "Quamber/Core/DataSet.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Core/QuamberTypeLib.h"

class CdtmGate : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CdtmGate, &CLSID_QuamberGate>,
                 public ISupportErrorInfo {
public:
    DECLARE_REGISTRY_RESOURCEID(101)

    BEGIN_COM_MAP(CdtmGate)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // Registers at the runtime (the first object starts the shared services)
    // and creates the environment; a failure unregisters again.
    HRESULT FinalConstruct();
    // Leaves the runtime (the last object stops the shared services).
    void FinalRelease();

    // A reference for the runtime's snapshot, unless the object is not yet
    // constructed or its count has already reached 0 (its destruction has
    // begun). An aggregated object counts through its outer object and is
    // never handed out.
    bool TryAddRef();

    CCmRef<CdtmEnvironment> GetEnvironment() const { return m_environment; }
    // The data set from InitNew or Load on; empty before.
    CdsDataSetPtr GetDataSet() const;
    void SetDataSet(CdsDataSetPtr dataSet);

    HRESULT InterfaceSupportsErrorInfo(REFIID) override { return S_FALSE; }

private:
    bool m_registered = false;
    std::atomic<bool> m_constructed{false};
    CCmRef<CdtmEnvironment> m_environment;
    // Guards the data set reference (read by other DTM objects' threads).
    CCmRef<ICmLockable> m_lock{new CCmCriticalSection};
    CdsDataSetPtr m_dataSet;
};
