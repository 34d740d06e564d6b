#include "Platform/Base/Format.h"

#include "Platform/Base/WideString.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

namespace plat {
namespace {

// ---- output sinks ----
template <class CharT>
class StringSink {
public:
    explicit StringSink(std::basic_string<CharT>& text) : text_(text) {}
    void Put(const CharT* s, size_t n) { text_.append(s, n); }
    void Fill(CharT c, size_t n) { text_.append(n, c); }

private:
    std::basic_string<CharT>& text_;
};

template <class CharT>
class CountSink {
public:
    void Put(const CharT*, size_t n) { count += n; }
    void Fill(CharT, size_t n) { count += n; }
    size_t count = 0;
};

// Keeps the first room units, counts all.
template <class CharT>
class BufferSink {
public:
    BufferSink(CharT* buffer, size_t room) : buffer_(buffer), room_(room) {}
    void Put(const CharT* s, size_t n)
    {
        const size_t k = std::min(n, Free());
        if (k > 0)
            std::copy(s, s + k, buffer_ + count);
        count += n;
    }
    void Fill(CharT c, size_t n)
    {
        const size_t k = std::min(n, Free());
        if (k > 0)
            std::fill(buffer_ + count, buffer_ + count + k, c);
        count += n;
    }
    size_t count = 0;

private:
    size_t Free() const { return count < room_ ? room_ - count : 0; }
    CharT* buffer_;
    size_t room_;
};

// ---- one directive ----
enum class Length : uint8_t { None, Char, Short, Long, LongLong, Int32, Int64, Size, LongDouble, Wide };

struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;   // -1: none
    Length length = Length::None;
    char conversion = 0;
};

int IntegerBits(Length length)
{
    switch (length) {
    case Length::Char: return 8;
    case Length::Short: return 16;
    case Length::LongLong:
    case Length::Int64:
    case Length::Size:
    case Length::LongDouble: return 64;
    default: return 32;   // none, l, I32, w: l is 32-bit as on Windows
    }
}

bool IsConversion(char16_t c)
{
    return c < 0x80 && std::u16string_view(u"diuoxXcCsSpfFeEgG").find(c) != std::u16string_view::npos;
}

const char* const kNull = "(null)";

template <class CharT, class Out>
class Engine {
public:
    Engine(std::basic_string_view<CharT> format, FormatArgs args, Out& out) : fmt_(format), args_(args), out_(out) {}

    FormatError Run()
    {
        while (pos_ < fmt_.size()) {
            const size_t percent = fmt_.find(CharT('%'), pos_);
            const size_t stop = percent == fmt_.npos ? fmt_.size() : percent;
            out_.Put(fmt_.data() + pos_, stop - pos_);
            pos_ = stop;
            if (pos_ < fmt_.size())
                Directive();
        }
        return error_;
    }

private:
    static constexpr bool kWide = std::is_same_v<CharT, char16_t>;
    enum class Mode { Unset, Sequential, Positional };
    enum class Star { None, Next, Indexed };

    bool At(char c) const { return pos_ < fmt_.size() && fmt_[pos_] == CharT(c); }
    bool AtDigit() const { return pos_ < fmt_.size() && fmt_[pos_] >= CharT('0') && fmt_[pos_] <= CharT('9'); }

    // Reads digits; false when there are none. Values above kMaxFormatField
    // are reported as kMaxFormatField + 1.
    bool ReadNumber(int& value)
    {
        if (!AtDigit())
            return false;
        value = 0;
        for (; AtDigit(); ++pos_)
            value = std::min(kMaxFormatField + 1, value * 10 + static_cast<int>(fmt_[pos_] - CharT('0')));
        return true;
    }

    // After '*': an optional "n$".
    Star ReadStar(int& index)
    {
        const size_t save = pos_;
        if (ReadNumber(index) && At('$')) {
            ++pos_;
            return Star::Indexed;
        }
        pos_ = save;
        return Star::Next;
    }

    void ReadLength(Spec& spec)
    {
        const auto take = [&](const char* text) {
            const size_t n = std::char_traits<char>::length(text);
            if (pos_ + n > fmt_.size())
                return false;
            for (size_t i = 0; i < n; ++i) {
                if (fmt_[pos_ + i] != CharT(text[i]))
                    return false;
            }
            pos_ += n;
            return true;
        };
        if (take("hh")) spec.length = Length::Char;
        else if (take("h")) spec.length = Length::Short;
        else if (take("ll")) spec.length = Length::LongLong;
        else if (take("l")) spec.length = Length::Long;
        else if (take("I64")) spec.length = Length::Int64;
        else if (take("I32")) spec.length = Length::Int32;
        else if (take("I") || take("z") || take("t") || take("j")) spec.length = Length::Size;
        else if (take("L")) spec.length = Length::LongDouble;
        else if (take("w")) spec.length = Length::Wide;
    }

