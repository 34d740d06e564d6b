// The V5 driver double: a kernel-layer driver with one dispatch routine and
// all of its state in one table behind a mutex. Requests are completed
// outside the mutex.
#include "Kravel/Kravel32/tests/V5DriverDouble.h"

#include "Include/OutsideDrivers.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/Kernel.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kravel::testing {
namespace {

// ---- Names and directories ----

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Gives the decimal text of `value` widened one char at a time, so board 12 gives u"12"; this
// builds the Board<n> part of every directory and device name.
std::u16string Number(unsigned value) { return Widen(std::to_string(value)); }

// Opens or creates one object directory; the handle keeps it while the double lives.
HANDLE CreateDirectory(const std::u16string& path)
{
    // OBJ_OPENIF opens a directory that already exists instead of failing, so every board can
    // reach the shared PROFIBUS roots; on failure the caller gets nullptr and leaves the entry
    // out.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_OPENIF, nullptr, nullptr);
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(ZwCreateDirectoryObject(&handle, DIRECTORY_ALL_ACCESS, &attributes)))
        return nullptr;
    return handle;
}

// The directories of a board, in creation order: \Device\PROFIBUS\Board<n>\Pb0
// and \GLOBAL??\PROFIBUS\Board<n>\Pb0.
std::vector<HANDLE> CreateBoardDirectories(UCHAR board)
{
    std::vector<HANDLE> handles;
    for (const std::u16string root : {u"\\Device\\PROFIBUS", u"\\GLOBAL??\\PROFIBUS"}) {
        const std::u16string boardDir = root + u"\\Board" + Number(board);
        for (const std::u16string& path : {root, boardDir, boardDir + u"\\Pb0"}) {
            // A directory that can't be opened or created is skipped, so `handles` holds only
            // handles that must later be closed.
            if (HANDLE h = CreateDirectory(path))
                handles.push_back(h);
        }
    }
    return handles;
}

// Kernel name below \Device and link below \DosDevices of a board's device;
// `leaf` with the Pb0 level unless it is the board device.
std::pair<std::u16string, std::u16string> BoardDeviceNames(UCHAR board, const std::u16string& leaf, bool channel)
{
    // Channel devices sit one level lower. With board 1 and leaf L, a channel gives
    // \Device\PROFIBUS\Board1\Pb0\L and \DosDevices\PROFIBUS\Board1\Pb0\L; the board device gives
    // \Device\PROFIBUS\Board1\L.
    std::u16string relative = u"\\PROFIBUS\\Board" + Number(board) + (channel ? u"\\Pb0\\" : u"\\") + leaf;
    return {u"\\Device" + relative, u"\\DosDevices" + relative};
}

// Stored in every device object, so the single dispatch routine can tell which of the five
// devices, and which board, a request is for.
struct DeviceExtension {
    unsigned kind;
    UCHAR board;
};

// A null `device` means nothing was created, which makes deleting it a no-op; `link` is kept so
// the symbolic link can be removed later.
struct CreatedDevice {
    PDEVICE_OBJECT device = nullptr;
    std::u16string link;
};

NTSTATUS CreateNamedDevice(PDRIVER_OBJECT driver, const std::u16string& deviceName, const std::u16string& linkName,
                           unsigned kind, UCHAR board, CreatedDevice* created)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName.c_str());
    PDEVICE_OBJECT device = nullptr;
    // The extension size asks IoCreateDevice to allocate a DeviceExtension, which is filled in
    // before the device can be opened.
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceExtension), &name, FILE_DEVICE_KOLMA, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
    extension->kind = kind;
    extension->board = board;
    // Buffered I/O makes reads, writes and the ioctls below use AssociatedIrp.SystemBuffer.
    // Clearing DO_DEVICE_INITIALIZING is what allows the device to be opened.
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkName.c_str());
    status = IoCreateSymbolicLink(&link, &name);
    // If the link fails, the new device is deleted, so no half-built device is left behind and
    // `created` stays untouched.
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    created->device = device;
    created->link = linkName;
    return STATUS_SUCCESS;
}

void DeleteNamedDevice(CreatedDevice& created)
{
    // DeleteV5Board calls this for all five slots, including ones never created in the board's
    // mode, so an empty slot must return quietly.
    if (created.device == nullptr)
        return;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, created.link.c_str());
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(created.device);
    created.device = nullptr;
}

void CloseDirectories(std::vector<HANDLE>& handles)
{
    // Closing in reverse undoes the creation order: each Pb0 handle is closed before its board
    // directory, and that before its root.
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        ZwClose(*it);
    handles.clear();
}

// ---- Requests ----

struct Completion {
    // A decision made under the mutex and carried out after it is released: the IRP, its final
    // status, and its Information (the byte count).
    PIRP irp;
    NTSTATUS status;
    ULONG_PTR information;
};

void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    // Information carries the bytes transferred; the request is completed with no priority boost.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

