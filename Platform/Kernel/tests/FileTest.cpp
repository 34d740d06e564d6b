// Files below the system root, read by drivers.
#include "Platform/Kernel/tests/Helpers.h"

#include "Platform/Base/SystemRoot.h"

#include <fstream>

namespace kerneltest {
namespace {

class FileTest : public plat::kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        std::filesystem::create_directories(plat::SystemRoot() / "Firmware");
        std::ofstream(plat::SystemRoot() / "Firmware" / "Fw6.bin", std::ios::binary) << "0123456789";
    }
    NTSTATUS OpenFile(const char16_t* path, HANDLE* h, ACCESS_MASK access = GENERIC_READ)
    {
        UNICODE_STRING name = Us(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        return ZwCreateFile(h, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    }
};

TEST_F(FileTest, ReadsAFileWithShortReadsAtItsEnd)
{
    HANDLE h = nullptr;
    ASSERT_EQ(OpenFile(u"\\DosDevices\\C:\\firmware\\FW6.BIN", &h), STATUS_SUCCESS);
    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &info, sizeof(info), FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(info.EndOfFile.QuadPart, 10);
    char buffer[8];
    ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 8u);
    ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 2u);
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), nullptr, nullptr),
              STATUS_END_OF_FILE);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

TEST_F(FileTest, PathsOutsideTheRootAndWritesAreRefused)
{
    HANDLE h = nullptr;
    EXPECT_EQ(OpenFile(u"\\??\\C:\\Firmware\\..\\..\\etc\\passwd", &h), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(OpenFile(u"\\??\\C:\\Firmware\\Missing.bin", &h), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(OpenFile(u"\\??\\C:\\Nowhere\\Fw6.bin", &h), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(OpenFile(u"\\??\\C:\\Firmware\\Fw6.bin", &h, GENERIC_WRITE), STATUS_ACCESS_DENIED);
    std::filesystem::create_symlink("/etc", plat::SystemRoot() / "Firmware" / "out");
    EXPECT_EQ(OpenFile(u"\\??\\C:\\Firmware\\out\\hostname", &h), STATUS_ACCESS_DENIED);
}

} // namespace
} // namespace kerneltest