    void Fail(size_t start, FormatError error)
    {
        PutAscii("<?", 2);
        out_.Put(fmt_.data() + start, pos_ - start);
        PutAscii("?>", 2);
        if (error_ == FormatError::None)
            error_ = error;
    }

    const FormatArg* Positional(int position) const
    {
        return static_cast<size_t>(position) <= args_.size() ? &args_[position - 1] : nullptr;
    }

    const FormatArg* Next()
    {
        const size_t index = nextArg_++;
        return index < args_.size() ? &args_[index] : nullptr;
    }

    void Directive()
    {
        const size_t start = pos_++;
        if (At('%')) {
            ++pos_;
            out_.Fill(CharT('%'), 1);
            return;
        }
        Spec spec;
        int position = 0;   // 0: not positional
        bool bad = false;
        if (ReadNumber(position) && At('$')) {
            ++pos_;
            bad = position == 0;
        } else {
            position = 0;
            pos_ = start + 1;
        }
        for (bool more = true; more && pos_ < fmt_.size();) {
            switch (static_cast<char16_t>(fmt_[pos_])) {
            case u'-': spec.left = true; break;
            case u'+': spec.plus = true; break;
            case u' ': spec.space = true; break;
            case u'#': spec.alt = true; break;
            case u'0': spec.zero = true; break;
            default: more = false; continue;
            }
            ++pos_;
        }
        Star widthStar = Star::None, precisionStar = Star::None;
        int widthIndex = 0, precisionIndex = 0;
        if (At('*')) {
            ++pos_;
            widthStar = ReadStar(widthIndex);
        } else {
            ReadNumber(spec.width);
        }
        if (At('.')) {
            ++pos_;
            spec.precision = 0;
            if (At('*')) {
                ++pos_;
                precisionStar = ReadStar(precisionIndex);
            } else {
                ReadNumber(spec.precision);
            }
        }
        ReadLength(spec);
        if (pos_ >= fmt_.size())
            return Fail(start, FormatError::BadDirective);
        const CharT conversion = fmt_[pos_++];
        if (conversion == CharT('%')) {
            out_.Fill(CharT('%'), 1);
            return;
        }
        if (!IsConversion(static_cast<char16_t>(conversion)) || spec.width > kMaxFormatField ||
            spec.precision > kMaxFormatField || widthIndex > kMaxFormatField ||
            precisionIndex > kMaxFormatField || bad ||
            (widthStar == Star::Indexed && widthIndex == 0) ||
            (precisionStar == Star::Indexed && precisionIndex == 0))
            return Fail(start, FormatError::BadDirective);
        spec.conversion = static_cast<char>(conversion);

        // All or none of the directives are positional.
        const bool positional = position > 0;
        if (mode_ == Mode::Unset)
            mode_ = positional ? Mode::Positional : Mode::Sequential;
        const Star wanted = positional ? Star::Indexed : Star::Next;
        if ((mode_ == Mode::Positional) != positional || (widthStar != Star::None && widthStar != wanted) ||
            (precisionStar != Star::None && precisionStar != wanted))
            return Fail(start, FormatError::MixedPositional);

        const FormatArg* widthArg = nullptr;
        const FormatArg* precisionArg = nullptr;
        const FormatArg* value = nullptr;
        if (positional) {
            widthArg = widthStar != Star::None ? Positional(widthIndex) : nullptr;
            precisionArg = precisionStar != Star::None ? Positional(precisionIndex) : nullptr;
            value = Positional(position);
        } else {
            widthArg = widthStar != Star::None ? Next() : nullptr;
            precisionArg = precisionStar != Star::None ? Next() : nullptr;
            value = Next();
        }
        if (!value || (widthStar != Star::None && !widthArg) || (precisionStar != Star::None && !precisionArg))
            return Fail(start, FormatError::MissingArgument);

        if (widthArg) {
            int32_t w;
            if (!StarValue(*widthArg, w))
                return Fail(start, FormatError::TypeMismatch);
            if (w < 0)
                spec.left = true;
            if (w < -kMaxFormatField || w > kMaxFormatField)
                return Fail(start, FormatError::BadDirective);
            spec.width = w < 0 ? -w : w;
        }
        if (precisionArg) {
            int32_t p;
            if (!StarValue(*precisionArg, p))
                return Fail(start, FormatError::TypeMismatch);
            if (p > kMaxFormatField)
                return Fail(start, FormatError::BadDirective);
            spec.precision = p < 0 ? -1 : p;
        }
        if (!Convert(spec, *value))
            Fail(start, FormatError::TypeMismatch);
    }

