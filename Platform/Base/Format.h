// Type-safe printf-style formatting with the Windows runtime's conventions,
// for UTF-16 (wide) and UTF-8 (narrow) format strings. Arguments are captured
// into a list of tagged values (FormatArgs), never read through va_list, so a
// directive that does not fit its argument cannot read the wrong memory.
//
// Directive: %[n$][flags][width][.precision][length]conversion
//   flags      - + space # 0
//   width      digits, * (next argument) or *n$ (positional)
//   precision  .digits, .* or .*n$ (negative from * means none)
//   length     hh (8-bit), h (16-bit), none, l, I32 (32-bit: l is 32-bit as on
//              Windows), ll, I64, I, z, t, j, L (64-bit); for c/s, h means
//              narrow and l or w means wide
//   conversion d i u o x X   integers (any integer, bool, enum or pointer
//                            argument, taken at the width the length names)
//              c             wide character in a wide format, narrow in a
//                            narrow one; C the other kind
//              s             wide text in a wide format, narrow in a narrow
//                            one (%ws, %hs to force); S the other kind; a null
//                            pointer prints "(null)"; precision limits the code
//                            units read from the argument
//              p             pointer as 16 upper-case hex digits, no "0x"
//              f F e E g G   floating point, '.' always, exponent of at least
//                            two digits, "inf"/"nan" (upper case for F E G)
//              %%            a percent sign
// Positional directives (%1$s, *2$) may repeat a position; one format uses
// either positional or plain directives, not both.
//
// Defined results for faulty directives: the directive is written as
// "<?" directive "?>" (for example "<?%s?>") and the result's error is set to
// the first fault; the rest of the format is still written, so the text is
// always complete and valid. Faults: unknown or unfinished directive, width or
// precision above kMaxFormatField, position 0 (BadDirective); an argument the
// format needs that was not passed (MissingArgument); an argument of the wrong
// kind, e.g. a number for %s, text or a float for %d (TypeMismatch); %n$ and
// plain directives mixed (MixedPositional). Unused arguments are ignored.
//
// Narrow text is UTF-8; text crossing kinds is converted (ill-formed input
// becomes U+FFFD). String arguments are borrowed: they must outlive the call,
// which holds for temporaries within one expression.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace plat {

// Largest width or precision a directive may ask for.
inline constexpr int kMaxFormatField = 16384;

// One captured argument.
struct FormatArg {
    enum class Kind : uint8_t { Signed, Unsigned, Float, Pointer, WideText, NarrowText };
    // Text size meaning "read up to the terminating NUL".
    static constexpr size_t kTerminated = static_cast<size_t>(-1);

    Kind kind = Kind::Signed;
    union {
        int64_t s = 0;
        uint64_t u;
        double f;
        const void* p;
        const char16_t* wide;   // may be null: prints "(null)"
        const char* narrow;     // may be null: prints "(null)"
    };
    size_t size = 0;   // text length in code units, or kTerminated
};

// The argument list that the ...V functions take.
using FormatArgs = std::span<const FormatArg>;

namespace format_detail {
template <class>
inline constexpr bool kUnsupported = false;

template <class C>
constexpr size_t BoundedLength(const C* text, size_t max)
{
    size_t n = 0;
    while (n < max && text[n])
        ++n;
    return n;
}
} // namespace format_detail

// Captures one argument; types that cannot be formatted do not compile.
template <class T>
constexpr FormatArg MakeFormatArg(const T& value)
{
    using D = std::remove_cv_t<T>;
    FormatArg a;
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<std::decay_t<D>>>, wchar_t>) {
        static_assert(format_detail::kUnsupported<T>, "wchar_t is 32-bit here; use char16_t");
    } else if constexpr (std::is_enum_v<D>) {
        return MakeFormatArg(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        a.kind = FormatArg::Kind::Signed;
        a.s = value;
    } else if constexpr (std::is_integral_v<D>) {
        a.kind = FormatArg::Kind::Unsigned;
        a.u = value;
    } else if constexpr (std::is_floating_point_v<D>) {
        a.kind = FormatArg::Kind::Float;
        a.f = static_cast<double>(value);
    } else if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char16_t>) {
        a.kind = FormatArg::Kind::WideText;   // a buffer: never read past its end
        a.wide = value;
        a.size = format_detail::BoundedLength(a.wide, std::extent_v<D>);
    } else if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
        a.kind = FormatArg::Kind::NarrowText;
        a.narrow = value;
        a.size = format_detail::BoundedLength(a.narrow, std::extent_v<D>);
    } else if constexpr (std::is_array_v<D>) {
        return MakeFormatArg(static_cast<const std::remove_extent_t<D>*>(value));   // other arrays: their address
    } else if constexpr (std::is_null_pointer_v<D>) {
        a.kind = FormatArg::Kind::Pointer;
        a.p = nullptr;
    } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
        a.kind = FormatArg::Kind::WideText;
        a.wide = value;
        a.size = FormatArg::kTerminated;
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        a.kind = FormatArg::Kind::NarrowText;
        a.narrow = value;
        a.size = FormatArg::kTerminated;
    } else if constexpr (std::is_convertible_v<const D&, std::u16string_view>) {
        const std::u16string_view view = value;
        a.kind = FormatArg::Kind::WideText;
        a.wide = view.data();
        a.size = view.size();
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
        const std::string_view view = value;
        a.kind = FormatArg::Kind::NarrowText;
        a.narrow = view.data();
        a.size = view.size();
    } else if constexpr (std::is_convertible_v<const D&, const char16_t*>) {
        return MakeFormatArg(static_cast<const char16_t*>(value));
    } else if constexpr (std::is_convertible_v<const D&, const char*>) {
        return MakeFormatArg(static_cast<const char*>(value));
    } else if constexpr (std::is_pointer_v<D> && !std::is_function_v<std::remove_pointer_t<D>>) {
        a.kind = FormatArg::Kind::Pointer;
        a.p = static_cast<const void*>(const_cast<const std::remove_cv_t<std::remove_pointer_t<D>>*>(value));
    } else {
        static_assert(format_detail::kUnsupported<T>, "this type cannot be formatted");
    }
    return a;
}

