// The live list's examination of one station: the directory, then
// SOFTWARE_REVISION, DEVICE_MAN_ID and DEVICE_ID of its first physical block.
#pragma once

#include "Quamber/UserInterface/AxPhysicalBlockExplorer.h"

class CaxLiveListExplorer final : public CaxPhysicalBlockExplorer {
public:
    CaxLiveListExplorer() : CaxPhysicalBlockExplorer(u"LLE", Objects()) {}

private:
    static CCmArray<ULONG> Objects()
    {
        CCmArray<ULONG> objects;
        for (ULONG r : {PA_REL_SOFTWARE_REVISION, PA_REL_DEVICE_MAN_ID, PA_REL_DEVICE_ID})
            objects.Append(r);
        return objects;
    }
};