    static bool StarValue(const FormatArg& arg, int32_t& value)
    {
        if (arg.kind != FormatArg::Kind::Signed && arg.kind != FormatArg::Kind::Unsigned)
            return false;
        value = static_cast<int32_t>(static_cast<uint32_t>(arg.u));   // read as int, as Windows does
        return true;
    }

    // Writes the conversion; false (and nothing written) when the argument
    // does not fit it.
    bool Convert(const Spec& spec, const FormatArg& arg)
    {
        switch (spec.conversion) {
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
            return Integer(spec, arg);
        case 'c': case 'C':
            return Character(spec, arg, WantsWide(spec));
        case 's': case 'S':
            return Text(spec, arg, WantsWide(spec));
        case 'p':
            return Pointer(spec, arg);
        default:
            return Floating(spec, arg);
        }
    }

    // Lower-case c/s name the format's own kind, upper-case the other one;
    // h and l/w override.
    static bool WantsWide(const Spec& spec)
    {
        if (spec.length == Length::Short)
            return false;
        if (spec.length == Length::Long || spec.length == Length::Wide)
            return true;
        const bool own = spec.conversion == 'c' || spec.conversion == 's';
        return own == kWide;
    }

    // ---- writers ----
    void PutAscii(const char* s, size_t n)
    {
        if constexpr (kWide) {
            CharT chunk[64];
            while (n > 0) {
                const size_t k = std::min(n, sizeof chunk / sizeof chunk[0]);
                std::copy(s, s + k, chunk);
                out_.Put(chunk, k);
                s += k;
                n -= k;
            }
        } else {
            out_.Put(s, n);
        }
    }

    // [spaces][prefix][zeros][body][spaces] to the field width.
    void Field(const Spec& spec, std::string_view prefix, size_t zeros, std::string_view body, bool zeroFill)
    {
        const size_t used = prefix.size() + zeros + body.size();
        const size_t pad = static_cast<size_t>(spec.width) > used ? spec.width - used : 0;
        zeroFill = zeroFill && !spec.left;
        if (!spec.left && !zeroFill)
            out_.Fill(CharT(' '), pad);
        PutAscii(prefix.data(), prefix.size());
        out_.Fill(CharT('0'), zeros + (zeroFill ? pad : 0));
        PutAscii(body.data(), body.size());
        if (spec.left)
            out_.Fill(CharT(' '), pad);
    }

    void PaddedText(const Spec& spec, const CharT* text, size_t n)
    {
        const size_t pad = static_cast<size_t>(spec.width) > n ? spec.width - n : 0;
        if (!spec.left)
            out_.Fill(CharT(' '), pad);
        out_.Put(text, n);
        if (spec.left)
            out_.Fill(CharT(' '), pad);
    }

    bool Integer(const Spec& spec, const FormatArg& arg)
    {
        uint64_t bits;
        switch (arg.kind) {
        case FormatArg::Kind::Signed:
        case FormatArg::Kind::Unsigned: bits = arg.u; break;
        case FormatArg::Kind::Pointer: bits = reinterpret_cast<uintptr_t>(arg.p); break;
        default: return false;
        }
        const int width = IntegerBits(spec.length);
        const uint64_t mask = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
        bits &= mask;
        const char c = spec.conversion;
        const bool isSigned = c == 'd' || c == 'i';
        bool negative = false;
        if (isSigned && width < 64 && (bits >> (width - 1)) != 0) {
            negative = true;
            bits = (~bits + 1) & mask;   // magnitude
        } else if (isSigned && width == 64 && static_cast<int64_t>(bits) < 0) {
            negative = true;
            bits = ~bits + 1;
        }
        const int base = c == 'o' ? 8 : (c == 'x' || c == 'X') ? 16 : 10;
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, bits, base);
        size_t n = static_cast<size_t>(result.ptr - digits);
        if (c == 'X')
            std::transform(digits, digits + n, digits, [](char d) { return d >= 'a' ? char(d - 32) : d; });
        if (spec.precision == 0 && bits == 0)
            n = 0;
        std::string_view prefix;
        if (isSigned)
            prefix = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
        else if (spec.alt && bits != 0 && base == 16)
            prefix = c == 'X' ? "0X" : "0x";
        size_t zeros = spec.precision > static_cast<int>(n) ? spec.precision - n : 0;
        if (spec.alt && base == 8 && zeros == 0 && (n == 0 || digits[0] != '0'))
            zeros = 1;
        Field(spec, prefix, zeros, std::string_view(digits, n), spec.zero && spec.precision < 0);
        return true;
    }

