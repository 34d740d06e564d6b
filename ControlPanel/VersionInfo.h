// What the tree's root and its board-family groups show: the installed
// version with the file versions of the drivers and libraries, and the
// firmware versions available for a family.
#pragma once

#include "ControlPanel/PropertyList.h"
#include "Platform/Base/WinTypes.h"

#include <filesystem>
#include <optional>
#include <string>

namespace olvane {

// The installation key the installer writes.
inline constexpr WCHAR kInstallationKey[] = u"SOFTWARE\\Corvane\\PROFIBUS\\RTS";
// The language and code page whose file version is shown.
inline constexpr WCHAR kVersionLanguage[] = u"000004B0";

// The root's rows; the title becomes "PROFIBUS".
void ShowInstallationInfo(PropertyList& list, std::u16string& titleText);
// A group's rows, by the group's display name.
void ShowFirmwareInfo(const std::u16string& groupName, PropertyList& list);

// The file version of a module (a Windows path): false with an empty text
// when the file has no version information; "Hallo" when it has, but not
// this value (and false).
bool GetFileVersionText(const std::u16string& path, const std::u16string& languageCodePage, std::u16string& text);

// The family key below the installation key for a group's display name.
std::u16string FirmwareFamilyKey(const std::u16string& groupName);

// Where a firmware file named in the installation key lies: a plain file
// name, or a Windows path, inside the system's firmware folder; nothing for
// any name that would leave it.
std::optional<std::filesystem::path> FirmwareFilePath(const std::u16string& registeredName);

} // namespace olvane
