// The kernel's registry calls over the machine's registry store.
#include "Platform/Kernel/tests/Helpers.h"

#include "Platform/Registry/RegistryStore.h"

namespace kerneltest {
namespace {

namespace reg = plat::registry;

class RegistryTest : public plat::kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_EQ(reg::CreateKey(kKey, key), reg::Status::Success);
        const ULONG dword = 7;
        Set(u"Dword", REG_DWORD, &dword, 4);
        Set(u"Text", REG_SZ, u"PCI", 6);   // no terminator, as the applet writes it
        Set(u"Long", REG_SZ, u"a much longer type text than the buffer holds, really quite long", 130);
    }
    void Set(const char16_t* name, DWORD type, const void* data, size_t size)
    {
        ASSERT_EQ(reg::SetValue(key, name, type, std::span<const uint8_t>(static_cast<const uint8_t*>(data), size)),
                  reg::Status::Success);
    }
    HANDLE OpenKey(ACCESS_MASK access = KEY_READ)
    {
        UNICODE_STRING name = Us(kKey);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE h = nullptr;
        EXPECT_EQ(ZwOpenKey(&h, access, &oa), STATUS_SUCCESS);
        return h;
    }

    static constexpr const char16_t* kKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Ristel\\Parameters\\0";
    reg::Key key;
};

TEST_F(RegistryTest, QueryValueFullInformationIntoACallerSizedBuffer)
{
    HANDLE h = OpenKey();
    alignas(8) UCHAR buffer[100];
    ULONG needed = 0;
    UNICODE_STRING text = Us(u"TEXT");
    ASSERT_EQ(ZwQueryValueKey(h, &text, KeyValueFullInformation, buffer, sizeof(buffer), &needed), STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(info->Type, REG_SZ);
    EXPECT_EQ(info->DataLength, 6u);
    EXPECT_EQ(info->NameLength, 8u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer + info->DataOffset), 3), u"PCI");
    EXPECT_EQ(needed, info->DataOffset + 6);

    UNICODE_STRING longName = Us(u"Long");
    EXPECT_EQ(ZwQueryValueKey(h, &longName, KeyValueFullInformation, buffer, sizeof(buffer), &needed),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_GT(needed, sizeof(buffer));
    EXPECT_EQ(ZwQueryValueKey(h, &longName, KeyValueFullInformation, buffer, 8, &needed), STATUS_BUFFER_TOO_SMALL);
    UNICODE_STRING missing = Us(u"Missing");
    EXPECT_EQ(ZwQueryValueKey(h, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, SetValueWritesExactlyTheBytesGiven)
{
    HANDLE h = OpenKey(KEY_ALL_ACCESS);
    UNICODE_STRING status = Us(u"Status");
    ULONG three = 3;
    EXPECT_EQ(ZwSetValueKey(h, &status, 0, REG_DWORD, &three, sizeof(three)), STATUS_SUCCESS);
    EXPECT_EQ(ZwFlushKey(h), STATUS_SUCCESS);
    ZwClose(h);
    reg::Value value;
    ASSERT_EQ(reg::QueryValue(key, u"status", value), reg::Status::Success);
    EXPECT_EQ(value.type, REG_DWORD);
    EXPECT_EQ(value.data, (std::vector<uint8_t>{3, 0, 0, 0}));

    UNICODE_STRING name = Us(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Ristel\\Parameters\\9");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND) << "opening never creates a key";
}

TEST_F(RegistryTest, QueryRegistryValuesChecksTypesAndUsesDefaults)
{
    ULONG dword = 0;
    ULONG missing = 0;
    ULONG defaultDword = 42;
    WCHAR textBuffer[16];
    UNICODE_STRING text{0, sizeof(textBuffer), textBuffer};
    RTL_QUERY_REGISTRY_TABLE table[4] = {};
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Dword"), &dword, REG_DWORD, &defaultDword, 4};
    table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Absent"), &missing, REG_DWORD, &defaultDword, 4};
    table[2] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Text"), &text, REG_SZ, const_cast<PWSTR>(u""), 0};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(dword, 7u);
    EXPECT_EQ(missing, 42u);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"PCI");
    EXPECT_EQ(text.Buffer[3], 0) << "terminated when room is left";

    // A string where a number is expected fails, and so does a string too long for its buffer.
    RTL_QUERY_REGISTRY_TABLE wrong[2] = {};
    wrong[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Text"), &dword, REG_DWORD, &defaultDword, 4};
    EXPECT_EQ(RtlQueryRegistryValuesEx(RTL_REGISTRY_ABSOLUTE, kKey, wrong, nullptr, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    wrong[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Long"), &text, REG_SZ, const_cast<PWSTR>(u""), 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, wrong, nullptr, nullptr), STATUS_BUFFER_TOO_SMALL);
    wrong[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"Absent"),
                &dword, REG_DWORD, &defaultDword, 4};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, wrong, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, TheExtendedQueryRoutineCanBeWithdrawn)
{
    UNICODE_STRING name = Us(u"RtlQueryRegistryValuesEx");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), reinterpret_cast<PVOID>(&RtlQueryRegistryValuesEx));
    SetSystemRoutineAvailable(u"RtlQueryRegistryValuesEx", false);
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
}

} // namespace
} // namespace kerneltest
