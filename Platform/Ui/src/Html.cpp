// The light browser's HTML reader and writer (see Html.h).
#include "Platform/Ui/src/Html.h"

#include <algorithm>

namespace plat::ui::html {
namespace {

// ASCII-only lowering; all other characters pass through unchanged, so tag and attribute names
// compare case-insensitively only for ASCII letters.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string LowerCopy(std::u16string_view text)
{
    std::u16string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Lower);
    return out;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f'; }

// Tag and attribute names run over these characters and stop at any other, such as space, '=', '/'
// or '>'.
bool IsNameChar(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' ||
           c == u':';
}

// Elements that never take children or an end tag; the reader does not enter them and the writer
// closes none of them.
bool IsVoid(std::u16string_view name)
{
    static const std::u16string_view kVoid[] = {u"area", u"base", u"br", u"col", u"embed", u"hr", u"img",
                                                u"input", u"link", u"meta", u"param", u"source", u"wbr"};
    return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
}

// Character references: the named few pages use, and numeric ones.
std::u16string Decode(std::u16string_view text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'&') {
            out += text[i];
            continue;
        }
        // A reference must end with ';' no more than 10 characters after '&', so its body is at
        // most 9 characters; otherwise the '&' is copied as text. For "&amp;" at i = 0, end is 4
        // and the entity is "amp".
        const size_t end = text.find(u';', i);
        if (end == std::u16string_view::npos || end - i > 10) {
            out += text[i];
            continue;
        }
        const std::u16string_view entity = text.substr(i + 1, end - i - 1);
        char32_t code = 0;
        if (entity == u"amp")
            code = u'&';
        else if (entity == u"lt")
            code = u'<';
        else if (entity == u"gt")
            code = u'>';
        else if (entity == u"quot")
            code = u'"';
        else if (entity == u"apos")
            code = u'\'';
        else if (entity == u"nbsp")
            code = 0xA0;
        else if (entity.size() > 1 && entity[0] == u'#') {
            // Decimal or hexadecimal: "&#65;" and "&#x41;" both give 0x41.
            const bool hex = entity[1] == u'x' || entity[1] == u'X';
            for (size_t k = hex ? 2 : 1; k < entity.size(); ++k) {
                const char16_t c = entity[k];
                const int digit = c >= u'0' && c <= u'9' ? c - u'0'
                                  : hex && Lower(c) >= u'a' && Lower(c) <= u'f' ? Lower(c) - u'a' + 10
                                                                                : -1;
                // Checking before each multiply stops the value once it passes 0x10FFFF, so
                // char32_t cannot wrap. A bad digit or an early overflow zeroes the code, which
                // keeps the whole reference as text.
                if (digit < 0 || code > 0x10FFFF) {
                    code = 0;
                    break;
                }
                code = code * (hex ? 16 : 10) + static_cast<char32_t>(digit);
            }
            // A value that passes 0x10FFFF only on its last digit, or falls in the surrogate
            // range, becomes U+FFFD: "&#1114112;" gives U+FFFD, while "&#11141120;" already passed
            // the limit before its last digit and stays text.
            if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                code = 0xFFFD;
        }
        // Unknown names, bad digits and "&#0;" all land here: only the '&' is emitted, and the
        // rest of the reference is then copied as ordinary text.
        if (code == 0) {
            out += text[i];
            continue;
        }
        // Encodes the code point as a UTF-16 surrogate pair: U+1F600 less 0x10000 is 0xF600,
        // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (code > 0xFFFF) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        // Moving to ';' lets the loop's increment continue after the reference.
        i = end;
    }
    return out;
}

// A single forward pass: pos_ is the cursor into the source and current_ is the open element that
// new nodes are appended to. Reading never fails; malformed markup becomes text or is skipped.
class Reader {
public:
    Reader(std::u16string_view source, Node& root) : s_(source), current_(&root) {}

    // Reading stops at the node cap and drops the rest of the source. A '<' that opens neither a
    // comment, a declaration, an end tag nor a start tag, or is the last character, is read as
    // text.
    void Run()
    {
        while (pos_ < s_.size() && nodes_ < kMaxNodes) {
            if (s_[pos_] == u'<' && pos_ + 1 < s_.size()) {
                const char16_t next = s_[pos_ + 1];
                if (s_.substr(pos_, 4) == u"<!--") {
                    Skip(u"-->");
                    continue;
                }
                if (next == u'!' || next == u'?') {
                    Skip(u">");
                    continue;
                }
                if (next == u'/' && pos_ + 2 < s_.size() && IsNameChar(s_[pos_ + 2])) {
                    EndTag();
                    continue;
                }
                if (IsNameChar(next)) {
                    StartTag();
                    continue;
                }
            }
            Text();
        }
    }

private:
    // An unterminated construct consumes the rest of the source.
    void Skip(std::u16string_view until)
    {
        const size_t end = s_.find(until, pos_);
        pos_ = end == std::u16string_view::npos ? s_.size() : end + until.size();
    }

