// CcChannelSet: the FDT channel collection a frame gets from the DTM
// object's GetChannels, a new one for every call. It reports the DTM's one
// channel, found by its position 1 or by its channel id. Its own lock guards
// the channel reference.
#pragma once

#include "Platform/Com/AtlCom.h"
#include "Platform/Fdt/Fdt.h"
#include "Quamber/Communication/Channel.h"
#include "Quamber/Framework/CmLock.h"

class CcChannelSet : public CComObjectRootEx<CComMultiThreadModel>, public IFdtChannelCollection {
public:
    BEGIN_COM_MAP(CcChannelSet)
        COM_INTERFACE_ENTRY(IFdtChannelCollection)
        COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    CcChannelSet();
    ~CcChannelSet();

    ULONG AddRef() override = 0;
    ULONG Release() override = 0;
    HRESULT QueryInterface(REFIID iid, void** object) override = 0;

    // A new collection (one reference); a failing creation is thrown.
    static CCmComPtr<CComObject<CcChannelSet>> Create();

    // The channel the collection reports (may be empty).
    void SetChannel(CcChannelPtr channel);

    // ---- IFdtChannelCollection (no error information) ----
    HRESULT get_Item(VARIANT* index, IFdtChannel** channel) override;
    HRESULT get_Count(LONG* count) override;
    HRESULT get__NewEnum(IUnknown** enumerator) override;

private:
    CcChannelPtr GetChannel() const;
    // Throws E_INVALIDARG unless the index names the channel.
    void CheckIndex(const VARIANT& index, const CcChannelPtr& channel) const;

    CCmRef<ICmLockable> m_lock;
    CcChannelPtr m_channel;
};
