// Safe parsing of outside input into a libxml2 tree: no DTD, no external
// entity, no entity expansion, nothing from the network, a bound on size and
// depth; the first error is kept with its place in the input.
#pragma once

#include "Platform/Base/Status.h"
#include "Platform/Base/WinTypes.h"

#include <libxml/tree.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plat::msxml::detail {

// Where a node's start tag ends in the input (1-based line and column).
struct SourcePosition {
    LONG line = 0;
    LONG column = 0;
};
using PositionMap = std::unordered_map<const xmlNode*, SourcePosition>;

// A failed load as IXMLDOMParseError reports it.
struct ParseFailure {
    HRESULT code = S_OK;
    std::u16string reason;
    std::u16string sourceText;
    std::u16string url;
    LONG line = 0;
    LONG linePosition = 0;
    LONG filePosition = 0;
};

// The input of one load and the lines of its text, for error reports.
class ParseInput {
public:
    // bytes: the document; utf8Text: the bytes are UTF-8 converted from a
    // string, so an encoding the text declares is ignored.
    ParseInput(std::string bytes, bool utf8Text);

    const std::string& Bytes() const { return bytes_; }
    bool IsUtf8Text() const { return utf8Text_; }

    // Fills code, reason and the place (source text, line, positions).
    void Fail(ParseFailure& failure, HRESULT code, std::u16string_view reason, SourcePosition at) const;

private:
    std::u16string_view Line(LONG line) const;
    void SplitLines() const;

    std::string bytes_;
    bool utf8Text_;
    mutable std::u16string text_;                 // decoded on the first failure
    mutable std::vector<size_t> lineStarts_;
};

// Parses the input. Returns the tree, or null with the failure filled in.
// With positions, records where each element's start tag ends.
xmlDocPtr ParseDocument(const ParseInput& input, PositionMap* positions, ParseFailure& failure);

// Removes text nodes that hold white space only, except below an element
// with xml:space="preserve".
void DropWhiteSpaceText(xmlNodePtr node);

// Reads a file given by a Windows path (mapped below the system root) or
// refuses it: S_OK, XML_E_URL_REFUSED, XML_E_FILE_UNREADABLE or
// XML_E_DOCUMENT_TOO_LARGE. path (when given) receives the mapped path.
HRESULT ReadDocumentFile(std::u16string_view location, std::string& bytes, std::filesystem::path* path);
// The same for a path of this machine.
HRESULT ReadHostFile(const std::filesystem::path& path, std::string& bytes);

} // namespace plat::msxml::detail
