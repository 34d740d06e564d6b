// The object namespace: directories, devices and links as the drivers build
// them, case-insensitive resolution of user names, and device lifetime.
#include "Platform/Kernel/tests/Helpers.h"

#include "Platform/Base/WideString.h"

namespace kerneltest {
namespace {

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// A device that answers a read with the name the open carried after the device's own.
NTSTATUS ReadFileName(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    const ULONG n = std::min<ULONG>(file->FileName.Length, IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length);
    std::memcpy(irp->UserBuffer, file->FileName.Buffer, n);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = n;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void DeleteDevices(PDRIVER_OBJECT driver)
{
    for (PDEVICE_OBJECT device = driver->DeviceObject, next; device; device = next) {
        next = device->NextDevice;
        IoDeleteDevice(device);
    }
}

NTSTATUS EmptyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& routine : driver->MajorFunction)
        routine = &Succeed;
    driver->MajorFunction[IRP_MJ_READ] = &ReadFileName;
    driver->DriverUnload = &DeleteDevices;
    return STATUS_SUCCESS;
}

class NamespaceTest : public plat::kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_EQ(LoadBuiltinDriver(u"Names", &EmptyEntry, &driver), STATUS_SUCCESS);
    }

    NTSTATUS Directory(const char16_t* path, ULONG attributes, HANDLE* handle)
    {
        UNICODE_STRING name = Us(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | attributes, nullptr, nullptr);
        return ZwCreateDirectoryObject(handle, DIRECTORY_ALL_ACCESS, &oa);
    }
    PDEVICE_OBJECT Device(const char16_t* path, bool ready = true)
    {
        UNICODE_STRING name = Us(path);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, 8, &name, 0x8000, 0, FALSE, &device), STATUS_SUCCESS);
        if (device && ready)
            device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }
    NTSTATUS Link(const char16_t* link, const char16_t* target)
    {
        UNICODE_STRING l = Us(link);
        UNICODE_STRING t = Us(target);
        return IoCreateSymbolicLink(&l, &t);
    }

    PDRIVER_OBJECT driver = nullptr;
};

TEST_F(NamespaceTest, UserNamesResolveThroughDosDevicesWithoutCase)
{
    HANDLE h;
    ASSERT_EQ(Directory(u"\\Device\\PROFIBUS", OBJ_PERMANENT, &h), STATUS_SUCCESS);
    ZwClose(h);
    ASSERT_EQ(Directory(u"\\Device\\PROFIBUS\\Board3", OBJ_PERMANENT, &h), STATUS_SUCCESS);
    ZwClose(h);
    ASSERT_EQ(Directory(u"\\DosDevices\\PROFIBUS", OBJ_PERMANENT, &h), STATUS_SUCCESS);
    ZwClose(h);
    ASSERT_EQ(Directory(u"\\DosDevices\\PROFIBUS\\Board3", OBJ_PERMANENT, &h), STATUS_SUCCESS);
    ZwClose(h);
    ASSERT_TRUE(Device(u"\\Device\\PROFIBUS\\Board3\\Board"));
    ASSERT_EQ(Link(u"\\DosDevices\\PROFIBUS\\Board3\\Board", u"\\Device\\PROFIBUS\\Board3\\Board"), STATUS_SUCCESS);

    for (const char16_t* path : {u"\\??\\PROFIBUS\\Board3\\Board", u"\\??\\global\\profibus\\board3\\board",
                                 u"\\GLOBAL??\\Profibus\\BOARD3\\board", u"\\DosDevices\\PROFIBUS\\Board3\\Board",
                                 u"\\device\\profibus\\board3\\board"}) {
        File file;
        EXPECT_EQ(Open(path, GENERIC_READ, &file), STATUS_SUCCESS) << plat::Utf16ToUtf8(path);
    }
    File file;
    EXPECT_EQ(Open(u"\\??\\PROFIBUS\\Board4\\Board", GENERIC_READ, &file), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Open(u"\\??\\PROFIBUS\\Board3\\Service", GENERIC_READ, &file), STATUS_OBJECT_NAME_NOT_FOUND);

    const auto entries = ListDirectory(u"\\DosDevices\\profibus\\board3");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, "SymbolicLink");
    EXPECT_EQ(entries[0].target, u"\\Device\\PROFIBUS\\Board3\\Board");
}

