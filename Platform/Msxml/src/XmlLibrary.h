// libxml2 set-up and the text conversions between the COM side (UTF-16
// BSTRs) and libxml2 (UTF-8 xmlChar).
#pragma once

#include "Platform/Com/OleAuto.h"

#include <libxml/tree.h>

#include <string>
#include <string_view>

namespace plat::msxml::detail {

// Initialises libxml2 once per process: no external entity is ever loaded
// and no error is printed (every parse and selection collects its own).
// Call before any other libxml2 call of this layer.
void EnsureLibraryReady();

inline const char* AsChars(const xmlChar* text) { return reinterpret_cast<const char*>(text); }
inline const xmlChar* AsXml(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }
inline std::string_view View(const xmlChar* text) { return text ? std::string_view(AsChars(text)) : std::string_view(); }

// UTF-16 text of a BSTR (all its characters) as UTF-8.
std::string ToUtf8(BSTR text);
std::u16string ToUtf16(std::string_view text);

// Stores text into *out as a new BSTR: S_OK, E_POINTER (null out) or
// E_OUTOFMEMORY.
HRESULT ReturnBstr(std::u16string_view text, BSTR* out);
HRESULT ReturnBstr(std::string_view utf8, BSTR* out);

// The text a VARIANT stands for when it is written as an attribute value.
// DISP_E_TYPEMISMATCH for types that have no text form here.
HRESULT VariantToText(const VARIANT& value, std::string& text);

// XML white space: space, tab, carriage return, line feed.
constexpr bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAllXmlSpace(std::string_view text);
std::string_view TrimXmlSpace(std::string_view text);

// "p:local" into its parts; false when either part is not an XML NCName
// (the prefix may be empty).
bool SplitQualifiedName(std::string_view name, std::string& prefix, std::string& local);

} // namespace plat::msxml::detail
