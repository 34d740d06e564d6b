#include "Platform/Base/SystemRoot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat {
namespace {

fs::path DefaultRoot()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return fs::path(xdg) / "profibus-host";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "share" / "profibus-host";
    return fs::temp_directory_path() / "profibus-host";
}

fs::path Ensure(fs::path p)
{
    std::error_code ec;
    fs::create_directories(p, ec);
    return p;
}

bool SameNameNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

// The entry of `folder` whose name equals `name` ignoring case; empty when none.
fs::path FindNoCase(const fs::path& folder, const std::string& name)
{
    std::error_code ec;
    if (fs::exists(folder / name, ec))
        return folder / name;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (SameNameNoCase(it->path().filename().string(), name))
            return it->path();
    }
    return {};
}

} // namespace

fs::path SystemRoot()
{
    const char* env = std::getenv(kSystemRootVariable);
    return Ensure(env && *env ? fs::path(env) : DefaultRoot());
}

fs::path RegistryDatabasePath() { return SystemRoot() / "registry.db"; }
fs::path FirmwareFolder() { return Ensure(SystemRoot() / "Firmware"); }
fs::path LocalAppDataFolder() { return Ensure(SystemRoot() / "Users" / "Default" / "AppData" / "Local"); }
fs::path ModulesFolder() { return Ensure(SystemRoot() / "Modules"); }

fs::path MapWindowsPath(std::string_view windowsPath)
{
    std::string_view rest = windowsPath;
    if (rest.size() >= 2 && rest[1] == ':')
        rest.remove_prefix(2);
    fs::path result = SystemRoot();
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t end = rest.find_first_of("\\/", pos);
        if (end == std::string_view::npos)
            end = rest.size();
        std::string_view part = rest.substr(pos, end - pos);
        if (part == "..")
            return {};
        if (!part.empty() && part != ".")
            result /= std::string(part);
        pos = end + 1;
    }
    return result;
}

fs::path MapExistingWindowsPath(std::string_view windowsPath)
{
    const fs::path mapped = MapWindowsPath(windowsPath);
    if (mapped.empty())
        return {};
    const fs::path root = SystemRoot();
    fs::path result = root;
    for (const fs::path& part : mapped.lexically_relative(root)) {
        result = FindNoCase(result, part.string());
        if (result.empty())
            return {};
    }
    return result;
}

TemporarySystemRoot::TemporarySystemRoot(std::string_view prefix)
{
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) {
        problem_ = ec.message();
        return;
    }
    std::string pattern = (temp / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        problem_ = std::strerror(errno);
        return;
    }
    path_ = pattern;
    if (const char* old = std::getenv(kSystemRootVariable)) {
        previous_ = old;
        hadPrevious_ = true;
    }
    setenv(kSystemRootVariable, path_.c_str(), 1);
}

TemporarySystemRoot::~TemporarySystemRoot()
{
    if (path_.empty())
        return;
    if (hadPrevious_)
        setenv(kSystemRootVariable, previous_.c_str(), 1);
    else
        unsetenv(kSystemRootVariable);
    if (!keep_) {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
}

} // namespace plat
