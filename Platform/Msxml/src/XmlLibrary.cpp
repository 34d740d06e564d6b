/*
 * Sets up libxml2 and converts text between COM's UTF-16 BSTRs and VARIANTs and the UTF-8 the
 * library works in. EnsureLibraryReady must run before this layer's other libxml2 calls. It does
 * the process-wide set-up once and installs, once per thread, sinks that throw away libxml2's own
 * error output. The other helpers keep no state: BSTR and number conversions, XML white-space
 * tests, qualified-name splitting checked with libxml2's NCName validator, and XPathLiteral, which
 * turns any text into an XPath string expression.
 */
#include "Platform/Msxml/src/XmlLibrary.h"

#include "Platform/Base/WideString.h"
#include "Platform/Msxml/MsXml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <charconv>
#include <mutex>
#include <string>

namespace plat::msxml::detail {

namespace {

// Every entity, DTD or schema would be fetched through this: nothing is.
xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr)
{
    // Returning null gives libxml2 no input for the entity, so the reference has nothing to load.
    return nullptr;
}

// Both sinks drop what libxml2 would otherwise print; a parse reports its errors through the
// context's own structured handler instead.
void IgnoreStructuredError(void*, xmlErrorPtr) {}
void IgnoreGenericError(void*, const char*, ...) {}

template <class T>
std::string Decimal(T value)
{
    // 32 bytes hold any integer type and the shortest round-trip form of a float or double, so
    // to_chars has room for every case used here.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

bool IsNcName(std::string_view name)
{
    // An empty part is refused before libxml2 is asked, so ":a" and "a:" both fail in
    // SplitQualifiedName.
    if (name.empty())
        return false;
    // The copy gives a NUL-terminated buffer, which a string_view need not have.
    const std::string text(name);
    return xmlValidateNCName(AsXml(text), 0) == 0;
}

} // namespace

void EnsureLibraryReady()
{
    // call_once runs the process-wide set-up exactly once, even when several threads load their
    // first documents at the same moment.
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(RefuseExternalEntity);
    });
    // libxml2 keeps its fallback error handlers per thread: silence them on
    // each thread that uses this layer (errors are collected per call).
    thread_local bool silenced = false;
    if (!silenced) {
        xmlSetStructuredErrorFunc(nullptr, IgnoreStructuredError);
        xmlSetGenericErrorFunc(nullptr, IgnoreGenericError);
        silenced = true;
    }
}

std::string ToUtf8(BSTR text)
{
    // A null BSTR reads as empty text. The length comes from SysStringLen rather than a
    // terminator, so embedded NUL characters are kept.
    return plat::Utf16ToUtf8(std::u16string_view(text ? text : u"", SysStringLen(text)));
}

std::u16string ToUtf16(std::string_view text)
{
    return plat::Utf8ToUtf16(text);
}

HRESULT ReturnBstr(std::u16string_view text, BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ReturnBstr(std::string_view utf8, BSTR* out)
{
    // The BSTR always receives UTF-16, so UTF-8 input is converted first.
    return ReturnBstr(ToUtf16(utf8), out);
}

HRESULT VariantToText(const VARIANT& value, std::string& text)
{
    switch (value.vt) {
    case VT_BSTR: text = ToUtf8(value.bstrVal); return S_OK;
    // Each integer case writes base-10 digits with a leading '-' only when negative, e.g. a VT_I2
    // of -42 gives "-42".
    case VT_I1: text = Decimal(static_cast<int>(value.cVal)); return S_OK;
    case VT_I2: text = Decimal(value.iVal); return S_OK;
    case VT_I4: text = Decimal(value.lVal); return S_OK;
    case VT_INT: text = Decimal(value.intVal); return S_OK;
    case VT_I8: text = Decimal(value.llVal); return S_OK;
    case VT_UI1: text = Decimal(static_cast<unsigned>(value.bVal)); return S_OK;
    case VT_UI2: text = Decimal(value.uiVal); return S_OK;
    case VT_UI4: text = Decimal(value.ulVal); return S_OK;
    case VT_UINT: text = Decimal(value.uintVal); return S_OK;
    case VT_UI8: text = Decimal(value.ullVal); return S_OK;
    // Shortest text that reads back to the same value, with '.' whatever
    // the locale, so documents round-trip everywhere.
    case VT_R4: text = Decimal(value.fltVal); return S_OK;
    case VT_R8: text = Decimal(value.dblVal); return S_OK;
    // Any nonzero VARIANT_BOOL counts as true, not only VARIANT_TRUE.
    case VT_BOOL: text = value.boolVal ? "true" : "false"; return S_OK;
    // Every VARIANT type not listed above ends up here, and text is left as it was.
    default: return DISP_E_TYPEMISMATCH;
    }
}

bool IsAllXmlSpace(std::string_view text)
{
    // Empty text counts as all white space.
    for (char c : text) {
        if (!IsXmlSpace(c))
            return false;
    }
    return true;
}

std::string_view TrimXmlSpace(std::string_view text)
{
    // Only the four XML white-space characters are trimmed; other spaces, such as a no-break
    // space, stay.
    while (!text.empty() && IsXmlSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsXmlSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

bool SplitQualifiedName(std::string_view name, std::string& prefix, std::string& local)
{
    // Only the first colon splits, so "a:b:c" gives prefix "a" and local "b:c", which then fails
    // the NCName test.
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
        prefix.clear();
        local = name;
        return IsNcName(local);
    }
    prefix = name.substr(0, colon);
    local = name.substr(colon + 1);
    return IsNcName(prefix) && IsNcName(local);
}

} // namespace plat::msxml::detail

namespace plat::msxml {

std::u16string XPathLiteral(std::u16string_view text)
{
    // Single quotes are preferred, e.g. ab gives 'ab'; text holding a ' but no " is wrapped in
    // double quotes instead.
    if (text.find(u'\'') == std::u16string_view::npos)
        return u"'" + std::u16string(text) + u"'";
    if (text.find(u'"') == std::u16string_view::npos)
        return u"\"" + std::u16string(text) + u"\"";
    // Both quotes: concat('part', "'", 'part', ...).
    std::u16string result = u"concat(";
    size_t start = 0;
    bool first = true;
    const auto add = [&](std::u16string_view piece) {
        if (!first)
            result += u", ";
        result += piece;
        first = false;
    };
    // Each ' becomes its own "'" argument between single-quoted runs, e.g. a'b"c gives concat('a',
    // "'", 'b"c'). Text holding both quote kinds always yields at least two arguments.
    for (size_t quote = text.find(u'\''); quote != std::u16string_view::npos; quote = text.find(u'\'', start)) {
        if (quote > start)
            add(u"'" + std::u16string(text.substr(start, quote - start)) + u"'");
        add(u"\"'\"");
        start = quote + 1;
    }
    if (start < text.size())
        add(u"'" + std::u16string(text.substr(start)) + u"'");
    return result + u")";
}

} // namespace plat::msxml
