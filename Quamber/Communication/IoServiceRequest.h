// A service block the driver has not taken yet: kept in the deferred list
// (ordinary boards, written again by the worker) or the pending list
// (gateway boards, whose overlapped write has not completed), both oldest
// first.
#pragma once

#include "Include/DpServiceBlocks.h"
#include "Platform/Win32/DeviceIo.h"

struct TioServiceRequest {
    TioServiceRequest* next = nullptr;
    LONG commRef = -1;        // the communication reference, -1 for none
    OVERLAPPED overlapped{};  // gateway boards: the write's state, no event
    ULONG length = 0;
    dp_service_block block{};
};

// Still running: the driver may write into the record's OVERLAPPED.
inline bool IoServiceRequestInProgress(const TioServiceRequest& request)
{
    return !HasOverlappedIoCompleted(&request.overlapped);
}

// A singly linked list with head and tail; it owns its records.
class TioServiceRequestList {
public:
    TioServiceRequestList() = default;
    ~TioServiceRequestList();
    TioServiceRequestList(const TioServiceRequestList&) = delete;
    TioServiceRequestList& operator=(const TioServiceRequestList&) = delete;

    bool IsEmpty() const { return m_head == nullptr; }
    TioServiceRequest* Head() const { return m_head; }
    ULONG Count() const;
    void PushBack(TioServiceRequest* request);
    // The head taken out (null when empty); the caller owns it.
    TioServiceRequest* PopFront();
    // The first record of the reference taken out, or null.
    TioServiceRequest* RemoveFirstOf(LONG commRef);

private:
    TioServiceRequest* m_head = nullptr;
    TioServiceRequest* m_tail = nullptr;
};

// A record whose write may still complete into it is never freed: it is
// kept here for the life of the process.
void IoAbandonServiceRequest(TioServiceRequest* request);