ACCESS_MASK DesiredAccess(PIO_STACK_LOCATION stack)
{
    // Only create requests carry a SecurityContext. With none, the access is 0, which passes none
    // of the HasAll checks, so the open is treated as one that claims nothing.
    return stack->Parameters.Create.SecurityContext != nullptr ? stack->Parameters.Create.SecurityContext->DesiredAccess
                                                               : 0;
}

// True only when every bit of `wanted` is present; FILE_GENERIC_WRITE, for example, is several
// bits, and all of them must be granted.
bool HasAll(ACCESS_MASK access, ACCESS_MASK wanted) { return (access & wanted) == wanted; }

// Copies up to `room` bytes of `source` from `offset`; the count copied.
ULONG CopyOut(void* destination, ULONG room, const Bytes& source, size_t offset)
{
    // An offset at or past the end copies nothing: a 4-byte source at offset 4 gives 0.
    if (offset >= source.size())
        return 0;
    // The count is the smaller of the room and the rest of the source. A 10-byte source at offset
    // 4 with room 3 copies 3; with room 100 it copies 6. The cast can't overflow because the count
    // is at most `room`.
    const ULONG count = static_cast<ULONG>(std::min<size_t>(room, source.size() - offset));
    std::memcpy(destination, source.data() + offset, count);
    return count;
}

// =====================================================================
// V5 board driver double
// =====================================================================

constexpr unsigned kV5DeviceCount = 5;

// All state for one board number: the open bookkeeping, plus data that tests preset or read back.
// DeleteV5Board resets the whole struct to these defaults.
struct V5Board {
    // Set only by AddBoard. The boards array holds every board number whether or not it is
    // present.
    bool present = false;
    ULONG mode = 0;
    std::array<CreatedDevice, kV5DeviceCount> devices;
    std::vector<HANDLE> directories;

    // Open rules: the claim holders and the handles per device.
    PFILE_OBJECT boardClaim = nullptr;
    // The file object that holds each device exclusively. `boardClaim` is the file that opened the
    // board device for writing, and while it is set every other device refuses opens.
    std::array<PFILE_OBJECT, kV5DeviceCount> claims{};
    // `opens` counts every successful create and never goes down; `openHandles` also drops on
    // close.
    std::array<unsigned, kV5DeviceCount> opens{};
    std::array<unsigned, kV5DeviceCount> openHandles{};
    // Holds the access of every create attempt, including ones that fail.
    std::array<std::vector<ACCESS_MASK>, kV5DeviceCount> createAccess;
    // A non-success status here is returned once by the next create of that device, then reset.
    std::array<NTSTATUS, kV5DeviceCount> failNextOpen{};

    // Service.
    std::vector<Bytes> serviceWrites;
    // Blocks waiting for a reader. `waitingReads` holds reads left pending; a new block goes to
    // the oldest waiting read before anything else.
    std::deque<Bytes> serviceBlocks;
    std::deque<PIRP> waitingReads;
    // Empty until the set-timeouts ioctl arrives. While empty, reads behave as if the time-out
    // were 0, and get-timeouts answers with zeros.
    std::optional<service_timeouts> timeouts;
    // Caps the Information of the get-timeouts answer, so a test can make the driver report a
    // short answer.
    ULONG timeoutsAnswerLength = sizeof(service_timeouts);
    NTSTATUS writeStatus = STATUS_SUCCESS;
    NTSTATUS readStatus = STATUS_SUCCESS;
    // `echo` turns each written block into a queued confirmation. `recordEchoed` decides whether
    // echoed writes are also kept in `serviceWrites`.
    bool echo = false;
    bool recordEchoed = false;

    // Board device.
    Bytes boardInfo;
    ULONG serial = 0;
    // Starts as EXCEPTION_INFO_SIZE zero bytes, so that request always has a full answer.
    Bytes exceptionInfo = Bytes(EXCEPTION_INFO_SIZE, 0);
    NTSTATUS dataStatus = STATUS_SUCCESS;
    // Holds the id and offset of every get-data request, logged before any status injection or
    // validation.
    std::vector<std::pair<UCHAR, USHORT>> dataRequests;

    // Process data.
    Bytes processImage;
    NTSTATUS dpDataStatus = STATUS_SUCCESS;
    std::vector<DpDataWrite> dpDataWrites;

    // DP-slave data.
    Bytes dpsOutput;
    // The state byte DpsRead appends after the output data; `dpsInputState` plays the same role
    // for input.
    UCHAR dpsOutputState = 0;
    Bytes dpsInput;
    UCHAR dpsInputState = 0;
    std::vector<Bytes> dpsInputWrites;

    // Counts handles open on all five devices, the board device included; a write open of the
    // board needs this to be 0.
    unsigned TotalHandles() const
    {
        unsigned total = 0;
        for (unsigned n : openHandles)
            total += n;
        return total;
    }
};

// One mutex guards the driver pointer and all 256 boards. Indexing by UCHAR keeps any board number
// in range.
struct V5Double {
    std::mutex mutex;
    PDRIVER_OBJECT driver = nullptr;
    std::array<V5Board, 256> boards;
};