// A fixed set of captured arguments; converts to FormatArgs.
template <size_t N>
struct FormatArgList {
    std::array<FormatArg, N> items;
    operator FormatArgs() const { return FormatArgs(items.data(), N); }
};

// Captures the arguments of one formatting call.
template <class... A>
constexpr FormatArgList<sizeof...(A)> MakeFormatArgs(const A&... args)
{
    return FormatArgList<sizeof...(A)>{{MakeFormatArg(args)...}};
}

// A format string: a view, a std::basic_string or a terminated pointer (null
// counts as the empty format).
template <class CharT>
class BasicFormatString {
public:
    constexpr BasicFormatString(const CharT* text)
        : view_(text ? std::basic_string_view<CharT>(text) : std::basic_string_view<CharT>()) {}
    constexpr BasicFormatString(std::basic_string_view<CharT> text) : view_(text) {}
    BasicFormatString(const std::basic_string<CharT>& text) : view_(text) {}
    constexpr std::basic_string_view<CharT> view() const { return view_; }

private:
    std::basic_string_view<CharT> view_;
};
using WideFormat = BasicFormatString<char16_t>;
using NarrowFormat = BasicFormatString<char>;

enum class FormatError : uint8_t {
    None,
    BadDirective,      // unknown/unfinished directive, field too wide, position 0
    MissingArgument,   // the format uses more arguments than were passed
    TypeMismatch,      // an argument of the wrong kind for its directive
    MixedPositional,   // %n$ mixed with plain directives
};

// Text of a formatting call; always complete (faulty directives marked).
template <class CharT>
struct BasicFormatResult {
    std::basic_string<CharT> text;
    FormatError error = FormatError::None;
    bool ok() const { return error == FormatError::None; }
};
using FormatResult = BasicFormatResult<char16_t>;
using NarrowFormatResult = BasicFormatResult<char>;

// Length in code units of what FormatV would produce (no NUL), and its error.
struct FormatCount {
    size_t length = 0;
    FormatError error = FormatError::None;
    bool ok() const { return error == FormatError::None; }
};

// Formats into a new string.
FormatResult FormatV(WideFormat format, FormatArgs args);
NarrowFormatResult FormatV(NarrowFormat format, FormatArgs args);
// Measures without output (like _vscwprintf_p).
FormatCount MeasureV(WideFormat format, FormatArgs args);
FormatCount MeasureV(NarrowFormat format, FormatArgs args);
// Writes at most capacity - 1 units and a NUL (nothing when capacity is 0);
// returns the full length, so length >= capacity means the text was cut.
FormatCount FormatToBufferV(char16_t* buffer, size_t capacity, WideFormat format, FormatArgs args);
FormatCount FormatToBufferV(char* buffer, size_t capacity, NarrowFormat format, FormatArgs args);

// Variadic front ends: Format(u"%s=%08lx", name, code).text
template <class... A>
FormatResult Format(WideFormat format, const A&... args) { return FormatV(format, MakeFormatArgs(args...)); }
template <class... A>
NarrowFormatResult Format(NarrowFormat format, const A&... args) { return FormatV(format, MakeFormatArgs(args...)); }
template <class... A>
FormatCount Measure(WideFormat format, const A&... args) { return MeasureV(format, MakeFormatArgs(args...)); }
template <class... A>
FormatCount Measure(NarrowFormat format, const A&... args) { return MeasureV(format, MakeFormatArgs(args...)); }

} // namespace plat
