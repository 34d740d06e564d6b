#include "Quamber/Framework/CmRegKey.h"

#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmMap.h"
#include "Quamber/Framework/CmSystemError.h"

#include <vector>

namespace {

// Characters of a sub-key name the enumeration reads.
constexpr DWORD kNameLength = 520;
// Bytes of the first string query.
constexpr DWORD kStringBufferBytes = 1040;

using KeyMap = CCmMap<HKEY, CCmRegKey*>;

CCmProcessLock& MapLock()
{
    static CCmProcessLock* lock = new CCmProcessLock;
    return *lock;
}

// Under MapLock(); null outside initialisation and termination.
KeyMap* g_openKeys = nullptr;

void Register(HKEY key, CCmRegKey* object)
{
    CCmProcessLockGuard guard(MapLock());
    if (g_openKeys)
        g_openKeys->SetAt(key, object);
}

void Unregister(HKEY key, CCmRegKey* object)
{
    CCmProcessLockGuard guard(MapLock());
    CCmRegKey* registered = nullptr;
    // Only this object's own entry goes.
    if (g_openKeys && g_openKeys->Lookup(key, registered) && registered == object)
        g_openKeys->RemoveKey(key);
}

bool IsStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The text up to the first zero of size bytes of string data (all of it when
// it holds none; an odd last byte is not a character).
CCmString TextOf(const BYTE* data, DWORD size)
{
    const auto* units = reinterpret_cast<const WCHAR*>(data);
    const ULONG count = size / sizeof(WCHAR);
    ULONG length = 0;
    while (length < count && units[length] != 0)
        ++length;
    return CCmString(units, length);
}

} // namespace

void CmRegKeyMapInit()
{
    CCmProcessLockGuard guard(MapLock());
    if (!g_openKeys)
        g_openKeys = new KeyMap(KeyMap::kDefaultBucketCount);
}

void CmRegKeyMapTerm()
{
    CCmProcessLockGuard guard(MapLock());
    delete g_openKeys;
    g_openKeys = nullptr;
}

CCmRegKey::CCmRegKey(ULONG root, CCmString path, REGSAM access, bool create)
{
    if (create)
        Create(root, path, access);
    else
        Open(root, path, access);
}

void CCmRegKey::FinalRelease()
{
    Reset();
}

void CCmRegKey::Reset()
{
    if (m_owns) {
        if (HKEY key = Detach())
            RegCloseKey(key);
    } else {
        Detach();
    }
}

HKEY CCmRegKey::Detach()
{
    HKEY key = m_key;
    if (key)
        Unregister(key, this);
    m_key = nullptr;
    m_owns = false;
    return key;
}

void CCmRegKey::ReleaseOwnership()
{
    if (m_key)
        m_owns = false;
}

void CCmRegKey::Take(HKEY key)
{
    Reset();
    m_key = key;
    m_owns = true;
    Register(key, this);
}

namespace {

// The root of an index; the thread's user key is opened and must be closed
// by the caller.
HKEY RootKey(ULONG root, REGSAM access, HKEY& opened)
{
    static const HKEY kRoots[] = {HKEY_CLASSES_ROOT,     HKEY_CURRENT_USER,        HKEY_LOCAL_MACHINE,
                                  HKEY_USERS,            HKEY_PERFORMANCE_DATA,    HKEY_PERFORMANCE_TEXT,
                                  HKEY_PERFORMANCE_NLSTEXT, HKEY_CURRENT_CONFIG};
    opened = nullptr;
    if (root < sizeof(kRoots) / sizeof(kRoots[0]))
        return kRoots[root];
    if (root != CM_REG_THREAD_USER)
        throw CCmCodeException(CM_E_INVALID_REGISTRY_ROOT);
    CmThrowIfWin32Error(RegOpenCurrentUser(access, &opened));
    return opened;
}

class ThreadUserKey {
public:
    explicit ThreadUserKey(HKEY key) : m_key(key) {}
    ~ThreadUserKey()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    ThreadUserKey(const ThreadUserKey&) = delete;
    ThreadUserKey& operator=(const ThreadUserKey&) = delete;

private:
    HKEY m_key;
};

} // namespace

void CCmRegKey::Open(ULONG root, CCmString path, REGSAM access)
{
    HKEY opened = nullptr;
    const HKEY base = RootKey(root, access, opened);
    ThreadUserKey closer(opened);
    HKEY key = nullptr;
    CmThrowIfWin32Error(RegOpenKeyExW(base, path.c_str(), 0, access, &key));
    Take(key);
}

void CCmRegKey::Create(ULONG root, CCmString path, REGSAM access)
{
    HKEY opened = nullptr;
    const HKEY base = RootKey(root, access, opened);
    ThreadUserKey closer(opened);
    HKEY key = nullptr;
    CmThrowIfWin32Error(
        RegCreateKeyExW(base, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr));
    Take(key);
}

void CCmRegKey::Close()
{
    if (m_key && !m_owns)
        throw CCmCodeException(CM_E_KEY_NOT_OWNED);
    if (HKEY key = Detach())
        RegCloseKey(key);
}

HKEY CCmRegKey::Handle() const
{
    if (!m_key)
        throw CCmCodeException(CM_E_KEY_NOT_OPEN);
    return m_key;
}

// The type is checked before the size, so a string reads as the wrong type
// whatever its length; a REG_DWORD must be exactly 4 bytes.
bool CCmRegKey::QueryDWord(CCmString name, DWORD& value)
{
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = sizeof(data);
    const LONG result =
        RegQueryValueExW(Handle(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    if (result == static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        return false;
    if ((result == ERROR_SUCCESS || result == static_cast<LONG>(ERROR_MORE_DATA)) && type != REG_DWORD)
        throw CCmCodeException(CM_E_WRONG_VALUE_TYPE);
    CmThrowIfWin32Error(result);
    if (size != sizeof(data))
        throw CCmCodeException(CM_E_WRONG_VALUE_TYPE);
    value = data;
    return true;
}

DWORD CCmRegKey::GetDWord(CCmString name)
{
    DWORD value = 0;
    if (!QueryDWord(name, value))
        throw CCmCodeException(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    return value;
}

DWORD CCmRegKey::GetDWordOrDefault(CCmString name, DWORD defaultValue)
{
    DWORD value = 0;
    return QueryDWord(name, value) ? value : defaultValue;
}

void CCmRegKey::SetDWord(CCmString name, DWORD value)
{
    CmThrowIfWin32Error(
        RegSetValueExW(Handle(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
}

bool CCmRegKey::QueryString(CCmString name, CCmString& value)
{
    HKEY key = Handle();
    std::vector<BYTE> buffer(kStringBufferBytes);
    DWORD type = REG_NONE;
    DWORD size = kStringBufferBytes;
    LONG result = RegQueryValueExW(key, name.c_str(), nullptr, &type, buffer.data(), &size);
    if (result == static_cast<LONG>(ERROR_MORE_DATA) && IsStringType(type)) {
        buffer.assign(size, 0);
        result = RegQueryValueExW(key, name.c_str(), nullptr, &type, buffer.data(), &size);
    }
    if (result == static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        return false;
    if ((result == ERROR_SUCCESS || result == static_cast<LONG>(ERROR_MORE_DATA)) && !IsStringType(type))
        throw CCmCodeException(CM_E_WRONG_VALUE_TYPE);
    CmThrowIfWin32Error(result);
    value = TextOf(buffer.data(), size < buffer.size() ? size : static_cast<DWORD>(buffer.size()));
    return true;
}

CCmString CCmRegKey::GetString(CCmString name)
{
    CCmString value;
    if (!QueryString(name, value))
        throw CCmCodeException(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    return value;
}

CCmString CCmRegKey::GetStringOrDefault(CCmString name, CCmString defaultValue)
{
    CCmString value;
    return QueryString(name, value) ? value : defaultValue;
}

void CCmRegKey::SetString(CCmString name, CCmString value)
{
    const DWORD bytes = (value.GetLength() + 1) * sizeof(WCHAR);
    CmThrowIfWin32Error(RegSetValueExW(Handle(), name.c_str(), 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(value.c_str()), bytes));
}

void CCmRegKey::DeleteValue(CCmString name)
{
    CmThrowIfWin32Error(RegDeleteValueW(Handle(), name.c_str()));
}

CCmRef<CCmRegKey> CCmRegKey::OpenSubKey(CCmString name, REGSAM access)
{
    HKEY key = nullptr;
    CmThrowIfWin32Error(RegOpenKeyExW(Handle(), name.c_str(), 0, access, &key));
    return FromHandle(key, true);
}

CCmRef<CCmRegKey> CCmRegKey::OpenSubKey(ULONG index, REGSAM access)
{
    return OpenSubKey(GetSubKeyName(index), access);
}

CCmRef<CCmRegKey> CCmRegKey::CreateSubKey(CCmString name, REGSAM access)
{
    HKEY key = nullptr;
    CmThrowIfWin32Error(RegCreateKeyExW(Handle(), name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                        nullptr, &key, nullptr));
    return FromHandle(key, true);
}

void CCmRegKey::DeleteSubKey(CCmString name, bool recursive)
{
    DeleteTree(Handle(), name, recursive);
}

CCmString CCmRegKey::GetSubKeyName(ULONG index)
{
    WCHAR name[kNameLength];
    DWORD length = kNameLength;
    CmThrowIfWin32Error(RegEnumKeyExW(Handle(), index, name, &length, nullptr, nullptr, nullptr, nullptr));
    return CCmString(name, length);
}

ULONG CCmRegKey::GetSubKeyCount()
{
    DWORD count = 0;
    CmThrowIfWin32Error(RegQueryInfoKeyW(Handle(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr));
    return count;
}

CCmRef<CCmRegKey> CCmRegKey::FromHandle(HKEY key, bool owns)
{
    if (!key)
        return nullptr;
    CCmProcessLockGuard guard(MapLock());
    CCmRegKey* registered = nullptr;
    if (g_openKeys && g_openKeys->Lookup(key, registered)) {
        if (owns)
            registered->m_owns = true;
        return CCmRef<CCmRegKey>(registered);
    }
    CCmRef<CCmRegKey> created(new CCmRegKey);
    created->m_key = key;
    created->m_owns = owns;
    if (g_openKeys)
        g_openKeys->SetAt(key, created.Get());
    return created;
}

namespace {

class OpenedKey {
public:
    explicit OpenedKey(HKEY key) : m_key(key) {}
    ~OpenedKey() { RegCloseKey(m_key); }
    HKEY Get() const { return m_key; }
    OpenedKey(const OpenedKey&) = delete;
    OpenedKey& operator=(const OpenedKey&) = delete;

private:
    HKEY m_key;
};

} // namespace

void CCmRegKey::DeleteTree(HKEY parent, CCmString name, bool recursive)
{
    if (recursive) {
        HKEY opened = nullptr;
        const LONG result = RegOpenKeyExW(parent, name.c_str(), 0, CM_REG_DELETE_TREE_ACCESS, &opened);
        if (result == static_cast<LONG>(ERROR_FILE_NOT_FOUND))
            return;
        CmThrowIfWin32Error(result);
        OpenedKey key(opened);
        CCmString previous;
        bool first = true;
        for (;;) {
            WCHAR sub[kNameLength];
            DWORD length = kNameLength;
            if (RegEnumKeyExW(key.Get(), 0, sub, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            const CCmString subName(sub, length);
            // A sub-key that comes back after it was "deleted" (it could not
            // be opened) would repeat for ever; its parent's delete fails
            // below instead.
            if (!first && subName.Compare(previous.c_str()) == 0)
                break;
            DeleteTree(key.Get(), subName, true);
            previous = subName;
            first = false;
        }
    }
    CmThrowIfWin32Error(RegDeleteKeyW(parent, name.c_str()));
}
