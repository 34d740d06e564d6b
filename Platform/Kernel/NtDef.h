// Basic kernel types: IRQL and processor mode, lists, counted strings,
// object attributes, the I/O status block, memory helpers and interlocked
// operations. Plain structures as the drivers expect them.
#pragma once

#include "Include/IoControlCodes.h"
#include "Platform/Base/Guid.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/WinTypes.h"
#include "Platform/Kernel/AccessRights.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#define NTAPI

using CCHAR = char;
using CSHORT = int16_t;
using PCHAR = char*;
using PCSTR = const char*;
using PUCHAR = uint8_t*;
using PUSHORT = uint16_t*;
using PULONG = uint32_t*;
using PLONG = int32_t*;
using PULONG_PTR = uintptr_t*;
using PBOOLEAN = uint8_t*;
using PHANDLE = HANDLE*;
using PSIZE_T = size_t*;
using PLARGE_INTEGER = LARGE_INTEGER*;
using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = LARGE_INTEGER*;
using PWCHAR = char16_t*;
using PGUID = GUID*;
using LPCGUID = const GUID*;
using PACCESS_MASK = ACCESS_MASK*;

using KIRQL = uint8_t;
using PKIRQL = KIRQL*;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL LOW_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
// Device interrupt levels lie between DISPATCH_LEVEL and PROFILE_LEVEL.
inline constexpr KIRQL PROFILE_LEVEL = 27;
inline constexpr KIRQL CLOCK_LEVEL = 28;
inline constexpr KIRQL HIGH_LEVEL = 31;

using KPROCESSOR_MODE = CCHAR;
enum MODE : CCHAR { KernelMode = 0, UserMode = 1 };

using KAFFINITY = ULONG_PTR;

// ---- Doubly and singly linked lists ----
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

struct SINGLE_LIST_ENTRY {
    SINGLE_LIST_ENTRY* Next;
};
using PSINGLE_LIST_ENTRY = SINGLE_LIST_ENTRY*;

#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry)
{
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}
inline void PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry)
{
    entry->Next = head->Next;
    head->Next = entry;
}
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head)
{
    PSINGLE_LIST_ENTRY first = head->Next;
    if (first)
        head->Next = first->Next;
    return first;
}

// ---- Counted strings: lengths in bytes, no terminator required ----
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using ANSI_STRING = STRING;
using PANSI_STRING = STRING*;
using PSTRING = STRING*;
using PCANSI_STRING = const STRING*;

// A UNICODE_STRING over a u"..." literal.
#define RTL_CONSTANT_STRING(s) \
    UNICODE_STRING{static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), const_cast<PWSTR>(s)}

// ---- Object attributes ----
inline constexpr ULONG OBJ_INHERIT = 0x002;
inline constexpr ULONG OBJ_PERMANENT = 0x010;
inline constexpr ULONG OBJ_EXCLUSIVE = 0x020;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x040;
inline constexpr ULONG OBJ_OPENIF = 0x080;
inline constexpr ULONG OBJ_OPENLINK = 0x100;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID securityDescriptor)
{
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->ObjectName = name;
    p->Attributes = attributes;
    p->SecurityDescriptor = securityDescriptor;
    p->SecurityQualityOfService = nullptr;
}

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

#define NT_INFORMATION(s) ((static_cast<ULONG>(s) >> 30) == 1)
#define NT_WARNING(s) ((static_cast<ULONG>(s) >> 30) == 2)
#define NT_ERROR(s) ((static_cast<ULONG>(s) >> 30) == 3)

// ---- Memory helpers ----
inline void RtlZeroMemory(void* destination, SIZE_T length) { std::memset(destination, 0, length); }
inline void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) { std::memset(destination, fill, length); }
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) { std::memcpy(destination, source, length); }
inline void RtlMoveMemory(void* destination, const void* source, SIZE_T length) { std::memmove(destination, source, length); }
inline bool RtlEqualMemory(const void* a, const void* b, SIZE_T length) { return std::memcmp(a, b, length) == 0; }
// Number of leading bytes that match.
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length)
{
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    SIZE_T i = 0;
    while (i < length && x[i] == y[i])
        ++i;
    return i;
}

// ---- Interlocked operations (sequentially consistent) ----
inline LONG InterlockedExchange(volatile LONG* target, LONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG InterlockedIncrement(volatile LONG* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* target, LONG value)
{
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(volatile LONG* target, LONG value) { return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(volatile LONG* target, LONG value) { return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// The 32-bit forms on unsigned values, for flags kept as ULONG.
inline ULONG InterlockedExchange(volatile ULONG* target, ULONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline ULONG InterlockedCompareExchange(volatile ULONG* target, ULONG exchange, ULONG comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline ULONG InterlockedIncrement(volatile ULONG* target) { return __atomic_add_fetch(target, 1u, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedDecrement(volatile ULONG* target) { return __atomic_sub_fetch(target, 1u, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedExchangeAdd(volatile ULONG* target, ULONG value)
{
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
// The pointer forms on typed pointers (a slot that holds one request), so
// callers need no casts to PVOID.
template <class T>
T* InterlockedExchangePointer(T* volatile* target, std::type_identity_t<T>* value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
template <class T>
T* InterlockedCompareExchangePointer(T* volatile* target, std::type_identity_t<T>* exchange,
                                     std::type_identity_t<T>* comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Plain loads and stores of shared flags that other threads change.
inline LONG ReadAcquire(const volatile LONG* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline void WriteRelease(volatile LONG* destination, LONG value) { __atomic_store_n(destination, value, __ATOMIC_RELEASE); }
inline ULONG ReadULongAcquire(const volatile ULONG* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline void WriteULongRelease(volatile ULONG* destination, ULONG value)
{
    __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}
// Counters read or cleared while others count: atomic, no ordering.
inline ULONG ReadULongNoFence(const volatile ULONG* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline void WriteULongNoFence(volatile ULONG* destination, ULONG value)
{
    __atomic_store_n(destination, value, __ATOMIC_RELAXED);
}
template <class T>
T* ReadPointerAcquire(T* const volatile* source)
{
    return __atomic_load_n(source, __ATOMIC_ACQUIRE);
}
template <class T>
void WritePointerRelease(T* volatile* destination, std::type_identity_t<T>* value)
{
    __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}

namespace plat::kernel {
// A field the kernel and the drivers change from several threads (device
// flags, the cancel flag of a request). It reads and writes like the plain
// integer it stands for, but every access is atomic.
template <class T>
class AtomicField {
public:
    constexpr AtomicField() = default;
    constexpr AtomicField(T v) : value_(v) {}
    AtomicField(const AtomicField& other) : value_(other.load()) {}
    AtomicField& operator=(const AtomicField& other)
    {
        store(other.load());
        return *this;
    }
    operator T() const { return load(); }
    AtomicField& operator=(T v)
    {
        store(v);
        return *this;
    }
    AtomicField& operator|=(T v)
    {
        __atomic_fetch_or(&value_, v, __ATOMIC_SEQ_CST);
        return *this;
    }
    AtomicField& operator&=(T v)
    {
        __atomic_fetch_and(&value_, v, __ATOMIC_SEQ_CST);
        return *this;
    }
    T load() const { return __atomic_load_n(&value_, __ATOMIC_SEQ_CST); }
    void store(T v) { __atomic_store_n(&value_, v, __ATOMIC_SEQ_CST); }

private:
    T value_{};
};
} // namespace plat::kernel
