/*
 * Service records are kept in a singly linked list that TioServiceRequestList owns, chained
 * through each record's next field. Records whose overlapped write may still complete are moved to
 * one list for the whole process instead of being freed.
 */
#include "Quamber/Communication/IoServiceRequest.h"

#include <mutex>
#include <vector>

TioServiceRequestList::~TioServiceRequestList()
{
    // Each record is freed unless its write is still running; a running one is abandoned.
    while (TioServiceRequest* request = PopFront()) {
        if (IoServiceRequestInProgress(*request))
            IoAbandonServiceRequest(request);
        else
            delete request;
    }
}

ULONG TioServiceRequestList::Count() const
{
    ULONG count = 0;
    for (const TioServiceRequest* r = m_head; r; r = r->next)
        ++count;
    return count;
}

void TioServiceRequestList::PushBack(TioServiceRequest* request)
{
    request->next = nullptr;
    if (m_tail)
        m_tail->next = request;
    else
        m_head = request;
    m_tail = request;
}

TioServiceRequest* TioServiceRequestList::PopFront()
{
    TioServiceRequest* request = m_head;
    if (!request)
        return nullptr;
    m_head = request->next;
    if (!m_head)
        m_tail = nullptr;
    request->next = nullptr;
    return request;
}

TioServiceRequest* TioServiceRequestList::RemoveFirstOf(LONG commRef)
{
    TioServiceRequest* previous = nullptr;
    for (TioServiceRequest* r = m_head; r; previous = r, r = r->next) {
        if (r->commRef != commRef)
            continue;
        (previous ? previous->next : m_head) = r->next;
        // When the match is the tail, the tail moves back to the previous record, or to null when
        // the list becomes empty.
        if (m_tail == r)
            m_tail = previous;
        r->next = nullptr;
        return r;
    }
    return nullptr;
}

void IoAbandonServiceRequest(TioServiceRequest* request)
{
    static std::mutex mutex;
    // Allocated with new and never deleted, so the list survives static destruction. The mutex
    // serializes callers on different threads.
    static auto* abandoned = new std::vector<TioServiceRequest*>;
    std::lock_guard<std::mutex> lock(mutex);
    abandoned->push_back(request);
}
