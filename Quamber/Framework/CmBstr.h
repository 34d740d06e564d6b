// CCmBstr: a BSTR in a small counted block shared by copies until one of
// them changes it, the way the DTM passes text into and out of COM calls.
//
// A null BSTR and an empty one are kept apart: operator BSTR gives the held
// BSTR (null when none), c_str never gives null. Copies of a shared block keep
// every character of the BSTR, embedded zeros included; conversion to a
// CCmString takes the characters up to the first zero.
#pragma once

#include "Platform/Com/OleAuto.h"
#include "Quamber/Framework/CmString.h"

#include <atomic>

struct CCmBstrData {
    BSTR bstr; // owned; may be null
    std::atomic<LONG> refs;
};

class CCmBstr {
public:
    CCmBstr() noexcept = default;
    CCmBstr(const CCmBstr& other) noexcept;
    CCmBstr(CCmBstr&& other) noexcept : m_data(other.m_data) { other.m_data = nullptr; }
    // The characters up to the first zero; an empty text empties the holder.
    CCmBstr(const CCmString& text);
    ~CCmBstr();

    CCmBstr& operator=(const CCmBstr& other);
    CCmBstr& operator=(CCmBstr&& other) noexcept;
    CCmBstr& operator=(const CCmString& text);
    // Null or empty text empties the holder.
    CCmBstr& operator=(LPCWSTR text);

    // n characters (zeros included) into a block held alone; n = 0 empties.
    void Assign(const OLECHAR* chars, UINT n);

    // The held BSTR, null when none.
    operator BSTR() const noexcept { return m_data ? m_data->bstr : nullptr; }
    // The held BSTR, or the process-wide empty BSTR: never null.
    BSTR c_str() const;
    // Characters held (SysStringLen).
    UINT GetLength() const { return SysStringLen(*this); }

    // Case-insensitive comparison of c_str with text (null counts as empty):
    // -1, 0 or 1.
    int CompareNoCase(LPCWSTR text) const;

    // Hands the BSTR to the caller, who frees it; the holder keeps none. A
    // shared BSTR is copied first. With nothing held: null, or a new empty
    // BSTR when allocateEmpty is set.
    BSTR Detach(bool allocateEmpty = false);
    // Frees the held BSTR and returns the place a COM call stores its BSTR
    // out-parameter into (a shared block is left to its other holders).
    BSTR* ClearForOutput();
    // Drops the held BSTR.
    void Empty();

private:
    static CCmBstrData* NewBlock(BSTR bstr);
    static void ReleaseBlock(CCmBstrData* block) noexcept;
    // Makes the block this holder's alone (copying a shared BSTR).
    void Unshare();
    void Install(CCmBstrData* block) noexcept;

    CCmBstrData* m_data = nullptr;
};

// The text of a BSTR a COM caller passed in; null is the empty text.
inline CCmString CmTextOf(BSTR text) { return text ? CCmString(text) : CCmString(); }
