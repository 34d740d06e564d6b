#include "Platform/Testing/TempSystemRoot.h"

#include "Platform/Base/Clock.h"
#include "Platform/Base/SystemRoot.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::testing {

TempSystemRoot::TempSystemRoot()
{
    std::string pattern = (fs::temp_directory_path() / "pbroot-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary system root");
    path_ = pattern;
    if (const char* old = std::getenv(kSystemRootVariable)) {
        previous_ = old;
        hadPrevious_ = true;
    }
    setenv(kSystemRootVariable, path_.c_str(), 1);
}

TempSystemRoot::~TempSystemRoot()
{
    if (hadPrevious_)
        setenv(kSystemRootVariable, previous_.c_str(), 1);
    else
        unsetenv(kSystemRootVariable);
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void VirtualTimeTest::SetUp() { clock::UseVirtualTime(); }
void VirtualTimeTest::TearDown() { clock::UseRealTime(); }

} // namespace plat::testing
