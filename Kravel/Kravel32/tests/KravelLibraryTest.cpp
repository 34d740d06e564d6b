// The library as a loadable module: exactly its documented functions leave
// it, and loading and unloading a copy runs its load and unload.
#include "Kravel/Kravel32/tests/ExportedSymbols.h"
#include "Kravel/Kravel32/tests/KravelFixture.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/Modules.h"

#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

// The system function the library asks whether the process runs under the
// 32-bit subsystem; this test program offers it, so that a copy of the
// library loaded after the answer changed takes the 32-bit path.
namespace {
std::atomic<BOOL> g_wow64{FALSE};
}

extern "C" __attribute__((visibility("default"))) BOOL IsWow64Process(HANDLE, BOOL* wow64)
{
    *wow64 = g_wow64.load();
    return TRUE;
}

namespace kravel::testing {
namespace {

const std::set<std::string> kExported = {
    "init_profibus", "kravel_init", "kolma_init", "kolma_set_default", "kravel_end", "kolma_end",
    "kravel_get_last_error", "kolma_get_last_error",
    "kolma_write_service", "kravel_snd_req_res", "kolma_snd_req_res",
    "kolma_read_service", "kravel_rcv_con_ind", "kolma_rcv_con_ind", "kolma_read_multi",
    "kravel_get_data", "kolma_get_data", "kravel_set_data", "kolma_set_data",
    "kravel_get_dps_input_data", "kolma_get_dps_input_data",
    "kravel_get_dps_output_data", "kolma_get_dps_output_data",
    "kravel_set_dps_input_data", "kolma_set_dps_input_data",
    "kravel_get_serial_device_number", "kolma_get_serial_device_number",
    "kravel_get_versions", "kolma_get_versions", "kolma_get_cntrl_info",
    "kolma_open", "kolma_open_basic_management", "kolma_close",
    "kolma_read_data", "kolma_write_data",
    "kolma_get_timeout", "kolma_set_timeout",
    "kolma_get_queue_size", "kolma_set_queue_size", "kolma_get_overrun_count",
};

TEST(KravelExports, NothingButTheDocumentedFunctions)
{
    EXPECT_EQ(ExportedSymbols(KRAVEL_LIBRARY_PATH), kExported);
    EXPECT_TRUE(std::string(KRAVEL_LIBRARY_PATH).ends_with("/libKravel.so")) << KRAVEL_LIBRARY_PATH;
}

TEST(KravelExports, EveryFunctionResolvesByName)
{
    HMODULE library = LoadLibraryW(plat::Utf8ToUtf16(KRAVEL_LIBRARY_PATH).c_str());
    ASSERT_NE(library, nullptr) << GetLastError();
    for (const std::string& name : kExported)
        EXPECT_NE(GetProcAddress(library, name.c_str()), nullptr) << name;
    EXPECT_EQ(plat::win32::ProcAs<decltype(&kravel_init)>(GetProcAddress(library, "kravel_init")), &kravel_init);
    FreeLibrary(library);
}

// A copy of the library under another file name: loading it runs the
// library's load, unloading it the library's unload, with tables of its own.
class LibraryCopy {
public:
    explicit LibraryCopy(const std::filesystem::path& folder)
    {
        path_ = folder / ("libKravelCopy" + std::to_string(++count_) + ".so");
        std::filesystem::copy_file(KRAVEL_LIBRARY_PATH, path_, std::filesystem::copy_options::overwrite_existing);
        handle_ = LoadLibraryW(plat::Utf8ToUtf16(path_.string()).c_str());
        EXPECT_NE(handle_, nullptr) << GetLastError();
    }
    ~LibraryCopy() { Unload(); }

    void Unload()
    {
        if (handle_ != nullptr)
            FreeLibrary(handle_);
        handle_ = nullptr;
    }

    template <class F>
    F* Function(const char* name)
    {
        return plat::win32::ProcAs<F*>(GetProcAddress(handle_, name));
    }

    USHORT Init(UCHAR board) { return Function<decltype(kravel_init)>("kravel_init")(board, 0, 0); }
    USHORT KolmaInit(UCHAR board) { return Function<decltype(kolma_init)>("kolma_init")(board, 0, 0); }
    USHORT End(UCHAR board) { return Function<decltype(kravel_end)>("kravel_end")(board); }

private:
    static inline int count_ = 0;
    std::filesystem::path path_;
    HMODULE handle_ = nullptr;
};

class KravelLibraryTest : public KravelTest {
protected:
    static unsigned ServiceAndDataHandles(UCHAR board)
    {
        return v5double::OpenHandles(board, V5Device::Service) + v5double::OpenHandles(board, V5Device::DpData);
    }
};

TEST_F(KravelLibraryTest, UnloadClosesTheCurrentBoardOnly)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    ASSERT_NO_FATAL_FAILURE(AddBoard(1, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    {
        LibraryCopy copy(root_.Path());
        ASSERT_EQ(copy.KolmaInit(0), API_OK);
        ASSERT_EQ(copy.Init(1), API_OK);
        // The copy's tables are its own: the library linked into this program has nothing open.
        EXPECT_EQ(kravel_init(0, 0, 0), API_ERR_GENERAL);
        EXPECT_EQ(ServiceAndDataHandles(0), 3u);
        copy.Unload();
    }
    EXPECT_EQ(ServiceAndDataHandles(0), 0u);
    EXPECT_EQ(ServiceAndDataHandles(1), 3u) << "the other board keeps its handles";

    // Loaded again in the same process, the library cannot open board 1: the
    // old receive handle still holds the Service device's one reader.
    LibraryCopy again(root_.Path());
    EXPECT_EQ(again.Init(1), API_ERR_GENERAL);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_EQ(again.KolmaInit(0), API_OK);
    EXPECT_EQ(again.End(0), API_OK);

    // Only the process's end would close them; here the kernel's reset does.
    server_->Stop();
    plat::kernel::ResetKernel();
    EXPECT_THAT(plat::kernel::UnloadProblems(),
                ::testing::ElementsAre(::testing::HasSubstr("TavlonDouble: devices still open")));
    plat::kernel::ClearUnloadProblems();
}

TEST_F(KravelLibraryTest, ThirtyTwoBitProcessesWidenTheReadMultiHandles)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    const HANDLE management = kolma_open_basic_management(0, 0, GENERIC_READ);
    ASSERT_NE(management, INVALID_HANDLE_VALUE);
    HANDLE handles[2] = {kolma_open(management, 1, 0, GENERIC_READ), kolma_open(management, 2, 0, GENERIC_READ)};
    ASSERT_NE(handles[0], INVALID_HANDLE_VALUE);
    ASSERT_NE(handles[1], INVALID_HANDLE_VALUE);

    g_wow64 = TRUE;
    LibraryCopy copy(root_.Path());
    g_wow64 = FALSE;
    auto* readMulti = copy.Function<decltype(kolma_read_multi)>("kolma_read_multi");
    nesbor::Post(0, Block(Header(LAYER_DP_USR, 3, PRIMITIVE_CON, 0x0102), {4}));
    service_descr header{};
    UCHAR data[4];
    USHORT length = sizeof(data);
    ASSERT_EQ(readMulti(&header, data, &length, 2, handles), KRAVEL_BLOCK);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(header.comm_ref, 0x0002);
    EXPECT_THAT(nesbor::ReadMultiHandles(0),
                ::testing::ElementsAre(reinterpret_cast<uintptr_t>(handles[0]), reinterpret_cast<uintptr_t>(handles[1])));

    kolma_close(handles[0]);
    kolma_close(handles[1]);
    kolma_close(management);
}

} // namespace
} // namespace kravel::testing
