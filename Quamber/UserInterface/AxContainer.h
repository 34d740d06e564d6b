// The frame application's container as one GUI of the DTM sees it: the
// container interface the gate handed out and the DTM's system tag, with
// the frame's optional interfaces fetched on demand. One per GUI.
#pragma once

#include "Platform/Fdt/Fdt.h"
#include "Quamber/Framework/CmGuid.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

class CaxContainer : public CCmObject {
public:
    CaxContainer(IFdtContainer* container, const CCmString& systemTag);

    // Each throws E_POINTER without a container and the failed query's code.
    CCmComPtr<IDtmEvents> GetDtmEvents() const;
    CCmComPtr<IFdtActiveX> GetFdtActiveX() const;
    CCmComPtr<IFdtBulkData> GetBulkData() const;

    // The folder the frame keeps for this DTM instance.
    CCmString GetInstanceDirectoryPath() const;
    // Tells the frame that the GUI opened under the invoke id has ended; a
    // failing frame is only traced.
    void NotifyApplicationClosed(const CCmGuid& invokeId) const;
    // Asks the frame to close the GUI; false when the frame refuses.
    bool RequestCloseActiveXControl(const CCmGuid& invokeId) const;

private:
    template <class I>
    CCmComPtr<I> QueryFrame(LPCWSTR method, LPCWSTR failure) const;

    const CCmString m_systemTag;
    const CCmComPtr<IFdtContainer> m_container;
};
