// Resources of the child-address controls: dialog 113 of the edit-addresses
// control and dialog 114 of the query-address dialog.
#pragma once

#include "Platform/Ui/Resources.h"

inline constexpr UINT IDD_EDITADDRESSES = 113;
inline constexpr UINT IDD_QUERYADDRESS = 114;

enum : LONG {
    IDC_EDITADDRESSES_CLOSE = 1300,
    IDC_EDITADDRESSES_APPLY = 1301,
    IDC_EDITADDRESSES_LIST = 1302,
    IDC_EDITADDRESSES_ADDRESS = 1303,
    IDC_EDITADDRESSES_ADDRESS_LABEL = 1304,
    IDC_EDITADDRESSES_STATE = 1305,
    IDC_QUERYADDRESS_ADDRESS_LABEL = 1400,
    IDC_QUERYADDRESS_ADDRESS = 1401,
    IDC_QUERYADDRESS_DESCRIPTION = 1402,
};

// Adds dialogs 113 and 114 to the module's table.
void AddAddressResources(plat::ui::ResourceTable& table);
