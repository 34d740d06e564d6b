#include "Platform/Win32/detail/CodePageTables.h"

#include <iconv.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace plat::win32::detail {
namespace {

// Windows' code page 1252 from 0x80 to 0x9F; every other byte is Latin-1.
// The five bytes Windows leaves unassigned map to the C1 controls, as
// Windows maps them.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,   // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,   // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,   // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,   // 98-9F
};

void AddReverse(CodePageTable& t, char16_t unit, uint16_t bytes)
{
    if (unit != kUndefined)
        t.reverse.emplace(unit, bytes);   // the first (lowest) byte sequence wins
}

void FinishSingleByte(CodePageTable& t)
{
    for (int b = 0; b < 256; ++b)
        AddReverse(t, t.single[b], static_cast<uint16_t>(b));
}

std::unique_ptr<CodePageTable> Latin1(bool windows1252)
{
    auto t = std::make_unique<CodePageTable>();
    for (int b = 0; b < 256; ++b)
        t->single[b] = static_cast<char16_t>(b);
    if (windows1252) {
        for (int b = 0x80; b < 0xA0; ++b)
            t->single[b] = k1252High[b - 0x80];
    }
    FinishSingleByte(*t);
    return t;
}

// One converter from a C library character set to UTF-16LE.
class Converter {
public:
    explicit Converter(const char* name) : cd_(iconv_open("UTF-16LE", name)) {}
    ~Converter()
    {
        if (ok())
            iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // The one BMP code unit the bytes stand for, else kUndefined.
    char16_t Convert(const unsigned char* bytes, size_t count)
    {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);   // initial state
        char in[2];
        std::memcpy(in, bytes, count);
        char out[16];
        char* inPtr = in;
        size_t inLeft = count;
        char* outPtr = out;
        size_t outLeft = sizeof(out);
        if (iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) || inLeft != 0)
            return kUndefined;
        // Some converters hold a character back until the end of the input.
        if (iconv(cd_, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1))
            return kUndefined;
        if (sizeof(out) - outLeft != 2)
            return kUndefined;
        const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                                    static_cast<unsigned char>(out[1]) << 8);
        return (unit >= 0xD800 && unit <= 0xDFFF) ? kUndefined : unit;
    }

private:
    iconv_t cd_;
};

struct PageInfo {
    UINT codePage;
    const char* name;   // the C library's name
    int leadFirst1, leadLast1, leadFirst2, leadLast2;   // lead byte ranges; 0 for none
};

constexpr PageInfo kPages[] = {
    {874, "WINDOWS-874", 0, 0, 0, 0},
    {932, "CP932", 0x81, 0x9F, 0xE0, 0xFC},
    {936, "CP936", 0x81, 0xFE, 0, 0},
    {949, "CP949", 0x81, 0xFE, 0, 0},
    {950, "CP950", 0x81, 0xFE, 0, 0},
    {1250, "CP1250", 0, 0, 0, 0},
    {1251, "CP1251", 0, 0, 0, 0},
    {1253, "CP1253", 0, 0, 0, 0},
    {1254, "CP1254", 0, 0, 0, 0},
    {1255, "CP1255", 0, 0, 0, 0},
    {1256, "CP1256", 0, 0, 0, 0},
    {1257, "CP1257", 0, 0, 0, 0},
    {1258, "CP1258", 0, 0, 0, 0},
    {437, "CP437", 0, 0, 0, 0},
    {737, "CP737", 0, 0, 0, 0},
    {775, "CP775", 0, 0, 0, 0},
    {850, "CP850", 0, 0, 0, 0},
    {852, "CP852", 0, 0, 0, 0},
    {855, "CP855", 0, 0, 0, 0},
    {857, "CP857", 0, 0, 0, 0},
    {858, "CP858", 0, 0, 0, 0},
    {862, "CP862", 0, 0, 0, 0},
    {866, "CP866", 0, 0, 0, 0},
    {28592, "ISO-8859-2", 0, 0, 0, 0},
    {28593, "ISO-8859-3", 0, 0, 0, 0},
    {28594, "ISO-8859-4", 0, 0, 0, 0},
    {28595, "ISO-8859-5", 0, 0, 0, 0},
    {28596, "ISO-8859-6", 0, 0, 0, 0},
    {28597, "ISO-8859-7", 0, 0, 0, 0},
    {28598, "ISO-8859-8", 0, 0, 0, 0},
    {28599, "ISO-8859-9", 0, 0, 0, 0},
    {28605, "ISO-8859-15", 0, 0, 0, 0},
};

bool InRange(int b, int first, int last) { return first != 0 && b >= first && b <= last; }

std::unique_ptr<CodePageTable> FromLibrary(const PageInfo& page)
{
    Converter converter(page.name);
    if (!converter.ok())
        return nullptr;
    auto t = std::make_unique<CodePageTable>();
    for (int b = 0; b < 256; ++b) {
        t->lead[b] = InRange(b, page.leadFirst1, page.leadLast1) || InRange(b, page.leadFirst2, page.leadLast2);
        t->doubleByte = t->doubleByte || t->lead[b];
    }
    for (int b = 0; b < 256; ++b) {
        const unsigned char byte = static_cast<unsigned char>(b);
        t->single[b] = t->lead[b] ? kUndefined : converter.Convert(&byte, 1);
    }
    FinishSingleByte(*t);
    if (t->doubleByte) {
        t->pairs.assign(256 * 256, kUndefined);
        for (int lead = 0; lead < 256; ++lead) {
            if (!t->lead[lead])
                continue;
            for (int trail = 0; trail < 256; ++trail) {
                const unsigned char bytes[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
                const char16_t unit = converter.Convert(bytes, 2);
                t->pairs[size_t(lead) * 256 + size_t(trail)] = unit;
                AddReverse(*t, unit, static_cast<uint16_t>(lead << 8 | trail));
            }
        }
    }
    return t;
}

std::unique_ptr<CodePageTable> Build(UINT codePage)
{
    if (codePage == 1252)
        return Latin1(true);
    if (codePage == 28591)
        return Latin1(false);
    for (const PageInfo& page : kPages) {
        if (page.codePage == codePage)
            return FromLibrary(page);
    }
    return nullptr;
}

} // namespace

const CodePageTable* TableFor(UINT codePage)
{
    // Never destroyed: conversions may run while the process exits.
    static std::mutex* mutex = new std::mutex;
    static auto* tables = new std::map<UINT, std::unique_ptr<CodePageTable>>;
    std::lock_guard lock(*mutex);
    auto it = tables->find(codePage);
    if (it == tables->end())
        it = tables->emplace(codePage, Build(codePage)).first;
    return it->second.get();
}

} // namespace plat::win32::detail
