// The kernel's registry calls over the machine's registry store.
#include "Platform/Kernel/src/Internal.h"

#include "Platform/Base/WideString.h"
#include "Platform/Registry/RegistryStore.h"

#include <algorithm>

namespace plat::kernel::detail {
namespace {

namespace reg = plat::registry;

constexpr NTSTATUS kStatusKeyDeleted = NtStatus(0xC000017C);
constexpr NTSTATUS kStatusCannotDelete = NtStatus(0xC0000121);
constexpr NTSTATUS kStatusPathSyntaxBad = NtStatus(0xC000003B);

struct KeyInfo {
    reg::Key key;
};

void DestroyKey(ObjectHeader* h) { delete static_cast<KeyInfo*>(h->priv); }

NTSTATUS FromStore(reg::Status status)
{
    switch (status) {
    case reg::Status::Success: return STATUS_SUCCESS;
    case reg::Status::NotFound: return STATUS_OBJECT_NAME_NOT_FOUND;
    case reg::Status::KeyDeleted: return kStatusKeyDeleted;
    case reg::Status::HasSubKeys: return kStatusCannotDelete;
    case reg::Status::AccessDenied: return STATUS_ACCESS_DENIED;
    case reg::Status::InvalidName: return STATUS_OBJECT_NAME_INVALID;
    case reg::Status::NoMoreItems: return STATUS_NO_MORE_ENTRIES;
    case reg::Status::StoreFailed: return STATUS_REGISTRY_IO_FAILED;
    case reg::Status::StoreCorrupt: return STATUS_REGISTRY_CORRUPT;
    case reg::Status::StoreReadOnly: return STATUS_ACCESS_DENIED;
    case reg::Status::StoreFull: return STATUS_DISK_FULL;
    }
    return STATUS_REGISTRY_IO_FAILED;
}

NTSTATUS KeyOfHandle(HANDLE handle, reg::Key* key)
{
    ObjectHeader* h = nullptr;
    NTSTATUS status = LookupHandle(handle, &h, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    if (h->kind != ObjectKind::Key) {
        DereferenceHeader(h);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *key = static_cast<KeyInfo*>(h->priv)->key;
    DereferenceHeader(h);
    return STATUS_SUCCESS;
}

// Opens (or creates) the key the attributes name: a full "\Registry\..."
// path, or a path relative to a key handle.
NTSTATUS OpenByAttributes(POBJECT_ATTRIBUTES attributes, bool create, reg::Key* key, bool* created)
{
    if (!attributes || !attributes->ObjectName)
        return STATUS_OBJECT_NAME_INVALID;
    const std::u16string name = ToU16(attributes->ObjectName);
    if (attributes->RootDirectory) {
        reg::Key parent;
        NTSTATUS status = KeyOfHandle(attributes->RootDirectory, &parent);
        if (!NT_SUCCESS(status))
            return status;
        return FromStore(create ? reg::CreateKey(parent, name, *key, created) : reg::OpenKey(parent, name, *key));
    }
    if (name.empty() || name[0] != u'\\')
        return kStatusPathSyntaxBad;
    return FromStore(create ? reg::CreateKey(name, *key, created) : reg::OpenKey(name, *key));
}

HANDLE KeyHandle(reg::Key key, ACCESS_MASK access)
{
    ObjectHeader* h = AllocateObject(ObjectKind::Key, 16, new KeyInfo{key}, &DestroyKey);
    HANDLE handle = CreateHandle(h, access);
    DereferenceHeader(h);
    return handle;
}

void Put32(uint8_t* p, ULONG v) { std::memcpy(p, &v, sizeof(v)); }

std::u16string ValueName(PUNICODE_STRING name) { return name ? ToU16(name) : std::u16string(); }

// ---- RtlQueryRegistryValues ----
std::u16string BasePath(ULONG relativeTo, PCWSTR path)
{
    const std::u16string rest = path ? std::u16string(path) : std::u16string();
    switch (relativeTo & 0xFFFF) {
    case RTL_REGISTRY_SERVICES: return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + rest;
    case RTL_REGISTRY_CONTROL: return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\" + rest;
    case RTL_REGISTRY_WINDOWS_NT: return u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\" + rest;
    case RTL_REGISTRY_DEVICEMAP: return u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\" + rest;
    case RTL_REGISTRY_USER: return u"\\Registry\\User\\" + reg::CurrentUserName() + u"\\" + rest;
    default: return rest;
    }
}

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

NTSTATUS CopyString(PUNICODE_STRING destination, ULONG type, const uint8_t* data, size_t length)
{
    size_t bytes = length & ~size_t{1};
    if (type != REG_MULTI_SZ && bytes >= 2) {
        // A stored terminator is not part of the text.
        WCHAR last;
        std::memcpy(&last, data + bytes - 2, 2);
        if (last == 0)
            bytes -= 2;
    }
    if (bytes > 0xFFFC)
        return STATUS_BUFFER_TOO_SMALL;
    if (!destination->Buffer) {
        destination->Buffer =
            static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), plat::kernel::PoolTag("Rtl ")));
        if (!destination->Buffer)
            return STATUS_NO_MEMORY;
        destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes > destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (bytes)
        std::memcpy(destination->Buffer, data, bytes);
    destination->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[bytes / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

// Writes a value into a DIRECT entry's destination, checked against the
// type the entry expects (its default's type, or its TYPECHECK type).
NTSTATUS DeliverDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const uint8_t* data, size_t length)
{
    ULONG expected = (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) ? entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT
                                                                  : entry.DefaultType & 0x00FFFFFF;
    if (expected == REG_NONE)
        expected = type;
    if (IsStringType(expected)) {
        if (!IsStringType(type))
            return STATUS_OBJECT_TYPE_MISMATCH;
        return CopyString(static_cast<PUNICODE_STRING>(entry.EntryContext), type, data, length);
    }
    if (type != expected)
        return STATUS_OBJECT_TYPE_MISMATCH;
    if (expected == REG_DWORD || expected == REG_DWORD_BIG_ENDIAN) {
        if (length != sizeof(ULONG))
            return STATUS_OBJECT_TYPE_MISMATCH;
        std::memcpy(entry.EntryContext, data, sizeof(ULONG));
        return STATUS_SUCCESS;
    }
    if (expected == REG_QWORD) {
        if (length != sizeof(ULONGLONG))
            return STATUS_OBJECT_TYPE_MISMATCH;
        std::memcpy(entry.EntryContext, data, sizeof(ULONGLONG));
        return STATUS_SUCCESS;
    }
    // Other types: the destination's first LONG holds minus its size.
    LONG size;
    std::memcpy(&size, entry.EntryContext, sizeof(size));
    if (size >= 0 || static_cast<size_t>(-static_cast<int64_t>(size)) < length)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(entry.EntryContext, data, length);
    return STATUS_SUCCESS;
}

NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, ULONG type, const uint8_t* data,
                 size_t length, PVOID context)
{
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT)
        return DeliverDirect(entry, type, data, length);
    if (!entry.QueryRoutine)
        return STATUS_INVALID_PARAMETER;
    std::u16string nameCopy = name;
    std::vector<uint8_t> dataCopy(data, data + length);
    ReturnCheck check;
    NTSTATUS status = entry.QueryRoutine(nameCopy.data(), type, dataCopy.data(), static_cast<ULONG>(length), context,
                                         entry.EntryContext);
    check.Verify("registry query routine");
    return status;
}

NTSTATUS DeliverDefault(const RTL_QUERY_REGISTRY_TABLE& entry, PVOID context)
{
    const ULONG type = entry.DefaultType & 0x00FFFFFF;
    size_t length = entry.DefaultLength;
    if (length == 0 && IsStringType(type) && entry.DefaultData)
        length = (::wcslen(static_cast<const char16_t*>(entry.DefaultData)) + 1) * sizeof(WCHAR);
    static const uint8_t kEmpty[2] = {0, 0};
    const auto* data = entry.DefaultData ? static_cast<const uint8_t*>(entry.DefaultData) : kEmpty;
    if (!entry.DefaultData)
        length = IsStringType(type) ? sizeof(WCHAR) : 0;
    return Deliver(entry, entry.Name ? std::u16string(entry.Name) : std::u16string(), type, data, length, context);
}

NTSTATUS QueryTable(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table, PVOID context)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues");
    reg::Key base;
    NTSTATUS status;
    if (relativeTo & RTL_REGISTRY_HANDLE)
        status = KeyOfHandle(const_cast<PWSTR>(path), &base);
    else
        status = FromStore(reg::OpenKey(BasePath(relativeTo, path), base));
    if (!NT_SUCCESS(status))
        return (relativeTo & RTL_REGISTRY_OPTIONAL) ? STATUS_SUCCESS : status;
    reg::Key current = base;
    for (PRTL_QUERY_REGISTRY_TABLE entry = table; entry->QueryRoutine || entry->Name; ++entry) {
        if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY)
            current = base;
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            status = FromStore(reg::OpenKey(base, entry->Name ? std::u16string(entry->Name) : u"", current));
            if (!NT_SUCCESS(status))
                return status;
            continue;
        }
        if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
            if (entry->QueryRoutine) {
                status = entry->QueryRoutine(nullptr, REG_NONE, nullptr, 0, context, entry->EntryContext);
                if (!NT_SUCCESS(status))
                    return status;
            }
            continue;
        }
        if (!entry->Name) {
            std::vector<reg::Value> values;
            status = FromStore(reg::ListValues(current, values));
            if (!NT_SUCCESS(status))
                return status;
            for (const reg::Value& v : values) {
                status = Deliver(*entry, v.name, v.type, v.data.data(), v.data.size(), context);
                if (!NT_SUCCESS(status))
                    return status;
            }
            continue;
        }
        reg::Value value;
        const reg::Status found = reg::QueryValue(current, entry->Name, value);
        if (found == reg::Status::NotFound) {
            if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            if ((entry->DefaultType & 0x00FFFFFF) == REG_NONE)
                continue;
            status = DeliverDefault(*entry, context);
        } else if (found != reg::Status::Success) {
            return FromStore(found);
        } else {
            status = Deliver(*entry, value.name, value.type, value.data.data(), value.data.size(), context);
            if (NT_SUCCESS(status) && (entry->Flags & RTL_QUERY_REGISTRY_DELETE))
                reg::DeleteValue(current, entry->Name);
        }
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

} // namespace
} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
    reg::Key key;
    NTSTATUS status = OpenByAttributes(objectAttributes, false, &key, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    *keyHandle = KeyHandle(key, plat::registry::MapGenericKeyAccess(desiredAccess));
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes, ULONG,
                     PUNICODE_STRING, ULONG, PULONG disposition)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey");
    reg::Key key;
    bool created = false;
    NTSTATUS status = OpenByAttributes(objectAttributes, true, &key, &created);
    if (!NT_SUCCESS(status))
        return status;
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *keyHandle = KeyHandle(key, plat::registry::MapGenericKeyAccess(desiredAccess));
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS informationClass,
                         PVOID keyValueInformation, ULONG length, PULONG resultLength)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
    reg::Key key;
    NTSTATUS status = KeyOfHandle(keyHandle, &key);
    if (!NT_SUCCESS(status))
        return status;
    reg::Value value;
    status = FromStore(reg::QueryValue(key, ValueName(valueName), value));
    if (!NT_SUCCESS(status))
        return status;
    const auto nameBytes = static_cast<ULONG>(value.name.size() * sizeof(WCHAR));
    const auto dataBytes = static_cast<ULONG>(value.data.size());
    ULONG fixed;
    ULONG total;
    ULONG dataOffset = 0;
    switch (informationClass) {
    case KeyValueBasicInformation:
        fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        total = fixed + nameBytes;
        break;
    case KeyValueFullInformation:
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        dataOffset = (fixed + nameBytes + 3) & ~3u;
        total = dataOffset + dataBytes;
        break;
    case KeyValuePartialInformation:
        fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        total = fixed + dataBytes;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (resultLength)
        *resultLength = total;
    if (length < fixed || !keyValueInformation)
        return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<uint8_t*>(keyValueInformation);
    Put32(out, 0);
    Put32(out + 4, value.type);
    switch (informationClass) {
    case KeyValueBasicInformation:
        Put32(out + 8, nameBytes);
        break;
    case KeyValueFullInformation:
        Put32(out + 8, dataOffset);
        Put32(out + 12, dataBytes);
        Put32(out + 16, nameBytes);
        break;
    default:
        Put32(out + 8, dataBytes);
        break;
    }
    if (length < total)
        return STATUS_BUFFER_OVERFLOW;
    switch (informationClass) {
    case KeyValueBasicInformation:
        std::memcpy(out + fixed, value.name.data(), nameBytes);
        break;
    case KeyValueFullInformation:
        std::memcpy(out + fixed, value.name.data(), nameBytes);
        if (dataBytes)
            std::memcpy(out + dataOffset, value.data.data(), dataBytes);
        break;
    default:
        if (dataBytes)
            std::memcpy(out + fixed, value.data.data(), dataBytes);
        break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data, ULONG dataSize)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
    reg::Key key;
    NTSTATUS status = KeyOfHandle(keyHandle, &key);
    if (!NT_SUCCESS(status))
        return status;
    if (dataSize && !data)
        return STATUS_ACCESS_VIOLATION;
    const auto* bytes = static_cast<const uint8_t*>(data);
    return FromStore(reg::SetValue(key, ValueName(valueName), type, std::span<const uint8_t>(bytes, dataSize)));
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteValueKey");
    reg::Key key;
    NTSTATUS status = KeyOfHandle(keyHandle, &key);
    if (!NT_SUCCESS(status))
        return status;
    return FromStore(reg::DeleteValue(key, ValueName(valueName)));
}

