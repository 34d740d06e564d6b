// The bus configuration control's resources: dialog 104 and context menu
// 124 with its commands.
#pragma once

#include "Platform/Ui/Resources.h"

inline constexpr UINT IDD_BUSCONFIGURATION = 104;
inline constexpr UINT IDR_BUSCONFIGURATION_MENU = 124;

enum : UINT {
    ID_BUSCONFIG_SETDEFAULTVALUESFORCURRENT = 32770,
    ID_BUSCONFIG_SETDEFAULTVALUESFOR9K6 = 32773, // 32773..32782: TioBaudRate 0..9
    ID_BUSCONFIG_SETDEFAULTVALUESFOR12M = 32782,
    ID_BUSCONFIG_RESETTOINITIALVALUES = 32783,
    ID_BUSCONFIG_USEASINITIALVALUES = 32784,
};

// Adds dialog 104 and menu 124 to the module's table.
void AddBusConfigurationResources(plat::ui::ResourceTable& table);
