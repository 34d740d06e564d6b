// The applet's one way to the registry: one key under HKEY_LOCAL_MACHINE,
// opened on first use and kept open for the object's life.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Platform/Win32/Registry.h"

#include <string>

class CKolmaRegistry {
public:
    // Size of the buffer a string value is read into, in bytes.
    static constexpr DWORD kStringBufferSize = 400;

    explicit CKolmaRegistry(std::u16string path);
    // The key "<path>\<number>", number in decimal.
    CKolmaRegistry(const std::u16string& path, DWORD number);
    virtual ~CKolmaRegistry();

    CKolmaRegistry(const CKolmaRegistry&) = delete;
    CKolmaRegistry& operator=(const CKolmaRegistry&) = delete;

    // Reads the value's data into `buffer`; `size` is the buffer size in and
    // the data size out. Returns the system's error code (0 = success).
    LONG QueryValue(LPCWSTR name, void* buffer, DWORD& size);
    // On any error `value` becomes `defaultValue`. Always TRUE.
    BOOL QueryDword(LPCWSTR name, DWORD& value, DWORD defaultValue);
    // The characters of the data up to the first NUL or its end. A value that
    // leaves no room for a terminator in the 400-byte buffer reads as the
    // default, like any other error. Always TRUE.
    BOOL QueryString(LPCWSTR name, std::u16string& value, const std::u16string& defaultValue);
    // The characters a string value holds up to its first NUL, however long
    // it is; 0 when it is missing or cannot be read.
    size_t QueryStringLength(LPCWSTR name);

    // Creates or opens the key, then writes the value. Returns the system's
    // error code (0 = success).
    LONG SetValue(LPCWSTR name, DWORD type, const void* data, DWORD size);
    // REG_DWORD, 4 bytes. FALSE when the write failed.
    BOOL SetDword(LPCWSTR name, DWORD value);
    // REG_SZ of the characters only, without a terminating NUL. FALSE when the
    // write failed.
    BOOL SetString(LPCWSTR name, const std::u16string& value);

    // Deletes the V5 and then the V6 key of this object's board number,
    // whatever its own path. A missing key is no error; FALSE when a key
    // could not be deleted (*error, when given, is the first error).
    BOOL DeleteBoardKeys(LONG* error = nullptr);

    // "<path>\<number>" with the number in decimal.
    static std::u16string KeyPath(const std::u16string& path, DWORD number);

    const std::u16string& GetKeyPath() const { return m_keyPath; }
    DWORD GetBoardNumber() const { return m_boardNumber; }
    bool IsOpen() const { return m_open != FALSE; }

private:
    LONG OpenForRead();
    LONG OpenForWrite();

    HKEY m_key = nullptr;
    DWORD m_boardNumber = 0;
    BOOL m_open = FALSE;
    std::u16string m_keyPath;
};
