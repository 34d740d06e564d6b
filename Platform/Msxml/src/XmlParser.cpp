/*
 * Parses untrusted bytes into a libxml2 tree and reads document files. ParseDocument attaches a
 * stack ParseSession to the parser context and replaces libxml2's SAX error, DTD and start-element
 * callbacks. The first failure goes through ParseInput::Fail, which decodes the input only then,
 * to report the line text and offsets. Any DTD stops the parse. On failure the tree is freed and
 * recorded positions are cleared. DropWhiteSpaceText prunes white-space-only text afterwards.
 * ReadDocumentFile and ReadHostFile refuse URLs, unreadable files and oversized files before
 * reading.
 */
#include "Platform/Msxml/src/XmlParser.h"

#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Platform/Msxml/MsXml.h"
#include "Platform/Msxml/src/XmlLibrary.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace plat::msxml::detail {

namespace {

// State of one parse, reached from the parser context's _private.
struct ParseSession {
    // The three pointers are borrowed from ParseDocument, whose stack keeps them alive for the
    // whole parse; positions may be null.
    const ParseInput* input;
    ParseFailure* failure;
    PositionMap* positions;
    bool failed = false;

    void Fail(HRESULT code, std::u16string_view reason, SourcePosition at)
    {
        if (failed)
            return;   // the first error is the one reported
        // Set before reporting, so any later callback returns at once, including one raised while
        // this report is written.
        failed = true;
        input->Fail(*failure, code, reason, at);
    }
};

ParseSession& SessionOf(void* context)
{
    // libxml2 passes the parser context as each callback's user data, and ParseDocument stores the
    // session in _private before parsing starts.
    return *static_cast<ParseSession*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

SourcePosition CurrentPosition(xmlParserCtxtPtr context)
{
    // With no current input the position is 0,0, and ParseInput::Fail then reports empty source
    // text and a file position of 0.
    if (!context->input)
        return {};
    return {static_cast<LONG>(context->input->line), static_cast<LONG>(context->input->col)};
}

void OnError(void* context, xmlErrorPtr error)
{
    if (!error || error->level < XML_ERR_ERROR)
        return;   // warnings do not fail a load
    // libxml2 messages end in a line break, which is stripped so the reason reads as one line.
    std::string message = error->message ? error->message : "Unknown parse error";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    // A libxml2 code in range is offset onto XML_E_WELLFORMED_FIRST, e.g. code 4 becomes
    // XML_E_WELLFORMED_FIRST + 4. Codes of 0 or 0x700 and above share the internal-error code.
    const HRESULT code = error->code > 0 && error->code < 0x700
                             ? static_cast<HRESULT>(XML_E_WELLFORMED_FIRST + error->code)
                             : static_cast<HRESULT>(XML_E_WELLFORMED_FIRST + XML_ERR_INTERNAL_ERROR);
    // For parser errors libxml2 puts the column in int2.
    SessionOf(context).Fail(code, ToUtf16(message), {static_cast<LONG>(error->line), static_cast<LONG>(error->int2)});
}

// A document type declaration stops the parse: DTDs are never read, so
// neither external subsets nor entity definitions can take effect.
void OnDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    SessionOf(context).Fail(XML_E_DTD_PROHIBITED, u"A document type declaration (DTD) is not allowed.",
                            CurrentPosition(parser));
    // Stopping the parser means no content after the declaration is read.
    xmlStopParser(parser);
}

void OnStartElement(void* context, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                    int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                    const xmlChar** attributes)
{
    // The default SAX2 handler builds the element first, so parser->node points at the new element
    // below.
    xmlSAX2StartElementNs(context, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                          attributes);
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    ParseSession& session = SessionOf(context);
    // At this point the input sits just past the start tag, so that is the place recorded; nothing
    // is stored when no map was requested.
    if (session.positions && parser->node)
        (*session.positions)[parser->node] = CurrentPosition(parser);
}

// The whole input as UTF-16 for source lines: UTF-16 with a byte-order
// mark, else UTF-8 (ill-formed bytes become U+FFFD).
std::u16string DecodeForSource(const std::string& bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    // A byte-order mark in either byte order selects UTF-16; the first byte tells little-endian
    // from big-endian.
    if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        const bool little = b[0] == 0xFF;
        std::u16string text;
        text.reserve(n / 2);
        // Pairs start after the two mark bytes. An odd last byte is dropped, and surrogate pairs
        // pass through as two code units.
        for (size_t i = 2; i + 1 < n; i += 2)
            text.push_back(little ? char16_t(b[i] | b[i + 1] << 8) : char16_t(b[i] << 8 | b[i + 1]));
        return text;
    }
    std::string_view view(bytes);
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        view.remove_prefix(3);
    return plat::Utf8ToUtf16(view);
}

