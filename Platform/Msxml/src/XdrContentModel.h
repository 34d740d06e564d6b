// The content model of an element type as a small automaton over its
// particles (Thompson's construction: a state per particle end, an edge per
// element reference, empty moves for sequence, choice, any order and
// occurrence). Matching a sequence of children walks it once, child by
// child; what is kept per step is a set of the model's states, so the cost
// per child is bounded by the model and never by the number of children.
//
// The language is the particles' as XDR gives them: seq the particles in
// turn (none: the empty sequence), one exactly one of them (none: nothing
// matches), many any of them in any order and number (none: the empty
// sequence); minOccurs="0" adds the empty sequence, maxOccurs="*" repeats
// the particle once or more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::msxml::detail {

struct XdrParticle;

class XdrContentModel {
public:
    // The model of no particles in sequence: only the empty content.
    XdrContentModel();
    // The model of a particle (an element type's model is a group).
    explicit XdrContentModel(const XdrParticle& model);

    // The number of the element (namespace URI, local name) among those the
    // model names, or -1 when the model does not name it.
    int SymbolOf(std::string_view namespaceUri, std::string_view name) const;

    struct Match {
        bool whole = false;          // the whole sequence is content of the model
        bool anyPrefix = false;      // some prefix (the empty one included) is
        size_t longestPrefix = 0;    // the length of the longest such prefix
    };
    // Matches a sequence of symbols (each one SymbolOf gave).
    Match Run(const std::vector<int>& symbols) const;

    // The number of states, for those who want to know what a model costs.
    size_t StateCount() const { return symbol_.size(); }

private:
    struct Fragment {
        int32_t in;
        int32_t out;
    };
    class Builder;

    std::vector<std::pair<std::string, std::string>> symbols_;   // (namespace URI, local name)
    // Per state: the symbol of its one element edge (-1: none) and where
    // that edge leads.
    std::vector<int32_t> symbol_;
    std::vector<int32_t> target_;
    // Per state its empty moves: moves_[firstMove_[s]] .. moves_[firstMove_[s + 1] - 1].
    std::vector<uint32_t> firstMove_;
    std::vector<int32_t> moves_;
    int32_t start_ = 0;
    int32_t accept_ = 0;
};

} // namespace plat::msxml::detail