V5Double& V5() {
    // Created on first use and never deleted, so every caller, the cancel routine included, gets
    // the same object.
    static V5Double* state = new V5Double;
    return *state;
}

// AddBoard loops over kinds 0 to 4 and casts them to V5Device, so this cast and those share one
// numbering that indexes the per-device arrays.
unsigned Index(V5Device device) { return static_cast<unsigned>(device); }

const char16_t* LeafName(unsigned kind)
{
    switch (static_cast<V5Device>(kind)) {
    case V5Device::Board: return V5_NAME_BOARD;
    case V5Device::Service: return V5_NAME_SERVICE;
    case V5Device::DpData: return V5_NAME_DPDATA;
    case V5Device::DpsInput: return V5_NAME_DPS_INPUT_DATA;
    case V5Device::DpsOutput: return V5_NAME_DPS_OUTPUT_DATA;
    }
    return u"";
}

// The operation mode decides which devices exist. A device outside the mode gets no device object,
// and its slot in `devices` stays empty.
bool DeviceInMode(unsigned kind, ULONG mode)
{
    switch (static_cast<V5Device>(kind)) {
    case V5Device::Board: return V5DeviceExistsInMode(TYPE_BOARD, mode);
    case V5Device::Service: return V5DeviceExistsInMode(TYPE_SERVICE, mode);
    case V5Device::DpData: return V5DeviceExistsInMode(TYPE_DPDATA, mode);
    case V5Device::DpsInput: return V5DeviceExistsInMode(DEVICETYPE_DPS_INPUT_DATA, mode);
    case V5Device::DpsOutput: return V5DeviceExistsInMode(DEVICETYPE_DPS_OUTPUT_DATA, mode);
    }
    return false;
}

