// Test support of the DTM core: language files of the tests' own, the
// fixture's localizer, an environment on the test frame, and the frame's
// DTMInit and user information documents.
#pragma once

#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Platform/Testing/TestNames.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Core/Localizer.h"
#include "Quamber/Framework/tests/TraceTestSupport.h"
#include "Simulation/FdtFrame/TestFrame.h"

#include <fstream>
#include <string>

namespace coretest {

// The frame's documents for IDtm InitNew and Config.
inline const std::u16string kInitDocument =
    u"<FDT xmlns='x-schema:DTMInitSchema.xml' xmlns:fdt='x-schema:FDTDataTypesSchema.xml'><fdt:DtmDeviceType>"
    u"<fdt:VersionInformation name='Quamber DPV1'/><fdt:BusCategories>"
    u"<fdt:BusCategory busCategory='036D1499-387B-11D4-86E1-00E0987270B9'/></fdt:BusCategories>"
    u"</fdt:DtmDeviceType></FDT>";

inline const std::u16string kUserDocument =
    u"<FDT xmlns='x-schema:FDTUserInformationSchema.xml'><FDTUserInformation projectName='Plant' "
    u"userName='Engineer' userLevel='planningEngineer'/></FDT>";

inline CCmString Cm(const std::u16string& text) { return CCmString(text.c_str(), static_cast<ULONG>(text.size())); }
inline std::u16string Std(const CCmString& text) { return std::u16string(text.c_str(), text.GetLength()); }
inline std::string Narrow(const CCmString& text) { return plat::Utf16ToUtf8(Std(text)); }

// Writes a language file below the system root; returns its Windows path.
inline CCmString WriteLanguageFile(const std::string& name, const std::string& content)
{
    std::ofstream(plat::SystemRoot() / name, std::ios::binary) << content;
    return Cm(plat::Utf8ToUtf16("C:\\" + name));
}

// The fixture's language file, loaded.
inline CCmRef<ClLocalizer> FixtureLocalizer(const CCmString& path)
{
    CCmRef<ClLocalizer> localizer(new ClLocalizer);
    localizer->Load(path);
    return localizer;
}

// The code of a call that throws.
template <class F>
HRESULT CodeOf(F&& call)
{
    try {
        call();
        return S_OK;
    } catch (const CCmException& e) {
        return e.GetCode();
    }
}

} // namespace coretest
