#include "Quamber/Framework/CmString.h"

#include "Platform/Base/WideString.h"
#include "Quamber/Framework/CmDebug.h"
#include "Quamber/Framework/CmError.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The one block of every empty string that has none of its own. Its count is
// never changed and it is never freed.
struct EmptyBlock {
    CCmStringData header;
    WCHAR text[1];
};
static_assert(offsetof(EmptyBlock, text) == sizeof(CCmStringData));
constinit EmptyBlock g_emptyBlock{{0x3FFFFFFF, 0, CM_LOCK_FREE, 0, nullptr}, {0}};

CCmStringData* EmptyData()
{
    return &g_emptyBlock.header;
}

// Fill of a retired block; any other value found there later was written
// through a pointer that LockBuffer handed out before the block was replaced.
constexpr WCHAR kRetiredFill = 0xFDFD;

// A new block of its own, with count 0.
CCmStringData* AllocateBlock(ULONG capacity, LONG lockState)
{
    if (capacity > CCmString::kMaxLength)
        throw CCmCodeException(E_OUTOFMEMORY);
    void* memory = CmAlloc(sizeof(CCmStringData) + (size_t(capacity) + 1) * sizeof(WCHAR));
    auto* block = new (memory) CCmStringData{0, capacity, lockState, 0, nullptr};
    block->Text()[0] = 0;
    return block;
}

// As AllocateBlock, but capacity 0 in state 0 is the shared empty block.
CCmStringData* Allocate(ULONG capacity, LONG lockState)
{
    if (capacity == 0 && lockState == CM_LOCK_FREE)
        return EmptyData();
    return AllocateBlock(capacity, lockState);
}

void CopyChars(WCHAR* to, const WCHAR* from, ULONG n)
{
    if (n != 0)
        std::memmove(to, from, size_t(n) * sizeof(WCHAR));
}

void Take(CCmStringData* block)
{
    if (block != EmptyData())
        block->refs.fetch_add(1, std::memory_order_relaxed);
}

void FreeRetired(CCmStringData* block)
{
    CCmStringData* retired = block->retired;
    block->retired = nullptr;
    while (retired) {
        CCmStringData* next = retired->retired;
        bool untouched = true;
        for (ULONG i = 0; i <= retired->capacity; ++i)
            untouched = untouched && retired->Text()[i] == kRetiredFill;
        CM_ASSERT(untouched, "write through a string buffer pointer after the string had to grow");
        retired->~CCmStringData();
        CmFree(retired);
        retired = next;
    }
}

void ReleaseBlock(CCmStringData* block)
{
    if (block == EmptyData())
        return;
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0)
        return;
    FreeRetired(block);
    block->~CCmStringData();
    CmFree(block);
}

void SetLength(CCmStringData* block, ULONG n)
{
    block->length = n;
    block->Text()[n] = 0;
}

bool Aliases(const CCmStringData* block, LPCWSTR chars)
{
    const WCHAR* begin = block->Text();
    return chars >= begin && chars <= begin + block->capacity;
}

void CheckLength(uint64_t n)
{
    if (n > CCmString::kMaxLength)
        throw CCmCodeException(E_OUTOFMEMORY);
}

int Sign(int value)
{
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

CCmRef<CCmError> NumberError(HRESULT code)
{
    return CCmRef<CCmError>(new CCmError(code, CCmString()));
}

bool OnlyBlanks(const WCHAR* p)
{
    while (*p && iswspace(*p))
        ++p;
    return *p == 0;
}

} // namespace

// ---- block-level rules ----

// A change to n characters may stay in the block when it fits and the block
// is lent or not shared.
bool CCmString::WritableInPlace(ULONG n) const
{
    if (m_data == EmptyData())
        return false;
    return n <= m_data->capacity &&
           (m_data->lockState != CM_LOCK_FREE || m_data->refs.load(std::memory_order_acquire) == 1);
}

// A block of exactly n characters in the current lock state; an exclusively
// lent block must not be replaced.
CCmStringData* CCmString::NewBlockFor(ULONG n) const
{
    if (m_data->lockState == CM_LOCK_EXCLUSIVE)
        throw CCmCodeException(CM_E_LOCKED);
    return Allocate(n, m_data->lockState);
}

void CCmString::Install(CCmStringData* block)
{
    Take(block);
    CCmStringData* old = m_data;
    m_data = block;
    if (old == block)
        return;
    if (old->lockState == CM_LOCK_LENT && block != EmptyData()) {
        // Keep the lent block alive until the loan ends.
        for (ULONG i = 0; i <= old->capacity; ++i)
            old->Text()[i] = kRetiredFill;
        CCmStringData** tail = &block->retired;
        while (*tail)
            tail = &(*tail)->retired;
        *tail = old;
        return;
    }
    ReleaseBlock(old);
}

