// The system root: the one directory that holds what a Windows machine keeps
// for this system (registry store, firmware folder, per-user application data,
// installed modules). Taken from PROFIBUS_SYSTEM_ROOT at every call, so a test
// can give itself a fresh root.
#pragma once

#include <filesystem>
#include <string_view>

namespace plat {

inline constexpr const char* kSystemRootVariable = "PROFIBUS_SYSTEM_ROOT";

// The root, created if missing: $PROFIBUS_SYSTEM_ROOT, else
// $XDG_DATA_HOME/profibus-host, else ~/.local/share/profibus-host.
std::filesystem::path SystemRoot();

std::filesystem::path RegistryDatabasePath();   // <root>/registry.db
std::filesystem::path FirmwareFolder();         // <root>/Firmware
std::filesystem::path LocalAppDataFolder();     // <root>/Users/Default/AppData/Local
std::filesystem::path ModulesFolder();          // <root>/Modules

// A Windows-style path below the root ("C:\x\y" or "x\y"): the drive is
// dropped, backslashes become separators. ".." components are refused
// (empty result), so a stored name cannot reach outside the root.
std::filesystem::path MapWindowsPath(std::string_view windowsPath);

} // namespace plat
