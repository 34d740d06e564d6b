// The rows a node or the information code describes itself with: name and
// value, in order. The main dialog copies them into its two-column list.
#pragma once

#include <string>
#include <vector>

namespace olvane {

struct PropertyRow {
    std::u16string name;
    std::u16string value;
    friend bool operator==(const PropertyRow&, const PropertyRow&) = default;
};

using PropertyList = std::vector<PropertyRow>;

// Appends a row at the end of the list.
void AddListRow(PropertyList& list, std::u16string name, std::u16string value);
// The same with the number as signed decimal ("%d").
void AddListRowNumber(PropertyList& list, std::u16string name, int number);

} // namespace olvane
