// The applet's resources: dialog templates, strings, pictures and icons,
// registered once under the module's name. The numbers are the ones the
// windows' code and the tests use.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Platform/Ui/WinUser.h"

namespace olvane {

// ---- dialog templates ----
inline constexpr UINT IDD_MAIN = 102;
inline constexpr UINT IDD_NODE_NAME = 105;
inline constexpr UINT IDD_BOARD_TYPE = 106;
inline constexpr UINT IDD_OPERATION_MODE = 108;
inline constexpr UINT IDD_ISA_RESOURCES = 109;
inline constexpr UINT IDD_GATEWAY_ADDRESS = 187;
inline constexpr UINT IDD_GATEWAY_TIMEOUTS = 188;
inline constexpr UINT IDD_PCI_RESOURCES = 192;
inline constexpr UINT IDD_CARD_SOCKET = 198;
inline constexpr UINT IDD_USB_SERIAL = 201;
inline constexpr UINT IDD_PRO_PCI_RESOURCES = 202;
inline constexpr UINT IDD_PRO104_RESOURCES = 203;
inline constexpr UINT IDD_OPERATION_MODE_LINDAR = 205;
inline constexpr UINT IDD_PROXY_ADDRESS = 206;
inline constexpr UINT IDD_PROXY_TIMEOUTS = 207;

// ---- main dialog controls ----
inline constexpr int IDC_TREE = 1001;
inline constexpr int IDC_ADD = 1002;
inline constexpr int IDC_REMOVE = 1003;
inline constexpr int IDC_EDIT = 1004;
inline constexpr int IDC_SCAN = 1005;
inline constexpr int IDC_APPLY = 1006;
inline constexpr int IDC_PROGRESS = 1038;
inline constexpr int IDC_TITLE = 1050;
inline constexpr int IDC_STATUS = 1052;
inline constexpr int IDC_INFO_LIST = 1053;

// ---- wizard page controls ----
// Board type radios, in index order 0-10.
inline constexpr int kBoardTypeRadios[11] = {1019, 1020, 1024, 1021, 1022, 1126, 1127, 1023, 1072, 1025, 1026};
inline constexpr int IDC_NODE_NAME = 1007;
inline constexpr int IDC_IO_PORT = 1010;
inline constexpr int IDC_DPRAM_ADDRESS = 1011;
inline constexpr int IDC_INTERRUPT = 1012;
inline constexpr int IDC_HOST_NAME = 1013;
inline constexpr int IDC_PCI_BUS = 1014;
inline constexpr int IDC_MODE_MASTER = 1026;      // first radio of the operation-mode page
inline constexpr int IDC_MODE_SLAVE = 1027;
inline constexpr int IDC_CONNECT_TIMEOUT = 1028;
inline constexpr int IDC_SOCKET = 1029;
inline constexpr int IDC_UPDATE_INTERVAL = 1030;
inline constexpr int IDC_FORCED_UPDATE_INTERVAL = 1031;
inline constexpr int IDC_IDLE_TIME = 1032;
inline constexpr int IDC_PCI_SLOT = 1034;
inline constexpr int IDC_PCI_CHANNEL = 1035;
inline constexpr int IDC_PICTURE_NODE_NAME = 1039;
inline constexpr int IDC_PICTURE_MODE = 1040;
inline constexpr int IDC_PICTURE_ISA = 1042;
inline constexpr int IDC_PICTURE_CARD = 1043;
inline constexpr int IDC_PICTURE_GATEWAY = 1045;
inline constexpr int IDC_PICTURE_PCI = 1046;
inline constexpr int IDC_PICTURE_TIMEOUTS = 1047;
inline constexpr int IDC_BUS = 1059;
inline constexpr int IDC_MODE_DESCRIPTION = 1069;
inline constexpr int IDC_USB_SERIAL = 1071;
inline constexpr int IDC_LINDAR_MASTER = 1076;    // first radio of the Lindar operation-mode page
inline constexpr int IDC_LINDAR_SLAVE = 1077;
inline constexpr int IDC_LINDAR_FMS = 1078;
inline constexpr int IDC_LINDAR_DESCRIPTION = 1079;
inline constexpr int IDC_MODE_CUSTOM = 1080;      // on both operation-mode pages
inline constexpr int IDC_MODE_ANALYZER = 1128;

// ---- pictures and icons ----
inline constexpr UINT IDI_APPLET = 181;
inline constexpr UINT IDI_PROGRESS_FIRST = 160;   // 160-171, the animation
inline constexpr int kProgressFrames = 12;
inline constexpr UINT IDB_STATE_IMAGES = 182;
inline constexpr COLORREF kStateImageMask = RGB(192, 192, 192);
inline constexpr UINT IDB_MODE = 183;
inline constexpr UINT IDB_RESOURCES = 185;
inline constexpr UINT IDB_TIMEOUTS = 193;
inline constexpr UINT IDB_GATEWAY = 194;
inline constexpr UINT IDB_NODE_NAME = 196;

// ---- strings of the windows (the core's are in AppletStrings.h) ----
inline constexpr UINT IDS_WIZARD_CAPTION = 104;
inline constexpr UINT IDS_APPLY_QUESTION = 109;
inline constexpr UINT IDS_SCAN_QUESTION = 110;
inline constexpr UINT IDS_MODE_DESCRIPTION = 1080;
inline constexpr UINT IDS_LINDAR_MODE_DESCRIPTION = 1081;

// The module's file name, under which the resources are registered.
inline constexpr WCHAR kAppletModuleName[] = u"olvane.cpl";

// Registers the resources (once; later calls give the same handle) and
// makes them the resource module of the windows.
HINSTANCE RegisterAppletResources();

} // namespace olvane
