// The explorer both the device information dialog and the live list's
// examination run: step 0 reads the PA device-management directory, step 1
// the chosen parameters of the first physical block it lists.
#pragma once

#include "Quamber/UserInterface/AxDeviceExplorer.h"
#include "Quamber/UserInterface/AxPaAccessors.h"
#include "Quamber/UserInterface/AxPaDirectory.h"

class CaxPhysicalBlockExplorer : public CdevExplorer {
public:
    // Empty strings and zeros until step 1 has been reaped.
    TpaPhysicalBlock GetPhysicalBlock() const { return m_physicalBlock; }

protected:
    // classTag names the user in trace lines; objects are the relative
    // indices to read, in this order.
    CaxPhysicalBlockExplorer(LPCWSTR classTag, const CCmArray<ULONG>& objects);

    CCmRef<CdevAccessor> QueryAccessor(ULONG step) override;
    void ReapAccessor(ULONG step, const CCmRef<CdevAccessor>& accessor) override;

private:
    LPCWSTR m_classTag;
    CCmArray<ULONG> m_objects;
    TpaDeviceDirectory m_directory;
    TpaPhysicalBlock m_physicalBlock;
};

// The manufacturer column's text for a DEVICE_MAN_ID: its name from the
// manufacturer table, else unknownFormat (a language text) with the id.
CCmString AxManufacturerText(USHORT id, const CCmString& unknownFormat);
