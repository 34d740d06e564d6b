/*
 * Turns a registration script into a tree of roots, keys and values, then walks that tree against
 * the registry to create or remove what it describes. The Tokenizer splits the text and applies
 * %NAME% replacements to each Word and Quoted token. The Parser reads one token ahead in current_
 * and builds ScriptRoot and ScriptKey values. Register and Unregister then apply each key
 * recursively. Every parse problem throws ParseError, which only RunRegistrationScript catches,
 * and it does so before any registry call, so a script that fails to parse touches nothing.
 */
#include "Platform/Com/Registrar.h"

#include "Platform/Win32/Registry.h"

#include <cstring>
#include <optional>

namespace plat::com {
namespace {

// ---- the script as a tree ----

struct ScriptValue {
    // data holds the exact bytes handed to RegSetValueExW; for REG_SZ that includes the UTF-16
    // terminator.
    DWORD type = REG_SZ;
    std::vector<BYTE> data;   // as stored
};

// When a key carries several mark words, Key() keeps the last, so "NoRemove ForceRemove X" is
// ForceRemove.
enum class Mark { None, ForceRemove, NoRemove, Delete };

struct ScriptKey {
    std::u16string name;
    Mark mark = Mark::None;
    std::optional<ScriptValue> defaultValue;
    // A vector keeps script order and keeps duplicates; Register writes them in order, so a later
    // value with the same name overwrites an earlier one.
    std::vector<std::pair<std::u16string, ScriptValue>> values;
    std::vector<ScriptKey> keys;
};

// The same root may appear in several blocks; each block becomes its own ScriptRoot and is
// processed in script order.
struct ScriptRoot {
    HKEY root = nullptr;
    std::vector<ScriptKey> keys;
};

// ---- tokens ----

enum class TokenKind { Word, Quoted, Open, Close, Equals, End };

// text is filled only for Word and Quoted tokens, and always after replacement.
struct Token {
    TokenKind kind = TokenKind::End;
    std::u16string text;
};

// Thrown from anywhere in tokenising or parsing and caught only in RunRegistrationScript.
struct ParseError {};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Folds only ASCII A to Z, so "hkcr" matches "HKCR" but other letters must match exactly.
bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

// Holds a view of the script and a reference to the replacements, so both must outlive the
// tokenizer.
class Tokenizer {
public:
    Tokenizer(std::u16string_view text, const std::vector<RegistrarReplacement>& replacements)
        : text_(text), replacements_(replacements)
    {
    }

    // A word runs until whitespace, '=' or a quote. Braces are tokens only when they form a whole
    // word, so "{...}" in a CLSID key name is a Word, while "Key{" is a single Word named "Key{".
    Token Next()
    {
        while (pos_ < text_.size() && IsSpace(text_[pos_]))
            ++pos_;
        if (pos_ >= text_.size())
            return {TokenKind::End, {}};
        const char16_t c = text_[pos_];
        if (c == u'=') {
            ++pos_;
            return {TokenKind::Equals, {}};
        }
        // Unquoting happens before replacement, so "''" gives one quote and a replaced value
        // cannot end the quoted text.
        if (c == u'\'')
            return {TokenKind::Quoted, Replace(ReadQuoted())};
        const size_t start = pos_;
        while (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != u'=' && text_[pos_] != u'\'')
            ++pos_;
        const std::u16string_view word = text_.substr(start, pos_ - start);
        if (word == u"{")
            return {TokenKind::Open, {}};
        if (word == u"}")
            return {TokenKind::Close, {}};
        // Words also pass through Replace, so an unquoted %MODULE% works as well.
        return {TokenKind::Word, Replace(word)};
    }

private:
    // Returns a view into quoted_, which the next call overwrites; Next passes it straight to
    // Replace, which copies it first.
    std::u16string_view ReadQuoted()
    {
        ++pos_;   // the opening quote
        quoted_.clear();
        while (pos_ < text_.size()) {
            if (text_[pos_] == u'\'') {
                // A doubled quote stands for one quote character and does not end the text.
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == u'\'') {
                    quoted_ += u'\'';
                    pos_ += 2;
                    continue;
                }
                ++pos_;
                return quoted_;
            }
            quoted_ += text_[pos_++];
        }
        throw ParseError{};   // unterminated
    }

