// Object manager: object headers and references, the name tree with its
// directories and symbolic links, kernel handles.
#include "Platform/Kernel/src/Internal.h"

#include "Platform/Base/WideString.h"

#include <new>
#include <unordered_map>

struct _OBJECT_TYPE {
    plat::kernel::detail::ObjectKind kind;
    const char* name;
};

namespace {
_OBJECT_TYPE g_threadType{plat::kernel::detail::ObjectKind::Thread, "Thread"};
_OBJECT_TYPE g_fileType{plat::kernel::detail::ObjectKind::File, "File"};
_OBJECT_TYPE g_deviceType{plat::kernel::detail::ObjectKind::Device, "Device"};
_OBJECT_TYPE g_eventType{plat::kernel::detail::ObjectKind::Type, "Event"};
POBJECT_TYPE g_threadTypePointer = &g_threadType;
POBJECT_TYPE g_fileTypePointer = &g_fileType;
POBJECT_TYPE g_deviceTypePointer = &g_deviceType;
POBJECT_TYPE g_eventTypePointer = &g_eventType;
} // namespace

extern "C" {
POBJECT_TYPE* PsThreadType = &g_threadTypePointer;
POBJECT_TYPE* IoFileObjectType = &g_fileTypePointer;
POBJECT_TYPE* IoDeviceObjectType = &g_deviceTypePointer;
POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;
}