TEST_F(NamespaceTest, ALinkKeepsTheRestOfThePathForTheDevice)
{
    ASSERT_TRUE(Device(u"\\Device\\Plain"));
    ASSERT_EQ(Link(u"\\DosDevices\\Alias", u"\\Device\\Plain"), STATUS_SUCCESS);
    File file;
    ASSERT_EQ(Open(u"\\??\\alias\\Pb0\\Service", GENERIC_READ, &file), STATUS_SUCCESS);
    char16_t name[32] = {};
    ULONG_PTR n = 0;
    ASSERT_EQ(io::Read(file.get(), name, sizeof(name), nullptr, {}, &n), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name, n / 2), u"\\Pb0\\Service");
}

TEST_F(NamespaceTest, DirectoriesAndLinksCollideAndTemporaryDirectoriesGoWithTheirLastHandle)
{
    HANDLE h;
    ASSERT_EQ(Directory(u"\\Device\\RISTEL", OBJ_PERMANENT, &h), STATUS_SUCCESS);
    ZwClose(h);
    EXPECT_EQ(Directory(u"\\Device\\ristel", OBJ_PERMANENT, &h), STATUS_OBJECT_NAME_COLLISION);
    ASSERT_EQ(Directory(u"\\Device\\RISTEL", OBJ_OPENIF, &h), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(ZwMakeTemporaryObject(h), STATUS_SUCCESS);
    EXPECT_TRUE(ObjectExists(u"\\Device\\RISTEL"));
    ZwClose(h);
    EXPECT_FALSE(ObjectExists(u"\\Device\\RISTEL"));

    ASSERT_TRUE(Device(u"\\Device\\Target"));
    ASSERT_EQ(Link(u"\\DosDevices\\Analyzer", u"\\Device\\Target"), STATUS_SUCCESS);
    EXPECT_EQ(Link(u"\\DosDevices\\ANALYZER", u"\\Device\\Target"), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(Link(u"\\DosDevices\\Missing\\Link", u"\\Device\\Target"), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Link(u"\\DosDevices\\Dangling", u"\\Device\\Nowhere"), STATUS_SUCCESS);
    UNICODE_STRING dangling = Us(u"\\DosDevices\\Dangling");
    EXPECT_EQ(IoDeleteSymbolicLink(&dangling), STATUS_SUCCESS);
    EXPECT_FALSE(ObjectExists(u"\\??\\Dangling"));
}

TEST_F(NamespaceTest, AnInitializingDeviceRefusesOpens)
{
    PDEVICE_OBJECT device = Device(u"\\Device\\Early", false);
    File file;
    EXPECT_EQ(Open(u"\\Device\\Early", GENERIC_READ, &file), STATUS_NO_SUCH_DEVICE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_EQ(Open(u"\\Device\\Early", GENERIC_READ, &file), STATUS_SUCCESS);
    UNICODE_STRING same = Us(u"\\Device\\EARLY");
    PDEVICE_OBJECT twin = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 0, &same, 0x8000, 0, FALSE, &twin), STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(NamespaceTest, DeviceListIsNewestFirstAndADeletedDeviceStaysWhileOpen)
{
    PDEVICE_OBJECT board = Device(u"\\Device\\Board");
    PDEVICE_OBJECT service = Device(u"\\Device\\Service");
    PDEVICE_OBJECT event = Device(u"\\Device\\Event");
    ASSERT_EQ(driver->DeviceObject, event);
    ASSERT_EQ(event->NextDevice, service);
    ASSERT_EQ(service->NextDevice, board);
    ASSERT_EQ(board->NextDevice, nullptr);

    File file;
    ASSERT_EQ(Open(u"\\Device\\Service", GENERIC_READ, &file), STATUS_SUCCESS);
    EXPECT_EQ(service->ReferenceCount, 1);
    IoDeleteDevice(service);
    EXPECT_FALSE(ObjectExists(u"\\Device\\Service"));
    EXPECT_EQ(event->NextDevice, service) << "a deleted device stays listed while a file is open on it";
    char byte;
    ULONG_PTR n = 0;
    EXPECT_EQ(io::Read(file.get(), &byte, 1, nullptr, {}, &n), STATUS_SUCCESS) << "requests still reach the driver";
    file.Close();
    EXPECT_EQ(event->NextDevice, board);
}

TEST_F(NamespaceTest, DumpListsTheTree)
{
    ASSERT_TRUE(Device(u"\\Device\\Listed"));
    const std::string dump = DumpNamespace();
    EXPECT_NE(dump.find("Listed (Device)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("DosDevices (SymbolicLink -> \\GLOBAL?" "?)"), std::string::npos) << dump;
}

} // namespace
} // namespace kerneltest
