#include "Platform/Win32/DeviceIo.h"

#include "Platform/Base/LastError.h"
#include "Platform/Kernel/UserIo.h"
#include "Platform/Win32/Synch.h"
#include "Platform/Win32/Threads.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace io = plat::kernel::io;

// The handle's object: the kernel file object, referenced for every call in
// flight so that a close from another thread cannot pull it away.
class DeviceFile final : public plat::win32::HandleObject {
public:
    explicit DeviceFile(PFILE_OBJECT file) : file_(file) {}

    void OnHandleClosed() override
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (closed_)
                return;
            closed_ = true;
        }
        io::CloseHandle(file_);
    }
    bool IsWaitable() const override { return true; }
    bool IsSignaled() const override { return KeReadStateEvent(io::FileEvent(file_)) != 0; }

    // The file object, referenced; null once the handle is closed.
    PFILE_OBJECT Reference()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (closed_)
            return nullptr;
        ObReferenceObject(file_);
        return file_;
    }

private:
    std::mutex mutex_;
    bool closed_ = false;
    PFILE_OBJECT file_;
};

// One reference to the file object of a handle for the length of a call.
class FileRef {
public:
    explicit FileRef(HANDLE handle)
    {
        if (auto object = plat::win32::LookupHandleAs<DeviceFile>(handle))
            file_ = object->Reference();
        if (!file_)
            SetLastError(ERROR_INVALID_HANDLE);
    }
    ~FileRef()
    {
        if (file_)
            ObDereferenceObject(file_);
    }
    FileRef(const FileRef&) = delete;
    FileRef& operator=(const FileRef&) = delete;
    PFILE_OBJECT get() const { return file_; }

private:
    PFILE_OBJECT file_ = nullptr;
};

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

BOOL FromStatus(NTSTATUS status)
{
    if (NT_SUCCESS(status))
        return TRUE;
    return Fail(RtlNtStatusToDosError(status));
}

NTSTATUS StatusOf(const OVERLAPPED* overlapped)
{
    return static_cast<NTSTATUS>(static_cast<ULONG>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE)));
}

// The end of an overlapped request.
struct Overlapped {
    OVERLAPPED* overlapped;
    HANDLE event;

    static void Complete(void* context, NTSTATUS status, ULONG_PTR information)
    {
        auto* self = static_cast<Overlapped*>(context);
        __atomic_store_n(&self->overlapped->InternalHigh, information, __ATOMIC_RELEASE);
        __atomic_store_n(&self->overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(status)),
                         __ATOMIC_RELEASE);
        if (self->event)
            SetEvent(self->event);
        plat::win32::NotifyWaiters();
        delete self;
    }
};

void WakeFileWaiters(void*, NTSTATUS, ULONG_PTR) { plat::win32::NotifyWaiters(); }

// The threads in a call that waits for its request (CreateFileW, a request on
// a synchronous handle), with the kernel's name for each, for
// CancelSynchronousIo.
std::mutex g_waitingLock;
std::map<DWORD, uintptr_t> g_waitingThreads;

class WaitingThread {
public:
    WaitingThread() : id_(GetCurrentThreadId())
    {
        std::lock_guard<std::mutex> guard(g_waitingLock);
        g_waitingThreads[id_] = io::CurrentRequester();
    }
    ~WaitingThread()
    {
        std::lock_guard<std::mutex> guard(g_waitingLock);
        g_waitingThreads.erase(id_);
    }
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;

private:
    DWORD id_;
};

enum class Kind { Read, Write, Control };