bool LooksLikeUrl(std::u16string_view location)
{
    const size_t colon = location.find(u':');
    // "C:\..." is a drive; "scheme:" with two or more letters is a URL.
    if (colon == std::u16string_view::npos || colon < 2)
        return false;
    for (size_t i = 0; i < colon; ++i) {
        const char16_t c = location[i];
        const bool schemeChar = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                                c == u'+' || c == u'-' || c == u'.';
        if (!schemeChar)
            return false;
    }
    return true;
}

} // namespace

ParseInput::ParseInput(std::string bytes, bool utf8Text) : bytes_(std::move(bytes)), utf8Text_(utf8Text) {}

void ParseInput::SplitLines() const
{
    // The text is decoded and split once, on the first failure, and then reused.
    if (!lineStarts_.empty())
        return;
    text_ = DecodeForSource(bytes_);
    lineStarts_.push_back(0);
    for (size_t i = 0; i < text_.size(); ++i) {
        if (text_[i] == u'\n')
            lineStarts_.push_back(i + 1);
    }
}

std::u16string_view ParseInput::Line(LONG line) const
{
    SplitLines();
    if (line < 1 || static_cast<size_t>(line) > lineStarts_.size())
        return {};
    const size_t start = lineStarts_[line - 1];
    size_t end = static_cast<size_t>(line) < lineStarts_.size() ? lineStarts_[line] - 1 : text_.size();
    if (end > start && text_[end - 1] == u'\r')
        --end;
    // The source text is cut to at most kMaxSourceTextLength characters.
    return std::u16string_view(text_).substr(start, std::min(end - start, kMaxSourceTextLength));
}

void ParseInput::Fail(ParseFailure& failure, HRESULT code, std::u16string_view reason, SourcePosition at) const
{
    failure.code = code;
    failure.reason = reason;
    failure.line = at.line;
    failure.linePosition = at.column;
    // Line() also splits the lines that the filePosition check below reads, so it must stay before
    // that check.
    failure.sourceText = Line(at.line);
    failure.filePosition = 0;
    if (at.line >= 1 && static_cast<size_t>(at.line) <= lineStarts_.size())
        failure.filePosition = static_cast<LONG>(lineStarts_[at.line - 1] + std::max<LONG>(at.column - 1, 0));
}