void CCmString::AssignData(CCmStringData* source)
{
    if (source == m_data)
        return;
    if (source->lockState != CM_LOCK_FREE || m_data->lockState != CM_LOCK_FREE) {
        AssignChars(source->Text(), source->length);
        return;
    }
    Take(source);
    CCmStringData* old = m_data;
    m_data = source;
    ReleaseBlock(old);
}

void CCmString::AssignChars(LPCWSTR chars, ULONG n)
{
    if (n == 0 && m_data->length == 0)
        return;
    if (WritableInPlace(n)) {
        CopyChars(m_data->Text(), chars, n);
        SetLength(m_data, n);
        return;
    }
    CCmStringData* block = NewBlockFor(n);
    if (n != 0) {
        CopyChars(block->Text(), chars, n);
        SetLength(block, n);
    }
    Install(block);
}

// Makes room for k characters at position and returns where they go.
WCHAR* CCmString::OpenGap(ULONG position, ULONG k)
{
    const ULONG length = m_data->length;
    CheckLength(uint64_t(length) + k);
    const ULONG n = length + k;
    if (WritableInPlace(n)) {
        WCHAR* text = m_data->Text();
        CopyChars(text + position + k, text + position, length - position);
        SetLength(m_data, n);
        return text + position;
    }
    CCmStringData* block = NewBlockFor(n);
    const WCHAR* from = m_data->Text();
    CopyChars(block->Text(), from, position);
    CopyChars(block->Text() + position + k, from + position, length - position);
    SetLength(block, n);
    Install(block);
    return m_data->Text() + position;
}

void CCmString::InsertChars(ULONG position, LPCWSTR chars, ULONG k)
{
    if (position > m_data->length)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    if (k == 0)
        return;
    // Text taken from this string's own block would move under the copy.
    std::u16string copy;
    if (Aliases(m_data, chars)) {
        copy.assign(chars, k);
        chars = copy.data();
    }
    WCHAR* gap = OpenGap(position, k);
    CopyChars(gap, chars, k);
}

void CCmString::InsertRepeated(ULONG position, WCHAR ch, ULONG k)
{
    if (position > m_data->length)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    if (k == 0)
        return;
    WCHAR* gap = OpenGap(position, k);
    for (ULONG i = 0; i < k; ++i)
        gap[i] = ch;
}

void CCmString::Delete(ULONG start, ULONG count)
{
    const ULONG length = m_data->length;
    if (start > length)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    if (count > length - start)
        throw CCmCodeException(CM_E_RANGE_OUT_OF_RANGE);
    if (count == 0)
        return;
    if (count == length) {
        AssignChars(nullptr, 0);
        return;
    }
    const ULONG n = length - count;
    const ULONG tail = length - start - count;
    if (WritableInPlace(n)) {
        WCHAR* text = m_data->Text();
        CopyChars(text + start, text + start + count, tail);
        SetLength(m_data, n);
        return;
    }
    CCmStringData* block = NewBlockFor(n);
    const WCHAR* from = m_data->Text();
    CopyChars(block->Text(), from, start);
    CopyChars(block->Text() + start, from + start + count, tail);
    SetLength(block, n);
    Install(block);
}

void CCmString::Extract(ULONG start, ULONG count)
{
    const ULONG length = m_data->length;
    if (start > length)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    if (count > length - start)
        throw CCmCodeException(CM_E_RANGE_OUT_OF_RANGE);
    if (count == length)
        return;
    if (count == 0) {
        AssignChars(nullptr, 0);
        return;
    }
    if (WritableInPlace(count)) {
        WCHAR* text = m_data->Text();
        CopyChars(text, text + start, count);
        SetLength(m_data, count);
        return;
    }
    CCmStringData* block = NewBlockFor(count);
    CopyChars(block->Text(), m_data->Text() + start, count);
    SetLength(block, count);
    Install(block);
}

void CCmString::Unshare(ULONG minLength)
{
    const ULONG target = minLength > m_data->length ? minLength : m_data->length;
    if (WritableInPlace(target))
        return;
    CCmStringData* block = NewBlockFor(target);
    if (block == EmptyData())
        return;
    CopyChars(block->Text(), m_data->Text(), m_data->length);
    SetLength(block, m_data->length);
    Install(block);
}

// The shared empty block must never be written: give the string its own.
void CCmString::EnsureOwnBlock()
{
    if (m_data == EmptyData())
        Install(AllocateBlock(0, CM_LOCK_FREE));
}

// ---- construction and assignment ----

CCmString::CCmString() : m_data(EmptyData()) {}

CCmString::CCmString(const CCmString& other) : m_data(EmptyData())
{
    AssignData(other.m_data);
}

CCmString::CCmString(LPCWSTR text) : m_data(EmptyData())
{
    AssignChars(text, static_cast<ULONG>(lstrlenW(text)));
}