NTSTATUS ZwFlushKey(HANDLE keyHandle)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwFlushKey");
    reg::Key key;
    NTSTATUS status = KeyOfHandle(keyHandle, &key);
    if (!NT_SUCCESS(status))
        return status;
    return FromStore(reg::Flush());
}

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable, PVOID context,
                                PVOID)
{
    return QueryTable(relativeTo, path, queryTable, context);
}

NTSTATUS RtlQueryRegistryValuesEx(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable, PVOID context,
                                  PVOID)
{
    return QueryTable(relativeTo, path, queryTable, context);
}

NTSTATUS RtlCheckRegistryKey(ULONG relativeTo, PWSTR path)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlCheckRegistryKey");
    reg::Key key;
    return FromStore(reg::OpenKey(BasePath(relativeTo, path), key));
}

NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType, PVOID valueData,
                               ULONG valueLength)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlWriteRegistryValue");
    reg::Key key;
    NTSTATUS status = FromStore(reg::OpenKey(BasePath(relativeTo, path), key));
    if (!NT_SUCCESS(status))
        return status;
    const auto* bytes = static_cast<const uint8_t*>(valueData);
    return FromStore(reg::SetValue(key, valueName ? std::u16string(valueName) : std::u16string(), valueType,
                                   std::span<const uint8_t>(bytes, valueLength)));
}
