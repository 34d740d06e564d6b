// The syntax the simulation's text descriptions share (segments and whole
// machines): statements one per line or per ';', words separated by blanks,
// double quotes keep blanks, ';' and '#' inside a word and are dropped, '#'
// starts a comment to the end of the line; numbers are decimal or 0x-hex.
// Errors are DescriptionError with the text the user reads; each parser puts
// "line N: " and its own context in front.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim::description {

struct DescriptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& message);

struct Statement {
    unsigned line = 0;               // where the statement starts
    std::vector<std::string> words;  // never empty
};

// A quote not closed on its line: "line N: the quote is not closed".
std::vector<Statement> Tokenize(std::string_view text);

// "key=value" or "key" (no value).
struct KeyValue {
    std::string key;
    std::string value;
    bool hasValue = false;
};
KeyValue SplitKey(std::string_view word);

// A number in min..max: "<what> needs a number", "<what>: "x" is not a
// number", "<what> out of range <min>..<max>".
uint64_t Number(std::string_view text, uint64_t min, uint64_t max, const std::string& what);
inline uint64_t Number(std::string_view text, uint64_t max, const std::string& what)
{
    return Number(text, 0, max, what);
}

} // namespace sim::description
