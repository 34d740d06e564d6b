#include "Quamber/Framework/CmObject.h"

#include "Quamber/Framework/CmDebug.h"

#include <cstdlib>
#include <limits>
#include <new>

ULONG CCmObject::AddRef()
{
    return static_cast<ULONG>(m_refs.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG CCmObject::Release()
{
    LONG now = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (now > 0)
        return static_cast<ULONG>(now);
    if (now < 0) {
        // A release without a matching reference: put the count back to 0
        // unless another thread changed it meanwhile.
        m_refs.compare_exchange_strong(now, 0, std::memory_order_relaxed);
        CM_ASSERT(false, "Release of an object that holds no reference");
        return 0;
    }
    m_refs.store(1, std::memory_order_relaxed);
    FinalRelease();
    delete this;
    return 0;
}

void* CCmObject::operator new(size_t size)
{
    void* block = ::operator new(size, std::nothrow);
    if (!block)
        throw CCmCodeException(E_OUTOFMEMORY);
    return block;
}

void CCmObject::operator delete(void* block) noexcept
{
    ::operator delete(block);
}

void* CmAlloc(size_t bytes)
{
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (!block)
        throw CCmCodeException(E_OUTOFMEMORY);
    return block;
}

void* CmAllocArray(size_t count, size_t size)
{
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size)
        throw CCmCodeException(E_OUTOFMEMORY);
    return CmAlloc(count * size);
}

void CmFree(void* block) noexcept
{
    std::free(block);
}
