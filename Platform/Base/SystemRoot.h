// The system root: the one directory that holds what a Windows machine keeps
// for this system (registry store, firmware folder, per-user application data,
// installed modules). Taken from PROFIBUS_SYSTEM_ROOT at every call, so a test
// can give itself a fresh root.
#pragma once

#include <filesystem>
#include <string>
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
// The same, for a file or folder that exists: a component that is not found
// as written is looked up ignoring the case of ASCII letters, as Windows
// looks names up. Empty when a component is missing or ".." appears.
std::filesystem::path MapExistingWindowsPath(std::string_view windowsPath);

// A fresh temporary directory (<temp>/<prefix>-XXXXXX) as the system root
// for the object's lifetime: PROFIBUS_SYSTEM_ROOT points at it, and the
// destructor puts the previous value back and removes the directory unless
// Keep() was called. Not thread-safe: it changes the process environment.
class TemporarySystemRoot {
public:
    explicit TemporarySystemRoot(std::string_view prefix = "pbroot");
    ~TemporarySystemRoot();
    TemporarySystemRoot(const TemporarySystemRoot&) = delete;
    TemporarySystemRoot& operator=(const TemporarySystemRoot&) = delete;

    bool Ready() const { return !path_.empty(); }
    const std::filesystem::path& Path() const { return path_; }
    // Why the directory could not be made (empty when Ready()).
    const std::string& Problem() const { return problem_; }
    // Leaves the directory on disk when the object goes.
    void Keep() { keep_ = true; }

private:
    std::filesystem::path path_;
    std::string problem_;
    std::string previous_;
    bool hadPrevious_ = false;
    bool keep_ = false;
};

} // namespace plat
