// Tests' reading of the documents the channel hands out: texts narrowed for
// messages, one attribute, a piece of the text.
#pragma once

#include <regex>
#include <string>

namespace commtest {

inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// An attribute of the first element that has it, "<none>" without one.
inline std::string Attribute(const std::u16string& xml, const std::string& name)
{
    std::smatch match;
    const std::string text = Narrow(xml);
    if (!std::regex_search(text, match, std::regex(" " + name + "=\"([^\"]*)\"")))
        return "<none>";
    return match[1];
}

inline bool Holds(const std::u16string& xml, const std::string& part)
{
    return Narrow(xml).find(part) != std::string::npos;
}

} // namespace commtest