BOOL Request(HANDLE handle, Kind kind, DWORD code, LPCVOID in, DWORD inLength, LPVOID out, DWORD outLength,
             LPDWORD transferred, LPOVERLAPPED overlapped)
{
    if (transferred)
        *transferred = 0;
    FileRef file(handle);
    if (!file.get())
        return FALSE;
    if (!overlapped && !io::IsSynchronous(file.get()))
        return Fail(ERROR_INVALID_PARAMETER);

    io::RequestSink sink{&WakeFileWaiters, nullptr};
    LARGE_INTEGER offset{};
    if (overlapped) {
        offset.QuadPart = static_cast<int64_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
        __atomic_store_n(&overlapped->InternalHigh, ULONG_PTR{0}, __ATOMIC_RELAXED);
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
        if (overlapped->hEvent)
            ResetEvent(overlapped->hEvent);
        sink = io::RequestSink{&Overlapped::Complete, new Overlapped{overlapped, overlapped->hEvent}};
    }
    ULONG_PTR information = 0;
    std::optional<WaitingThread> waiting;
    if (!overlapped)
        waiting.emplace();
    NTSTATUS status;
    switch (kind) {
    case Kind::Read:
        status = io::Read(file.get(), out, outLength, overlapped ? &offset : nullptr, sink, &information);
        break;
    case Kind::Write:
        status = io::Write(file.get(), in, inLength, overlapped ? &offset : nullptr, sink, &information);
        break;
    default:
        status = io::DeviceControl(file.get(), code, in, inLength, out, outLength, sink, &information);
        break;
    }
    if (status == STATUS_PENDING)
        return Fail(ERROR_IO_PENDING);
    if (transferred && !NT_ERROR(status))
        *transferred = static_cast<DWORD>(information);
    return FromStatus(status);
}

// "\\.\X", "\\.\global\X" and "\\?\X" name the object "\??\X".
bool DeviceName(std::u16string_view name, std::u16string* ntName)
{
    for (std::u16string_view prefix : {std::u16string_view(u"\\\\.\\"), std::u16string_view(u"\\\\?\\")}) {
        if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
            *ntName = u"\\??\\" + std::u16string(name.substr(prefix.size()));
            return true;
        }
    }
    return false;
}

} // namespace

BOOL HasOverlappedIoCompleted(const OVERLAPPED* overlapped) { return StatusOf(overlapped) != STATUS_PENDING; }

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE)
{
    std::u16string ntName;
    if (!fileName || !DeviceName(fileName, &ntName)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (creationDisposition != OPEN_EXISTING && creationDisposition != OPEN_ALWAYS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const ULONG options = (flagsAndAttributes & FILE_FLAG_OVERLAPPED) ? 0 : FILE_SYNCHRONOUS_IO_NONALERT;
    PFILE_OBJECT file = nullptr;
    NTSTATUS status;
    {
        WaitingThread waiting;
        status = io::OpenFile(ntName, desiredAccess | SYNCHRONIZE | FILE_READ_ATTRIBUTES, shareMode, options, &file);
    }
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return plat::win32::InsertHandle(std::make_shared<DeviceFile>(file));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    return Request(file, Kind::Read, 0, nullptr, 0, buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    return Request(file, Kind::Write, 0, buffer, bytesToWrite, nullptr, 0, bytesWritten, overlapped);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped)
{
    return Request(device, Kind::Control, ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize,
                   bytesReturned, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait)
{
    if (!overlapped)
        return Fail(ERROR_INVALID_PARAMETER);
    while (StatusOf(overlapped) == STATUS_PENDING) {
        if (!wait)
            return Fail(ERROR_IO_INCOMPLETE);
        if (WaitForSingleObject(overlapped->hEvent ? overlapped->hEvent : file, INFINITE) == WAIT_FAILED)
            return FALSE;
    }
    const NTSTATUS status = StatusOf(overlapped);
    if (bytesTransferred)
        *bytesTransferred = static_cast<DWORD>(__atomic_load_n(&overlapped->InternalHigh, __ATOMIC_ACQUIRE));
    return FromStatus(status);
}

BOOL CancelSynchronousIo(HANDLE thread)
{
    const DWORD id = GetThreadId(thread);
    if (!id)
        return FALSE;
    uintptr_t requester = 0;
    {
        std::lock_guard<std::mutex> guard(g_waitingLock);
        auto it = g_waitingThreads.find(id);
        if (it != g_waitingThreads.end())
            requester = it->second;
    }
    if (!requester || !io::CancelSynchronousRequests(requester))
        return Fail(ERROR_NOT_FOUND);
    return TRUE;
}

BOOL CancelIo(HANDLE file)
{
    FileRef ref(file);
    if (!ref.get())
        return FALSE;
    io::CancelThreadIo(ref.get());
    return TRUE;
}
