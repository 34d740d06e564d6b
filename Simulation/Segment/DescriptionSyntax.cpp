#include "Simulation/Segment/DescriptionSyntax.h"

#include <charconv>

namespace sim::description {

void Fail(const std::string& message) { throw DescriptionError(message); }

std::vector<Statement> Tokenize(std::string_view text)
{
    std::vector<Statement> statements;
    Statement current{1, {}};
    std::string word;
    bool inWord = false, quoted = false, inComment = false;
    unsigned line = 1;
    auto endWord = [&] {
        if (inWord)
            current.words.push_back(word);
        word.clear();
        inWord = false;
    };
    auto endStatement = [&] {
        endWord();
        if (!current.words.empty())
            statements.push_back(std::move(current));
        current = Statement{line, {}};
    };
    auto unclosed = [&] { Fail("line " + std::to_string(line) + ": the quote is not closed"); };
    for (char c : text) {
        if (inComment && c != '\n')
            continue;
        if (quoted) {
            if (c == '\n')
                unclosed();
            if (c == '"')
                quoted = false;
            else
                word += c;
            continue;
        }
        if (c == '\n') {
            inComment = false;
            endStatement();
            current.line = ++line;
        } else if (c == ';') {
            endStatement();
        } else if (c == '#') {
            inComment = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            endWord();
        } else {
            inWord = true;
            if (c == '"')
                quoted = true;
            else
                word += c;
        }
    }
    if (quoted)
        unclosed();
    endStatement();
    return statements;
}

KeyValue SplitKey(std::string_view word)
{
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos)
        return {std::string(word), {}, false};
    return {std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)), true};
}

uint64_t Number(std::string_view text, uint64_t min, uint64_t max, const std::string& what)
{
    if (text.empty())
        Fail(what + " needs a number");
    const std::string written(text);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec == std::errc::result_out_of_range && end == text.data() + text.size())
        Fail(what + " out of range " + std::to_string(min) + ".." + std::to_string(max));
    if (ec != std::errc() || end != text.data() + text.size())
        Fail(what + ": \"" + written + "\" is not a number");
    if (value < min || value > max)
        Fail(what + " out of range " + std::to_string(min) + ".." + std::to_string(max));
    return value;
}

} // namespace sim::description