CCmString::CCmString(LPCWSTR text, ULONG count) : m_data(EmptyData())
{
    if (!text && count > 0)
        throw CCmCodeException(E_POINTER);
    AssignChars(text, count);
}

CCmString::~CCmString()
{
    ReleaseBlock(m_data);
    m_data = EmptyData();
}

CCmString& CCmString::operator=(const CCmString& other)
{
    AssignData(other.m_data);
    return *this;
}

CCmString& CCmString::operator=(LPCWSTR text)
{
    const ULONG n = static_cast<ULONG>(lstrlenW(text));
    if (n != 0 && Aliases(m_data, text)) {
        std::u16string copy(text, n);
        AssignChars(copy.data(), n);
    } else {
        AssignChars(text, n);
    }
    return *this;
}

// ---- reading ----

WCHAR CCmString::GetAt(ULONG index) const
{
    if (index >= m_data->length)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    return m_data->Text()[index];
}

int CCmString::Compare(LPCWSTR text) const
{
    return Sign(wcscmp(c_str(), text));
}

int CCmString::CompareNoCase(LPCWSTR text) const
{
    return Sign(_wcsicmp(c_str(), text));
}

bool CCmString::Find(WCHAR ch, ULONG& position) const
{
    const WCHAR* hit = ch != 0 ? wcschr(c_str(), ch) : nullptr;
    position = hit ? static_cast<ULONG>(hit - c_str()) : m_data->length;
    return hit != nullptr;
}

bool CCmString::Find(LPCWSTR text, ULONG& position) const
{
    // An empty text is found nowhere (the runtime would find it at 0).
    const WCHAR* hit = (text && *text) ? wcsstr(c_str(), text) : nullptr;
    position = hit ? static_cast<ULONG>(hit - c_str()) : m_data->length;
    return hit != nullptr;
}

bool CCmString::FindOneOf(LPCWSTR set, ULONG& position) const
{
    const WCHAR* hit = (set && *set) ? wcspbrk(c_str(), set) : nullptr;
    position = hit ? static_cast<ULONG>(hit - c_str()) : m_data->length;
    return hit != nullptr;
}

bool CCmString::ReverseFind(WCHAR ch, ULONG& position) const
{
    const WCHAR* hit = ch != 0 ? wcsrchr(c_str(), ch) : nullptr;
    position = hit ? static_cast<ULONG>(hit - c_str()) : kNotFound;
    return hit != nullptr;
}

CCmString CCmString::Left(ULONG n) const
{
    CCmString result(*this);
    result.Extract(0, n);
    return result;
}

CCmString CCmString::Mid(ULONG n) const
{
    CCmString result(*this);
    result.Delete(0, n);
    return result;
}

// ---- building new strings ----

CCmString CCmString::Concat(LPCWSTR text, bool atEnd) const
{
    CCmString result(*this);
    result.InsertChars(atEnd ? result.GetLength() : 0, text, static_cast<ULONG>(lstrlenW(text)));
    return result;
}

CCmString CCmString::Concat(WCHAR ch, ULONG n, bool atEnd) const
{
    CCmString result(*this);
    result.InsertRepeated(atEnd ? result.GetLength() : 0, ch, n);
    return result;
}

CCmString operator+(const CCmString& left, const CCmString& right)
{
    CCmString result(left);
    result += right;
    return result;
}

CCmString operator+(const CCmString& left, LPCWSTR right)
{
    return left.Concat(right, true);
}

CCmString operator+(LPCWSTR left, const CCmString& right)
{
    return right.Concat(left, false);
}

// ---- changing in place ----

CCmString& CCmString::operator+=(const CCmString& other)
{
    InsertChars(m_data->length, other.c_str(), other.GetLength());
    return *this;
}

CCmString& CCmString::operator+=(LPCWSTR text)
{
    InsertChars(m_data->length, text, static_cast<ULONG>(lstrlenW(text)));
    return *this;
}

void CCmString::Insert(ULONG position, WCHAR ch, ULONG n)
{
    InsertRepeated(position, ch, n);
}

void CCmString::Keep(ULONG start, ULONG count)
{
    Extract(start, count);
}

void CCmString::TrimLeft()
{
    const WCHAR* text = c_str();
    ULONG blanks = 0;
    while (blanks < m_data->length && iswspace(text[blanks]))
        ++blanks;
    if (blanks != 0)
        Delete(0, blanks);
}

void CCmString::TrimRight()
{
    const WCHAR* text = c_str();
    const ULONG length = m_data->length;
    ULONG runStart = length;
    for (ULONG i = 0; i < length; ++i) {
        if (!iswspace(text[i]))
            runStart = length;
        else if (runStart == length)
            runStart = i;
    }
    if (runStart != length)
        Extract(0, runStart);
}