// The open rules of the V5 driver's devices.
NTSTATUS CheckOpen(V5Board& b, unsigned kind, ACCESS_MASK access, PFILE_OBJECT file)
{
    // Board: a write open needs no handle open on any device of the board and then claims the
    // board; other board opens fail only while it is claimed. Service: a read open is exclusive.
    // DpData and DpsInput: a write open is exclusive. Every non-board device refuses opens while
    // the board is claimed. For example, after file A opens Service with read access, B's read
    // open gets STATUS_DEVICE_BUSY, while C opening without read access succeeds.
    switch (static_cast<V5Device>(kind)) {
    case V5Device::Board:
        if (HasAll(access, FILE_GENERIC_WRITE)) {
            if (b.TotalHandles() != 0)
                return STATUS_DEVICE_BUSY;
            b.boardClaim = file;
            return STATUS_SUCCESS;
        }
        return b.boardClaim != nullptr ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    case V5Device::Service:
        if (b.boardClaim != nullptr)
            return STATUS_DEVICE_BUSY;
        if (HasAll(access, FILE_GENERIC_READ)) {
            if (b.claims[kind] != nullptr)
                return STATUS_DEVICE_BUSY;
            b.claims[kind] = file;
        }
        return STATUS_SUCCESS;
    case V5Device::DpData:
    case V5Device::DpsInput:
        if (b.boardClaim != nullptr)
            return STATUS_DEVICE_BUSY;
        if (HasAll(access, FILE_GENERIC_WRITE)) {
            if (b.claims[kind] != nullptr)
                return STATUS_DEVICE_BUSY;
            b.claims[kind] = file;
        }
        return STATUS_SUCCESS;
    case V5Device::DpsOutput:
        return b.boardClaim != nullptr ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS V5Create(V5Board& b, unsigned kind, PIO_STACK_LOCATION stack)
{
    const ACCESS_MASK access = DesiredAccess(stack);
    // Logged before the injected failure, so tests also see the access of rejected opens.
    b.createAccess[kind].push_back(access);
    // An injected failure fires once and skips both the open rules and the counters.
    if (b.failNextOpen[kind] != STATUS_SUCCESS) {
        const NTSTATUS status = b.failNextOpen[kind];
        b.failNextOpen[kind] = STATUS_SUCCESS;
        return status;
    }
    const NTSTATUS status = CheckOpen(b, kind, access, stack->FileObject);
    // Counters move only on success. Any claim was already recorded by CheckOpen.
    if (NT_SUCCESS(status)) {
        ++b.opens[kind];
        ++b.openHandles[kind];
    }
    return status;
}

void V5Close(V5Board& b, unsigned kind, PFILE_OBJECT file)
{
    // Claims are released by matching the closing file object, so a close by a non-claiming handle
    // leaves the claim alone; the handle count never goes below 0.
    if (b.boardClaim == file)
        b.boardClaim = nullptr;
    if (b.claims[kind] == file)
        b.claims[kind] = nullptr;
    if (b.openHandles[kind] != 0)
        --b.openHandles[kind];
}

void CancelWaitingRead(PDEVICE_OBJECT device, PIRP irp);

// Takes the oldest waiting read that can still be completed by us.
PIRP TakeWaitingRead(V5Board& b, PFILE_OBJECT onlyFile)
{
    // A null `onlyFile` takes a read from any handle; cleanup passes its own file so that only
    // that handle's reads are taken.
    for (auto it = b.waitingReads.begin(); it != b.waitingReads.end(); ++it) {
        PIRP irp = *it;
        if (onlyFile != nullptr && IoGetCurrentIrpStackLocation(irp)->FileObject != onlyFile)
            continue;
        // A read whose cancel routine already runs is left to it.
        if (IoSetCancelRoutine(irp, nullptr) == nullptr)
            continue;
        // Erasing invalidates `it`, which is why the function returns right away.
        b.waitingReads.erase(it);
        return irp;
    }
    return nullptr;
}

void CancelWaitingRead(PDEVICE_OBJECT device, PIRP irp)
{
    // The I/O manager calls this with the cancel spin lock held. It is released first, so the wait
    // for the mutex doesn't happen under a spin lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    const auto* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
    bool found = false;
    {
        std::lock_guard lock(V5().mutex);
        auto& reads = V5().boards[extension->board].waitingReads;
        // Completing only when the IRP is still listed means a read is completed once, either here
        // or by whoever took it from the list.
        auto it = std::find(reads.begin(), reads.end(), irp);
        if (it != reads.end()) {
            reads.erase(it);
            found = true;
        }
    }
    if (found)
        Complete(irp, STATUS_CANCELLED, 0);
}

// Fills a read with the oldest block; a block longer than the read fails it
// as the driver does.
Completion DeliverBlock(V5Board& b, PIRP irp)
{
    // Needs a non-empty queue. The block is removed even when it is too long, so a 40-byte block
    // offered to a 32-byte read fails that read and is lost.
    Bytes block = std::move(b.serviceBlocks.front());
    b.serviceBlocks.pop_front();
    const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    if (block.size() > room)
        return {irp, IfErrorStatus(E_IF_INVALID_DATA_SIZE), 0};
    // An empty block skips the copy and completes with 0 bytes.
    if (!block.empty())
        std::memcpy(irp->AssociatedIrp.SystemBuffer, block.data(), block.size());
    return {irp, STATUS_SUCCESS, block.size()};
}

// Checked in order: the injected read status; then immediate delivery, but only when no older read
// waits, so blocks reach reads first in, first out; then a time-out of 0 (or none set), which
// succeeds at once with 0 bytes; otherwise the read is left pending.
NTSTATUS ServiceRead(V5Board& b, PDEVICE_OBJECT device, PIRP irp, std::optional<Completion>* done)
{
    if (b.readStatus != STATUS_SUCCESS) {
        *done = Completion{irp, b.readStatus, 0};
        return b.readStatus;
    }
    if (!b.serviceBlocks.empty() && b.waitingReads.empty()) {
        *done = DeliverBlock(b, irp);
        return (*done)->status;
    }
    const ULONG readTimeout = b.timeouts ? b.timeouts->read_timeout : 0;
    if (readTimeout == 0) {
        *done = Completion{irp, STATUS_SUCCESS, 0};
        return STATUS_SUCCESS;
    }
    // Any other time-out waits until a block arrives or the handle closes.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelWaitingRead);
    // If cancel was already requested and the routine can be taken back, the read is completed as
    // cancelled here. If it can't, the cancel routine owns the IRP and will look for it in
    // `waitingReads`, so it is queued.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        *done = Completion{irp, STATUS_CANCELLED, 0};
        return STATUS_PENDING;
    }
    b.waitingReads.push_back(irp);
    return STATUS_PENDING;
}

// The confirmation layer of a request layer.
UCHAR ConfirmationLayer(UCHAR layer)
{
    // A layer with no listed pair maps to itself.
    switch (layer) {
    case LAYER_FMB: return LAYER_FMB_USR;
    case LAYER_DPS: return LAYER_DPS_USR;
    case LAYER_DP: return LAYER_DP_USR;
    case LAYER_FDLIF: return LAYER_FDLIF_USR;
    default: return layer;
    }
}

// Echo: every block written comes back as its confirmation with the same data.
void Echo(V5Board& b, Bytes block, std::vector<Completion>* more)
{
    // ServiceWrite calls this only with at least SERVICE_DESCR_SIZE bytes. The header is edited in
    // a copy and written back, so the data after it returns unchanged.
    service_descr header;
    std::memcpy(&header, block.data(), sizeof(header));
    header.layer = ConfirmationLayer(header.layer);
    header.primitive = PRIMITIVE_CON;
    std::memcpy(block.data(), &header, sizeof(header));
    b.serviceBlocks.push_back(std::move(block));
    // The echoed block goes straight to the oldest waiting read. That read's completion is added
    // to `more`, so it happens after the mutex is released.
    if (PIRP waiting = TakeWaitingRead(b, nullptr))
        more->push_back(DeliverBlock(b, waiting));
}

NTSTATUS ServiceWrite(V5Board& b, PIRP irp, ULONG length, std::optional<Completion>* done,
                      std::vector<Completion>* more)
{
    // The injected status comes first, then a write shorter than a service header is refused.
    // Dispatch ignores the return value and uses `done`.
    if (b.writeStatus != STATUS_SUCCESS) {
        *done = Completion{irp, b.writeStatus, 0};
    } else if (length < SERVICE_DESCR_SIZE) {
        *done = Completion{irp, IfErrorStatus(E_IF_INVALID_DATA_SIZE), 0};
    } else {
        const auto* bytes = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        Bytes block(bytes, bytes + length);
        // Without echo every write is recorded; with echo, only when `recordEchoed` is set.
        if (!b.echo || b.recordEchoed)
            b.serviceWrites.push_back(block);
        if (b.echo)
            Echo(b, std::move(block), more);
        *done = Completion{irp, STATUS_SUCCESS, length};
    }
    return (*done)->status;
}

Completion ServiceControl(V5Board& b, PIRP irp, PIO_STACK_LOCATION stack)
{
    const auto& p = stack->Parameters.DeviceIoControl;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    switch (p.IoControlCode) {
    case IOCTL_KOLMA_SET_TIMEOUTS:
        // Both timeout ioctls need a buffer of exactly sizeof(service_timeouts); any other length
        // fails with STATUS_BUFFER_TOO_SMALL.
        if (p.InputBufferLength != sizeof(service_timeouts))
            return {irp, STATUS_BUFFER_TOO_SMALL, 0};
        b.timeouts.emplace();
        std::memcpy(&*b.timeouts, buffer, sizeof(service_timeouts));
        return {irp, STATUS_SUCCESS, 0};
    case IOCTL_KOLMA_GET_TIMEOUTS: {
        if (p.OutputBufferLength != sizeof(service_timeouts))
            return {irp, STATUS_BUFFER_TOO_SMALL, 0};
        const service_timeouts value = b.timeouts.value_or(service_timeouts{});
        std::memcpy(buffer, &value, sizeof(value));
        // The whole struct is copied, but Information is capped by timeoutsAnswerLength: an answer
        // length of 4 reports 4 bytes, and a larger one is cut to the struct size.
        return {irp, STATUS_SUCCESS, std::min<ULONG>(b.timeoutsAnswerLength, sizeof(value))};
    }
    default:
        return {irp, STATUS_INVALID_DEVICE_REQUEST, 0};
    }
}

Completion BoardControl(V5Board& b, PIRP irp, PIO_STACK_LOCATION stack)
{
    const auto& p = stack->Parameters.DeviceIoControl;
    if (p.IoControlCode != IOCTL_KOLMA_GET_DATA)
        return {irp, STATUS_INVALID_DEVICE_REQUEST, 0};
    if (p.InputBufferLength != sizeof(data_object_request))
        return {irp, STATUS_INVALID_PARAMETER, 0};
    data_object_request request;
    std::memcpy(&request, irp->AssociatedIrp.SystemBuffer, sizeof(request));
    // Logged before the injected status, so requests that fail are recorded as well.
    b.dataRequests.emplace_back(request.data_id, request.offset);
    if (b.dataStatus != STATUS_SUCCESS)
        return {irp, b.dataStatus, 0};
    // Exception info ignores `offset` and `must_be_zero` and returns at most EXCEPTION_INFO_SIZE
    // bytes, but it needs an output buffer at least that large.
    if (request.data_id == ID_EXCEPTION_INFO) {
        if (p.OutputBufferLength < EXCEPTION_INFO_SIZE)
            return {irp, STATUS_BUFFER_TOO_SMALL, 0};
        return {irp, STATUS_SUCCESS, CopyOut(irp->AssociatedIrp.SystemBuffer, EXCEPTION_INFO_SIZE, b.exceptionInfo, 0)};
    }
    if (request.must_be_zero != 0)
        return {irp, STATUS_INVALID_PARAMETER, 0};
    Bytes object;
    if (request.data_id == ID_BOARD_INFO) {
        object = b.boardInfo;
    } else if (request.data_id == ID_SERIAL_NUMBER) {
        object.resize(SERIAL_NUMBER_SIZE);
        std::memcpy(object.data(), &b.serial, SERIAL_NUMBER_SIZE);
    } else {
        return {irp, IfErrorStatus(E_IF_NOT_SUPPORTED), 0};
    }
    // Board info "ABCDEF" at offset 2 with an output length of 3 returns "CDE" and Information 3.
    // An offset past the end succeeds with 0 bytes.
    return {irp, STATUS_SUCCESS, CopyOut(irp->AssociatedIrp.SystemBuffer, p.OutputBufferLength, object, request.offset)};
}

Completion DpDataRead(V5Board& b, PIRP irp, PIO_STACK_LOCATION stack)
{
    if (b.dpDataStatus != STATUS_SUCCESS)
        return {irp, b.dpDataStatus, 0};
    // Only the low 16 bits of the offset count, so a ByteOffset of 0x10020 reads from 0x20.
    const ULONG offset = stack->Parameters.Read.ByteOffset.u.LowPart & 0xFFFF;
    // Unlike the board-info path, an offset past the process image fails the read instead of
    // returning 0 bytes.
    if (offset >= b.processImage.size())
        return {irp, STATUS_UNSUCCESSFUL, 0};
    return {irp, STATUS_SUCCESS,
            CopyOut(irp->AssociatedIrp.SystemBuffer, stack->Parameters.Read.Length, b.processImage, offset)};
}

Completion DpDataWriteRequest(V5Board& b, PIRP irp, PIO_STACK_LOCATION stack)
{
    if (b.dpDataStatus != STATUS_SUCCESS)
        return {irp, b.dpDataStatus, 0};
    const auto* bytes = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG length = stack->Parameters.Write.Length;
    // Writes are recorded with the same 16-bit offset and their full length. They don't change
    // `processImage`, which only SetProcessImage replaces.
    b.dpDataWrites.push_back({stack->Parameters.Write.ByteOffset.u.LowPart & 0xFFFF, Bytes(bytes, bytes + length)});
    return {irp, STATUS_SUCCESS, length};
}

// A DP-slave read: the data bytes followed by the state byte.
Completion DpsRead(PIRP irp, PIO_STACK_LOCATION stack, const Bytes& data, UCHAR state)
{
    const ULONG room = stack->Parameters.Read.Length;
    auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // With no data the answer is a single 0 byte and the state is not sent. Dispatch has already
    // turned away zero-length reads, so out[0] is in the buffer.
    if (data.empty()) {
        out[0] = 0;
        return {irp, STATUS_SUCCESS, 1};
    }
    // The room must fit the data plus the state byte. With 4 data bytes, room must be at least 5;
    // the state lands in out[4] and Information is 5. The room == 0 test keeps room - 1 from
    // wrapping.
    if (room == 0 || room - 1 < data.size())
        return {irp, IfErrorStatus(E_IF_INVALID_DATA_SIZE), 0};
    std::memcpy(out, data.data(), data.size());
    out[data.size()] = state;
    return {irp, STATUS_SUCCESS, data.size() + 1};
}

Completion DpsInputControl(V5Board& b, PIRP irp, PIO_STACK_LOCATION stack)
{
    const auto& p = stack->Parameters.DeviceIoControl;
    if (p.IoControlCode != IOCTL_KOLMA_SET_DPS_INPUT_DATA)
        return {irp, STATUS_INVALID_DEVICE_REQUEST, 0};
    if (p.OutputBufferLength == 0)
        return {irp, STATUS_BUFFER_TOO_SMALL, 0};
    // The state byte is returned through the MDL of the output buffer, not the system buffer,
    // which holds the input bytes.
    auto* state = irp->MdlAddress != nullptr
                      ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                      : nullptr;
    if (state == nullptr)
        return {irp, STATUS_NO_MEMORY, 0};
    const auto* bytes = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // Each input write is recorded in full. `dpsInput` itself stays as SetDpsInput left it.
    b.dpsInputWrites.emplace_back(bytes, bytes + p.InputBufferLength);
    *state = b.dpsInputState;
    return {irp, STATUS_SUCCESS, 1};
}

NTSTATUS V5Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    const auto* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const unsigned kind = extension->kind;
    std::optional<Completion> done;
    std::vector<PIRP> cancelled;
    std::vector<Completion> more;
    NTSTATUS result = STATUS_SUCCESS;
    {
        // Every decision is made under the mutex. Completions are carried out after the block, in
        // order: cancelled reads first, then reads fed by echo, then this request.
        std::lock_guard lock(V5().mutex);
        V5Board& b = V5().boards[extension->board];
        switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
            done = Completion{irp, V5Create(b, kind, stack), 0};
            break;
        case IRP_MJ_CLEANUP:
            // Cleanup of a Service handle takes that handle's own waiting reads and cancels them.
            // Claims and handle counts wait for IRP_MJ_CLOSE.
            if (static_cast<V5Device>(kind) == V5Device::Service) {
                while (PIRP waiting = TakeWaitingRead(b, stack->FileObject))
                    cancelled.push_back(waiting);
            }
            done = Completion{irp, STATUS_SUCCESS, 0};
            break;
        case IRP_MJ_CLOSE:
            V5Close(b, kind, stack->FileObject);
            done = Completion{irp, STATUS_SUCCESS, 0};
            break;
        case IRP_MJ_READ:
            // Zero-length reads succeed with 0 bytes on every device before any per-device code
            // runs.
            if (stack->Parameters.Read.Length == 0) {
                done = Completion{irp, STATUS_SUCCESS, 0};
                break;
            }
            switch (static_cast<V5Device>(kind)) {
            case V5Device::Service: result = ServiceRead(b, device, irp, &done); break;
            case V5Device::DpData: done = DpDataRead(b, irp, stack); break;
            case V5Device::DpsInput: done = DpsRead(irp, stack, b.dpsInput, b.dpsInputState); break;
            case V5Device::DpsOutput: done = DpsRead(irp, stack, b.dpsOutput, b.dpsOutputState); break;
            case V5Device::Board:
                // Reading the board device returns board info from offset 0, as much as fits.
                done = Completion{irp, STATUS_SUCCESS,
                                  CopyOut(irp->AssociatedIrp.SystemBuffer, stack->Parameters.Read.Length, b.boardInfo, 0)};
                break;
            }
            break;
        case IRP_MJ_WRITE:
            switch (static_cast<V5Device>(kind)) {
            case V5Device::Service: ServiceWrite(b, irp, stack->Parameters.Write.Length, &done, &more); break;
            case V5Device::DpData: done = DpDataWriteRequest(b, irp, stack); break;
            case V5Device::Board: done = Completion{irp, STATUS_NOT_IMPLEMENTED, 0}; break;
            // Writes to the DP-slave devices succeed with 0 bytes and are not recorded.
            default: done = Completion{irp, STATUS_SUCCESS, 0}; break;
            }
            break;
        case IRP_MJ_DEVICE_CONTROL:
            switch (static_cast<V5Device>(kind)) {
            case V5Device::Service: done = ServiceControl(b, irp, stack); break;
            case V5Device::Board: done = BoardControl(b, irp, stack); break;
            case V5Device::DpsInput: done = DpsInputControl(b, irp, stack); break;
            default: done = Completion{irp, STATUS_INVALID_DEVICE_REQUEST, 0}; break;
            }
            break;
        default:
            done = Completion{irp, STATUS_INVALID_DEVICE_REQUEST, 0};
            break;
        }
    }
    for (PIRP waiting : cancelled)
        Complete(waiting, STATUS_CANCELLED, 0);
    for (const Completion& other : more)
        Complete(other.irp, other.status, other.information);
    // `done` is empty only when ServiceRead queued the read; the IRP then belongs to
    // `waitingReads`, and `result` is STATUS_PENDING.
    if (!done)
        return result;
    const NTSTATUS status = done->status;
    Complete(done->irp, done->status, done->information);
    // A read marked pending must return STATUS_PENDING even when it was just completed as
    // cancelled; otherwise the completion status is returned.
    return result == STATUS_PENDING ? STATUS_PENDING : status;
}