    // %NAME% replaced by its value; the result is never tokenised again.
    std::u16string Replace(std::u16string_view text) const
    {
        std::u16string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != u'%') {
                out += text[i];
                continue;
            }
            // A '%' without a closing '%' fails the whole script, so "50%" is an error and must be
            // written "50%%".
            const size_t end = text.find(u'%', i + 1);
            if (end == std::u16string_view::npos)
                throw ParseError{};
            const std::u16string_view name = text.substr(i + 1, end - i - 1);
            // "%%" gives an empty name and becomes one '%', so "a%%b" turns into "a%b".
            if (name.empty()) {
                out += u'%';
            } else {
                const RegistrarReplacement* found = nullptr;
                // The loop does not stop at the first match, so when two replacements share a name
                // the last one wins.
                for (const auto& r : replacements_)
                    if (EqualNoCase(r.name, name))
                        found = &r;
                if (!found)
                    throw ParseError{};
                out += found->value;
            }
            // Setting i to the closing '%' means the loop's ++i resumes just after it.
            i = end;
        }
        return out;
    }

    std::u16string_view text_;
    const std::vector<RegistrarReplacement>& replacements_;
    size_t pos_ = 0;
    std::u16string quoted_;
};

// ---- parser ----

class Parser {
public:
    // Advance here fills current_ before Script runs; it can already throw, which is why
    // construction happens inside the caller's try.
    Parser(std::u16string_view text, const std::vector<RegistrarReplacement>& replacements)
        : tokens_(text, replacements)
    {
        Advance();
    }

    // Reaching End inside a root block makes Key call Name on the End token, which throws, so an
    // unclosed block fails. An empty script gives no roots.
    std::vector<ScriptRoot> Script()
    {
        std::vector<ScriptRoot> roots;
        while (current_.kind != TokenKind::End) {
            ScriptRoot root;
            root.root = RootKey(Expect(TokenKind::Word).text);
            Expect(TokenKind::Open);
            while (current_.kind != TokenKind::Close)
                root.keys.push_back(Key());
            Advance();
            roots.push_back(std::move(root));
        }
        return roots;
    }

private:
    void Advance() { current_ = tokens_.Next(); }

    Token Expect(TokenKind kind)
    {
        if (current_.kind != kind)
            throw ParseError{};
        Token token = current_;
        Advance();
        return token;
    }