    // Each added node counts toward the cap. The returned reference stays valid after later
    // additions because each node lives behind its own unique_ptr.
    Node& Add(std::unique_ptr<Node> node)
    {
        ++nodes_;
        node->parent = current_;
        current_->children.push_back(std::move(node));
        return *current_->children.back();
    }

    // The search starts one past pos_, so a '<' that did not open a tag becomes text and the
    // cursor always advances; otherwise input such as "< b" would loop forever.
    void Text()
    {
        const size_t start = pos_;
        pos_ = s_.find(u'<', pos_ + 1);
        if (pos_ == std::u16string_view::npos)
            pos_ = s_.size();
        auto node = std::make_unique<Node>();
        node->text = Decode(s_.substr(start, pos_ - start));
        Add(std::move(node));
    }

    // The result is lowercased and is empty when the cursor is not on a name character.
    std::u16string Name()
    {
        const size_t start = pos_;
        while (pos_ < s_.size() && IsNameChar(s_[pos_]))
            ++pos_;
        return LowerCopy(s_.substr(start, pos_ - start));
    }

    void SkipSpace()
    {
        while (pos_ < s_.size() && IsSpace(s_[pos_]))
            ++pos_;
    }

    // Reads attributes until '>' or the end of the source; a '/' anywhere inside the tag marks the
    // element as self-closing.
    void StartTag()
    {
        ++pos_;
        auto node = std::make_unique<Node>();
        node->name = Name();
        bool selfClosing = false;
        for (;;) {
            SkipSpace();
            if (pos_ >= s_.size())
                break;
            if (s_[pos_] == u'>') {
                ++pos_;
                break;
            }
            if (s_[pos_] == u'/') {
                selfClosing = true;
                ++pos_;
                continue;
            }
            const size_t before = pos_;
            std::u16string attribute = Name();
            if (attribute.empty()) {
                pos_ = before + 1;   // a stray character inside the tag
                continue;
            }
            SkipSpace();
            std::u16string value;
            // Values may be quoted or unquoted; an unquoted value runs to whitespace or '>', and
            // an attribute without '=' gets an empty value.
            if (pos_ < s_.size() && s_[pos_] == u'=') {
                ++pos_;
                SkipSpace();
                if (pos_ < s_.size() && (s_[pos_] == u'"' || s_[pos_] == u'\'')) {
                    const char16_t quote = s_[pos_++];
                    const size_t end = s_.find(quote, pos_);
                    const size_t stop = end == std::u16string_view::npos ? s_.size() : end;
                    value = Decode(s_.substr(pos_, stop - pos_));
                    // An unterminated quote takes the rest of the source as the value.
                    pos_ = stop == s_.size() ? stop : stop + 1;
                } else {
                    const size_t start = pos_;
                    while (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != u'>')
                        ++pos_;
                    value = Decode(s_.substr(start, pos_ - start));
                }
            }
            // With duplicate attributes the first one wins and later ones are dropped.
            if (!node->Attribute(attribute))
                node->attributes.emplace_back(std::move(attribute), std::move(value));
        }
        // The name is copied because node is moved into Add on the next line.
        const std::u16string name = node->name;
        Node& added = Add(std::move(node));
        if (selfClosing || IsVoid(name))
            return;
        if (name == u"script" || name == u"style") {
            // Raw text up to the end tag; kept for the writer, never run.
            const std::u16string endTag = u"</" + name;
            // The end tag is matched case-insensitively; any other "</" is stepped over, so
            // "<script>a='</b>'</SCRIPT>" keeps "a='</b>'" as its text.
            size_t end = pos_;
            for (;;) {
                end = s_.find(u"</", end);
                if (end == std::u16string_view::npos || LowerCopy(s_.substr(end, endTag.size())) == endTag)
                    break;
                end += 2;
            }
            const size_t stop = end == std::u16string_view::npos ? s_.size() : end;
            auto text = std::make_unique<Node>();
            text->text = std::u16string(s_.substr(pos_, stop - pos_));
            // The element is entered only long enough to attach its text, so the depth count is
            // left unchanged.
            current_ = &added;
            Add(std::move(text));
            current_ = added.parent;
            pos_ = stop;
            // Without an end tag, everything to the end of the source became the element's text.
            if (end != std::u16string_view::npos)
                Skip(u">");
            return;
        }
        // At the depth limit the element is added but not entered, so what follows becomes its
        // sibling.
        if (depth_ < kMaxDepth) {
            current_ = &added;
            ++depth_;
        }
    }