// Called with the mutex held. Device objects and links go first, then the directories, and the
// assignment resets every field, `present` included.
void DeleteV5Board(V5Board& b)
{
    for (CreatedDevice& created : b.devices)
        DeleteNamedDevice(created);
    CloseDirectories(b.directories);
    b = V5Board{};
}

void V5Unload(PDRIVER_OBJECT)
{
    std::lock_guard lock(V5().mutex);
    for (V5Board& b : V5().boards) {
        if (b.present)
            DeleteV5Board(b);
    }
    V5().driver = nullptr;
}

NTSTATUS V5Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // V5Dispatch serves all six major functions registered here.
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL})
        driver->MajorFunction[major] = V5Dispatch;
    driver->DriverUnload = V5Unload;
    std::lock_guard lock(V5().mutex);
    V5().driver = driver;
    return STATUS_SUCCESS;
}

// Runs `f` on a board under the mutex and returns its result by value, so accessors hand back
// copies taken while the lock is held. Any board number works, present or not.
template <class F>
auto WithBoard(UCHAR board, F f)
{
    std::lock_guard lock(V5().mutex);
    return f(V5().boards[board]);
}

} // namespace

// ---- V5 double ----
namespace v5double {

// Registers V5Entry under the double's service name. AddBoard fails until this has set `driver`.
NTSTATUS Load() { return plat::kernel::LoadBuiltinDriver(kV5DoubleService, V5Entry); }

void Unload() { plat::kernel::UnloadDriver(kV5DoubleService); }

// Needs a loaded driver and a board number not yet present. The mode picks which of the five
// devices are created. Directories that fail are tolerated, but any device that fails removes the
// whole board and returns that status.
NTSTATUS AddBoard(UCHAR board, ULONG operationMode)
{
    std::lock_guard lock(V5().mutex);
    V5Board& b = V5().boards[board];
    if (V5().driver == nullptr || b.present)
        return STATUS_INVALID_DEVICE_STATE;
    b.present = true;
    b.mode = operationMode;
    b.directories = CreateBoardDirectories(board);
    for (unsigned kind = 0; kind < kV5DeviceCount; ++kind) {
        if (!DeviceInMode(kind, operationMode))
            continue;
        // The board device sits directly under Board<n>; the other four sit under Pb0.
        const bool channel = static_cast<V5Device>(kind) != V5Device::Board;
        const auto [deviceName, linkName] = BoardDeviceNames(board, LeafName(kind), channel);
        const NTSTATUS status =
            CreateNamedDevice(V5().driver, deviceName, linkName, kind, board, &b.devices[kind]);
        if (!NT_SUCCESS(status)) {
            DeleteV5Board(b);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Returns a copy of every recorded service write, in arrival order.
std::vector<Bytes> ServiceWrites(UCHAR board)
{
    return WithBoard(board, [](V5Board& b) { return b.serviceWrites; });
}

std::vector<DpDataWrite> DpDataWrites(UCHAR board)
{
    return WithBoard(board, [](V5Board& b) { return b.dpDataWrites; });
}

std::vector<Bytes> DpsInputWrites(UCHAR board)
{
    return WithBoard(board, [](V5Board& b) { return b.dpsInputWrites; });
}

std::optional<service_timeouts> Timeouts(UCHAR board)
{
    return WithBoard(board, [](V5Board& b) { return b.timeouts; });
}

unsigned Opens(UCHAR board, V5Device device)
{
    return WithBoard(board, [device](V5Board& b) { return b.opens[Index(device)]; });
}

unsigned OpenHandles(UCHAR board, V5Device device)
{
    return WithBoard(board, [device](V5Board& b) { return b.openHandles[Index(device)]; });
}

std::vector<ACCESS_MASK> CreateAccess(UCHAR board, V5Device device)
{
    return WithBoard(board, [device](V5Board& b) { return b.createAccess[Index(device)]; });
}

std::vector<std::pair<UCHAR, USHORT>> DataRequests(UCHAR board)
{
    return WithBoard(board, [](V5Board& b) { return b.dataRequests; });
}

// The block goes to the oldest waiting read if one can be taken, and that read is completed after
// the mutex is released; otherwise the block waits in the queue.
void QueueServiceBlock(UCHAR board, const Bytes& block)
{
    std::optional<Completion> done;
    {
        std::lock_guard lock(V5().mutex);
        V5Board& b = V5().boards[board];
        b.serviceBlocks.push_back(block);
        if (PIRP waiting = TakeWaitingRead(b, nullptr))
            done = DeliverBlock(b, waiting);
    }
    if (done)
        Complete(done->irp, done->status, done->information);
}

// Every later service write fails with this status until it is set back to STATUS_SUCCESS.
void SetServiceWriteStatus(UCHAR board, NTSTATUS status)
{
    WithBoard(board, [status](V5Board& b) { b.writeStatus = status; });
}

// Only affects later writes; blocks already queued keep their data.
void SetEcho(UCHAR board, bool on, bool record)
{
    WithBoard(board, [on, record](V5Board& b) {
        b.echo = on;
        b.recordEchoed = record;
    });
}

// Every later service read completes at once with this status until it is reset.
void SetServiceReadStatus(UCHAR board, NTSTATUS status)
{
    WithBoard(board, [status](V5Board& b) { b.readStatus = status; });
}

// A length above the struct size is cut to it when answering.
void SetTimeoutsAnswerLength(UCHAR board, ULONG length)
{
    WithBoard(board, [length](V5Board& b) { b.timeoutsAnswerLength = length; });
}

// Passing STATUS_SUCCESS clears a pending injection.
void FailNextOpen(UCHAR board, V5Device device, NTSTATUS status)
{
    WithBoard(board, [device, status](V5Board& b) { b.failNextOpen[Index(device)] = status; });
}

// Board info is the bytes of `text` without a terminator, served both to get-data and to reads of
// the board device.
void SetBoardInfo(UCHAR board, const std::string& text)
{
    WithBoard(board, [&text](V5Board& b) { b.boardInfo.assign(text.begin(), text.end()); });
}

// Get-data serves SERIAL_NUMBER_SIZE bytes copied from this value.
void SetSerialNumber(UCHAR board, ULONG serial)
{
    WithBoard(board, [serial](V5Board& b) { b.serial = serial; });
}

void SetDataStatus(UCHAR board, NTSTATUS status)
{
    WithBoard(board, [status](V5Board& b) { b.dataStatus = status; });
}

// Replaces the image that DpData reads serve; DpData writes don't change it.
void SetProcessImage(UCHAR board, const Bytes& image)
{
    WithBoard(board, [&image](V5Board& b) { b.processImage = image; });
}

void SetDpDataStatus(UCHAR board, NTSTATUS status)
{
    WithBoard(board, [status](V5Board& b) { b.dpDataStatus = status; });
}

// The state byte is appended to every non-empty DpsOutput read.
void SetDpsOutput(UCHAR board, const Bytes& data, UCHAR state)
{
    WithBoard(board, [&data, state](V5Board& b) {
        b.dpsOutput = data;
        b.dpsOutputState = state;
    });
}

// The state byte goes both into DpsInput reads and into the reply to the set-input ioctl.
void SetDpsInput(UCHAR board, const Bytes& data, UCHAR state)
{
    WithBoard(board, [&data, state](V5Board& b) {
        b.dpsInput = data;
        b.dpsInputState = state;
    });
}

} // namespace v5double

} // namespace kravel::testing