xmlDocPtr ParseDocument(const ParseInput& input, PositionMap* positions, ParseFailure& failure)
{
    EnsureLibraryReady();
    // Cleared first, so no field from an earlier load survives into this report.
    failure = ParseFailure();
    const std::string& bytes = input.Bytes();
    // Oversized input is refused before any parser is created, at position 0,0.
    if (bytes.size() > kMaxDocumentBytes) {
        input.Fail(failure, XML_E_DOCUMENT_TOO_LARGE, u"The document is larger than the layer accepts.", {});
        return nullptr;
    }
    xmlParserCtxtPtr parser = xmlNewParserCtxt();
    // The comma expression fills the failure and then returns null.
    if (!parser)
        return input.Fail(failure, E_OUTOFMEMORY, u"Out of memory.", {}), nullptr;

    ParseSession session{&input, &failure, positions};
    // The session lives on this stack frame, and the context is freed below before the frame ends,
    // so _private never outlives it.
    parser->_private = &session;
    parser->sax->serror = OnError;
    // Both the internal and the external subset go to the refusing handler, so any DOCTYPE ends
    // the parse.
    parser->sax->internalSubset = OnDocumentType;
    parser->sax->externalSubset = OnDocumentType;
    parser->sax->startElementNs = OnStartElement;

    // No entity substitution, no DTD loading or attribute defaulting, no
    // network; depth and sizes keep libxml2's default limits.
    int options = XML_PARSE_NONET;
    // For text already converted to UTF-8, passing "UTF-8" with IGNORE_ENC makes libxml2 disregard
    // the encoding the XML declaration names. For file bytes, null lets libxml2 detect the
    // encoding.
    if (input.IsUtf8Text())
        options |= XML_PARSE_IGNORE_ENC;
    // No entity-substitution or DTD-loading option is passed, so entities are not expanded and no
    // DTD is read.
    xmlDocPtr doc = xmlCtxtReadMemory(parser, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                                      input.IsUtf8Text() ? "UTF-8" : nullptr, options);
    // Covers a parse that reported no error yet produced no tree, or a tree without a root
    // element.
    if (!session.failed && (!doc || !xmlDocGetRootElement(doc)))
        session.Fail(XML_E_WELLFORMED_FIRST + XML_ERR_DOCUMENT_EMPTY, u"The document has no root element.",
                     CurrentPosition(parser));
    // The tree does not depend on the context, so the context is freed on both success and
    // failure.
    xmlFreeParserCtxt(parser);
    if (session.failed) {
        // xmlFreeDoc accepts null, so a parse that produced no tree needs no separate branch here.
        xmlFreeDoc(doc);
        // The map's keys point at nodes of the freed tree, so they are dropped with it.
        if (positions)
            positions->clear();
        return nullptr;
    }
    return doc;
}

void DropWhiteSpaceText(xmlNodePtr node)
{
    xmlNodePtr child = node->children;
    while (child) {
        // The next sibling is taken before the child may be freed.
        xmlNodePtr next = child->next;
        // Only direct text children are tested; CDATA sections and other node types are kept, and
        // element children are searched recursively.
        if (child->type == XML_TEXT_NODE && IsAllXmlSpace(View(child->content))) {
            // xmlNodeGetSpacePreserve looks at this element and its ancestors; only 1 (preserve)
            // keeps the text, while 0 (default) and -1 (not set) let it go.
            if (xmlNodeGetSpacePreserve(node) != 1) {
                xmlUnlinkNode(child);
                xmlFreeNode(child);
            }
        } else if (child->type == XML_ELEMENT_NODE) {
            DropWhiteSpaceText(child);
        }
        child = next;
    }
}

HRESULT ReadHostFile(const std::filesystem::path& path, std::string& bytes)
{
    std::error_code error;
    // The error_code overloads report failure instead of throwing; a missing path or a directory
    // both count as unreadable.
    if (path.empty() || !std::filesystem::is_regular_file(path, error))
        return XML_E_FILE_UNREADABLE;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        return XML_E_FILE_UNREADABLE;
    // The size is checked before any buffer is allocated.
    if (size > kMaxDocumentBytes)
        return XML_E_DOCUMENT_TOO_LARGE;
    std::ifstream in(path, std::ios::binary);
    // The buffer is sized to the file first, and a short read fails the call.
    bytes.assign(static_cast<size_t>(size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size)))
        return XML_E_FILE_UNREADABLE;
    return S_OK;
}

HRESULT ReadDocumentFile(std::u16string_view location, std::string& bytes, std::filesystem::path* path)
{
    // A URL is refused before any mapping, so it never reaches the file system.
    if (LooksLikeUrl(location))
        return XML_E_URL_REFUSED;
    const std::filesystem::path mapped = plat::MapWindowsPath(plat::Utf16ToUtf8(location));
    // The mapped path is handed back even when the read then fails.
    if (path)
        *path = mapped;
    return ReadHostFile(mapped, bytes);
}

} // namespace plat::msxml::detail
