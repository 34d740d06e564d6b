/*
 * Runs two accessor steps for one device. Step 0 reads the device-management directory, and
 * ReapAccessor keeps it. Step 1 uses that kept directory to read the chosen relative indices of
 * the first listed physical block, and ReapAccessor keeps the result for GetPhysicalBlock. The
 * query for step 1 therefore depends on step 0 having been reaped; before that, the kept directory
 * is zero, so no accessor is made.
 */
#include "Quamber/UserInterface/AxPhysicalBlockExplorer.h"

#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxGuiServices.h"

CaxPhysicalBlockExplorer::CaxPhysicalBlockExplorer(LPCWSTR classTag, const CCmArray<ULONG>& objects)
    : m_classTag(classTag), m_objects(objects)
{
}

CCmRef<CdevAccessor> CaxPhysicalBlockExplorer::QueryAccessor(ULONG step)
{
    constexpr LPCWSTR kMethod = u"QueryAccessor";
    auto trace = [&](LPCWSTR text) { TraceMessage(CM_TRACE_INFO, kAxModule, m_classTag, kMethod, text); };
    return CmTracedCall(CmMethodTags{kAxModule, m_classTag, kMethod}, [&]() -> CCmRef<CdevAccessor> {
        if (step == 0) {
            trace(u"Creating device management accessor in step 0");
            // All four kinds are requested, although step 1 uses only the physical block list.
            return new CpaDeviceManagementAccessor(true, true, true, true);
        }
        if (step == 1) {
            const TpaDirectory& d = m_directory.directory;
            // A zero count in the list entry means no physical blocks were announced, so step 1
            // has nothing to read.
            if (d.PhysicalBlockListEntry().parameterCount == 0) {
                trace(u"Not creating an accessor in step 1 as there are no physical blocks");
                return {};
            }
            // Announced but missing from the list: read as none, so the
            // device shows empty fields rather than an error.
            if (d.PhysicalBlocks().IsEmpty()) {
                trace(u"Not creating an accessor in step 1 as physical blocks have been announced but finally "
                      u"there were none");
                return {};
            }
            trace(u"Creating physical block accessor in step 1");
            // Only the first listed physical block is read; any further ones are ignored.
            return new CpaPhysicalBlockAccessor(d.PhysicalBlocks().GetAt(0), m_objects);
        }
        trace(u"Not creating an accessor in steps greater than 1");
        return {};
    });
}

void CaxPhysicalBlockExplorer::ReapAccessor(ULONG step, const CCmRef<CdevAccessor>& accessor)
{
    constexpr LPCWSTR kMethod = u"ReapAccessor";
    CmTracedCall(CmMethodTags{kAxModule, m_classTag, kMethod}, [&] {
        if (step == 0) {
            TraceMessage(CM_TRACE_INFO, kAxModule, m_classTag, kMethod, u"Reaping device management accessor");
            auto* directory = dynamic_cast<CpaDeviceManagementAccessor*>(accessor.Get());
            // An accessor of the wrong type for its step throws E_POINTER instead of leaving stale
            // data.
            if (!directory)
                throw CCmCodeException(E_POINTER);
            m_directory = directory->GetDirectory();
        } else if (step == 1) {
            TraceMessage(CM_TRACE_INFO, kAxModule, m_classTag, kMethod, u"Reaping physical block accessor");
            auto* block = dynamic_cast<CpaPhysicalBlockAccessor*>(accessor.Get());
            if (!block)
                throw CCmCodeException(E_POINTER);
            m_physicalBlock = block->GetData();
        } else {
            TraceMessage(CM_TRACE_WARN, kAxModule, m_classTag, kMethod,
                         u"Asked to reap accessor in non-existing step %u", unsigned(step));
        }
    });
}

// A name from the manufacturer table takes precedence; for an id the table lacks, the id fills
// unknownFormat's single unsigned argument.
CCmString AxManufacturerText(USHORT id, const CCmString& unknownFormat)
{
    TpaManufacturer manufacturer;
    if (PaGetManufacturerName(id, manufacturer))
        return manufacturer.name;
    CCmString text;
    text.Format(unknownFormat.c_str(), unsigned(id));
    return text;
}
