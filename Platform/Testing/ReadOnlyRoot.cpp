#include "Platform/Testing/ReadOnlyRoot.h"

#include "Platform/Base/SystemRoot.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::testing {

ReadOnlyRoot::ReadOnlyRoot() : folder_(SystemRoot())
{
    folderPerms_ = fs::status(folder_).permissions();
    fs::permissions(RegistryDatabasePath(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
}

ReadOnlyRoot::~ReadOnlyRoot()
{
    std::error_code ec;
    fs::permissions(folder_, folderPerms_, ec);
}

void DropFileCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capset, &header, data) != 0)
        _exit(90);
}

} // namespace plat::testing