namespace plat::kernel::detail {
namespace {

struct DirectoryInfo {
    std::map<std::u16string, ObjectHeader*> entries;   // by folded name
};
struct LinkInfo {
    std::u16string target;
};

std::mutex g_obLock;
ObjectHeader* g_root = nullptr;

std::mutex g_handleLock;
struct HandleEntry {
    ObjectHeader* object;
    ACCESS_MASK access;
};
std::unordered_map<uintptr_t, HandleEntry> g_handles;
uintptr_t g_nextHandle = 0;

void DestroyNow(ObjectHeader* h)
{
    if (h->destroy)
        h->destroy(h);
    h->magic = 0;
    h->~ObjectHeader();
    ::operator delete(static_cast<void*>(h), std::align_val_t{64});
}

void DestroyDirectory(ObjectHeader* h) { delete static_cast<DirectoryInfo*>(h->priv); }
void DestroyLink(ObjectHeader* h) { delete static_cast<LinkInfo*>(h->priv); }

DirectoryInfo* Dir(ObjectHeader* h) { return static_cast<DirectoryInfo*>(h->priv); }

std::vector<std::u16string_view> SplitPath(std::u16string_view path)
{
    std::vector<std::u16string_view> parts;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find(u'\\', pos);
        if (end == std::u16string_view::npos)
            end = path.size();
        parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

ObjectHeader* NewDirectory()
{
    return AllocateObject(ObjectKind::Directory, 16, new DirectoryInfo, &DestroyDirectory);
}

ObjectHeader* NewLink(std::u16string target)
{
    return AllocateObject(ObjectKind::SymbolicLink, 16, new LinkInfo{std::move(target)}, &DestroyLink);
}

// Inserts a permanent object during start-up.
void InsertPermanent(std::u16string_view path, ObjectHeader* object)
{
    object->permanent = true;
    ObjectHeader* existing = nullptr;
    if (!NT_SUCCESS(InsertObject(path, object, false, &existing)))
        BugCheck("cannot build the object namespace at " + ToUtf8(path));
    DereferenceHeader(object);
}

void ListTree(ObjectHeader* dir, const std::string& indent, std::string& out)
{
    for (auto& [key, child] : Dir(dir)->entries) {
        out += indent + ToUtf8(child->name) + " (" + KindName(child->kind);
        if (child->kind == ObjectKind::SymbolicLink)
            out += " -> " + ToUtf8(static_cast<LinkInfo*>(child->priv)->target);
        out += ")\n";
        if (child->kind == ObjectKind::Directory)
            ListTree(child, indent + "  ", out);
    }
}

// Takes every name out of the tree below dir (depth first).
void EmptyDirectory(ObjectHeader* dir, std::vector<ObjectHeader*>& release)
{
    auto entries = std::move(Dir(dir)->entries);
    Dir(dir)->entries.clear();
    for (auto& [key, child] : entries) {
        if (child->kind == ObjectKind::Directory)
            EmptyDirectory(child, release);
        child->named = false;
        if (child->parent)
            release.push_back(child->parent);
        child->parent = nullptr;
        release.push_back(child);
    }
}

} // namespace

const char* KindName(ObjectKind kind)
{
    switch (kind) {
    case ObjectKind::Directory: return "Directory";
    case ObjectKind::SymbolicLink: return "SymbolicLink";
    case ObjectKind::Device: return "Device";
    case ObjectKind::Driver: return "Driver";
    case ObjectKind::File: return "File";
    case ObjectKind::Thread: return "Thread";
    case ObjectKind::Key: return "Key";
    case ObjectKind::DiskFile: return "File";
    case ObjectKind::Drive: return "Drive";
    case ObjectKind::Type: return "Type";
    }
    return "?";
}

std::u16string FoldName(std::u16string_view name)
{
    std::u16string folded(name);
    for (auto& c : folded)
        c = plat::AsciiToUpper(c);
    return folded;
}

std::u16string ToU16(const UNICODE_STRING* s)
{
    if (!s || !s->Buffer)
        return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string ToUtf8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

ObjectHeader* AllocateObject(ObjectKind kind, size_t bodySize, void* priv, void (*destroy)(ObjectHeader*))
{
    void* memory = ::operator new(kBodyOffset + bodySize, std::align_val_t{64});
    auto* h = new (memory) ObjectHeader;
    h->kind = kind;
    h->priv = priv;
    h->destroy = destroy;
    h->bodySize = bodySize;
    std::memset(h->Body(), 0, bodySize);
    return h;
}

ObjectHeader* TryHeaderOf(const void* body)
{
    if (!body)
        return nullptr;
    auto* h = reinterpret_cast<ObjectHeader*>(const_cast<char*>(static_cast<const char*>(body)) - kBodyOffset);
    return h->magic == kObjectMagic ? h : nullptr;
}

ObjectHeader* HeaderOf(const void* body, const char* what)
{
    ObjectHeader* h = TryHeaderOf(body);
    if (!h)
        BugCheck(std::string(what) + ": " + Hex(reinterpret_cast<uintptr_t>(body)) + " is not a live object");
    return h;
}

void ReferenceHeader(ObjectHeader* h)
{
    if (h->refs.fetch_add(1) <= 0)
        BugCheck(std::string("reference to a deleted ") + KindName(h->kind) + " object");
}

void DereferenceHeader(ObjectHeader* h)
{
    const int64_t before = h->refs.fetch_sub(1);
    if (before > 1)
        return;
    if (before < 1)
        BugCheck(std::string("a ") + KindName(h->kind) + " object was dereferenced more often than referenced");
    // A file object's end sends its close request, which must run at
    // PASSIVE_LEVEL; from a raised IRQL it moves to a worker thread.
    if (h->kind == ObjectKind::File && CurrentIrql() > PASSIVE_LEVEL)
        QueueWorker([h] { DestroyNow(h); });
    else
        DestroyNow(h);
}

// ---- Namespace ----
void InitializeNamespace()
{
    std::lock_guard<std::mutex> guard(g_obLock);
    if (g_root)
        return;
    g_root = NewDirectory();
    g_root->permanent = true;
}

void ClearNamespace()
{
    std::vector<ObjectHeader*> release;
    {
        std::lock_guard<std::mutex> guard(g_obLock);
        if (!g_root)
            return;
        EmptyDirectory(g_root, release);
        release.push_back(g_root);
        g_root = nullptr;
    }
    for (ObjectHeader* h : release)
        DereferenceHeader(h);
}

NTSTATUS LookupObject(std::u16string_view path, bool openLink, ObjectHeader** object, std::u16string* remaining)
{
    EnsureNamespace();
    std::u16string current(path);
    if (remaining)
        remaining->clear();
    for (int reparse = 0; reparse <= 32; ++reparse) {
        if (current.empty() || current[0] != u'\\')
            return STATUS_OBJECT_NAME_INVALID;
        std::u16string_view rest = std::u16string_view(current).substr(1);
        std::vector<std::u16string_view> parts = SplitPath(rest);
        std::unique_lock<std::mutex> lock(g_obLock);
        if (!g_root)
            return STATUS_OBJECT_PATH_NOT_FOUND;
        ObjectHeader* cur = g_root;
        bool restarted = false;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (cur->kind != ObjectKind::Directory) {
                size_t offset = static_cast<size_t>(parts[i].data() - current.data());
                if (remaining)
                    *remaining = current.substr(offset - 1);
                break;
            }
            if (parts[i].empty())
                return STATUS_OBJECT_NAME_INVALID;
            auto it = Dir(cur)->entries.find(FoldName(parts[i]));
            const bool last = i + 1 == parts.size();
            if (it == Dir(cur)->entries.end())
                return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
            ObjectHeader* child = it->second;
            if (child->kind == ObjectKind::SymbolicLink && !(last && openLink)) {
                std::u16string next = static_cast<LinkInfo*>(child->priv)->target;
                if (!last) {
                    size_t offset = static_cast<size_t>(parts[i + 1].data() - current.data());
                    next += u"\\";
                    next += current.substr(offset);
                }
                current = std::move(next);
                restarted = true;
                break;
            }
            cur = child;
        }
        if (restarted)
            continue;
        ReferenceHeader(cur);
        *object = cur;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;
}

NTSTATUS InsertObject(std::u16string_view path, ObjectHeader* object, bool openIf, ObjectHeader** existing)
{
    if (existing)
        *existing = nullptr;
    const size_t slash = path.rfind(u'\\');
    if (slash == std::u16string_view::npos)
        return STATUS_OBJECT_NAME_INVALID;
    std::u16string_view name = path.substr(slash + 1);
    if (name.empty())
        return STATUS_OBJECT_NAME_INVALID;
    const std::u16string parentPath(path.substr(0, slash));

    EnsureNamespace();
    ObjectHeader* parent = nullptr;
    if (parentPath.empty()) {
        std::lock_guard<std::mutex> guard(g_obLock);
        if (!g_root)
            return STATUS_OBJECT_PATH_NOT_FOUND;
        parent = g_root;
        ReferenceHeader(parent);
    } else {
        std::u16string remaining;
        NTSTATUS status = LookupObject(parentPath, false, &parent, &remaining);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND)
            status = STATUS_OBJECT_PATH_NOT_FOUND;
        if (!NT_SUCCESS(status))
            return status;
        if (parent->kind != ObjectKind::Directory || !remaining.empty()) {
            DereferenceHeader(parent);
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
    }

    std::unique_lock<std::mutex> lock(g_obLock);
    std::u16string key = FoldName(name);
    auto it = Dir(parent)->entries.find(key);
    if (it != Dir(parent)->entries.end()) {
        ObjectHeader* found = it->second;
        if (openIf && found->kind == object->kind && existing) {
            ReferenceHeader(found);
            *existing = found;
            lock.unlock();
            DereferenceHeader(parent);
            return STATUS_OBJECT_NAME_EXISTS;
        }
        lock.unlock();
        DereferenceHeader(parent);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    Dir(parent)->entries.emplace(std::move(key), object);
    ReferenceHeader(object);
    object->parent = parent;   // keeps the lookup's reference
    object->name = std::u16string(name);
    object->named = true;
    return STATUS_SUCCESS;
}

void RemoveName(ObjectHeader* object)
{
    ObjectHeader* parent = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_obLock);
        if (!object->named)
            return;
        object->named = false;
        parent = object->parent;
        object->parent = nullptr;
        if (parent) {
            auto& entries = Dir(parent)->entries;
            auto it = entries.find(FoldName(object->name));
            if (it != entries.end() && it->second == object)
                entries.erase(it);
        }
    }
    DereferenceHeader(object);
    if (parent) {
        // A temporary directory goes with its last entry.
        DeleteNameIfUnused(parent);
        DereferenceHeader(parent);
    }
}

void DeleteNameIfUnused(ObjectHeader* object)
{
    bool remove;
    {
        std::lock_guard<std::mutex> guard(g_obLock);
        // A temporary directory stays while it holds entries.
        remove = object->named && !object->permanent && object->handles.load() == 0 &&
                 !(object->kind == ObjectKind::Directory && !Dir(object)->entries.empty());
    }
    if (remove)
        RemoveName(object);
}

std::u16string PathOf(ObjectHeader* object)
{
    std::lock_guard<std::mutex> guard(g_obLock);
    std::u16string path;
    for (ObjectHeader* h = object; h && h != g_root; h = h->parent) {
        if (!h->named)
            return path.empty() ? std::u16string() : path;
        path = u"\\" + h->name + path;
    }
    return path.empty() ? u"\\" : path;
}

NTSTATUS ObjectPath(const OBJECT_ATTRIBUTES* attributes, std::u16string* path)
{
    if (!attributes || !attributes->ObjectName)
        return STATUS_OBJECT_NAME_INVALID;
    std::u16string name = ToU16(attributes->ObjectName);
    if (!attributes->RootDirectory) {
        *path = std::move(name);
        return STATUS_SUCCESS;
    }
    ObjectHeader* root = nullptr;
    NTSTATUS status = LookupHandle(attributes->RootDirectory, &root, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string base = PathOf(root);
    DereferenceHeader(root);
    if (base == u"\\")
        base.clear();
    *path = base + u"\\" + name;
    return STATUS_SUCCESS;
}

// ---- Handles ----
HANDLE CreateHandle(ObjectHeader* object, ACCESS_MASK access)
{
    ReferenceHeader(object);
    object->handles.fetch_add(1);
    std::lock_guard<std::mutex> guard(g_handleLock);
    g_nextHandle += 4;
    const uintptr_t value = 0xFFFFFFFF80000000ull + g_nextHandle;
    g_handles.emplace(value, HandleEntry{object, access});
    return reinterpret_cast<HANDLE>(value);
}

NTSTATUS LookupHandle(HANDLE handle, ObjectHeader** object, ACCESS_MASK* access)
{
    std::lock_guard<std::mutex> guard(g_handleLock);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_handles.end())
        return STATUS_INVALID_HANDLE;
    ReferenceHeader(it->second.object);
    *object = it->second.object;
    if (access)
        *access = it->second.access;
    return STATUS_SUCCESS;
}

NTSTATUS CloseKernelHandle(HANDLE handle)
{
    ObjectHeader* object = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_handleLock);
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_handles.end())
            return STATUS_INVALID_HANDLE;
        object = it->second.object;
        g_handles.erase(it);
    }
    if (object->handles.fetch_sub(1) == 1) {
        if (object->kind == ObjectKind::File)
            CleanupFile(BodyOf<FILE_OBJECT>(object));
        DeleteNameIfUnused(object);
    }
    DereferenceHeader(object);
    return STATUS_SUCCESS;
}

