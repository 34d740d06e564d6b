#include "Platform/Com/GlobalMemory.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Com/detail/ComAlloc.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

struct Block {
    bool moveable = false;
    char* data = nullptr;   // null for an empty movable block
    size_t size = 0;
    size_t capacity = 0;
    ULONG locks = 0;
};

// Every live block by handle. A movable block's handle is the address of its
// Block record, a fixed block's handle is its data address: both are live
// heap addresses, so they never collide.
struct Registry {
    std::mutex mutex;
    std::unordered_map<HGLOBAL, std::unique_ptr<Block>> blocks;
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry;   // lives as long as the process
    return *registry;
}

Block* Find(Registry& r, HGLOBAL h)
{
    auto it = r.blocks.find(h);
    return it == r.blocks.end() ? nullptr : it->second.get();
}

bool Resize(Block& b, size_t bytes)
{
    if (bytes <= b.capacity && b.data) {
        if (bytes > b.size)
            std::memset(b.data + b.size, 0, bytes - b.size);
        b.size = bytes;
        return true;
    }
    char* data = static_cast<char*>(plat::com::detail::Reallocate(b.data, bytes));
    if (!data)
        return false;
    if (bytes > b.size)
        std::memset(data + b.size, 0, bytes - b.size);
    b.data = data;
    b.size = bytes;
    b.capacity = bytes;
    return true;
}

HGLOBAL Fail(DWORD error)
{
    SetLastError(error);
    return nullptr;
}

} // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes)
{
    auto block = std::make_unique<Block>();
    block->moveable = (flags & GMEM_MOVEABLE) != 0;
    if (bytes > 0 || !block->moveable) {
        block->data = static_cast<char*>(plat::com::detail::AllocateZeroed(bytes));
        if (!block->data)
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        block->size = block->capacity = bytes;
    }
    HGLOBAL handle = block->moveable ? static_cast<HGLOBAL>(block.get()) : static_cast<HGLOBAL>(block->data);
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.blocks.emplace(handle, std::move(block));
    return handle;
}

LPVOID GlobalLock(HGLOBAL h)
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    Block* b = Find(r, h);
    if (!b)
        return Fail(ERROR_INVALID_HANDLE);
    if (!b->moveable)
        return b->data;
    if (b->size == 0)
        return Fail(ERROR_DISCARDED);
    ++b->locks;
    return b->data;
}

BOOL GlobalUnlock(HGLOBAL h)
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    Block* b = Find(r, h);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (b->locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    if (--b->locks > 0)
        return TRUE;
    SetLastError(ERROR_SUCCESS);
    return FALSE;
}

SIZE_T GlobalSize(HGLOBAL h)
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    Block* b = Find(r, h);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (b->size == 0)
        SetLastError(ERROR_SUCCESS);
    return b->size;
}

HGLOBAL GlobalFree(HGLOBAL h)
{
    std::unique_ptr<Block> block;
    {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        auto it = r.blocks.find(h);
        if (it == r.blocks.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return h;
        }
        block = std::move(it->second);
        r.blocks.erase(it);
    }
    plat::com::detail::Free(block->data);
    return nullptr;
}

HGLOBAL GlobalReAlloc(HGLOBAL h, SIZE_T bytes, UINT flags)
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.blocks.find(h);
    if (it == r.blocks.end())
        return Fail(ERROR_INVALID_HANDLE);
    Block& b = *it->second;
    if (flags & GMEM_MODIFY)
        return h;
    const bool mayMove = b.moveable ? b.locks == 0 : (flags & GMEM_MOVEABLE) != 0;
    if (bytes > b.capacity && !mayMove)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (b.moveable && bytes == 0) {
        if (b.locks > 0)
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        plat::com::detail::Free(b.data);
        b.data = nullptr;
        b.size = b.capacity = 0;
        return h;
    }
    if (!Resize(b, bytes))
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (b.moveable || b.data == h)
        return h;
    // A fixed block that moved is known by its new address.
    std::unique_ptr<Block> moved = std::move(it->second);
    r.blocks.erase(it);
    HGLOBAL handle = moved->data;
    r.blocks.emplace(handle, std::move(moved));
    return handle;
}