    // Accepts either the short or the HKEY_ form of a name in any case; any other root fails the
    // script.
    static HKEY RootKey(const std::u16string& name)
    {
        struct Root {
            const char16_t* shortName;
            const char16_t* longName;
            HKEY key;
        };
        const Root roots[] = {{u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                              {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                              {u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                              {u"HKU", u"HKEY_USERS", HKEY_USERS}};
        for (const auto& root : roots)
            if (EqualNoCase(name, root.shortName) || EqualNoCase(name, root.longName))
                return root.key;
        throw ParseError{};
    }

    std::u16string Name()
    {
        if (current_.kind != TokenKind::Word && current_.kind != TokenKind::Quoted)
            throw ParseError{};
        std::u16string name = current_.text;
        Advance();
        // The check runs after replacement, so a replacement with an empty value fails here.
        // Backslashes are rejected, so each key names one level: 'A\B' must be written as nested
        // keys.
        if (name.empty() || name.find(u'\\') != std::u16string::npos)
            throw ParseError{};
        return name;
    }

    ScriptValue Value()
    {
        const std::u16string type = Expect(TokenKind::Word).text;
        if (current_.kind != TokenKind::Quoted && current_.kind != TokenKind::Word)
            throw ParseError{};
        const std::u16string text = current_.text;
        Advance();
        ScriptValue value;
        if (EqualNoCase(type, u"s")) {
            value.type = REG_SZ;
            // Length n + 1 copies the terminator from c_str; for example 'ab' is stored as 6
            // bytes.
            value.data.resize((text.size() + 1) * sizeof(char16_t));
            std::memcpy(value.data.data(), text.c_str(), value.data.size());
        } else if (EqualNoCase(type, u"d")) {
            value.type = REG_DWORD;
            const DWORD number = Number(text);
            value.data.resize(sizeof(DWORD));
            std::memcpy(value.data.data(), &number, sizeof(number));
        } else if (EqualNoCase(type, u"b")) {
            value.type = REG_BINARY;
            value.data = Bytes(text);
        } else {
            throw ParseError{};
        }
        return value;
    }

    // Reads decimal, or hex after 0x. A sign is rejected, and "0x" alone fails on the 'x' because
    // the prefix is taken only when digits follow.
    static DWORD Number(std::u16string_view text)
    {
        uint64_t value = 0;
        unsigned radix = 10;
        if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
            radix = 16;
            text.remove_prefix(2);
        }
        if (text.empty())
            throw ParseError{};
        for (char16_t c : text) {
            unsigned digit = 0;
            if (c >= u'0' && c <= u'9')
                digit = c - u'0';
            else if (radix == 16 && c >= u'a' && c <= u'f')
                digit = c - u'a' + 10;
            else if (radix == 16 && c >= u'A' && c <= u'F')
                digit = c - u'A' + 10;
            else
                throw ParseError{};
            value = value * radix + digit;
            // The check runs after each digit, so the value stays at most 0xFFFFFFFF before the
            // next multiply and the 64-bit result cannot overflow; 4294967296 is rejected.
            if (value > 0xFFFFFFFFu)
                throw ParseError{};
        }
        return static_cast<DWORD>(value);
    }

    // Each two hex digits make one byte, so "0A1b" gives {0x0A, 0x1B}. An odd length fails, and an
    // empty text gives a zero-length binary value.
    static std::vector<BYTE> Bytes(std::u16string_view text)
    {
        if (text.size() % 2 != 0)
            throw ParseError{};
        std::vector<BYTE> bytes;
        for (size_t i = 0; i < text.size(); i += 2) {
            const std::u16string pair(text.substr(i, 2));
            bytes.push_back(static_cast<BYTE>(Number(u"0x" + pair)));
        }
        return bytes;
    }

    ScriptKey Key()
    {
        ScriptKey key;
        // Marks are read only from Word tokens, so a key literally named Delete, NoRemove or
        // ForceRemove must be quoted; unquoted, the word is taken as a mark and Name then fails on
        // the next token.
        while (current_.kind == TokenKind::Word) {
            if (EqualNoCase(current_.text, u"ForceRemove"))
                key.mark = Mark::ForceRemove;
            else if (EqualNoCase(current_.text, u"NoRemove"))
                key.mark = Mark::NoRemove;
            else if (EqualNoCase(current_.text, u"Delete"))
                key.mark = Mark::Delete;
            else
                break;
            Advance();
        }
        key.name = Name();
        if (current_.kind == TokenKind::Equals) {
            Advance();
            key.defaultValue = Value();
        }
        if (current_.kind == TokenKind::Open) {
            Advance();
            while (current_.kind != TokenKind::Close) {
                // Only an unquoted val starts a value, so a sub-key named val must be written
                // 'val'.
                if (current_.kind == TokenKind::Word && EqualNoCase(current_.text, u"val")) {
                    Advance();
                    std::u16string name = Name();
                    Expect(TokenKind::Equals);
                    key.values.emplace_back(std::move(name), Value());
                } else {
                    key.keys.push_back(Key());
                }
            }
            Advance();
        }
        return key;
    }

    Tokenizer tokens_;
    Token current_;
};

// ---- carrying it out ----

constexpr REGSAM kKeyAccess = KEY_ALL_ACCESS;

// Always enumerates index 0 and deletes it, because each deletion shifts the remaining indices.
// The loop ends when enumeration fails, usually because no children are left. An absent key
// returns the error from opening it, which callers treat as already gone.
LONG DeleteTree(HKEY parent, const std::u16string& name)
{
    HKEY key = nullptr;
    LONG result = RegOpenKeyExW(parent, name.c_str(), 0, kKeyAccess, &key);
    if (result != ERROR_SUCCESS)
        return result;
    for (;;) {
        // Registry key names are at most 255 characters, so 256 holds any name with its
        // terminator.
        WCHAR child[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        result = DeleteTree(key, std::u16string(child, length));
        if (result != ERROR_SUCCESS) {
            RegCloseKey(key);
            return result;
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyW(parent, name.c_str());
}

// Treats "not found" as success, so removing something already missing counts as done.
bool IsGone(LONG result) { return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND; }

LONG SetValue(HKEY key, const std::u16string& name, const ScriptValue& value)
{
    // An empty name sets the key's default value.
    return RegSetValueExW(key, name.c_str(), 0, value.type, value.data.data(), static_cast<DWORD>(value.data.size()));
}

// ForceRemove deletes the existing tree and then recreates the key; Delete only deletes, and its
// block is ignored. Otherwise the key is created or opened. The default value is written first,
// then the values, then the sub-keys, stopping at the first failure; whatever was written before
// that point stays.
LONG Register(HKEY parent, const ScriptKey& script)
{
    if (script.mark == Mark::Delete || script.mark == Mark::ForceRemove) {
        const LONG deleted = DeleteTree(parent, script.name);
        if (!IsGone(deleted))
            return deleted;
        if (script.mark == Mark::Delete)
            return ERROR_SUCCESS;
    }
    HKEY key = nullptr;
    LONG result = RegCreateKeyExW(parent, script.name.c_str(), 0, nullptr, 0, kKeyAccess, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS)
        return result;
    if (script.defaultValue)
        result = SetValue(key, u"", *script.defaultValue);
    for (size_t i = 0; result == ERROR_SUCCESS && i < script.values.size(); ++i)
        result = SetValue(key, script.values[i].first, script.values[i].second);
    for (size_t i = 0; result == ERROR_SUCCESS && i < script.keys.size(); ++i)
        result = Register(key, script.keys[i]);
    RegCloseKey(key);
    return result;
}

// Keeps the first failure.
void Note(LONG& first, LONG result)
{
    // "Not found" results are never recorded, so a missing key or value does not make
    // unregistering fail.
    if (first == ERROR_SUCCESS && !IsGone(result))
        first = result;
}

// Children are removed before values, and the key itself is deleted only if it is left empty. For
// example, a key that still holds one value the script did not set reports values == 1 and is
// kept.
LONG Unregister(HKEY parent, const ScriptKey& script)
{
    if (script.mark == Mark::Delete)
        return ERROR_SUCCESS;
    if (script.mark == Mark::ForceRemove) {
        const LONG deleted = DeleteTree(parent, script.name);
        return IsGone(deleted) ? ERROR_SUCCESS : deleted;
    }
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExW(parent, script.name.c_str(), 0, kKeyAccess, &key);
    if (opened != ERROR_SUCCESS)
        return IsGone(opened) ? ERROR_SUCCESS : opened;
    LONG first = ERROR_SUCCESS;
    for (const auto& child : script.keys)
        Note(first, Unregister(key, child));
    for (const auto& value : script.values)
        Note(first, RegDeleteValueW(key, value.first.c_str()));
    // NoRemove keeps the key and its default value and removes only what the script named inside
    // it.
    if (script.mark == Mark::NoRemove) {
        RegCloseKey(key);
        return first;
    }
    if (script.defaultValue)
        Note(first, RegDeleteValueW(key, u""));
    DWORD subKeys = 0;
    DWORD values = 0;
    // The counts are read before the handle is closed. If the query fails, the key is kept and the
    // failure is noted.
    const LONG info = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                                       nullptr, nullptr, nullptr);
    RegCloseKey(key);
    Note(first, info);
    if (info == ERROR_SUCCESS && subKeys == 0 && values == 0)
        Note(first, RegDeleteKeyW(parent, script.name.c_str()));
    return first;
}

} // namespace

// The whole script is parsed before any registry access. Registering stops at the first failing
// key and returns its error; unregistering goes through every key and reports the first real
// failure.
HRESULT RunRegistrationScript(std::u16string_view script, const std::vector<RegistrarReplacement>& replacements,
                              bool registering)
{
    std::vector<ScriptRoot> roots;
    try {
        roots = Parser(script, replacements).Script();
    } catch (const ParseError&) {
        // Every ParseError, including an unknown replacement name, maps to DISP_E_EXCEPTION.
        return DISP_E_EXCEPTION;
    }
    LONG first = ERROR_SUCCESS;
    for (const auto& root : roots) {
        for (const auto& key : root.keys) {
            if (registering) {
                const LONG result = Register(root.root, key);
                if (result != ERROR_SUCCESS)
                    return HRESULT_FROM_WIN32(result);
            } else {
                Note(first, Unregister(root.root, key));
            }
        }
    }
    return first == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(first);
}

} // namespace plat::com
