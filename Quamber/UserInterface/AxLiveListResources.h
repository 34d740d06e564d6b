// The live list's resources: dialog 117 with the ids of its items and the
// device context menu 119 with its commands.
#pragma once

#include "Platform/Ui/Resources.h"

inline constexpr UINT IDD_LIVELIST = 117;
inline constexpr UINT IDR_LIVELIST_DEVICE_MENU = 119;

enum : LONG {
    IDC_LIVELIST_SCAN_GROUP = 1500,
    IDC_LIVELIST_START_LABEL = 1501,
    IDC_LIVELIST_START = 1502,
    IDC_LIVELIST_END_LABEL = 1503,
    IDC_LIVELIST_END = 1504,
    IDC_LIVELIST_STATE = 1505,
    IDC_LIVELIST_PROGRESS = 1506,
    IDC_LIVELIST_STARTSCAN = 1507,
    IDC_LIVELIST_STOPSCAN = 1508,
    IDC_LIVELIST_DEVICES = 1509,
    IDC_LIVELIST_CLOSE = 1510,
    IDC_LIVELIST_EXPORT = 1511,
};

enum : UINT {
    ID_LIVELIST_SETADDRESS = 32768,
    ID_LIVELIST_MOREINFO = 32769,
};

// Adds dialog 117 and menu 119 to the module's table.
void AddLiveListResources(plat::ui::ResourceTable& table);