    bool Pointer(const Spec& spec, const FormatArg& arg)
    {
        uint64_t bits;
        switch (arg.kind) {
        case FormatArg::Kind::Signed:
        case FormatArg::Kind::Unsigned: bits = arg.u; break;
        case FormatArg::Kind::Pointer: bits = reinterpret_cast<uintptr_t>(arg.p); break;
        case FormatArg::Kind::WideText: bits = reinterpret_cast<uintptr_t>(arg.wide); break;
        case FormatArg::Kind::NarrowText: bits = reinterpret_cast<uintptr_t>(arg.narrow); break;
        default: return false;
        }
        char digits[16];
        for (int i = 15; i >= 0; --i, bits >>= 4)
            digits[i] = "0123456789ABCDEF"[bits & 0xF];
        Spec plain;
        plain.width = spec.width;
        plain.left = spec.left;
        Field(plain, "", 0, std::string_view(digits, 16), false);
        return true;
    }

    bool Character(const Spec& spec, const FormatArg& arg, bool wide)
    {
        if (arg.kind != FormatArg::Kind::Signed && arg.kind != FormatArg::Kind::Unsigned)
            return false;
        if constexpr (kWide) {
            const uint8_t byte = static_cast<uint8_t>(arg.u);
            const CharT unit = wide ? static_cast<CharT>(arg.u) : (byte < 0x80 ? CharT(byte) : CharT(0xFFFD));
            PaddedText(spec, &unit, 1);
        } else if (wide) {
            const char16_t unit = static_cast<char16_t>(arg.u);
            const std::string text = Utf16ToUtf8(std::u16string_view(&unit, 1));
            PaddedText(spec, text.data(), text.size());
        } else {
            const char unit = static_cast<char>(arg.u);
            PaddedText(spec, &unit, 1);
        }
        return true;
    }

    bool Text(const Spec& spec, const FormatArg& arg, bool wide)
    {
        const size_t limit = spec.precision < 0 ? FormatArg::kTerminated : static_cast<size_t>(spec.precision);
        const bool null = (arg.kind == FormatArg::Kind::Pointer && arg.p == nullptr) ||
                          (arg.kind == FormatArg::Kind::WideText && !arg.wide) ||
                          (arg.kind == FormatArg::Kind::NarrowText && !arg.narrow);
        if (null) {
            Spec plain = spec;
            plain.precision = -1;
            Field(plain, "", 0, std::string_view(kNull, std::min<size_t>(6, limit)), false);
            return true;
        }
        if (arg.kind != (wide ? FormatArg::Kind::WideText : FormatArg::Kind::NarrowText))
            return false;
        const auto length = [&](const auto* text) {
            return arg.size == FormatArg::kTerminated ? format_detail::BoundedLength(text, limit)
                                                      : std::min(arg.size, limit);
        };
        if constexpr (kWide) {
            if (wide) {
                PaddedText(spec, arg.wide, length(arg.wide));
            } else {
                const std::u16string text = Utf8ToUtf16(std::string_view(arg.narrow, length(arg.narrow)));
                PaddedText(spec, text.data(), text.size());
            }
        } else {
            if (!wide) {
                PaddedText(spec, arg.narrow, length(arg.narrow));
            } else {
                const std::string text = Utf16ToUtf8(std::u16string_view(arg.wide, length(arg.wide)));
                PaddedText(spec, text.data(), text.size());
            }
        }
        return true;
    }

    // Renders |value| into scratch_ with to_chars; returns the text.
    std::string_view Render(double value, std::chars_format style, int precision)
    {
        scratch_.resize(static_cast<size_t>(precision) + 400);
        const auto result = std::to_chars(scratch_.data(), scratch_.data() + scratch_.size(), value, style, precision);
        return std::string_view(scratch_.data(), static_cast<size_t>(result.ptr - scratch_.data()));
    }

