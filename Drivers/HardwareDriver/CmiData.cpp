// The controller interface's service block transfer (request and
// confirmation areas; results are interface codes, cmi_read gives 1 for a
// delivered block) and the data objects with their lock protocol: find the
// object's descriptor (the walk stays inside the usable DPRAM), take the host
// lock (0xF0, then 0x0F while the controller's lock stays 0, else E_IF_BUSY),
// copy with every offset and length checked against the object and the DPRAM,
// release.
#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {
namespace {

// Each descriptor-table entry spans ten bytes: the id at byte 0, the controller's lock at byte 2,
// the host's lock at byte 3, the object's size as a 16-bit value at byte 4 and its controller
// address as a 32-bit value at byte 6.
constexpr ULONG kDescriptorSize = 10;
// These values go into the host's lock byte in turn: kHostAsks first, then kHostHolds if the
// controller's lock is still 0. Writing 0 releases the lock.
constexpr UCHAR kHostAsks = 0xF0;
constexpr UCHAR kHostHolds = 0x0F;

// Whether [offset, offset + length) lies inside the usable DPRAM.
bool InsideDpram(CtrlExt* c, ULONG offset, ULONG length)
{
    // The check compares against UsableSize - offset rather than offset + length, so a huge length
    // cannot wrap the sum. For example, UsableSize 0x1000, offset 0xFF0 and length 0x20 fail,
    // since only 0x10 bytes remain.
    return offset < c->UsableSize && length <= c->UsableSize - offset;
}

void CopyFromDpram(CtrlExt* c, ULONG offset, PUCHAR to, ULONG length)
{
    // This reads byte by byte through DpramRead8, so the caller checks the whole range with
    // InsideDpram first.
    for (ULONG i = 0; i < length; ++i)
        to[i] = DpramRead8(c, offset + i);
}

void CopyToDpram(CtrlExt* c, ULONG offset, const UCHAR* from, ULONG length)
{
    for (ULONG i = 0; i < length; ++i)
        DpramWrite8(c, offset + i, from[i]);
}

// A translated header address; 0 means the structure is missing.
bool HeaderAddress(CtrlExt* c, ULONG headerOffset, ULONG* offset)
{
    // The header holds controller addresses, which cmi_translate turns into DPRAM offsets. The
    // result is not range-checked here, so each caller checks it with InsideDpram.
    ULONG address = DpramRead32(c, headerOffset);
    if (!address)
        return false;
    *offset = cmi_translate(c, address);
    return true;
}

ULONG EntryField8(CtrlExt* c, ULONG entry, ULONG field) { return DpramRead8(c, entry + field); }

// The descriptor with the id, walking to the end mark. The walk itself stays
// inside the usable DPRAM.
ULONG FindDescriptor(CtrlExt* c, UCHAR id, ULONG* entry)
{
    ULONG at;
    if (!HeaderAddress(c, dpram::HDR_DESCRIPTOR_TABLE, &at))
        return E_IF_FATAL_ERROR;
    // The walk stops at the first entry that no longer fits. A table without an end mark therefore
    // ends as not supported instead of running past the usable DPRAM.
    for (; InsideDpram(c, at, kDescriptorSize); at += kDescriptorSize) {
        UCHAR entryId = DpramRead8(c, at);
        // An id of 0 marks the end of the table. If ids repeat, the first matching entry wins.
        if (entryId == 0)
            return E_IF_NOT_SUPPORTED;
        if (entryId == id) {
            *entry = at;
            return 0;
        }
    }
    return E_IF_NOT_SUPPORTED;
}

ULONG LockDescriptor(CtrlExt* c, ULONG entry)
{
    // A nonzero controller lock byte means the controller holds the object, so the host backs off
    // at once without touching its own byte.
    if (EntryField8(c, entry, 2))
        return E_IF_BUSY;
    // The claim takes two steps: announce with kHostAsks and recheck the controller, then hold
    // with kHostHolds and recheck again. If the controller's lock shows up at either check, the
    // host byte is cleared and E_IF_BUSY is returned.
    DpramWrite8(c, entry + 3, kHostAsks);
    if (!EntryField8(c, entry, 2)) {
        DpramWrite8(c, entry + 3, kHostHolds);
        if (!EntryField8(c, entry, 2))
            return 0;
    }
    DpramWrite8(c, entry + 3, 0);
    return E_IF_BUSY;
}

void ReleaseDescriptor(CtrlExt* c, ULONG entry) { DpramWrite8(c, entry + 3, 0); }

ULONG ObjectSize(CtrlExt* c, ULONG entry) { return DpramRead16(c, entry + 4); }
ULONG ObjectOffset(CtrlExt* c, ULONG entry) { return cmi_translate(c, DpramRead32(c, entry + 6)); }

} // namespace

