// CCmString: the DTM's UTF-16 text, a counted block shared by copies until one
// of them changes (copy on write).
//
// A string can lend its buffer (LockBuffer/UnlockBuffer) for direct writing;
// a lent block is never shared, changes stay in it while its capacity
// suffices, and an exclusively lent block refuses to be replaced (CM_E_LOCKED).
// Empty strings share one static block and allocate nothing.
#pragma once

#include "Platform/Base/Format.h"
#include "Platform/Base/WinTypes.h"
#include "Quamber/Framework/CmException.h"
#include "Quamber/Framework/CmObject.h"

#include <atomic>
#include <string_view>
#include <type_traits>

class CCmBstr;
class CCmError;
class CCmString;

// A formatting argument: strings are passed as their text, everything else as
// it is (see Platform/Base/Format.h for the directives).
template <class A>
decltype(auto) CmFormatArg(const A& arg)
{
    if constexpr (std::is_same_v<A, CCmString>)
        return std::u16string_view(arg.c_str(), arg.GetLength());
    else
        return (arg);
}

// Captures arguments for FormatV and the other formatting calls taking a list.
template <class... A>
auto CmMakeFormatArgs(const A&... args)
{
    return plat::MakeFormatArgs(CmFormatArg(args)...);
}

// Lock states of the framework's shared payloads.
enum CmLockState : LONG {
    CM_LOCK_FREE = 0,      // may be shared
    CM_LOCK_LENT = 1,      // a writer holds a pointer into it
    CM_LOCK_EXCLUSIVE = 2, // as 1, and it must not be replaced
};

// The block of a string: header followed by capacity + 1 code units.
struct CCmStringData {
    std::atomic<LONG> refs;
    ULONG capacity; // code units that fit, without the terminating zero
    LONG lockState; // CmLockState
    ULONG length;   // code units in use; text[length] is 0
    // Lent blocks that a growing change replaced while the buffer was lent;
    // kept until UnlockBuffer so that a write through the old pointer lands in
    // live memory (and is reported in debug builds).
    CCmStringData* retired;

    WCHAR* Text() { return reinterpret_cast<WCHAR*>(this + 1); }
    const WCHAR* Text() const { return reinterpret_cast<const WCHAR*>(this + 1); }
};

class CCmString {
public:
    // Longest text a string can hold; longer results throw E_OUTOFMEMORY.
    static constexpr ULONG kMaxLength = 0x7FFFFFF0u;
    // ReverseFind's position when the character is absent.
    static constexpr ULONG kNotFound = 0xFFFFFFFFu;

    CCmString();
    CCmString(const CCmString& other);
    // A zero-terminated text; null is the empty text.
    CCmString(LPCWSTR text);
    // count code units (zeros included); null with count > 0 throws E_POINTER.
    CCmString(LPCWSTR text, ULONG count);
    // The held characters up to the first zero; an empty holder gives the
    // empty string (CmBstr.h).
    CCmString(const CCmBstr& text);
    ~CCmString();

    CCmString& operator=(const CCmString& other);
    CCmString& operator=(LPCWSTR text);
    CCmString& operator=(const CCmBstr& text);

    // A BSTR holding a copy of every character (CmBstr.h).
    CCmBstr ToBstr() const;

    // ---- reading ----
    LPCWSTR c_str() const { return m_data->Text(); }
    ULONG GetLength() const { return m_data->length; }
    bool IsEmpty() const { return m_data->length == 0; }
    // index >= length: CM_E_INDEX_OUT_OF_RANGE.
    WCHAR GetAt(ULONG index) const;

    // Ordinal comparison by code-unit value with a zero-terminated text (null
    // is empty): -1, 0 or 1.
    int Compare(LPCWSTR text) const;
    // Comparison ignoring the case of ASCII letters: -1, 0 or 1.
    int CompareNoCase(LPCWSTR text) const;

