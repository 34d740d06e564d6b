#include "Platform/Win32/CodePage.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/detail/CodePageTables.h"

#include <cstring>
#include <string>
#include <string_view>

using plat::win32::detail::CodePageTable;
using plat::win32::detail::kUndefined;
using plat::win32::detail::TableFor;

namespace {

constexpr UINT kAnsiCodePage = 1252;
constexpr UINT kOemCodePage = 437;
constexpr char16_t kReplacement = 0xFFFD;
constexpr char16_t kUnknownChar = u'?';

UINT Resolve(UINT codePage)
{
    switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP: return kAnsiCodePage;
    case CP_OEMCP: return kOemCodePage;
    default: return codePage;
    }
}

int Fail(DWORD error)
{
    SetLastError(error);
    return 0;
}

// ---- UTF-8 ----

// Decodes; false at the first ill-formed subsequence when strict.
bool DecodeUtf8(std::string_view in, bool strict, std::u16string& out)
{
    size_t i = 0;
    const size_t n = in.size();
    while (i < n) {
        const unsigned char b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte (Unicode table 3-7).
        size_t length = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            cp = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0;
            else if (b == 0xED)
                hi = 0x9F;   // no encoded surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            cp = b & 0x07;
            if (b == 0xF0)
                lo = 0x90;
            else if (b == 0xF4)
                hi = 0x8F;   // nothing above U+10FFFF
        }
        size_t taken = 1;
        bool good = length != 0;
        for (; good && taken < length; ++taken) {
            if (i + taken >= n) {
                good = false;
                break;
            }
            const unsigned char c = static_cast<unsigned char>(in[i + taken]);
            const unsigned char min = taken == 1 ? lo : 0x80;
            const unsigned char max = taken == 1 ? hi : 0xBF;
            if (c < min || c > max) {
                good = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!good) {
            // The maximal subpart: the lead byte and the continuation bytes accepted so far.
            if (strict)
                return false;
            out.push_back(kReplacement);
            i += taken;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return true;
}

void AppendUtf8(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool EncodeUtf8(std::u16string_view in, bool strict, std::string& out)
{
    for (size_t i = 0; i < in.size(); ++i) {
        const char16_t u = in[i];
        char32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(in[i + 1]) - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (strict)
                return false;
            cp = kReplacement;
        }
        AppendUtf8(cp, out);
    }
    return true;
}

// ---- table pages ----

bool DecodeTable(const CodePageTable& t, std::string_view in, bool strict, std::u16string& out)
{
    for (size_t i = 0; i < in.size();) {
        const unsigned char b = static_cast<unsigned char>(in[i]);
        char16_t unit = kUndefined;
        if (t.lead[b]) {
            if (i + 1 < in.size())
                unit = t.pairs[size_t(b) * 256 + static_cast<unsigned char>(in[i + 1])];
            i += 2;   // a lead byte at the end counts as one character (i passes the end)
        } else {
            unit = t.single[b];
            ++i;
        }
        if (unit == kUndefined) {
            if (strict)
                return false;
            unit = kUnknownChar;
        }
        out.push_back(unit);
    }
    return true;
}

void EncodeTable(const CodePageTable& t, std::u16string_view in, std::string_view defaultBytes, bool* usedDefault,
                 std::string& out)
{
    for (char16_t u : in) {
        auto it = t.reverse.find(u);
        if (it == t.reverse.end()) {
            out.append(defaultBytes);
            *usedDefault = true;
        } else if (it->second > 0xFF) {
            out.push_back(static_cast<char>(it->second >> 8));
            out.push_back(static_cast<char>(it->second & 0xFF));
        } else {
            out.push_back(static_cast<char>(it->second));
        }
    }
}

// The default character's bytes: its first character in the page.
std::string DefaultBytes(const CodePageTable& t, LPCSTR defaultChar)
{
    if (!defaultChar || !defaultChar[0])
        return std::string(1, static_cast<char>(t.reverse.count(kUnknownChar) ? t.reverse.at(kUnknownChar) : '?'));
    const unsigned char first = static_cast<unsigned char>(defaultChar[0]);
    if (t.lead[first] && defaultChar[1])
        return std::string(defaultChar, 2);
    return std::string(1, defaultChar[0]);
}

template <class C>
bool SourceLength(const C* src, int srcLength, size_t& length)
{
    if (!src || srcLength == 0 || srcLength < -1)
        return false;
    if (srcLength == -1) {
        length = 0;
        while (src[length])
            ++length;
        ++length;   // the terminator is converted too
    } else {
        length = static_cast<size_t>(srcLength);
    }
    return true;
}

template <class Out, class C>
int Deliver(const Out& result, C* dst, int dstLength)
{
    if (result.size() > 0x7FFFFFFF)
        return Fail(ERROR_INVALID_PARAMETER);
    if (dstLength == 0)
        return static_cast<int>(result.size());
    if (result.size() > static_cast<size_t>(dstLength))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(dst, result.data(), result.size() * sizeof(C));
    return static_cast<int>(result.size());
}

} // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstLength)
{
    size_t length = 0;
    if (!SourceLength(src, srcLength, length) || dstLength < 0 || (!dst && dstLength != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    codePage = Resolve(codePage);
    const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
    std::u16string result;
    result.reserve(length);
    if (codePage == CP_UTF8) {
        if (flags & ~MB_ERR_INVALID_CHARS)
            return Fail(ERROR_INVALID_FLAGS);
        if (!DecodeUtf8(std::string_view(src, length), strict, result))
            return Fail(ERROR_NO_UNICODE_TRANSLATION);
    } else {
        if (flags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS))
            return Fail(ERROR_INVALID_FLAGS);
        const CodePageTable* table = TableFor(codePage);
        if (!table)
            return Fail(ERROR_INVALID_PARAMETER);
        if (!DecodeTable(*table, std::string_view(src, length), strict, result))
            return Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
    return Deliver(result, dst, dstLength);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst, int dstLength,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar)
{
    size_t length = 0;
    if (!SourceLength(src, srcLength, length) || dstLength < 0 || (!dst && dstLength != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    codePage = Resolve(codePage);
    std::string result;
    result.reserve(length);
    if (codePage == CP_UTF8) {
        if (defaultChar || usedDefaultChar)
            return Fail(ERROR_INVALID_PARAMETER);
        if (flags & ~WC_ERR_INVALID_CHARS)
            return Fail(ERROR_INVALID_FLAGS);
        if (!EncodeUtf8(std::u16string_view(src, length), (flags & WC_ERR_INVALID_CHARS) != 0, result))
            return Fail(ERROR_NO_UNICODE_TRANSLATION);
        return Deliver(result, dst, dstLength);
    }
    if (flags & ~WC_NO_BEST_FIT_CHARS)
        return Fail(ERROR_INVALID_FLAGS);
    const CodePageTable* table = TableFor(codePage);
    if (!table)
        return Fail(ERROR_INVALID_PARAMETER);
    bool used = false;
    EncodeTable(*table, std::u16string_view(src, length), DefaultBytes(*table, defaultChar), &used, result);
    const int written = Deliver(result, dst, dstLength);
    if (written > 0 && usedDefaultChar)
        *usedDefaultChar = used ? TRUE : FALSE;
    return written;
}

BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte)
{
    codePage = Resolve(codePage);
    const CodePageTable* table = codePage == CP_UTF8 ? nullptr : TableFor(codePage);
    if (!table) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return table->lead[byte] ? TRUE : FALSE;
}

BOOL IsDBCSLeadByte(BYTE byte) { return IsDBCSLeadByteEx(CP_ACP, byte); }

UINT GetACP() { return kAnsiCodePage; }

UINT GetOEMCP() { return kOemCodePage; }

BOOL IsValidCodePage(UINT codePage)
{
    return codePage == CP_UTF8 || (codePage > CP_THREAD_ACP && TableFor(codePage) != nullptr) ? TRUE : FALSE;
}
