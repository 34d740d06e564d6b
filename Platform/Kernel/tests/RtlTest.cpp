// Counted strings, debug output formats and status translation.
#include "Platform/Kernel/tests/Helpers.h"

namespace kerneltest {
namespace {

class RtlTest : public plat::kernel::testing::KernelTest {};

TEST_F(RtlTest, AppendRefusesToGrowTheBuffer)
{
    WCHAR buffer[8];
    UNICODE_STRING s{0, sizeof(buffer), buffer};
    ASSERT_EQ(RtlAppendUnicodeToString(&s, u"Board"), STATUS_SUCCESS);
    ASSERT_EQ(RtlIntegerToUnicodeString(12, 10, &s), STATUS_SUCCESS) << "replaces the text";
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"12");
    s.Length = 0;
    ASSERT_EQ(RtlAppendUnicodeToString(&s, u"Board"), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"123"), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 16);
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"4"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"Board123");
}

TEST_F(RtlTest, IntegerToStringNeedsRoomForItsTerminator)
{
    struct Case {
        ULONG value;
        ULONG base;
        USHORT room;
        NTSTATUS status;
        const char16_t* text;
    } cases[] = {
        {255, 10, 8, STATUS_SUCCESS, u"255"},
        {255, 16, 8, STATUS_SUCCESS, u"FF"},
        {5, 2, 8, STATUS_SUCCESS, u"101"},
        {1000, 10, 8, STATUS_BUFFER_OVERFLOW, nullptr},
        {7, 3, 8, STATUS_INVALID_PARAMETER, nullptr},
    };
    for (const Case& c : cases) {
        WCHAR buffer[8] = {};
        UNICODE_STRING s{0, c.room, buffer};
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), c.status) << c.value;
        if (c.text) {
            EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), c.text);
        }
    }
}

TEST_F(RtlTest, CompareCopyAndConvert)
{
    UNICODE_STRING a = Us(u"\\DosDevices\\PROFIBUS");
    UNICODE_STRING b = Us(u"\\dosdevices\\profibus");
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    UNICODE_STRING prefix = Us(u"\\DosDevices");
    EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &a, FALSE));
    WCHAR small[4];
    UNICODE_STRING copy{0, sizeof(small), small};
    RtlCopyUnicodeString(&copy, &a);
    EXPECT_EQ(copy.Length, sizeof(small)) << "copies what fits";
    UNICODE_STRING number = Us(u"0x1F");
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&number, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 31u);
}

TEST_F(RtlTest, DebugPrintUnderstandsTheDriversDirectives)
{
    const char16_t wide[] = u"Board3";
    UNICODE_STRING counted{4, 4, const_cast<PWSTR>(u"Pb0 and more")};
    DbgPrint("\nRistel/Test() %ws %wZ %I64x %ld %lx %08lx %04X %s %d\n", wide, &counted, 0x123456789ull, -5,
             0xC0000001u, 0x1Au, 0xBEEFu, "text", 42);
    EXPECT_EQ(LogText(), "\nRistel/Test() Board3 Pb 123456789 -5 c0000001 0000001a BEEF text 42\n");
    ClearLog();
    DbgPrint("%s", 5);
    EXPECT_EQ(LogText(), "<?%s?>") << "a directive that does not fit its argument is marked";
}

TEST_F(RtlTest, StatusesMapToWin32ErrorsAndDriverCodesPassUnchanged)
{
    struct Case {
        NTSTATUS status;
        ULONG error;
    } cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {static_cast<NTSTATUS>(0xE0000103u), 0xE0000103u},
        {static_cast<NTSTATUS>(0xE000000Au), 0xE000000Au},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_DEVICE_DOES_NOT_EXIST, ERROR_DEV_NOT_EXIST},
        {static_cast<NTSTATUS>(0xC0070005u), ERROR_ACCESS_DENIED},
        {static_cast<NTSTATUS>(0xC0001234u), ERROR_MR_MID_NOT_FOUND},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error) << std::hex << static_cast<ULONG>(c.status);
}

TEST_F(RtlTest, BoundedFormattingReportsTruncation)
{
    WCHAR buffer[8];
    EXPECT_EQ(RtlStringCbPrintfW(buffer, sizeof(buffer), u"Board%d", 3), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"Board3");
    EXPECT_EQ(RtlStringCbPrintfW(buffer, sizeof(buffer), u"\\Device\\%s", u"RISTEL"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buffer), u"\\Device");
}

} // namespace
} // namespace kerneltest
