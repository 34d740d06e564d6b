/*
 * Keeps a tree of registry keys and values in a SQLite database, reached through one connection
 * per thread. Full paths are resolved through root aliases, or a leading \Registry, into name
 * components that are walked one key row at a time; each row keeps its parent id, its name as
 * given, and an upper-cased form used for lookup and ordering. Each public operation runs its body
 * through Read or Write, which get the thread's connection from Db (opening and preparing it when
 * needed) and wrap the body in a transaction. A Key is only a row id, so each operation rechecks
 * that it still exists and answers KeyDeleted when it does not. SQLite failures become a Status
 * and are logged once per distinct message.
 */
#include "Platform/Registry/RegistryStore.h"

#include "Platform/Base/Clock.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Registry/SqliteConnection.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace plat::registry {
namespace {

using Names = std::vector<std::u16string_view>;

// ---- names ----

char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - (u'a' - u'A')) : c; }

// Only a to z are folded, so other code units must match exactly: "Registry" equals "REGISTRY",
// but accented letters in different cases do not.
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

// The lookup and ordering form of a name: upper-cased, UTF-16 big-endian, so
// that SQLite's byte comparison of blobs orders by code unit.
std::string FoldedBytes(std::u16string_view name)
{
    std::string out;
    // Two bytes per code unit, so u"ab" becomes the four bytes 00 41 00 42.
    out.reserve(name.size() * 2);
    for (char16_t c : name) {
        char16_t f = Fold(c);
        // High byte first keeps blob order equal to code-unit order: 0x0100 gives 01 00, which
        // sorts after 00 FF from 0x00FF; little-endian bytes would reverse them.
        out.push_back(static_cast<char>(f >> 8));
        out.push_back(static_cast<char>(f & 0xFF));
    }
    return out;
}