void CCmString::MakeLower()
{
    if (IsEmpty())
        return;
    Unshare(0);
    WCHAR* text = m_data->Text();
    for (ULONG i = 0; i < m_data->length; ++i)
        text[i] = plat::AsciiToLower(text[i]);
}

ULONG CCmString::Replace(WCHAR oldCh, WCHAR newCh)
{
    if (IsEmpty())
        return 0;
    Unshare(0);
    WCHAR* text = m_data->Text();
    ULONG replaced = 0;
    for (ULONG i = 0; i < m_data->length; ++i) {
        if (text[i] == oldCh) {
            text[i] = newCh;
            ++replaced;
        }
    }
    return replaced;
}

void CCmString::FormatV(LPCWSTR format, plat::FormatArgs args)
{
    // Formatted apart first: an argument may be this string's own text.
    const plat::FormatResult result = plat::FormatV(plat::WideFormat(format), args);
    CheckLength(result.text.size());
    AssignChars(result.text.data(), static_cast<ULONG>(result.text.size()));
}

// ---- buffer access ----

LPWSTR CCmString::LockBuffer(ULONG minLength, bool exclusive)
{
    if (m_data->lockState != CM_LOCK_FREE)
        throw CCmCodeException(CM_E_ALREADY_LOCKED);
    CheckLength(minLength);
    Unshare(minLength);
    EnsureOwnBlock();
    m_data->lockState = exclusive ? CM_LOCK_EXCLUSIVE : CM_LOCK_LENT;
    // A writer that fills the whole capacity still leaves a terminated text.
    m_data->Text()[m_data->capacity] = 0;
    return m_data->Text();
}

void CCmString::UnlockBuffer(ULONG length)
{
    if (m_data->lockState == CM_LOCK_FREE)
        throw CCmCodeException(CM_E_NOT_LOCKED);
    if (length > m_data->capacity)
        throw CCmCodeException(CM_E_LENGTH_EXCEEDS_CAPACITY);
    SetLength(m_data, length);
    m_data->lockState = CM_LOCK_FREE;
    FreeRetired(m_data);
}

void CCmString::UnlockBuffer()
{
    if (m_data->lockState == CM_LOCK_FREE)
        throw CCmCodeException(CM_E_NOT_LOCKED);
    // Never read past the block, whatever the writer left there.
    UnlockBuffer(static_cast<ULONG>(wcsnlen(m_data->Text(), m_data->capacity)));
}

LPWSTR CCmString::GetBuffer()
{
    Unshare(0);
    EnsureOwnBlock();
    return m_data->Text();
}

// ---- numbers ----

CCmRef<CCmError> CCmString::TryToDouble(double& value) const
{
    const WCHAR* text = c_str();
    if (OnlyBlanks(text))
        return NumberError(CM_E_INVALID_NUMBER);
    WCHAR* end = nullptr;
    errno = 0;
    const double result = wcstod(text, &end);
    const bool rangeError = errno == ERANGE;
    if (end == text || !OnlyBlanks(end))
        return NumberError(CM_E_INVALID_NUMBER);
    if (rangeError)
        return NumberError(CM_E_NUMBER_OUT_OF_RANGE);
    value = result;
    return nullptr;
}

double CCmString::ToDouble() const
{
    double value = 0;
    if (CCmRef<CCmError> error = TryToDouble(value))
        error->Throw();
    return value;
}

CCmRef<CCmError> CCmString::TryToUInt64(ULONG radix, ULONGLONG& value) const
{
    if (radix < 2 || radix > 36)
        throw CCmCodeException(E_INVALIDARG);
    const WCHAR* text = c_str();
    while (*text && iswspace(*text))
        ++text;
    // The runtime would negate; a minus sign is never a valid unsigned value.
    const bool negative = *text == u'-';
    if (negative)
        ++text;
    WCHAR* end = nullptr;
    errno = 0;
    const ULONGLONG result = _wcstoui64(text, &end, static_cast<int>(radix));
    const bool rangeError = errno == ERANGE;
    if (end == text || !OnlyBlanks(end))
        return NumberError(CM_E_INVALID_NUMBER);
    if (rangeError || negative)
        return NumberError(CM_E_NUMBER_OUT_OF_RANGE);
    value = result;
    return nullptr;
}

CCmRef<CCmError> CCmString::TryToULong(ULONG radix, ULONG& value) const
{
    ULONGLONG wide = 0;
    if (CCmRef<CCmError> error = TryToUInt64(radix, wide))
        return error;
    if (wide > 0xFFFFFFFFull)
        return NumberError(CM_E_NUMBER_OUT_OF_RANGE);
    value = static_cast<ULONG>(wide);
    return nullptr;
}

ULONG CCmString::ToULong(ULONG radix) const
{
    ULONG value = 0;
    if (CCmRef<CCmError> error = TryToULong(radix, value))
        error->Throw();
    return value;
}
