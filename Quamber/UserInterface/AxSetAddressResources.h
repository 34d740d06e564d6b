// The set-address control's resources: dialog 106 and the ids of its items.
#pragma once

#include "Platform/Ui/Resources.h"

inline constexpr UINT IDD_SETADDRESS = 106;

enum : LONG {
    IDC_SETADDRESS_OLD_LABEL = 1100,
    IDC_SETADDRESS_OLD = 1101,
    IDC_SETADDRESS_NEW_LABEL = 1102,
    IDC_SETADDRESS_NEW = 1103,
    IDC_SETADDRESS_STATE_LABEL = 1104,
    IDC_SETADDRESS_STATE = 1105,
    IDC_SETADDRESS_SET = 1106,
    IDC_SETADDRESS_CLOSE = 1107,
};

// Adds dialog 106 to the module's table.
void AddSetAddressResources(plat::ui::ResourceTable& table);
