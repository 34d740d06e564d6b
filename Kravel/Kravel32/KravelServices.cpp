// Service blocks: one write carries header and data, one read returns one
// block or none.
#include "Kravel/Kravel32/KravelInternal.h"
#include "Kravel/Kravel32/KravelSendRules.h"
#include "Kravel/Kravel32/KravelSystem.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"

#include <cstring>
#include <memory>
#include <new>

namespace kravel {
namespace {

constexpr USHORT kNotOpen = static_cast<USHORT>(E_IF_NOT_OPEN);

std::unique_ptr<UCHAR[]> AllocateBlock(size_t size) { return std::unique_ptr<UCHAR[]>(new (std::nothrow) UCHAR[size]); }

// Splits a block read back into the caller's header and data. A block must
// hold its 8-byte header and fit the room the read was given; anything else
// came from a misbehaving server and is refused rather than wrapped.
USHORT DeliverBlock(const UCHAR* block, DWORD bytes, service_descr* header, UCHAR* data, USHORT* length)
{
    if (bytes == 0) {
        *length = 0;
        return KRAVEL_NO_BLOCK;
    }
    if (bytes < SERVICE_DESCR_SIZE || bytes - SERVICE_DESCR_SIZE > *length) {
        *length = 0;
        SetLastError(ERROR_INVALID_DATA);
        return FailedCallResult();
    }
    std::memcpy(header, block, SERVICE_DESCR_SIZE);
    header->comm_ref &= 0x00FF;
    *length = static_cast<USHORT>(bytes - SERVICE_DESCR_SIZE);
    std::memcpy(data, block + SERVICE_DESCR_SIZE, *length);
    return KRAVEL_BLOCK;
}

} // namespace

USHORT ReadServiceBlock(HANDLE handle, service_descr* header, UCHAR* data, USHORT* length)
{
    const DWORD room = DWORD{*length} + SERVICE_DESCR_SIZE;
    auto block = AllocateBlock(room);
    if (!block)
        return API_ERR_GENERAL;
    DWORD bytes = 0;
    if (!ReadFile(handle, block.get(), room, &bytes, nullptr))
        return FailedCallResult();
    return DeliverBlock(block.get(), bytes, header, data, length);
}

} // namespace kravel

using namespace kravel;

extern "C" {

KRAVEL_API USHORT kolma_write_service(HANDLE handle, service_descr* header, UCHAR* data)
{
    const SendLength rule = PrepareServiceBlock(*header, data);
    if (rule.code != 0)
        return rule.code;
    const DWORD size = SERVICE_DESCR_SIZE + rule.length;
    auto block = AllocateBlock(size);
    if (!block)
        return API_ERR_GENERAL;
    std::memcpy(block.get(), header, SERVICE_DESCR_SIZE);
    if (rule.length != 0)
        std::memcpy(block.get() + SERVICE_DESCR_SIZE, data, rule.length);
    DWORD written = 0;
    if (!WriteFile(handle, block.get(), size, &written, nullptr))
        return FailedCallResult();
    return API_OK;
}

KRAVEL_API USHORT kravel_snd_req_res(UCHAR board, service_descr* header, UCHAR* data)
{
    const HANDLE handle = BoardHandle(board, kServiceSend);
    if (handle == nullptr)
        return kNotOpen;
    return kolma_write_service(handle, header, data);
}

KRAVEL_API USHORT kolma_snd_req_res(service_descr* header, UCHAR* data)
{
    return kravel_snd_req_res(State().currentBoard, header, data);
}

KRAVEL_API USHORT kolma_read_service(HANDLE handle, service_descr* header, UCHAR* data, USHORT* length)
{
    return ReadServiceBlock(handle, header, data, length);
}

KRAVEL_API USHORT kravel_rcv_con_ind(UCHAR board, service_descr* header, UCHAR* data, USHORT* length)
{
    const HANDLE handle = BoardHandle(board, kServiceReceive);
    if (handle == nullptr)
        return kNotOpen;
    return ReadServiceBlock(handle, header, data, length);
}

KRAVEL_API USHORT kolma_rcv_con_ind(service_descr* header, UCHAR* data, USHORT* length)
{
    return kravel_rcv_con_ind(State().currentBoard, header, data, length);
}

KRAVEL_API USHORT kolma_read_multi(service_descr* header, UCHAR* data, USHORT* length, ULONG count,
                                   HANDLE* handles)
{
    static_assert(sizeof(ULONG64) == 8);
    const DWORD room = DWORD{*length} + SERVICE_DESCR_SIZE;
    auto block = AllocateBlock(room);
    if (!block)
        return API_ERR_GENERAL;
    const size_t inputSize = size_t{count} * sizeof(ULONG64);
    if (inputSize > 0xFFFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FailedCallResult();
    }
    // The server takes 8-byte handle values; a 32-bit process widens its own.
    std::unique_ptr<ULONG64[]> wide;
    const void* input = handles;
    if (State().wow64) {
        wide.reset(new (std::nothrow) ULONG64[count == 0 ? 1 : count]);
        if (!wide)
            return API_ERR_GENERAL;
        for (ULONG i = 0; i < count; ++i)
            wide[i] = static_cast<ULONG64>(reinterpret_cast<uintptr_t>(handles[i]));
        input = wide.get();
    }
    DWORD bytes = 0;
    if (!DeviceIoControl(handles[0], IOCTL_KOLMA_READ_MULTI, const_cast<void*>(input), static_cast<DWORD>(inputSize),
                         block.get(), room, &bytes, nullptr))
        return FailedCallResult();
    return DeliverBlock(block.get(), bytes, header, data, length);
}

} // extern "C"
