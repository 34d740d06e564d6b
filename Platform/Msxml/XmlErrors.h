// Result codes of the XML layer: the error codes of a failed load (what
// IXMLDOMParseError::get_errorCode gives), of selections and of the schema
// cache. All are negative HRESULTs of one family.
#pragma once

#include "Platform/Base/Status.h"

// ---- the document is not well formed ----
// The parser's own error number is added to this base (libxml2's
// xmlParserErrors, below 0x700): 0xC00CE000 + 76 is a tag mismatch.
inline constexpr HRESULT XML_E_WELLFORMED_FIRST = HResult(0xC00CE000);
inline constexpr HRESULT XML_E_WELLFORMED_LAST = HResult(0xC00CE6FF);
// Input larger than plat::msxml::kMaxDocumentBytes.
inline constexpr HRESULT XML_E_DOCUMENT_TOO_LARGE = HResult(0xC00CE700);
// A document type declaration (DTDs are never read).
inline constexpr HRESULT XML_E_DTD_PROHIBITED = HResult(0xC00CE701);
// The file to load cannot be read (missing, a folder, unreadable).
inline constexpr HRESULT XML_E_FILE_UNREADABLE = HResult(0xC00CE702);
// A location that is a URL, not a file path.
inline constexpr HRESULT XML_E_URL_REFUSED = HResult(0xC00CE703);

// ---- the document is well formed but not valid ----
// An element of a namespace whose schema does not declare it.
inline constexpr HRESULT XML_E_UNDECLARED_ELEMENT = HResult(0xC00CE801);
// A child element the content model does not allow at that place.
inline constexpr HRESULT XML_E_ELEMENT_NOT_ALLOWED = HResult(0xC00CE802);
// The content ends before the content model is satisfied.
inline constexpr HRESULT XML_E_CONTENT_INCOMPLETE = HResult(0xC00CE803);
// Text in an element whose content is elements only.
inline constexpr HRESULT XML_E_TEXT_NOT_ALLOWED = HResult(0xC00CE804);
// Content in an element declared empty.
inline constexpr HRESULT XML_E_CONTENT_NOT_EMPTY = HResult(0xC00CE805);
// An attribute a closed content model does not declare.
inline constexpr HRESULT XML_E_UNDECLARED_ATTRIBUTE = HResult(0xC00CE806);
// A required attribute is missing.
inline constexpr HRESULT XML_E_MISSING_ATTRIBUTE = HResult(0xC00CE807);
// An attribute value that is not of its declared data type.
inline constexpr HRESULT XML_E_INVALID_ATTRIBUTE_VALUE = HResult(0xC00CE808);
// Element text that is not of the element's declared data type.
inline constexpr HRESULT XML_E_INVALID_TEXT_VALUE = HResult(0xC00CE809);

// ---- selections ----
inline constexpr HRESULT XML_E_XPATH_SYNTAX = HResult(0xC00CE900);
inline constexpr HRESULT XML_E_XPATH_NOT_NODESET = HResult(0xC00CE901);

// ---- changes to a document ----
// setAttribute with a prefix that no declaration in scope binds.
inline constexpr HRESULT XML_E_UNDECLARED_PREFIX = HResult(0xC00CEA00);
// A namespace declaration for a prefix the element already binds elsewhere.
inline constexpr HRESULT XML_E_PREFIX_REBOUND = HResult(0xC00CEA01);
// A name that is not an XML name (or a prefixed name without namespace).
inline constexpr HRESULT XML_E_INVALID_NAME = HResult(0xC00CEA02);

// ---- the schema cache ----
// The schema file is not a schema of the supported XDR subset; the
// collection's add fails with this (or with a load code above).
inline constexpr HRESULT XML_E_SCHEMA_INVALID = HResult(0xC00CEB00);
// A schema refers to another "x-schema:" namespace that is neither in the
// collection nor a readable file in the same folder.
inline constexpr HRESULT XML_E_SCHEMA_REFERENCE = HResult(0xC00CEB01);
