// CCmRegKey: the DTM's counted registry key. Opens or creates a key below one
// of nine roots, reads and writes DWORD and string values, opens, creates,
// enumerates and deletes sub-keys (recursively on request), and closes its
// handle when the last reference goes.
//
// Every open key is listed in one process-wide map from handle to key object
// (CmRegKeyMapInit/CmRegKeyMapTerm, run by the toolkit's initialisation and
// termination), so that a handle already wrapped is not wrapped twice. Keys
// work without the map as well (before initialisation or after
// termination): FromHandle then always gives a new object.
//
// Failures are thrown as CCmCodeException: registry errors as
// HRESULT_FROM_WIN32 (a missing value read with Get... is 0x80070002), and
// CM_E_INVALID_REGISTRY_ROOT, CM_E_KEY_NOT_OWNED, CM_E_KEY_NOT_OPEN,
// CM_E_WRONG_VALUE_TYPE. Names and paths are CCmStrings; the empty name is the
// key itself (its default value).
#pragma once

#include "Platform/Win32/Registry.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

// Root indexes.
inline constexpr ULONG CM_REG_CLASSES_ROOT = 0;
inline constexpr ULONG CM_REG_CURRENT_USER = 1;
inline constexpr ULONG CM_REG_LOCAL_MACHINE = 2;
inline constexpr ULONG CM_REG_USERS = 3;
inline constexpr ULONG CM_REG_PERFORMANCE_DATA = 4;
inline constexpr ULONG CM_REG_PERFORMANCE_TEXT = 5;
inline constexpr ULONG CM_REG_PERFORMANCE_NLSTEXT = 6;
inline constexpr ULONG CM_REG_CURRENT_CONFIG = 7;
// The current user's key of the calling thread (RegOpenCurrentUser).
inline constexpr ULONG CM_REG_THREAD_USER = 8;

// Access to delete a tree: read, set value and create sub-key.
inline constexpr REGSAM CM_REG_DELETE_TREE_ACCESS = 0x2001F;

class CCmRegKey : public CCmObject {
public:
    CCmRegKey() = default;
    // Opens (create false) or creates the key; a failure is thrown.
    CCmRegKey(ULONG root, CCmString path, REGSAM access, bool create);

    // Gives the handle up at the last release (Reset).
    void FinalRelease() override;

    // Closes an owned handle, forgets a borrowed one.
    void Reset();
    // Forgets the handle without closing it and returns it.
    HKEY Detach();
    // The handle stays open after the object is gone.
    void ReleaseOwnership();

    // A failure leaves the key as it was; on success the previous handle is
    // reset first.
    void Open(ULONG root, CCmString path, REGSAM access);
    void OpenRoot(ULONG root, REGSAM access) { Open(root, CCmString(), access); }
    void Create(ULONG root, CCmString path, REGSAM access);
    // Closes the handle; a handle that is not owned: CM_E_KEY_NOT_OWNED.
    void Close();

    HKEY GetHandle() const { return m_key; }
    bool IsOpen() const { return m_key != nullptr; }
    bool OwnsHandle() const { return m_owns; }

    // false when the value is missing; a value that is not a REG_DWORD of
    // exactly 4 bytes: CM_E_WRONG_VALUE_TYPE.
    bool QueryDWord(CCmString name, DWORD& value);
    DWORD GetDWord(CCmString name);
    DWORD GetDWordOrDefault(CCmString name, DWORD defaultValue);
    void SetDWord(CCmString name, DWORD value);

    // false when the value is missing. REG_SZ, REG_EXPAND_SZ (not expanded)
    // and REG_MULTI_SZ (its first string) give their text up to the first
    // zero character; any other type: CM_E_WRONG_VALUE_TYPE.
    bool QueryString(CCmString name, CCmString& value);
    CCmString GetString(CCmString name);
    CCmString GetStringOrDefault(CCmString name, CCmString defaultValue);
    // REG_SZ with its terminating zero.
    void SetString(CCmString name, CCmString value);

    // A missing value fails with the system's result.
    void DeleteValue(CCmString name);

    CCmRef<CCmRegKey> OpenSubKey(CCmString name, REGSAM access);
    // The sub-key at an enumeration index.
    CCmRef<CCmRegKey> OpenSubKey(ULONG index, REGSAM access);
    CCmRef<CCmRegKey> CreateSubKey(CCmString name, REGSAM access);
    // Recursive: the sub-key and everything below it; a missing sub-key is no
    // failure. Not recursive: the sub-key alone, any failure thrown.
    void DeleteSubKey(CCmString name, bool recursive);
    // The name at an enumeration index; the end of the enumeration is thrown
    // (0x80070103).
    CCmString GetSubKeyName(ULONG index);
    ULONG GetSubKeyCount();

    // The object of a handle: the one holding it already (taking ownership
    // when owns is set), else a new one. A null handle gives a null reference.
    static CCmRef<CCmRegKey> FromHandle(HKEY key, bool owns);
    static void DeleteTree(HKEY parent, CCmString name, bool recursive);

private:
    // Takes a new handle, owned, after resetting the previous one.
    void Take(HKEY key);
    HKEY Handle() const;

    HKEY m_key = nullptr;
    bool m_owns = false;
};

// The process-wide map of open keys; termination leaves later keys working.
void CmRegKeyMapInit();
void CmRegKeyMapTerm();
