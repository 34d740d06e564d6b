// The machine's registry: one SQLite database in the system root
// (plat::RegistryDatabasePath()), shared by the kernel's registry calls, the
// Win32 registry API and every process using the same root.
//
// The tree. Every key lives below "\Registry":
//   \Registry\Machine            HKEY_LOCAL_MACHINE, HKLM
//   \Registry\User               HKEY_USERS, HKU
//   \Registry\User\<user>        HKEY_CURRENT_USER, HKCU (<user> = CurrentUserName())
//   \Registry\Machine\SOFTWARE\Classes
//                                HKEY_CLASSES_ROOT, HKCR
//   \Registry\Machine\SYSTEM\CurrentControlSet\Hardware Profiles\Current
//                                HKEY_CURRENT_CONFIG, HKCC
// A full path starts with one of these root names or with "\Registry";
// components are separated by '\'. "CurrentControlSet" is an ordinary key
// here (no control-set links). These roots always exist.
//
// Names. Key and value names compare case-insensitively (ASCII letters
// folded); the case a name was created with is kept and returned.
// Enumeration is in case-insensitive order of the upper-cased names, compared
// by UTF-16 code unit ("0", "1", "10", "2"). The empty value name is the
// key's default value. A key name is at most 255 characters, a value name at
// most 16383.
//
// Values are stored as the exact bytes given, whatever the type: a REG_SZ
// without a terminating zero or with an odd byte count comes back as written.
//
// Time. Each key has a last-write time (100 ns units since 1601, the
// FILETIME / LARGE_INTEGER form) taken from plat::clock::LocalTime(); it is
// set when the key is created, when one of its values is set or deleted and
// when a direct sub-key is created or deleted.
//
// Concurrency. Each thread uses its own connection (opened on first use and
// reopened when the system root changes); every write is one transaction
// (BEGIN IMMEDIATE, retried while another writer holds the database), so
// writes from several threads and processes are atomic and none is lost.
// All functions may be called from any thread. A child made by fork()
// without exec() drops the connections it inherited and opens its own; as
// SQLite requires, it should only use a store that the parent had not opened
// before the fork.
//
// A store that cannot be written (file, journal or folder read-only) is
// opened for reading: queries and enumerations work, every write gives
// Status::StoreReadOnly.
//
// Access rights are not checked here: the Win32 and kernel layers check the
// rights of their handles before calling in.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Platform/Registry/RegistryTypes.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat::registry {

enum class Status {
    Success,
    NotFound,     // the key or value does not exist
    KeyDeleted,   // the key was deleted after it was opened
    HasSubKeys,   // DeleteKey of a key that still has sub-keys
    AccessDenied, // DeleteKey of one of the roots
    InvalidName,  // unknown root, empty component inside a path, name too long
    NoMoreItems,  // enumeration index past the last item
    // The store itself failed; each failure also logs one line with its
    // cause ("registry store <path>: <cause>") on stderr.
    StoreFailed,    // the database could not be opened, read or written
    StoreCorrupt,   // the file is no registry database, or is damaged or cut short
    StoreReadOnly,  // the database (or its folder) cannot be written: reads still work
    StoreFull,      // the disk is full
};

// One opened key. Stays valid until the key is deleted; after that every
// call with it gives Status::KeyDeleted (a key created again under the same
// name is a different key).
struct Key {
    int64_t id = 0;
    bool IsValid() const { return id != 0; }
    friend bool operator==(Key, Key) = default;
};

struct Value {
    std::u16string name;  // as created
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

struct SubKey {
    std::u16string name;  // as created
    int64_t lastWriteTime = 0;
};

struct KeyInfo {
    uint32_t subKeys = 0;
    uint32_t maxSubKeyNameLength = 0;  // characters, without a terminator
    uint32_t values = 0;
    uint32_t maxValueNameLength = 0;   // characters, without a terminator
    uint32_t maxValueDataSize = 0;     // bytes
    int64_t lastWriteTime = 0;
};

inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;

// The name of the current user's key below \Registry\User: a SID-shaped name
// built from the process's user id, "S-1-5-21-0-0-0-<uid>".
std::u16string CurrentUserName();

// The kernel form ("\Registry\...") of a full path given with a Win32 root
// name or in kernel form; names keep the case given. InvalidName for an
// unknown root or an empty component inside the path (a trailing '\' is
// ignored).
Status CanonicalPath(std::u16string_view fullPath, std::u16string& kernelPath);

// Opens an existing key by full path, or by a path relative to an opened key
// (the empty relative path opens `parent` itself again).
Status OpenKey(std::u16string_view fullPath, Key& key);
Status OpenKey(Key parent, std::u16string_view relativePath, Key& key);

// Opens the key, creating it and every missing key on the way in one
// transaction. `created` (optional) tells whether the last key was new.
Status CreateKey(std::u16string_view fullPath, Key& key, bool* created = nullptr);
Status CreateKey(Key parent, std::u16string_view relativePath, Key& key, bool* created = nullptr);

// Deletes the key with its values. HasSubKeys when it has sub-keys,
// AccessDenied for the roots listed above.
Status DeleteKey(Key key);

// The key's full kernel path with the names as created.
Status KeyPath(Key key, std::u16string& path);

Status QueryValue(Key key, std::u16string_view name, Value& value);
Status SetValue(Key key, std::u16string_view name, DWORD type, std::span<const uint8_t> data);
Status DeleteValue(Key key, std::u16string_view name);

// The sub-key or value at `index` in enumeration order; NoMoreItems past the end.
Status EnumSubKey(Key key, uint32_t index, SubKey& subKey);
Status EnumValue(Key key, uint32_t index, Value& value);
// All of them at once, in enumeration order.
Status ListSubKeys(Key key, std::vector<SubKey>& subKeys);
Status ListValues(Key key, std::vector<Value>& values);

Status QueryInfo(Key key, KeyInfo& info);

// Moves everything written so far into the main database file.
Status Flush();

// The store failure an SQLite result code stands for (any extended code).
Status StatusOfSqliteResult(int resultCode);

} // namespace plat::registry