// The stored form of a name as given: UTF-16 little-endian.
std::string NameBytes(std::u16string_view name)
{
    std::string out;
    out.reserve(name.size() * 2);
    for (char16_t c : name) {
        // Low byte first; NameFromBytes reverses exactly this layout.
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

std::u16string NameFromBytes(std::span<const uint8_t> bytes)
{
    // A trailing odd byte is dropped, since the length is the byte count halved.
    std::u16string out(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// Splits at '\'. Separators at the start and end are ignored; an empty
// component inside the path or an over-long name is refused.
bool SplitPath(std::u16string_view path, Names& out)
{
    // Components are appended to `out` without clearing it, and they are views into the caller's
    // buffer. "\A\B\" gives {A, B}; "A\\B" fails; an empty path gives no components and succeeds.
    while (!path.empty() && path.front() == u'\\')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == u'\\')
        path.remove_suffix(1);
    while (!path.empty()) {
        size_t end = path.find(u'\\');
        std::u16string_view part = path.substr(0, end);
        // The limit counts UTF-16 code units, not bytes.
        if (part.empty() || part.size() > kMaxKeyNameLength)
            return false;
        out.push_back(part);
        if (end == std::u16string_view::npos)
            break;
        path.remove_prefix(end + 1);
    }
    return true;
}

// ---- roots ----

constexpr int64_t kRegistryKeyId = 1;  // "\Registry"

struct RootName {
    std::u16string_view name;
    std::u16string_view path;  // below \Registry; "*" stands for the current user
};

// Each long and short alias maps to the same path. RootPaths reads entries 6 and 8 by position, so
// reordering this table changes which keys are made permanent.
constexpr std::array<RootName, 10> kRootNames{{
    {u"HKEY_LOCAL_MACHINE", u"Machine"},
    {u"HKLM", u"Machine"},
    {u"HKEY_USERS", u"User"},
    {u"HKU", u"User"},
    {u"HKEY_CURRENT_USER", u"User\\*"},
    {u"HKCU", u"User\\*"},
    {u"HKEY_CLASSES_ROOT", u"Machine\\SOFTWARE\\Classes"},
    {u"HKCR", u"Machine\\SOFTWARE\\Classes"},
    {u"HKEY_CURRENT_CONFIG", u"Machine\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
    {u"HKCC", u"Machine\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
}};

// Paths below \Registry that always exist and cannot be deleted.
std::vector<std::u16string> RootPaths()
{
    // Prepare creates these five paths, and IsRoot uses them to keep DeleteKey away from them.
    std::u16string user = u"User\\" + CurrentUserName();
    return {u"Machine", u"User", user, std::u16string(kRootNames[6].path), std::u16string(kRootNames[8].path)};
}

// Resolves a full path into components below \Registry.
bool ResolveFullPath(std::u16string_view fullPath, std::u16string& storage, Names& names)
{
    // A path starting with a separator must name Registry (any case) first; "\Registry" alone
    // yields no components, meaning the root key itself.
    if (!fullPath.empty() && fullPath.front() == u'\\') {
        Names all;
        if (!SplitPath(fullPath, all) || all.empty() || !EqualsIgnoreCase(all.front(), u"Registry"))
            return false;
        names.assign(all.begin() + 1, all.end());
        return true;
    }
    // Otherwise the first component is an alias. For "HKCU\Software", root is "HKCU" and rest is
    // "\Software"; the separator kept at the front of rest is stripped again by SplitPath.
    size_t end = fullPath.find(u'\\');
    std::u16string_view root = fullPath.substr(0, end);
    std::u16string_view rest = end == std::u16string_view::npos ? std::u16string_view() : fullPath.substr(end);
    for (const RootName& r : kRootNames) {
        if (!EqualsIgnoreCase(root, r.name))
            continue;
        storage = r.path;
        // Popping the '*' from "User\*" leaves "User\", and the user name is appended after that
        // separator.
        if (storage.ends_with(u'*')) {
            storage.pop_back();
            storage += CurrentUserName();
        }
        // The views are taken only after the last append to `storage`, so no later reallocation
        // can leave them dangling. For "HKCU\Software", names become {User, CurrentUserName(),
        // Software}.
        size_t rootLength = storage.size();
        storage += rest;
        // The views point into `storage`, which the caller keeps alive.
        Names rootNames, restNames;
        if (!SplitPath(std::u16string_view(storage).substr(0, rootLength), rootNames) ||
            !SplitPath(std::u16string_view(storage).substr(rootLength), restNames))
            return false;
        names = std::move(rootNames);
        names.insert(names.end(), restNames.begin(), restNames.end());
        return true;
    }
    // An unknown alias is refused, the same as a malformed path.
    return false;
}

// ---- time ----

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // January and February count as months of the previous year, so a leap day falls at the end of
    // the year being counted. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe
    // 135080. Then 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;  // days since 1970-01-01
}

// Local time as 100 ns units since 1601-01-01.
int64_t NowAsFileTime()
{
    // This is local wall-clock time, not UTC. Midnight 1970-01-01 gives 134774 * 86400 seconds
    // times kTicksPerSecond.
    SYSTEMTIME t = clock::LocalTime();
    constexpr int64_t kDays1601To1970 = 134774;
    int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kDays1601To1970;
    int64_t seconds = days * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
    return seconds * clock::kTicksPerSecond + t.wMilliseconds * clock::kTicksPerMillisecond;
}

// ---- statements ----

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER NOT NULL,
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    last_write INTEGER NOT NULL,
    UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS vals(
    key INTEGER NOT NULL,
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY(key, fold)) WITHOUT ROWID;
)";

// The root row has the fixed id 1 and parent 0. OR IGNORE lets Prepare run on every new connection
// once the row exists, and parent 0 is where PathOf stops.
constexpr const char* kInsertRegistryKey =
    "INSERT OR IGNORE INTO keys(id, parent, name, fold, last_write) VALUES(1, 0, ?, ?, ?)";
constexpr const char* kKeyExists = "SELECT 1 FROM keys WHERE id = ?";
// UNIQUE(parent, fold) allows at most one matching row.
constexpr const char* kFindChild = "SELECT id FROM keys WHERE parent = ? AND fold = ?";
// The id is assigned by AUTOINCREMENT and read back through LastInsertId.
constexpr const char* kInsertKey = "INSERT INTO keys(parent, name, fold, last_write) VALUES(?, ?, ?, ?)";
constexpr const char* kTouchKey = "UPDATE keys SET last_write = ? WHERE id = ?";
constexpr const char* kKeyParentAndName = "SELECT parent, name FROM keys WHERE id = ?";
constexpr const char* kHasChild = "SELECT 1 FROM keys WHERE parent = ? LIMIT 1";
constexpr const char* kDeleteKey = "DELETE FROM keys WHERE id = ?";
constexpr const char* kDeleteKeyValues = "DELETE FROM vals WHERE key = ?";
constexpr const char* kQueryValue = "SELECT name, type, data FROM vals WHERE key = ? AND fold = ?";
// Setting a value again keeps the name's case from when it was created.
constexpr const char* kSetValue =
    "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?) "
    "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data";
constexpr const char* kDeleteValue = "DELETE FROM vals WHERE key = ? AND fold = ?";
// Each call reruns the query and skips `index` rows in fold order. Indices therefore stay stable
// only while no sibling is added or removed between calls.
constexpr const char* kEnumSubKey = "SELECT name, last_write FROM keys WHERE parent = ? ORDER BY fold LIMIT 1 OFFSET ?";
constexpr const char* kEnumValue = "SELECT name, type, data FROM vals WHERE key = ? ORDER BY fold LIMIT 1 OFFSET ?";
constexpr const char* kListSubKeys = "SELECT name, last_write FROM keys WHERE parent = ? ORDER BY fold";
constexpr const char* kListValues = "SELECT name, type, data FROM vals WHERE key = ? ORDER BY fold";
// length() of a blob counts bytes; QueryInfo halves it to get code units.
constexpr const char* kSubKeyInfo = "SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent = ?";
constexpr const char* kValueInfo =
    "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) FROM vals WHERE key = ?";
constexpr const char* kKeyLastWrite = "SELECT last_write FROM keys WHERE id = ?";

// ---- the connection of this thread ----

Status CreateChain(Connection& c, int64_t parent, const Names& names, int64_t& id, bool* created);

// A store opened for reading must already be one.
bool HasRoot(Connection& c)
{
    Statement root(c, kKeyExists);
    return root.Bind(1, kRegistryKeyId).Step() == StepResult::Row;
}

// Creates the tables and the roots once per connection.
bool Prepare(Connection& c)
{
    // A read-only connection cannot create anything, so it is usable only if the root row is
    // already there.
    if (c.ReadOnly())
        return HasRoot(c);
    if (!c.ExecWhileBusy("PRAGMA journal_mode=WAL") || !c.Exec("PRAGMA synchronous=NORMAL"))
        return false;
    Status s = c.WriteTransaction([&] {
        if (!c.Exec(kSchema))
            return Status::StoreFailed;
        Statement insert(c, kInsertRegistryKey);
        if (!insert.Bind(1, NameBytes(u"REGISTRY")).Bind(2, FoldedBytes(u"REGISTRY")).Bind(3, NowAsFileTime()).Run())
            return Status::StoreFailed;
        for (const std::u16string& root : RootPaths()) {
            Names names;
            // The result is not checked, since the root paths are fixed and contain no empty
            // components.
            SplitPath(root, names);
            int64_t id = 0;
            // CreateChain inserts only the keys that are missing, so preparing an existing store
            // adds no rows.
            if (Status r = CreateChain(c, kRegistryKeyId, names, id, nullptr); r != Status::Success)
                return r;
        }
        return Status::Success;
    });
    return s == Status::Success;
}

// Each thread owns its own connection and uses no other thread's.
thread_local std::unique_ptr<Connection> t_connection;

Connection* Keep(std::unique_ptr<Connection> c)
{
    // Recorded so that Matches in Db can later tell whether the path still names the same file.
    c->RememberFile();
    t_connection = std::move(c);
    return t_connection.get();
}

// ---- failures ----

bool IsReadOnlyFailure(int rc)
{
    // Masking to the low byte reduces extended result codes to their primary code. These four
    // codes are the ones StatusOfSqliteResult maps to StoreReadOnly.
    const int primary = rc & 0xFF;
    return primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_CANTOPEN ||
           primary == SQLITE_AUTH;
}

// One line on stderr per cause; the same cause again (as every later call
// on a broken store meets it) is not repeated.
void Log(const std::string& line)
{
    // Static, so every thread shares one mutex and one remembered line. Only consecutive repeats
    // are suppressed: the sequence A, B, A prints three lines.
    static std::mutex lock;
    static std::string last;
    std::lock_guard<std::mutex> guard(lock);
    if (line == last)
        return;
    last = line;
    std::fprintf(stderr, "%s\n", line.c_str());
}

const char* Describe(Status s)
{
    switch (s) {
    case Status::StoreCorrupt: return "the database is corrupt";
    case Status::StoreReadOnly: return "the database cannot be written";
    case Status::StoreFull: return "the disk is full";
    default: return "the database could not be read or written";
    }
}

// The status of the connection's failure, logged with its cause.
Status Fail(const Connection& c, const std::string& path, Status fallback = Status::StoreFailed)
{
    // An error recorded on the connection wins over `fallback`. Db passes StoreCorrupt, which is
    // reported when Prepare failed without any SQLite error, such as a read-only file that has no
    // root row.
    const Status s = c.Error() ? StatusOfSqliteResult(c.Error()) : fallback;
    std::string line = "registry store " + path + ": " + Describe(s);
    if (!c.ErrorText().empty())
        line += " (" + c.ErrorText() + ")";
    Log(line);
    return s;
}

// This thread's connection to the current root's store, opened on first use
// and again whenever the root (or the file behind it) changes. A store that
// cannot be written is opened for reading. Null with `failure` set when
// neither works.
Connection* Db(Status& failure)
{
    // The path is looked up on every call, so a changed root is noticed by the next operation.
    std::string path = RegistryDatabasePath().string();
    if (t_connection && t_connection->Matches(path))
        return t_connection.get();
    // Releasing gives up ownership without closing, so the reset below destroys nothing the parent
    // process still uses.
    if (t_connection && !t_connection->OwnedByThisProcess())
        t_connection.release();  // inherited through fork: the parent still uses it
    t_connection.reset();
    auto c = std::make_unique<Connection>();
    if (!c->Open(path) || !Prepare(*c)) {
        // Only a read-only kind of failure leads to retries. ReadOnly mode is tried first, then
        // Unchangeable, and the first one that opens and prepares is kept. If both fail, the error
        // logged is the one from the first connection, `c`.
        if (IsReadOnlyFailure(c->Error())) {
            for (Connection::Mode mode : {Connection::Mode::ReadOnly, Connection::Mode::Unchangeable}) {
                auto reader = std::make_unique<Connection>();
                if (reader->Open(path, mode) && Prepare(*reader))
                    return Keep(std::move(reader));
            }
        }
        // A file that opens but holds no registry is no registry database.
        failure = Fail(*c, path, Status::StoreCorrupt);
        return nullptr;
    }
    return Keep(std::move(c));
}

// ---- operations inside a transaction ----

Status CheckKey(Connection& c, int64_t id)
{
    // No row means the id is gone, which is reported as KeyDeleted rather than NotFound.
    Statement s(c, kKeyExists);
    s.Bind(1, id);
    switch (s.Step()) {
    case StepResult::Row: return Status::Success;
    case StepResult::Done: return Status::KeyDeleted;
    default: return Status::StoreFailed;
    }
}

Status FindChild(Connection& c, int64_t parent, std::u16string_view name, int64_t& child)
{
    Statement s(c, kFindChild);
    // Walk passes the same variable as `parent` and `child`. This works because the parent is
    // bound before Step, and `child` is written only on a row.
    s.Bind(1, parent).Bind(2, FoldedBytes(name));
    switch (s.Step()) {
    case StepResult::Row: child = s.Int(0); return Status::Success;
    case StepResult::Done: return Status::NotFound;
    default: return Status::StoreFailed;
    }
}

Status Touch(Connection& c, int64_t id)
{
    Statement s(c, kTouchKey);
    return s.Bind(1, NowAsFileTime()).Bind(2, id).Run() ? Status::Success : Status::StoreFailed;
}

Status Walk(Connection& c, int64_t start, const Names& names, int64_t& id)
{
    // The start key is checked first, so a deleted start gives KeyDeleted, while a missing
    // component below it gives NotFound. With no components, `id` is the start itself.
    if (Status s = CheckKey(c, start); s != Status::Success)
        return s;
    id = start;
    for (std::u16string_view name : names)
        if (Status s = FindChild(c, id, name, id); s != Status::Success)
            return s;
    return Status::Success;
}

Status CreateChain(Connection& c, int64_t parent, const Names& names, int64_t& id, bool* created)
{
    if (Status s = CheckKey(c, parent); s != Status::Success)
        return s;
    id = parent;
    bool isNew = false;
    // `created` reports only whether the last component was inserted: with A existing and B
    // missing, creating A\B sets it true. With no components it is false.
    for (std::u16string_view name : names) {
        int64_t child = 0;
        Status s = FindChild(c, id, name, child);
        if (s == Status::NotFound) {
            int64_t now = NowAsFileTime();
            Statement insert(c, kInsertKey);
            if (!insert.Bind(1, id).Bind(2, NameBytes(name)).Bind(3, FoldedBytes(name)).Bind(4, now).Run())
                return Status::StoreFailed;
            child = c.LastInsertId();
            // Each insert updates the parent's last_write time, so the parent's QueryInfo shows
            // the addition.
            if (Touch(c, id) != Status::Success)
                return Status::StoreFailed;
            isNew = true;
        } else if (s != Status::Success) {
            return s;
        } else {
            isNew = false;
        }
        id = child;
    }
    if (created)
        *created = isNew;
    return Status::Success;
}

Status PathOf(Connection& c, int64_t id, std::u16string& path)
{
    std::vector<std::u16string> parts;
    // The walk climbs parents until it reaches id 0, the parent of the root row. The Machine key
    // gives "\REGISTRY\Machine", using names in their stored case.
    for (int64_t at = id; at != 0;) {
        Statement s(c, kKeyParentAndName);
        s.Bind(1, at);
        StepResult r = s.Step();
        // Any key along the chain that is missing makes the whole path KeyDeleted.
        if (r == StepResult::Done)
            return Status::KeyDeleted;
        if (r != StepResult::Row)
            return Status::StoreFailed;
        parts.push_back(NameFromBytes(s.Blob(1)));
        at = s.Int(0);
    }
    path.clear();
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        path += u"\\" + *it;
    return Status::Success;
}

bool IsRoot(Connection& c, int64_t id)
{
    for (const std::u16string& root : RootPaths()) {
        Names names;
        SplitPath(root, names);
        int64_t rootId = 0;
        // A root path that does not resolve is skipped rather than treated as an error.
        if (Walk(c, kRegistryKeyId, names, rootId) == Status::Success && rootId == id)
            return true;
    }
    return id == kRegistryKeyId;
}

// The column order (name, type, data) matches kQueryValue, kEnumValue and kListValues.
Value ReadValue(Statement& s)
{
    Value v;
    v.name = NameFromBytes(s.Blob(0));
    v.type = static_cast<DWORD>(s.Int(1));
    std::span<const uint8_t> data = s.Blob(2);
    v.data.assign(data.begin(), data.end());
    return v;
}

// The column order (name, last_write) matches kEnumSubKey and kListSubKeys.
SubKey ReadSubKey(Statement& s)
{
    return SubKey{NameFromBytes(s.Blob(0)), s.Int(1)};
}

// Runs `body` in a read transaction of this thread's connection.
template <class Body>
Status Read(Body&& body)
{
    Status failure = Status::StoreFailed;
    Connection* c = Db(failure);
    if (!c)
        return failure;
    const Status s = c->ReadTransaction([&] { return body(*c); });
    // Only StoreFailed goes through Fail, to be logged and refined from the SQLite error. Answers
    // such as NotFound and KeyDeleted return as they are.
    return s == Status::StoreFailed ? Fail(*c, RegistryDatabasePath().string()) : s;
}

template <class Body>
Status Write(Body&& body)
{
    Status failure = Status::StoreFailed;
    Connection* c = Db(failure);
    if (!c)
        return failure;
    if (c->ReadOnly()) {
        // The error is cleared so that Fail reports the StoreReadOnly fallback and not a stale
        // code from an earlier statement.
        c->ClearError();
        return Fail(*c, RegistryDatabasePath().string(), Status::StoreReadOnly);
    }
    const Status s = c->WriteTransaction([&] { return body(*c); });
    return s == Status::StoreFailed ? Fail(*c, RegistryDatabasePath().string()) : s;
}

// Creates the chain of keys; a store that cannot be written still opens a
// key that exists.
Status CreateOrOpen(int64_t parent, const Names& names, Key& key, bool* created)
{
    // On a store that cannot be written, an existing chain is still opened through Walk. If it is
    // missing, the caller gets StoreReadOnly, not NotFound.
    const Status s = Write([&](Connection& c) { return CreateChain(c, parent, names, key.id, created); });
    if (s != Status::StoreReadOnly)
        return s;
    if (Read([&](Connection& c) { return Walk(c, parent, names, key.id); }) != Status::Success)
        return s;
    if (created)
        *created = false;
    return Status::Success;
}

// An index lookup that found nothing: past the end, or the key is gone.
Status NothingAt(Connection& c, int64_t key)
{
    // When no row was found, the key's existence decides the answer: a deleted key is KeyDeleted,
    // and otherwise the index is past the end.
    Status s = CheckKey(c, key);
    return s == Status::Success ? Status::NoMoreItems : s;
}

} // namespace

std::u16string CurrentUserName()
{
    // Built from the process uid and pure ASCII, so widening char by char is exact. Uid 1000 gives
    // "S-1-5-21-0-0-0-1000".
    std::string text = "S-1-5-21-0-0-0-" + std::to_string(getuid());
    return std::u16string(text.begin(), text.end());
}

// Resolves the path without touching the database. "hklm\Software" becomes
// "\Registry\Machine\Software", keeping the case of the components after the alias.
Status CanonicalPath(std::u16string_view fullPath, std::u16string& kernelPath)
{
    std::u16string storage;
    Names names;
    if (!ResolveFullPath(fullPath, storage, names))
        return Status::InvalidName;
    kernelPath = u"\\Registry";
    for (std::u16string_view n : names) {
        kernelPath += u'\\';
        kernelPath += n;
    }
    return Status::Success;
}

Status OpenKey(std::u16string_view fullPath, Key& key)
{
    std::u16string storage;
    Names names;
    if (!ResolveFullPath(fullPath, storage, names))
        return Status::InvalidName;
    return Read([&](Connection& c) { return Walk(c, kRegistryKeyId, names, key.id); });
}

Status OpenKey(Key parent, std::u16string_view relativePath, Key& key)
{
    Names names;
    if (!SplitPath(relativePath, names))
        return Status::InvalidName;
    // An empty relative path opens the parent itself, once it has been checked to still exist.
    return Read([&](Connection& c) { return Walk(c, parent.id, names, key.id); });
}

Status CreateKey(std::u16string_view fullPath, Key& key, bool* created)
{
    std::u16string storage;
    Names names;
    if (!ResolveFullPath(fullPath, storage, names))
        return Status::InvalidName;
    // Keys are created beneath the root row, so a full path can create any missing key from
    // \Registry downwards.
    return CreateOrOpen(kRegistryKeyId, names, key, created);
}

Status CreateKey(Key parent, std::u16string_view relativePath, Key& key, bool* created)
{
    Names names;
    if (!SplitPath(relativePath, names))
        return Status::InvalidName;
    return CreateOrOpen(parent.id, names, key, created);
}

Status DeleteKey(Key key)
{
    // The checks run in a fixed order: a deleted key gives KeyDeleted, then any child gives
    // HasSubKeys, then a permanent root gives AccessDenied. A root that has subkeys therefore
    // reports HasSubKeys.
    return Write([&](Connection& c) {
        if (Status s = CheckKey(c, key.id); s != Status::Success)
            return s;
        Statement child(c, kHasChild);
        child.Bind(1, key.id);
        StepResult r = child.Step();
        if (r == StepResult::Row)
            return Status::HasSubKeys;
        if (r != StepResult::Done)
            return Status::StoreFailed;
        if (IsRoot(c, key.id))
            return Status::AccessDenied;
        Statement parentOf(c, kKeyParentAndName);
        parentOf.Bind(1, key.id);
        if (parentOf.Step() != StepResult::Row)
            return Status::StoreFailed;
        int64_t parent = parentOf.Int(0);
        Statement values(c, kDeleteKeyValues);
        Statement self(c, kDeleteKey);
        // The key's values are removed together with its row, and the parent is then touched.
        if (!values.Bind(1, key.id).Run() || !self.Bind(1, key.id).Run())
            return Status::StoreFailed;
        return Touch(c, parent);
    });
}

Status KeyPath(Key key, std::u16string& path)
{
    return Read([&](Connection& c) { return PathOf(c, key.id, path); });
}

Status QueryValue(Key key, std::u16string_view name, Value& value)
{
    // An over-long name cannot exist, so it is answered as NotFound without opening the database.
    if (name.size() > kMaxValueNameLength)
        return Status::NotFound;
    return Read([&](Connection& c) {
        Statement s(c, kQueryValue);
        s.Bind(1, key.id).Bind(2, FoldedBytes(name));
        switch (s.Step()) {
        case StepResult::Row: value = ReadValue(s); return Status::Success;
        // No matching value row can mean either that the value is missing or that the key itself
        // has been deleted; CheckKey tells the two apart.
        case StepResult::Done: {
            Status k = CheckKey(c, key.id);
            return k == Status::Success ? Status::NotFound : k;
        }
        default: return Status::StoreFailed;
        }
    });
}

Status SetValue(Key key, std::u16string_view name, DWORD type, std::span<const uint8_t> data)
{
    // Here an over-long name is refused as InvalidName, while QueryValue and DeleteValue answer
    // NotFound.
    if (name.size() > kMaxValueNameLength)
        return Status::InvalidName;
    return Write([&](Connection& c) {
        if (Status s = CheckKey(c, key.id); s != Status::Success)
            return s;
        Statement set(c, kSetValue);
        // On conflict only the type and data change, and the key's last_write time is updated
        // afterwards.
        set.Bind(1, key.id).Bind(2, NameBytes(name)).Bind(3, FoldedBytes(name)).Bind(4, int64_t{type}).Bind(5, data);
        if (!set.Run())
            return Status::StoreFailed;
        return Touch(c, key.id);
    });
}

Status DeleteValue(Key key, std::u16string_view name)
{
    if (name.size() > kMaxValueNameLength)
        return Status::NotFound;
    return Write([&](Connection& c) {
        if (Status s = CheckKey(c, key.id); s != Status::Success)
            return s;
        Statement del(c, kDeleteValue);
        if (!del.Bind(1, key.id).Bind(2, FoldedBytes(name)).Run())
            return Status::StoreFailed;
        // When nothing was deleted the answer is NotFound, and the key's time is left unchanged.
        if (c.Changes() == 0)
            return Status::NotFound;
        return Touch(c, key.id);
    });
}

Status EnumSubKey(Key key, uint32_t index, SubKey& subKey)
{
    return Read([&](Connection& c) {
        Statement s(c, kEnumSubKey);
        s.Bind(1, key.id).Bind(2, int64_t{index});
        switch (s.Step()) {
        case StepResult::Row: subKey = ReadSubKey(s); return Status::Success;
        // An index past the last subkey gives NoMoreItems.
        case StepResult::Done: return NothingAt(c, key.id);
        default: return Status::StoreFailed;
        }
    });
}

Status EnumValue(Key key, uint32_t index, Value& value)
{
    return Read([&](Connection& c) {
        Statement s(c, kEnumValue);
        s.Bind(1, key.id).Bind(2, int64_t{index});
        switch (s.Step()) {
        case StepResult::Row: value = ReadValue(s); return Status::Success;
        case StepResult::Done: return NothingAt(c, key.id);
        default: return Status::StoreFailed;
        }
    });
}

Status ListSubKeys(Key key, std::vector<SubKey>& subKeys)
{
    return Read([&](Connection& c) {
        if (Status k = CheckKey(c, key.id); k != Status::Success)
            return k;
        // The output is cleared only after the key check, so a KeyDeleted result leaves it
        // untouched. If a step fails partway, the rows read so far remain.
        subKeys.clear();
        Statement s(c, kListSubKeys);
        s.Bind(1, key.id);
        StepResult r;
        while ((r = s.Step()) == StepResult::Row)
            subKeys.push_back(ReadSubKey(s));
        return r == StepResult::Done ? Status::Success : Status::StoreFailed;
    });
}

Status ListValues(Key key, std::vector<Value>& values)
{
    return Read([&](Connection& c) {
        if (Status k = CheckKey(c, key.id); k != Status::Success)
            return k;
        values.clear();
        Statement s(c, kListValues);
        s.Bind(1, key.id);
        StepResult r;
        while ((r = s.Step()) == StepResult::Row)
            values.push_back(ReadValue(s));
        return r == StepResult::Done ? Status::Success : Status::StoreFailed;
    });
}

Status QueryInfo(Key key, KeyInfo& info)
{
    return Read([&](Connection& c) {
        Statement time(c, kKeyLastWrite);
        time.Bind(1, key.id);
        StepResult r = time.Step();
        // The last_write query doubles as the existence check for the key.
        if (r == StepResult::Done)
            return Status::KeyDeleted;
        if (r != StepResult::Row)
            return Status::StoreFailed;
        info.lastWriteTime = time.Int(0);

        Statement keys(c, kSubKeyInfo);
        keys.Bind(1, key.id);
        if (keys.Step() != StepResult::Row)
            return Status::StoreFailed;
        info.subKeys = static_cast<uint32_t>(keys.Int(0));
        // Byte lengths are halved into code units, so a longest name of 10 bytes gives 5. For a
        // key with no children, coalesce gives 0.
        info.maxSubKeyNameLength = static_cast<uint32_t>(keys.Int(1) / 2);

        Statement vals(c, kValueInfo);
        vals.Bind(1, key.id);
        if (vals.Step() != StepResult::Row)
            return Status::StoreFailed;
        info.values = static_cast<uint32_t>(vals.Int(0));
        info.maxValueNameLength = static_cast<uint32_t>(vals.Int(1) / 2);
        // The data size stays in bytes.
        info.maxValueDataSize = static_cast<uint32_t>(vals.Int(2));
        return Status::Success;
    });
}

Status Flush()
{
    Status failure = Status::StoreFailed;
    Connection* c = Db(failure);
    if (!c)
        return failure;
    // A read-only connection reports success here, since it never wrote anything.
    if (c->ReadOnly())
        return Status::Success;   // nothing was written
    c->ClearError();
    // A PASSIVE checkpoint copies what it can from the WAL into the database file without waiting
    // for readers or writers.
    return c->Exec("PRAGMA wal_checkpoint(PASSIVE)") ? Status::Success : Fail(*c, RegistryDatabasePath().string());
}

Status StatusOfSqliteResult(int resultCode)
{
    switch (resultCode & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT: return Status::StoreCorrupt;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN: return Status::StoreReadOnly;
    case SQLITE_FULL: return Status::StoreFull;
    // Masking reduces SQLITE_IOERR_SHORT_READ to SQLITE_IOERR, so the full code is compared to
    // single out a short read as StoreCorrupt.
    case SQLITE_IOERR: return resultCode == SQLITE_IOERR_SHORT_READ ? Status::StoreCorrupt : Status::StoreFailed;
    default: return Status::StoreFailed;
    }
}

} // namespace plat::registry
