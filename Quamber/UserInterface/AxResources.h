// The user-interface resources of the DTM's module: the controls' dialog
// templates and menus, the about page (HTML 109) and its picture (GIF 110). They are
// registered under the module's file path, which is the name a res://
// address gives them.
#pragma once

#include "Platform/Ui/Resources.h"
#include "Quamber/Framework/CmString.h"

inline constexpr UINT IDD_AXABOUTBOX = 108;
inline constexpr UINT IDH_AXABOUTBOX = 109;
inline constexpr UINT IDG_AXABOUTPICTURE = 110;
inline constexpr UINT IDD_AXKOLMAGATEVIEW = 122;
inline constexpr int IDC_AXABOUT_EMPTY = 42;
inline constexpr int IDC_AXKOLMAGATE_BROWSER = 1700;

plat::ui::ResourceTable AxResourceTable();
// Registers the table under `modulePath` and makes it the controls'
// resource instance; the module's handle in the user-interface layer.
HINSTANCE AxRegisterResources(const CCmString& modulePath);