ULONG cmi_wait_for_controller(CtrlExt* c)
{
    // This polls until the controller clears the pending flag. A nonzero controller error byte
    // ends the wait at once with that byte as the code, and the deadline gives E_IF_NO_CNTRL_RES.
    Deadline deadline(dpram::HANDSHAKE_TIMEOUT_MS);
    while (DpramRead8(c, dpram::HDR_REQ_PENDING)) {
        if (UCHAR error = DpramRead8(c, dpram::HDR_CONTROLLER_ERROR))
            return error;
        if (deadline.Expired()) {
            DbgPrint("Tavlon/cmi_wait_for_controller() - TIMEOUT no controller reponse 0x%x\n",
                     DpramRead8(c, dpram::HDR_CONTROLLER_ERROR));
            return E_IF_NO_CNTRL_RES;
        }
        PollPause();
    }
    return 0;
}

ULONG cmi_write(CtrlExt* c, const UCHAR* block, ULONG length)
{
    ULONG headerAt, dataAt;
    // Both area addresses come from the header, and a 0 address in either gives E_IF_FATAL_ERROR.
    if (!HeaderAddress(c, dpram::HDR_REQ_HEADER_ADDR, &headerAt) || !HeaderAddress(c, dpram::HDR_REQ_DATA_ADDR, &dataAt))
        return E_IF_FATAL_ERROR;
    // The block must hold at least the service descriptor; every byte after it is request data.
    if (!block || length < SERVICE_DESCR_SIZE)
        return E_IF_NO_BUFFER;
    if (!InsideDpram(c, headerAt, SERVICE_DESCR_SIZE)) {
        DbgPrint("cmi_write - Sdb - error\n");
        return E_IF_INVALID_OFFSET;
    }
    CopyToDpram(c, headerAt, block, SERVICE_DESCR_SIZE);
    // The header and its length are written before the data is checked. The pending flag is only
    // set once the data fits too, so a refused data part never signals the controller.
    DpramWrite16(c, dpram::HDR_REQ_HEADER_LENGTH, SERVICE_DESCR_SIZE);

    const ULONG dataLength = length - SERVICE_DESCR_SIZE;
    // MaxRequestDataLength bounds the data separately from the DPRAM range check below.
    if (dataLength > c->MaxRequestDataLength)
        return E_IF_INVALID_DATA_SIZE;
    if (!InsideDpram(c, dataAt, dataLength)) {
        DbgPrint("cmi_write - Data - error\n");
        return E_IF_INVALID_OFFSET;
    }
    CopyToDpram(c, dataAt, block + SERVICE_DESCR_SIZE, dataLength);
    DpramWrite16(c, dpram::HDR_REQ_DATA_LENGTH, static_cast<USHORT>(dataLength));
    // Pending is set before the interrupt, so the flag is already up when the controller is
    // signalled. It is cleared after the wait whatever the outcome.
    DpramWrite8(c, dpram::HDR_REQ_PENDING, 1);
    irq_to_cntrl(c, dpram::CMD_REQUEST);
    ULONG wait = cmi_wait_for_controller(c);
    DpramWrite8(c, dpram::HDR_REQ_PENDING, 0);
    if (wait) {
        // On a failed wait, the controller is marked free again and the retry count is reset
        // before the error is returned. The result byte is left untouched.
        InterlockedExchange(&c->ControllerFree, 1u);
        c->WriteRetry = 0;
        return wait;
    }
    UCHAR result = DpramRead8(c, dpram::HDR_REQ_RESULT);
    DpramWrite8(c, dpram::HDR_REQ_RESULT, 0);
    // The result byte is cleared for the next request. REQUEST_RESULT_FATAL becomes
    // E_IF_FATAL_ERROR, and any other value, including 0, passes through.
    return result == dpram::REQUEST_RESULT_FATAL ? E_IF_FATAL_ERROR : result;
}