    // First occurrence; false with position = length when absent. An empty
    // string, an empty or null text or set, and the character 0 find nothing.
    bool Find(WCHAR ch, ULONG& position) const;
    bool Find(LPCWSTR text, ULONG& position) const;
    bool FindOneOf(LPCWSTR set, ULONG& position) const;
    // Last occurrence; false with position = kNotFound when absent.
    bool ReverseFind(WCHAR ch, ULONG& position) const;

    // The first n characters / all but the first n; n > length:
    // CM_E_RANGE_OUT_OF_RANGE.
    CCmString Left(ULONG n) const;
    CCmString Mid(ULONG n) const;

    // ---- building new strings ----
    // A copy with text appended (atEnd) or put in front; null adds nothing.
    CCmString Concat(LPCWSTR text, bool atEnd) const;
    // A copy with ch repeated n times at the end or in front.
    CCmString Concat(WCHAR ch, ULONG n, bool atEnd) const;

    // ---- changing in place ----
    CCmString& operator+=(const CCmString& other);
    CCmString& operator+=(LPCWSTR text);
    // n copies of ch at position (position > length: CM_E_INDEX_OUT_OF_RANGE).
    void Insert(ULONG position, WCHAR ch, ULONG n);
    // Keeps count characters from start.
    void Keep(ULONG start, ULONG count);
    void TrimLeft();
    void TrimRight();
    void MakeLower();
    // Replaces every oldCh by newCh; returns how many.
    ULONG Replace(WCHAR oldCh, WCHAR newCh);

    // Sets the string to the formatted text (Windows printf conventions,
    // positional arguments allowed; a null format is the empty text). A
    // directive that does not fit its argument is written marked, never read
    // through the wrong type.
    template <class... A>
    void Format(LPCWSTR format, const A&... args)
    {
        FormatV(format, CmMakeFormatArgs(args...));
    }
    void FormatV(LPCWSTR format, plat::FormatArgs args);

    // ---- buffer access ----
    // Unshares, makes room for minLength characters (the text is kept) and
    // lends the buffer: lock state 2 when exclusive, else 1. A lent string:
    // CM_E_ALREADY_LOCKED.
    LPWSTR LockBuffer(ULONG minLength, bool exclusive);
    // Ends the loan with the given length (> capacity:
    // CM_E_LENGTH_EXCEEDS_CAPACITY); not lent: CM_E_NOT_LOCKED.
    void UnlockBuffer(ULONG length);
    // The same with the length of the zero-terminated text in the buffer.
    void UnlockBuffer();
    // Unshares and returns the writable characters; lock state and length stay.
    LPWSTR GetBuffer();

    // ---- numbers ----
    // The Try forms return null on success, else an error with
    // CM_E_INVALID_NUMBER or CM_E_NUMBER_OUT_OF_RANGE and an empty text; the
    // plain forms throw that error. A radix outside 2..36 throws E_INVALIDARG.
    CCmRef<CCmError> TryToDouble(double& value) const;
    double ToDouble() const;
    CCmRef<CCmError> TryToUInt64(ULONG radix, ULONGLONG& value) const;
    CCmRef<CCmError> TryToULong(ULONG radix, ULONG& value) const;
    ULONG ToULong(ULONG radix) const;

private:
    // Block-level steps shared by every change.
    bool WritableInPlace(ULONG n) const;
    CCmStringData* NewBlockFor(ULONG n) const;
    void Install(CCmStringData* block);
    void AssignData(CCmStringData* source);
    void AssignChars(LPCWSTR chars, ULONG n);
    void InsertChars(ULONG position, LPCWSTR chars, ULONG k);
    void InsertRepeated(ULONG position, WCHAR ch, ULONG k);
    WCHAR* OpenGap(ULONG position, ULONG k);
    void Delete(ULONG start, ULONG count);
    void Extract(ULONG start, ULONG count);
    void Unshare(ULONG minLength);
    void EnsureOwnBlock();

    CCmStringData* m_data;
};

CCmString operator+(const CCmString& left, const CCmString& right);
CCmString operator+(const CCmString& left, LPCWSTR right);
CCmString operator+(LPCWSTR left, const CCmString& right);
