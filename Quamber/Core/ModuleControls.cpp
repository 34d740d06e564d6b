// The module's object map with its controls, and the window thread's waits
// for the runtime. Linked into the module only, with the user-interface
// library (which is built on the core library).
#include "Platform/Ui/UiThread.h"
#include "Quamber/Core/Gate.h"
#include "Quamber/Core/Module.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/UserInterface/AxAboutBox.h"
#include "Quamber/UserInterface/AxBusConfiguration.h"
#include "Quamber/UserInterface/AxEditAddresses.h"
#include "Quamber/UserInterface/AxKolmagateView.h"
#include "Quamber/UserInterface/AxLiveList.h"
#include "Quamber/UserInterface/AxQueryAddress.h"
#include "Quamber/UserInterface/AxResources.h"
#include "Quamber/UserInterface/AxSetAddress.h"

namespace {

BEGIN_OBJECT_MAP(ObjectMap)
    OBJECT_ENTRY(CLSID_QuamberGate, CdtmGate)
    OBJECT_ENTRY(CLSID_QuamberAboutBox, CaxAboutBox)
    OBJECT_ENTRY(CLSID_QuamberBusConfiguration, CaxBusConfiguration)
    OBJECT_ENTRY(CLSID_QuamberEditAddresses, CaxEditAddresses)
    OBJECT_ENTRY(CLSID_QuamberLiveList, CaxLiveList)
    OBJECT_ENTRY(CLSID_QuamberKolmagateView, CaxKolmagateView)
    OBJECT_ENTRY(CLSID_QuamberQueryAddress, CaxQueryAddress)
    OBJECT_ENTRY(CLSID_QuamberSetAddress, CaxSetAddress)
END_OBJECT_MAP()

} // namespace

_ATL_OBJMAP_ENTRY* QuamberObjectMap() { return ObjectMap; }

void QuamberRegisterControlResources() { AxRegisterResources(CMain::GetModuleFileName()); }

void QuamberBindWindowThread()
{
    TdtmThreadWaits waits;
    waits.wait = &plat::ui::WaitServicingUi;
    waits.serves = &plat::ui::IsServingCallOf;
    CMain::SetThreadWaits(waits);
}
