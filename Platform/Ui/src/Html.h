// Inside the layer: the light browser's document model. A tolerant HTML
// reader builds an element tree (tags, attributes, text); the browser finds
// elements by id, changes attributes and texts, and writes the tree back as
// HTML for the rich-text view. No script runs and nothing is fetched here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::ui::html {

struct Node {
    // An element has a name (lower case); a text node has none.
    std::u16string name;
    std::vector<std::pair<std::u16string, std::u16string>> attributes;   // names lower case
    std::u16string text;                                                  // text nodes only
    std::vector<std::unique_ptr<Node>> children;
    Node* parent = nullptr;

    bool IsText() const { return name.empty(); }
    const std::u16string* Attribute(std::u16string_view attribute) const;
    void SetAttribute(std::u16string_view attribute, std::u16string value);
    // The text of the element and all below it.
    std::u16string InnerText() const;
    // Replaces the children with one text node.
    void SetInnerText(std::u16string value);
};

struct Document {
    std::unique_ptr<Node> root;   // an element without a name of its own: "#document"
    Node* FindById(std::u16string_view id) const;
};

// Limits that keep a hostile page from exhausting the process.
inline constexpr size_t kMaxDepth = 256;
inline constexpr size_t kMaxNodes = 100000;

// Reads any input; what cannot be read as markup is text. Elements nest
// at most kMaxDepth deep (deeper ones are attached at that depth) and at
// most kMaxNodes nodes are made (the rest of the input is dropped).
Document Parse(std::u16string_view source);
// The tree as HTML, with texts and attribute values escaped.
std::u16string Serialize(const Node& node);

} // namespace plat::ui::html
