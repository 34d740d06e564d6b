// Test support for a machine whose system root cannot be written: the
// registry store file and the root folder made read-only for the object's
// lifetime. Root ignores file modes, so checks that need the modes to count
// run in a child process (a death test) after DropFileCapabilities().
#pragma once

#include <filesystem>

namespace plat::testing {

class ReadOnlyRoot {
public:
    // The store must be closed cleanly first (no -wal file beside it).
    ReadOnlyRoot();
    ~ReadOnlyRoot();
    ReadOnlyRoot(const ReadOnlyRoot&) = delete;
    ReadOnlyRoot& operator=(const ReadOnlyRoot&) = delete;

private:
    std::filesystem::path folder_;
    std::filesystem::perms folderPerms_{};
};

// Gives up the capabilities that let root write any file; exits with 90 when
// that fails. Only for a child process.
void DropFileCapabilities();

} // namespace plat::testing