    bool Floating(const Spec& spec, const FormatArg& arg)
    {
        if (arg.kind != FormatArg::Kind::Float)
            return false;
        const char c = spec.conversion;
        const bool upper = c == 'F' || c == 'E' || c == 'G';
        const double value = arg.f;
        const std::string_view prefix = std::signbit(value) ? "-" : spec.plus ? "+" : spec.space ? " " : "";
        if (!std::isfinite(value)) {
            Field(spec, prefix, 0, std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), false);
            return true;
        }
        const double magnitude = std::fabs(value);
        const int precision = spec.precision < 0 ? 6 : spec.precision;
        std::string body;
        if (c == 'f' || c == 'F') {
            body = Render(magnitude, std::chars_format::fixed, precision);
            if (spec.alt && precision == 0)
                body += '.';
        } else if (c == 'e' || c == 'E') {
            body = Render(magnitude, std::chars_format::scientific, precision);
            if (spec.alt && precision == 0)
                body.insert(body.find('e'), 1, '.');
        } else {
            // %g: the style by the decimal exponent X of the rounded value.
            const int p = precision == 0 ? 1 : precision;
            body = Render(magnitude, std::chars_format::scientific, p - 1);
            const int x = std::atoi(body.c_str() + body.find('e') + 1);
            if (x < p && x >= -4)
                body = Render(magnitude, std::chars_format::fixed, p - 1 - x);
            const size_t e = std::min(body.find('e'), body.size());
            if (!spec.alt) {
                if (body.find('.') < e) {
                    size_t cut = e;
                    while (body[cut - 1] == '0')
                        --cut;
                    if (body[cut - 1] == '.')
                        --cut;
                    body.erase(cut, e - cut);
                }
            } else if (body.find('.') == std::string::npos) {
                body.insert(e, 1, '.');
            }
        }
        if (upper)
            std::replace(body.begin(), body.end(), 'e', 'E');
        Field(spec, prefix, 0, body, spec.zero);
        return true;
    }

    std::basic_string_view<CharT> fmt_;
    FormatArgs args_;
    Out& out_;
    size_t pos_ = 0;
    size_t nextArg_ = 0;
    Mode mode_ = Mode::Unset;
    FormatError error_ = FormatError::None;
    std::string scratch_;
};

template <class CharT>
BasicFormatResult<CharT> FormatString(std::basic_string_view<CharT> format, FormatArgs args)
{
    BasicFormatResult<CharT> result;
    result.text.reserve(format.size() + 16 * args.size());
    StringSink<CharT> sink(result.text);
    result.error = Engine<CharT, StringSink<CharT>>(format, args, sink).Run();
    return result;
}

template <class CharT>
FormatCount MeasureString(std::basic_string_view<CharT> format, FormatArgs args)
{
    CountSink<CharT> sink;
    const FormatError error = Engine<CharT, CountSink<CharT>>(format, args, sink).Run();
    return {sink.count, error};
}

template <class CharT>
FormatCount FormatBuffer(CharT* buffer, size_t capacity, std::basic_string_view<CharT> format, FormatArgs args)
{
    BufferSink<CharT> sink(buffer, capacity > 0 ? capacity - 1 : 0);
    const FormatError error = Engine<CharT, BufferSink<CharT>>(format, args, sink).Run();
    if (buffer && capacity > 0)
        buffer[std::min(sink.count, capacity - 1)] = 0;
    return {sink.count, error};
}

} // namespace

FormatResult FormatV(WideFormat format, FormatArgs args) { return FormatString(format.view(), args); }
NarrowFormatResult FormatV(NarrowFormat format, FormatArgs args) { return FormatString(format.view(), args); }
FormatCount MeasureV(WideFormat format, FormatArgs args) { return MeasureString(format.view(), args); }
FormatCount MeasureV(NarrowFormat format, FormatArgs args) { return MeasureString(format.view(), args); }

FormatCount FormatToBufferV(char16_t* buffer, size_t capacity, WideFormat format, FormatArgs args)
{
    return FormatBuffer(buffer, capacity, format.view(), args);
}

FormatCount FormatToBufferV(char* buffer, size_t capacity, NarrowFormat format, FormatArgs args)
{
    return FormatBuffer(buffer, capacity, format.view(), args);
}

} // namespace plat
