#include "Platform/Win32/Handles.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace plat::win32 {
namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<HANDLE, std::shared_ptr<HandleObject>> objects;
    // Handle values are multiples of 4 and never reused within a process, so
    // a stale handle can never reach a newer object.
    uintptr_t next = 0x100;
};

// Never destroyed: threads may close handles while the process exits.
Table& TheTable()
{
    static Table* table = new Table;
    return *table;
}

struct Waits {
    std::mutex mutex;
    plat::clock::Condition condition;
};

Waits& TheWaits()
{
    static Waits* waits = new Waits;
    return *waits;
}

} // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> object)
{
    Table& t = TheTable();
    std::lock_guard lock(t.mutex);
    HANDLE handle = reinterpret_cast<HANDLE>(t.next);
    t.next += 4;
    t.objects.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle)
{
    Table& t = TheTable();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(handle);
    return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle)
{
    Table& t = TheTable();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(handle);
    if (it == t.objects.end())
        return nullptr;
    std::shared_ptr<HandleObject> object = std::move(it->second);
    t.objects.erase(it);
    return object;
}

std::mutex& WaitMutex() { return TheWaits().mutex; }
plat::clock::Condition& WaitCondition() { return TheWaits().condition; }
void NotifyWaiters() { TheWaits().condition.NotifyAll(); }

} // namespace plat::win32

BOOL CloseHandle(HANDLE handle)
{
    std::shared_ptr<plat::win32::HandleObject> object = plat::win32::RemoveHandle(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->OnHandleClosed();
    return TRUE;
}
