// Files below the system root for drivers ("\DosDevices\C:\..."), read
// only, and ZwCreateFile of devices (the TCP transport).
#include "Platform/Kernel/src/Internal.h"

#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace plat::kernel::detail {
namespace {

namespace fs = std::filesystem;

// A host descriptor opened read-only, and the file pointer that ZwReadFile advances.
struct DiskFile {
    int fd = -1;
    int64_t position = 0;
};

// Destroy callback for disk file objects; it closes the descriptor, if one is open, before
// freeing.
void DestroyDiskFile(ObjectHeader* h)
{
    auto* file = static_cast<DiskFile*>(h->priv);
    if (file->fd >= 0)
        ::close(file->fd);
    delete file;
}

// Compares component by component, so root "/a/b" contains "/a/b/c" but not "/a/bc", and a path
// shorter than the root is never inside it.
bool IsInside(const fs::path& path, const fs::path& root)
{
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

// The host path of "\dir\file" below the system root: components compare
// without case as on Windows; ".." and paths that leave the root through a
// link are refused.
NTSTATUS SandboxPath(std::u16string_view rest, fs::path* out)
{
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(plat::SystemRoot(), ec);
    fs::path current = root;
    size_t pos = 0;
    std::vector<std::u16string> parts;
    // "<=" lets the last component be taken. For "a\b", "a" ends at the separator, then "b" runs
    // to the end and pos becomes 4, which stops the loop.
    while (pos <= rest.size()) {
        size_t end = rest.find_first_of(u"\\/", pos);
        if (end == std::u16string_view::npos)
            end = rest.size();
        std::u16string part(rest.substr(pos, end - pos));
        pos = end + 1;
        if (part.empty() || part == u".")
            continue;
        if (part == u"..")
            return STATUS_OBJECT_NAME_INVALID;
        parts.push_back(std::move(part));
    }
    if (parts.empty())
        return STATUS_OBJECT_NAME_INVALID;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string name = plat::Utf16ToUtf8(parts[i]);
        fs::path next = current / name;
        if (!fs::exists(next, ec)) {
            bool found = false;
            // If the directory cannot be listed, the error code leaves the loop empty, and the
            // component counts as not found.
            for (const auto& entry : fs::directory_iterator(current, ec)) {
                const std::u16string candidate = plat::Utf8ToUtf16(entry.path().filename().string());
                if (plat::CompareNoCase(candidate, parts[i]) == 0) {
                    next = entry.path();
                    found = true;
                    break;
                }
            }
            if (!found)
                return i + 1 == parts.size() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        current = next;
    }
    const fs::path resolved = fs::weakly_canonical(current, ec);
    if (ec || !IsInside(resolved, root))
        return STATUS_ACCESS_DENIED;
    *out = resolved;
    return STATUS_SUCCESS;
}

// Only plain opens with no write-type access are allowed; any other disposition or access is
// refused. Directories are refused too, with a distinct status when a non-directory was asked for.
// An open failure maps ENOENT to "not found" and every other error to access denied.
NTSTATUS OpenDiskFile(std::u16string_view rest, ACCESS_MASK access, ULONG disposition, ULONG options, HANDLE* handle)
{
    const ACCESS_MASK writes = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE |
                               GENERIC_WRITE | GENERIC_ALL;
    if (disposition != FILE_OPEN || (access & writes))
        return STATUS_ACCESS_DENIED;
    fs::path path;
    NTSTATUS status = SandboxPath(rest, &path);
    if (!NT_SUCCESS(status))
        return status;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        if (options & FILE_NON_DIRECTORY_FILE)
            return STATUS_FILE_IS_A_DIRECTORY;
        return STATUS_ACCESS_DENIED;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_ACCESS_DENIED;
    ObjectHeader* h = AllocateObject(ObjectKind::DiskFile, 16, new DiskFile{fd, 0}, &DestroyDiskFile);
    *handle = CreateHandle(h, access);
    // The allocation's reference is dropped once the handle has been made, leaving the handle to
    // keep the object alive.
    DereferenceHeader(h);
    return STATUS_SUCCESS;
}

// On success the caller holds a reference and must DereferenceHeader it; on a type mismatch that
// reference has already been dropped.
NTSTATUS DiskFileOfHandle(HANDLE handle, ObjectHeader** object)
{
    NTSTATUS status = LookupHandle(handle, object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    if ((*object)->kind != ObjectKind::DiskFile) {
        DereferenceHeader(*object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    return STATUS_SUCCESS;
}

} // namespace
} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

// A drive path opens a read-only host file, and a device path opens the device in kernel mode with
// any extended attributes, then wraps it in a handle. Any other object kind is a type mismatch.
// The allocation size and attribute arguments are ignored. The handle gets desiredAccess as
// passed, while the device open gets the mapped access.
NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER, ULONG, ULONG shareAccess,
                      ULONG createDisposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateFile");
    std::u16string path;
    NTSTATUS status = ObjectPath(objectAttributes, &path);
    if (!NT_SUCCESS(status))
        return status;
    ObjectHeader* h = nullptr;
    std::u16string remaining;
    status = LookupObject(path, false, &h, &remaining);
    if (!NT_SUCCESS(status)) {
        // A failed lookup fills only the status block's Status.
        if (ioStatusBlock)
            ioStatusBlock->Status = status;
        return status;
    }
    if (h->kind == ObjectKind::Drive) {
        DereferenceHeader(h);
        status = OpenDiskFile(remaining, desiredAccess, createDisposition, createOptions, fileHandle);
    } else if (h->kind == ObjectKind::Device) {
        PFILE_OBJECT file = nullptr;
        status = OpenDeviceObject(BodyOf<DEVICE_OBJECT>(h), remaining, plat::kernel::MapGenericFileAccess(desiredAccess),
                                  shareAccess, createOptions, KernelMode, eaBuffer, eaLength, &file);
        DereferenceHeader(h);
        if (NT_SUCCESS(status)) {
            ObjectHeader* fileHeader = HeaderOf(file, "file");
            *fileHandle = CreateHandle(fileHeader, desiredAccess);
            // Drops the open's reference once the handle is made, so closing the handle can
            // release the file object.
            DereferenceHeader(fileHeader);
        }
    } else {
        DereferenceHeader(h);
        status = STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (ioStatusBlock) {
        ioStatusBlock->Status = status;
        // On success Information always reports FILE_OPENED, since no other disposition can
        // succeed here.
        ioStatusBlock->Information = NT_SUCCESS(status) ? FILE_OPENED : 0;
    }
    return status;
}

NTSTATUS ZwOpenFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                    PIO_STATUS_BLOCK ioStatusBlock, ULONG shareAccess, ULONG openOptions)
{
    // The same path as ZwCreateFile, with a plain open and no extended attributes.
    return ZwCreateFile(fileHandle, desiredAccess, objectAttributes, ioStatusBlock, nullptr, 0, shareAccess, FILE_OPEN,
                        openOptions, nullptr, 0);
}

// Only disk file handles and two information classes are supported. An injected failure or a bad
// handle returns before the status block is touched.
NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID fileInformation,
                                ULONG length, FILE_INFORMATION_CLASS fileInformationClass, std::source_location site)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryInformationFile");
    NTSTATUS injected = 0;
    if (ShouldFail("ZwQueryInformationFile", site, 0, 0, &injected))
        return injected ? injected : STATUS_UNSUCCESSFUL;
    ObjectHeader* h = nullptr;
    NTSTATUS status = DiskFileOfHandle(fileHandle, &h);
    if (!NT_SUCCESS(status))
        return status;
    auto* file = static_cast<DiskFile*>(h->priv);
    ULONG written = 0;
    if (fileInformationClass == FileStandardInformation) {
        struct stat st {};
        if (length < sizeof(FILE_STANDARD_INFORMATION)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
        } else if (::fstat(file->fd, &st) != 0) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            FILE_STANDARD_INFORMATION info{};
            info.EndOfFile.QuadPart = st.st_size;
            // Rounds up to whole 4096-byte blocks: 5000 bytes gives 8192, and 0 stays 0.
            info.AllocationSize.QuadPart = (st.st_size + 4095) / 4096 * 4096;
            info.NumberOfLinks = 1;
            std::memcpy(fileInformation, &info, sizeof(info));
            written = sizeof(info);
        }
    } else if (fileInformationClass == FilePositionInformation) {
        if (length < sizeof(FILE_POSITION_INFORMATION)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
        } else {
            FILE_POSITION_INFORMATION info{};
            info.CurrentByteOffset.QuadPart = file->position;
            std::memcpy(fileInformation, &info, sizeof(info));
            written = sizeof(info);
        }
    } else {
        status = STATUS_INVALID_INFO_CLASS;
    }
    DereferenceHeader(h);
    if (ioStatusBlock) {
        ioStatusBlock->Status = status;
        ioStatusBlock->Information = written;
    }
    return status;
}

NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                    ULONG length, PLARGE_INTEGER byteOffset, PULONG, std::source_location site)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwReadFile");
    NTSTATUS injected = 0;
    if (ShouldFail("ZwReadFile", site, 0, 0, &injected))
        return injected ? injected : STATUS_UNSUCCESSFUL;
    // An offset equal to this, like a null offset, reads at the file's current position.
    constexpr int64_t kUseFilePointer = -2;
    ObjectHeader* h = nullptr;
    NTSTATUS status = DiskFileOfHandle(fileHandle, &h);
    if (!NT_SUCCESS(status))
        return status;
    auto* file = static_cast<DiskFile*>(h->priv);
    const int64_t offset =
        byteOffset && byteOffset->QuadPart != kUseFilePointer ? byteOffset->QuadPart : file->position;
    size_t done = 0;
    // Retries after EINTR, collects short reads, and stops at end of file or on any other error,
    // keeping the bytes read so far.
    while (done < length) {
        const ssize_t n = ::pread(file->fd, static_cast<char*>(buffer) + done, length - done,
                                  static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // The position moves even when an explicit offset was given; reading 50 bytes at offset 100
    // leaves it at 150.
    file->position = offset + static_cast<int64_t>(done);
    DereferenceHeader(h);
    // A zero-length read succeeds, while a non-empty read that gets nothing reports end of file.
    status = (done == 0 && length != 0) ? STATUS_END_OF_FILE : STATUS_SUCCESS;
    if (ioStatusBlock) {
        ioStatusBlock->Status = status;
        ioStatusBlock->Information = done;
    }
    return status;
}