void ClearHandles()
{
    std::vector<HANDLE> handles;
    {
        std::lock_guard<std::mutex> guard(g_handleLock);
        for (auto& [value, entry] : g_handles)
            handles.push_back(reinterpret_cast<HANDLE>(value));
    }
    for (HANDLE h : handles)
        CloseKernelHandle(h);
}

size_t OpenHandleCount()
{
    std::lock_guard<std::mutex> guard(g_handleLock);
    return g_handles.size();
}

} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

namespace plat::kernel::detail {
namespace {
std::mutex g_buildLock;
std::atomic<bool> g_built{false};
} // namespace

void EnsureNamespace()
{
    if (g_built.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(g_buildLock);
    if (g_built.load())
        return;
    g_built = true;
    BuildBaseNamespace();
}

void ResetNamespace()
{
    std::lock_guard<std::mutex> guard(g_buildLock);
    ClearNamespace();
    g_built = false;
}

// Builds the fixed part of the namespace.
void BuildBaseNamespace()
{
    InitializeNamespace();
    InsertPermanent(u"\\Device", NewDirectory());
    InsertPermanent(u"\\Driver", NewDirectory());
    InsertPermanent(u"\\GLOBAL??", NewDirectory());
    InsertPermanent(u"\\??", NewLink(u"\\GLOBAL??"));
    InsertPermanent(u"\\DosDevices", NewLink(u"\\GLOBAL??"));
    InsertPermanent(u"\\GLOBAL??\\Global", NewLink(u"\\GLOBAL??"));
    InsertPermanent(u"\\GLOBAL??\\C:", AllocateObject(ObjectKind::Drive, 16, nullptr, nullptr));
    StartTcp();
}
} // namespace plat::kernel::detail

// ---- Object calls ----
void ObReferenceObject(PVOID object) { ReferenceHeader(HeaderOf(object, "ObReferenceObject")); }

void ObDereferenceObject(PVOID object) { DereferenceHeader(HeaderOf(object, "ObDereferenceObject")); }

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object, PVOID)
{
    ObjectHeader* h = nullptr;
    ACCESS_MASK granted = 0;
    NTSTATUS status = LookupHandle(handle, &h, &granted);
    if (!NT_SUCCESS(status))
        return status;
    if (objectType && objectType->kind != ObjectKind::Type && objectType->kind != h->kind) {
        DereferenceHeader(h);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (accessMode == UserMode && (desiredAccess & ~granted) != 0) {
        DereferenceHeader(h);
        return STATUS_ACCESS_DENIED;
    }
    *object = h->Body();
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK, POBJECT_TYPE objectType, KPROCESSOR_MODE)
{
    ObjectHeader* h = HeaderOf(object, "ObReferenceObjectByPointer");
    if (objectType && objectType->kind != ObjectKind::Type && objectType->kind != h->kind)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ReferenceHeader(h);
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    return CloseKernelHandle(handle);
}

NTSTATUS ZwMakeTemporaryObject(HANDLE handle)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwMakeTemporaryObject");
    ObjectHeader* h = nullptr;
    NTSTATUS status = LookupHandle(handle, &h, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    h->permanent = false;
    DeleteNameIfUnused(h);
    DereferenceHeader(h);
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateDirectoryObject(PHANDLE directoryHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateDirectoryObject");
    std::u16string path;
    NTSTATUS status = ObjectPath(attributes, &path);
    if (!NT_SUCCESS(status))
        return status;
    ObjectHeader* directory = AllocateObject(ObjectKind::Directory, 16, new DirectoryInfo, &DestroyDirectory);
    directory->permanent = (attributes->Attributes & OBJ_PERMANENT) != 0;
    ObjectHeader* existing = nullptr;
    status = InsertObject(path, directory, (attributes->Attributes & OBJ_OPENIF) != 0, &existing);
    if (existing) {
        DereferenceHeader(directory);
        *directoryHandle = CreateHandle(existing, desiredAccess);
        DereferenceHeader(existing);
        return status;
    }
    if (!NT_SUCCESS(status)) {
        DereferenceHeader(directory);
        return status;
    }
    *directoryHandle = CreateHandle(directory, desiredAccess);
    DereferenceHeader(directory);
    return STATUS_SUCCESS;
}

namespace {
// Opens the object a name leads to when it is of `kind`. A link is opened
// itself, not followed; any other kind must be reached by the whole name.
NTSTATUS OpenNamedObject(POBJECT_ATTRIBUTES attributes, ObjectKind kind, ACCESS_MASK desiredAccess, PHANDLE handle)
{
    std::u16string path;
    NTSTATUS status = ObjectPath(attributes, &path);
    if (!NT_SUCCESS(status))
        return status;
    const bool openLink = kind == ObjectKind::SymbolicLink;
    ObjectHeader* h = nullptr;
    std::u16string remaining;
    status = LookupObject(path, openLink, &h, openLink ? nullptr : &remaining);
    if (!NT_SUCCESS(status))
        return status;
    if (h->kind != kind || !remaining.empty()) {
        DereferenceHeader(h);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *handle = CreateHandle(h, desiredAccess);
    DereferenceHeader(h);
    return STATUS_SUCCESS;
}
} // namespace

NTSTATUS ZwOpenDirectoryObject(PHANDLE directoryHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenDirectoryObject");
    return OpenNamedObject(attributes, ObjectKind::Directory, desiredAccess, directoryHandle);
}

NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE linkHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenSymbolicLinkObject");
    return OpenNamedObject(attributes, ObjectKind::SymbolicLink, desiredAccess, linkHandle);
}

NTSTATUS ZwQuerySymbolicLinkObject(HANDLE linkHandle, PUNICODE_STRING linkTarget, PULONG returnedLength)
{
    ObjectHeader* h = nullptr;
    NTSTATUS status = LookupHandle(linkHandle, &h, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    if (h->kind != ObjectKind::SymbolicLink) {
        DereferenceHeader(h);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    const std::u16string& target = static_cast<LinkInfo*>(h->priv)->target;
    const size_t bytes = target.size() * sizeof(WCHAR);
    if (returnedLength)
        *returnedLength = static_cast<ULONG>(bytes);
    if (bytes > linkTarget->MaximumLength) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(linkTarget->Buffer, target.data(), bytes);
        linkTarget->Length = static_cast<USHORT>(bytes);
    }
    DereferenceHeader(h);
    return status;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName,
                              std::source_location site)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateSymbolicLink");
    NTSTATUS injected = 0;
    if (ShouldFail("IoCreateSymbolicLink", site, 0, 0, &injected))
        return injected ? injected : STATUS_INSUFFICIENT_RESOURCES;
    ObjectHeader* link = NewLink(ToU16(deviceName));
    link->permanent = true;
    NTSTATUS status = InsertObject(ToU16(symbolicLinkName), link, false, nullptr);
    DereferenceHeader(link);
    return status;
}

NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName)
{
    return IoCreateSymbolicLink(symbolicLinkName, deviceName);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    ObjectHeader* h = nullptr;
    NTSTATUS status = LookupObject(ToU16(symbolicLinkName), true, &h, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    if (h->kind != ObjectKind::SymbolicLink) {
        DereferenceHeader(h);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    h->permanent = false;
    DeleteNameIfUnused(h);
    DereferenceHeader(h);
    return STATUS_SUCCESS;
}

// ---- Inspection ----
namespace plat::kernel {

std::vector<NamespaceEntry> ListDirectory(std::u16string_view path)
{
    std::vector<NamespaceEntry> result;
    ObjectHeader* h = nullptr;
    std::u16string remaining;
    if (!NT_SUCCESS(LookupObject(path, false, &h, &remaining)))
        return result;
    if (h->kind == ObjectKind::Directory && remaining.empty()) {
        std::lock_guard<std::mutex> guard(g_obLock);
        for (auto& [key, child] : Dir(h)->entries) {
            NamespaceEntry entry{child->name, KindName(child->kind), {}};
            if (child->kind == ObjectKind::SymbolicLink)
                entry.target = static_cast<LinkInfo*>(child->priv)->target;
            result.push_back(std::move(entry));
        }
    }
    DereferenceHeader(h);
    return result;
}

bool ObjectExists(std::u16string_view path)
{
    ObjectHeader* h = nullptr;
    std::u16string remaining;
    if (!NT_SUCCESS(LookupObject(path, true, &h, &remaining)))
        return false;
    DereferenceHeader(h);
    return remaining.empty();
}

std::string DumpNamespace()
{
    std::string out = "\\\n";
    std::lock_guard<std::mutex> guard(g_obLock);
    if (g_root)
        ListTree(g_root, "  ", out);
    return out;
}

} // namespace plat::kernel