ULONG cmi_read(CtrlExt* c, PUCHAR block, PULONG length, bool takeAnyway)
{
    ULONG headerAt, dataAt;
    if (!HeaderAddress(c, dpram::HDR_CON_HEADER_ADDR, &headerAt) || !HeaderAddress(c, dpram::HDR_CON_DATA_ADDR, &dataAt))
        return E_IF_FATAL_ERROR;
    // With no confirmation waiting the function returns 0, which is distinct from 1 for a
    // delivered block.
    if (!DpramRead8(c, dpram::HDR_CON_AVAILABLE))
        return 0;
    const UCHAR error = DpramRead8(c, dpram::HDR_CONTROLLER_ERROR);
    ULONG result;
    // When the controller reports an error, the block is copied only if takeAnyway is set, and
    // then it comes back with E_IF_FATAL_ERROR.
    if (error == 0 || takeAnyway) {
        if (!InsideDpram(c, headerAt, SERVICE_DESCR_SIZE) || *length < SERVICE_DESCR_SIZE)
            return E_IF_INVALID_OFFSET;
        CopyFromDpram(c, headerAt, block, SERVICE_DESCR_SIZE);
        const ULONG dataLength = DpramRead16(c, dpram::HDR_CON_DATA_LENGTH);
        // If the buffer is too small, *length reports the data length without the header and the
        // result is E_IF_INVALID_DATA_SIZE. The confirmation is still acknowledged below.
        if (*length < dataLength + SERVICE_DESCR_SIZE) {
            *length = dataLength;
            result = E_IF_INVALID_DATA_SIZE;
        } else {
            // The early offset returns skip the acknowledgment, so the available flag stays set.
            if (!InsideDpram(c, dataAt, dataLength))
                return E_IF_INVALID_OFFSET;
            CopyFromDpram(c, dataAt, block + SERVICE_DESCR_SIZE, dataLength);
            *length = dataLength + SERVICE_DESCR_SIZE;
            result = error ? E_IF_FATAL_ERROR : 1;
        }
    } else {
        *length = 0;
        result = error == dpram::REQUEST_RESULT_FATAL ? E_IF_FATAL_ERROR : error;
    }
    // The error and available flags are cleared before the interrupt tells the controller the
    // confirmation was taken.
    DpramWrite8(c, dpram::HDR_CONTROLLER_ERROR, 0);
    DpramWrite8(c, dpram::HDR_CON_AVAILABLE, 0);
    irq_to_cntrl(c, dpram::CMD_CONFIRMATION_TAKEN);
    return result;
}

ULONG cmi_get_data_descr(CtrlExt* c, ULONG entry, ULONG offset, PULONG length, PUCHAR out)
{
    const ULONG size = ObjectSize(c, entry);
    // Reads are clipped rather than refused. For example, size 100, offset 30 and *length 80 give
    // n 80; then 100 - 80 < 30 shrinks n to 70, covering bytes 30..99. Only an offset at or past
    // the size fails.
    if (offset >= size)
        return E_IF_INVALID_DATA_SIZE;
    ULONG n = *length > size ? size : *length;
    if (size - n < offset)
        n = size - offset;
    const ULONG source = ObjectOffset(c, entry);
    // The object's address must lie within the usable DPRAM, the read range must fit inside it,
    // and source + offset must not wrap.
    if (source > c->UsableSize || !InsideDpram(c, source + offset, n) || source + offset < source) {
        DbgPrint("cmi_get_data_descr - Offset, Size - error\n");
        return E_IF_INVALID_OFFSET;
    }
    CopyFromDpram(c, source + offset, out, n);
    *length = n;
    return 0;
}

ULONG cmi_set_data_descr(CtrlExt* c, ULONG entry, ULONG offset, ULONG length, const UCHAR* data)
{
    const ULONG size = ObjectSize(c, entry);
    // Unlike reads, writes are never clipped: the whole range must fit the object. For example,
    // size 100, offset 90 and length 20 fail, since 100 - 20 < 90.
    if (offset >= size || length > size || size - length < offset)
        return E_IF_INVALID_DATA_SIZE;
    const ULONG target = ObjectOffset(c, entry);
    if (target > c->UsableSize || !InsideDpram(c, target + offset, length) || target + offset < target) {
        DbgPrint("cmi_set_data_descr - Offset, Size - error\n");
        return E_IF_INVALID_OFFSET;
    }
    CopyToDpram(c, target + offset, data, length);
    return 0;
}

ULONG cmi_get_data(CtrlExt* c, UCHAR id, ULONG offset, PULONG length, PUCHAR buffer)
{
    ULONG entry;
    // The order is find, lock, copy, release. A failed lookup or lock returns before any lock is
    // held, and the lock is released whatever the copy returned.
    if (ULONG code = FindDescriptor(c, id, &entry))
        return code;
    if (ULONG code = LockDescriptor(c, entry))
        return code;
    ULONG code = cmi_get_data_descr(c, entry, offset, length, buffer);
    ReleaseDescriptor(c, entry);
    return code;
}

ULONG cmi_set_data(CtrlExt* c, UCHAR id, ULONG offset, ULONG length, const UCHAR* data)
{
    ULONG entry;
    // This follows the same protocol as cmi_get_data, except that an out-of-range write is refused
    // instead of clipped.
    if (ULONG code = FindDescriptor(c, id, &entry))
        return code;
    if (ULONG code = LockDescriptor(c, entry))
        return code;
    ULONG code = cmi_set_data_descr(c, entry, offset, length, data);
    ReleaseDescriptor(c, entry);
    return code;
}

} // namespace tavlon