    void EndTag()
    {
        pos_ += 2;
        const std::u16string name = Name();
        Skip(u">");
        // Close the nearest open element of that name; an end tag without one is ignored.
        size_t levels = 0;
        // Walks up from the current element and stops before the root. Example: open html, body, p
        // with p current; "</body>" matches at levels 1, so html becomes current and the depth
        // drops by 2. The std::min keeps the depth from wrapping below zero.
        for (Node* open = current_; open && open->parent; open = open->parent, ++levels) {
            if (open->name == name) {
                current_ = open->parent;
                depth_ -= std::min(depth_, levels + 1);
                return;
            }
        }
    }

    // A view into the caller's text, which must outlive the reader.
    std::u16string_view s_;
    size_t pos_ = 0;
    Node* current_;
    size_t depth_ = 0;
    size_t nodes_ = 0;
};

// Attribute values are always written in double quotes, so only '"' needs escaping there;
// apostrophes are never escaped.
void Escape(std::u16string& out, std::u16string_view text, bool attribute)
{
    for (char16_t c : text) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'"':
            if (attribute) {
                out += u"&quot;";
                break;
            }
            [[fallthrough]];
        default: out += c;
        }
    }
}

// Text under script or style is written raw, as the reader kept it. The document root writes only
// its children. Below kMaxDepth + 2 levels children are no longer written, though the tags of the
// node itself still are. Every attribute is written as name="value", so an empty value gives
// disabled="".
void Write(std::u16string& out, const Node& node, size_t depth)
{
    if (node.IsText()) {
        const bool raw = node.parent && (node.parent->name == u"script" || node.parent->name == u"style");
        if (raw)
            out += node.text;
        else
            Escape(out, node.text, false);
        return;
    }
    const bool document = node.name == u"#document";
    if (!document) {
        out += u'<';
        out += node.name;
        for (const auto& [name, value] : node.attributes) {
            out += u' ';
            out += name;
            out += u"=\"";
            Escape(out, value, true);
            out += u'"';
        }
        out += u'>';
    }
    if (depth < kMaxDepth + 2) {
        for (const auto& child : node.children)
            Write(out, *child, depth + 1);
    }
    if (!document && !IsVoid(node.name)) {
        out += u"</";
        out += node.name;
        out += u'>';
    }
}

// Depth-first in document order, returning the first match; the starting node itself is not
// checked, so the document root never matches.
Node* FindIn(Node& node, std::u16string_view id)
{
    for (auto& child : node.children) {
        if (const std::u16string* value = child->Attribute(u"id"); value && *value == id)
            return child.get();
        if (Node* found = FindIn(*child, id))
            return found;
    }
    return nullptr;
}

} // namespace

// Stored names are lowercase, so lowering the query makes the lookup case-insensitive.
const std::u16string* Node::Attribute(std::u16string_view attribute) const
{
    const std::u16string lower = LowerCopy(attribute);
    for (const auto& [name, value] : attributes) {
        if (name == lower)
            return &value;
    }
    return nullptr;
}

// Replaces the first match's value in place, keeping attribute order; a new attribute is appended
// under its lowercased name.
void Node::SetAttribute(std::u16string_view attribute, std::u16string value)
{
    const std::u16string lower = LowerCopy(attribute);
    for (auto& [name, old] : attributes) {
        if (name == lower) {
            old = std::move(value);
            return;
        }
    }
    attributes.emplace_back(lower, std::move(value));
}

// Concatenates every descendant text node in order with no separators, including the raw text of
// script and style elements.
std::u16string Node::InnerText() const
{
    if (IsText())
        return text;
    std::u16string out;
    for (const auto& child : children)
        out += child->InnerText();
    return out;
}

// Setting the parent lets Write see a script or style parent and write the new text raw.
void Node::SetInnerText(std::u16string value)
{
    children.clear();
    auto node = std::make_unique<Node>();
    node->text = std::move(value);
    node->parent = this;
    children.push_back(std::move(node));
}

Node* Document::FindById(std::u16string_view id) const { return root ? FindIn(*root, id) : nullptr; }

// Parsing never fails; any input yields a document whose root is named "#document".
Document Parse(std::u16string_view source)
{
    Document document;
    document.root = std::make_unique<Node>();
    document.root->name = u"#document";
    Reader(source, *document.root).Run();
    return document;
}

// Any node can be serialized on its own; the depth limit then counts from that node.
std::u16string Serialize(const Node& node)
{
    std::u16string out;
    Write(out, node, 0);
    return out;
}

} // namespace plat::ui::html
