// The process-wide runtime: the shared services with the first and the last
// DTM object, the language file, the gate list.
#include "Quamber/Core/tests/RuntimeSupport.h"

#include "Quamber/Xml/testing/XmlTestFiles.h"

#include <filesystem>

namespace {

using namespace coretest;
using plat::com::ComPtr;

class Runtime : public RuntimeTest {};

TEST_F(Runtime, TheFirstGateStartsTheServicesAndTheLastStopsThem)
{
    // Before any gate exists nothing runs. The first gate starts the event manager, the localizer
    // and the I/O manager, and the second gate reuses them, so Startups stays at 1.
    EXPECT_FALSE(runtime_->IsRunning());
    ComPtr<IUnknown> first = NewGate();
    ASSERT_TRUE(first);
    EXPECT_TRUE(runtime_->IsRunning());
    EXPECT_TRUE(CevManager::GetInstance());
    EXPECT_TRUE(runtime_->GetLocalizer());
    ComPtr<IUnknown> second = NewGate();
    EXPECT_EQ(Io().Startups(), 1);
    // The services stop only when the last live gate goes. Releasing the first of two keeps them
    // running.
    first.Reset();
    EXPECT_TRUE(runtime_->IsRunning());
    second.Reset();
    EXPECT_FALSE(runtime_->IsRunning());
    EXPECT_FALSE(CevManager::GetInstance());
    EXPECT_FALSE(runtime_->GetLocalizer());
    EXPECT_EQ(Io().Shutdowns(), 1);

    // A third gate starts them again and reads the language file again.
    std::filesystem::remove(plat::MapWindowsPath(Narrow(languageFile_)));
    HRESULT hr = S_OK;
    // With the file removed, the restart fails, so each start reads the language file again. The
    // failed attempt does not count as an I/O startup, and the later success makes the second.
    EXPECT_FALSE(NewGate(&hr));
    EXPECT_TRUE(FAILED(hr));
    xmltesting::InstallLanguageFile();
    ComPtr<IUnknown> third = NewGate();
    EXPECT_TRUE(third);
    EXPECT_EQ(Io().Startups(), 2);
}

TEST_F(Runtime, WithoutTheLanguageFileCreationFailsAndNoEventThreadIsLeft)
{
    std::filesystem::remove(plat::MapWindowsPath(Narrow(languageFile_)));
    HRESULT hr = S_OK;
    EXPECT_FALSE(NewGate(&hr));
    EXPECT_TRUE(FAILED(hr));
    EXPECT_FALSE(CevManager::GetInstance());
    EXPECT_FALSE(runtime_->IsRunning());
    // A missing language file fails before the I/O manager is started, and no gate stays
    // registered.
    EXPECT_EQ(Io().Startups(), 0);
    EXPECT_EQ(runtime_->GetGates().GetCount(), 0u);
}

TEST_F(Runtime, AFailingIoManagerStartStopsTheEventThreadAgain)
{
    Io().FailStartup(HResult(0x80070015));
    HRESULT hr = S_OK;
    EXPECT_FALSE(NewGate(&hr));
    // The I/O manager's startup code reaches the caller unchanged, and the event manager and
    // localizer that were already started are gone again.
    EXPECT_EQ(hr, HResult(0x80070015));
    EXPECT_FALSE(CevManager::GetInstance());
    EXPECT_FALSE(runtime_->GetLocalizer());
    EXPECT_TRUE(NewGate());   // the next one starts everything afresh
}

struct ModuleNameCase {
    const char* name;
    std::u16string module;   // as loaded
    const char* library;     // the system library standing in (not held under another name)
    bool installed;          // loaded from a link at `module`, else by the library's own name
    std::string languageFile;   // where the runtime looks, below the root
};
void PrintTo(const ModuleNameCase& c, std::ostream* os) { *os << c.name; }

class RuntimeModuleNames : public RuntimeTest, public ::testing::WithParamInterface<ModuleNameCase> {};

// Either separator ends the module's folder; a name without one leaves the
// file name alone.
TEST_P(RuntimeModuleNames, TheLanguageFileIsLookedForInTheModulesFolder)
{
    const auto& c = GetParam();
    HMODULE module = c.installed ? fdtframe::LoadStandInModule(c.module, c.library) : LoadLibraryW(c.module.c_str());
    ASSERT_NE(module, nullptr);
    CMain::SetModuleInstance(module);
    const auto target = plat::SystemRoot() / c.languageFile;
    std::filesystem::remove(target);
    HRESULT hr = S_OK;
    // No file at target makes creation fail; copying the fixture there makes the next succeed,
    // which proves target is the path looked up.
    EXPECT_FALSE(NewGate(&hr));
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(xmltesting::FixtureFolder() / "Quamberlang.xml", target);
    EXPECT_TRUE(NewGate());
    // Points the runtime back at the fixture's module before this one is freed.
    CMain::SetModuleInstance(module_);
    FreeLibrary(module);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeModuleNames,
    ::testing::Values(ModuleNameCase{"Backslashes", u"C:\\Tools\\Host.dll", "libutil.so.1", true, "Tools/Quamberlang.xml"},
                      ModuleNameCase{"ForwardSlashes", u"C:/Tools/Host.dll", "libutil.so.1", true, "Tools/Quamberlang.xml"},
                      ModuleNameCase{"NoSeparator", u"libutil.so.1", "libutil.so.1", false, "Quamberlang.xml"}),
    plat::testing::CaseName());

TEST_F(Runtime, TheGateListIsASnapshotThatKeepsItsGatesAlive)
{
    EXPECT_EQ(runtime_->GetGates().GetCount(), 0u);
    ComPtr<IUnknown> first = NewGate();
    ComPtr<IUnknown> second = NewGate();
    // GetGates returns an array holding references. After both pointers are reset the gates are
    // released, yet the runtime runs until the array lets them go.
    CCmArray<CCmRef<CdtmGate>> gates = runtime_->GetGates();
    ASSERT_EQ(gates.GetCount(), 2u);
    first.Reset();
    second.Reset();
    EXPECT_TRUE(runtime_->IsRunning());
    EXPECT_EQ(gates.GetAt(0)->GetEnvironment()->GetState(), DTM_STATE_RELEASED);
    gates.RemoveAll();
    EXPECT_FALSE(runtime_->IsRunning());
}

TEST_F(Runtime, UnregisteringAGateThatIsNotRegisteredChangesNothing)
{
    ComPtr<IUnknown> gate = NewGate();
    // An address that no gate was registered under gets E_INVALIDARG, and the list and the running
    // state stay as they were.
    EXPECT_EQ(CodeOf([&] { runtime_->UnregisterGate(reinterpret_cast<CdtmGate*>(&gate)); }), E_INVALIDARG);
    EXPECT_EQ(runtime_->GetGates().GetCount(), 1u);
    EXPECT_TRUE(runtime_->IsRunning());
}

TEST_F(Runtime, AfterDetachThereIsNoRuntime)
{
    CMain::SetInstance(nullptr);
    EXPECT_FALSE(CMain::GetInstance());
    HRESULT hr = S_OK;
    EXPECT_FALSE(NewGate(&hr));
    // With no instance set, creation fails with E_POINTER; the instance is restored so that
    // TearDown can wait on it.
    EXPECT_EQ(hr, E_POINTER);
    CMain::SetInstance(runtime_);
}

} // namespace
