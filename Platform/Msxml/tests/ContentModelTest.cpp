// The content model's automaton against the definition it replaces: for a
// particle and a set of start positions in the children, the set of
// positions where a match of the particle can end (a step per particle, a
// fixed point for repeats and "many"). Random models of nested groups with
// every order and occurrence, and random child sequences over the names
// they use: the automaton must give the same three answers the definition
// gives (whole sequence matched, some prefix matched, the longest one).
#include "Platform/Msxml/src/XdrContentModel.h"
#include "Platform/Msxml/src/XdrSchema.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using plat::msxml::detail::XdrContentModel;
using plat::msxml::detail::XdrOrder;
using plat::msxml::detail::XdrParticle;

using Positions = std::vector<bool>;   // 0..n

// Element-wise union. Both vectors must have the same length, n+1 for n children.
Positions operator|(Positions a, const Positions& b)
{
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = a[i] || b[i];
    return a;
}

// The definition, on symbols: the ends of matches of a particle from starts.
class Definition {
public:
    Definition(const XdrContentModel& model, const std::vector<int>& children) : model_(model), children_(children) {}

    // Ends combines the starts themselves when optional, one match, and one or more further
    // matches when repeatable. E.g. A? on children [A] from {0} gives {0,1}.
    Positions Ends(const XdrParticle& particle, const Positions& starts) const
    {
        Positions result = particle.optional ? starts : None();
        const Positions first = Once(particle, starts);
        result = result | first;
        if (particle.repeatable)
            result = result | Closure(first, [&](const Positions& from) { return Once(particle, from); });
        return result;
    }

    // Index i means the first i children have been consumed, so there are n+1 positions.
    Positions None() const { return Positions(children_.size() + 1, false); }

private:
    Positions Once(const XdrParticle& particle, const Positions& starts) const
    {
        Positions ends = None();
        if (!particle.isGroup) {
            // A name the model lacks gives -1, which matches no child symbol.
            const int symbol = model_.SymbolOf(particle.namespaceUri, particle.name);
            for (size_t at = 0; at < children_.size(); ++at) {
                // A start at position at whose child carries the symbol moves to at+1.
                if (starts[at] && children_[at] == symbol)
                    ends[at + 1] = true;
            }
            return ends;
        }
        // Union over the alternatives: any one inner particle may match.
        const auto any = [&](const Positions& from) {
            Positions reached = None();
            for (const XdrParticle& inner : particle.particles)
                reached = reached | Ends(inner, from);
            return reached;
        };
        switch (particle.order) {
        case XdrOrder::Seq: {
            // Positions are threaded through the inner particles in order, so an empty seq matches
            // nothing and returns starts.
            Positions current = starts;
            for (const XdrParticle& inner : particle.particles)
                current = Ends(inner, current);
            return current;
        }
        // A one group with no particles reaches no end.
        case XdrOrder::One: return any(starts);
        // Zero or more rounds of any alternative, so starts are always included.
        case XdrOrder::Many: return starts | Closure(starts, any);
        }
        // Reached only for an order value outside the three handled above.
        return ends;
    }

    // Every position reached from starts by one step or more.
    template <class Step>
    Positions Closure(const Positions& starts, const Step& step) const
    {
        // The starts are in the result only when some step leads back to them. reached only grows
        // among n+1 positions, so the loop stops after at most n+1 rounds.
        Positions reached = None();
        Positions frontier = starts;
        for (;;) {
            const Positions next = step(frontier);
            Positions fresh = None();
            bool any = false;
            for (size_t i = 0; i < next.size(); ++i) {
                // Only positions not yet reached go on to the next round; once a round adds none,
                // the closure is complete.
                fresh[i] = next[i] && !reached[i];
                any = any || fresh[i];
            }
            if (!any)
                return reached;
            reached = reached | fresh;
            frontier = fresh;
        }
    }

    const XdrContentModel& model_;
    const std::vector<int>& children_;
};

class RandomModels {
public:
    explicit RandomModels(unsigned seed) : random_(seed) {}

    XdrParticle Model()
    {
        XdrParticle model = Group(0);
        // The outer group is forced to match exactly once.
        model.optional = model.repeatable = false;   // an element type's model: its order, once
        return model;
    }

    std::vector<int> Children(const std::vector<int>& symbols)
    {
        // Between 0 and 8 children; when the model names no element, every child is 0.
        std::vector<int> children(Pick(9));
        for (int& child : children)
            child = symbols.empty() ? 0 : symbols[Pick(static_cast<int>(symbols.size()))];
        return children;
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    void Occurrence(XdrParticle& particle)
    {
        // Each flag has an independent 1-in-3 chance, so all four occurrence forms appear.
        particle.optional = Pick(3) == 0;
        particle.repeatable = Pick(3) == 0;
    }

    XdrParticle Group(int depth)
    {
        XdrParticle group;
        group.isGroup = true;
        // Pick(3) gives 0..2, cast straight to XdrOrder.
        group.order = static_cast<XdrOrder>(Pick(3));
        Occurrence(group);
        // 0 to 3 particles, so empty groups are generated too.
        const int count = Pick(4);
        for (int i = 0; i < count; ++i)
            group.particles.push_back(depth < 3 && Pick(3) == 0 ? Group(depth + 1) : Element());
        return group;
    }

    XdrParticle Element()
    {
        XdrParticle element;
        // One element in four uses the other namespace, so some names never get a symbol.
        element.namespaceUri = Pick(4) == 0 ? "x-schema:Other.xml" : "x-schema:Own.xml";
        element.name = std::string(1, static_cast<char>('A' + Pick(3)));
        Occurrence(element);
        return element;
    }

    std::mt19937 random_;
};

std::string Describe(const XdrParticle& particle)
{
    std::ostringstream text;
    if (particle.isGroup) {
        text << (particle.order == XdrOrder::Seq ? "seq(" : particle.order == XdrOrder::One ? "one(" : "many(");
        for (size_t i = 0; i < particle.particles.size(); ++i)
            text << (i ? " " : "") << Describe(particle.particles[i]);
        text << ")";
    } else {
        // "o:" marks the other namespace, e.g. seq(A o:B?)+.
        text << (particle.namespaceUri == "x-schema:Own.xml" ? "" : "o:") << particle.name;
    }
    // "*" means optional and repeatable, "?" optional only, and "+" repeatable only.
    text << (particle.optional && particle.repeatable ? "*" : particle.optional ? "?" : particle.repeatable ? "+" : "");
    return text.str();
}

std::vector<int> SymbolsOf(const XdrContentModel& model)
{
    std::vector<int> symbols;
    for (const char* uri : {"x-schema:Own.xml", "x-schema:Other.xml"}) {
        for (const char* name : {"A", "B", "C"}) {
            // A negative symbol means the model lacks the name, so children are drawn only from
            // names it has.
            const int symbol = model.SymbolOf(uri, name);
            if (symbol >= 0)
                symbols.push_back(symbol);
        }
    }
    return symbols;
}

TEST(ContentModel, AgreesWithTheEndPositionDefinitionOnRandomModels)
{
    // A fixed seed makes any failing model and sequence reproducible.
    RandomModels random(20261215);
    for (int m = 0; m < 3000; ++m) {
        const XdrParticle particle = random.Model();
        const XdrContentModel model(particle);
        const std::vector<int> symbols = SymbolsOf(model);
        for (int s = 0; s < 25; ++s) {
            const std::vector<int> children = random.Children(symbols);
            const Definition definition(model, children);
            Positions starts = definition.None();
            // Matching starts with no child consumed.
            starts[0] = true;
            const Positions ends = definition.Ends(particle, starts);
            size_t longest = 0;
            bool any = false;
            for (size_t i = 0; i < ends.size(); ++i) {
                if (ends[i]) {
                    any = true;
                    // The last set index is the longest prefix a match can consume.
                    longest = i;
                }
            }
            const XdrContentModel::Match match = model.Run(children);
            std::ostringstream sequence;
            for (int child : children)
                sequence << child << ' ';
            const std::string where = Describe(particle) + " on symbols " + sequence.str();
            // The last position set means all children were consumed.
            ASSERT_EQ(ends.back(), match.whole) << where;
            ASSERT_EQ(any, match.anyPrefix) << where;
            // longestPrefix is compared only when some prefix matches.
            if (any) {
                ASSERT_EQ(longest, match.longestPrefix) << where;
            }
        }
    }
}

TEST(ContentModel, NamesEachElementOnceAndNoOther)
{
    XdrParticle model;
    model.isGroup = true;
    // A appears twice, so its second occurrence must reuse symbol 0 instead of getting a new one.
    for (const char* name : {"A", "B", "A"}) {
        XdrParticle element;
        element.namespaceUri = "x-schema:Own.xml";
        element.name = name;
        model.particles.push_back(element);
    }
    const XdrContentModel automaton(model);
    EXPECT_EQ(0, automaton.SymbolOf("x-schema:Own.xml", "A"));
    EXPECT_EQ(1, automaton.SymbolOf("x-schema:Own.xml", "B"));
    // The same local name in another namespace is a different, unknown name.
    EXPECT_EQ(-1, automaton.SymbolOf("x-schema:Other.xml", "A"));
    EXPECT_EQ(-1, automaton.SymbolOf("x-schema:Own.xml", "C"));
    EXPECT_TRUE(automaton.Run({0, 1, 0}).whole);
}

TEST(ContentModel, StatesGrowWithTheModelNotWithTheChildren)
{
    // many(A B): any number of children, a fixed automaton.
    XdrParticle model;
    model.isGroup = true;
    model.order = XdrOrder::Many;
    for (const char* name : {"A", "B"}) {
        XdrParticle element;
        element.namespaceUri = "x-schema:Own.xml";
        element.name = name;
        model.particles.push_back(element);
    }
    const XdrContentModel automaton(model);
    // The state count is fixed by the two-element model, and 100000 children do not add states.
    EXPECT_EQ(6u, automaton.StateCount());
    std::vector<int> children(100000, 0);
    children.back() = 1;
    EXPECT_TRUE(automaton.Run(children).whole);
    // An unknown symbol stops the match, so the longest prefix is the 100000 children before it.
    children.push_back(2);   // a symbol the model does not have
    const XdrContentModel::Match match = automaton.Run(children);
    EXPECT_FALSE(match.whole);
    EXPECT_EQ(100000u, match.longestPrefix);
}

TEST(ContentModel, DefaultIsTheEmptyContent)
{
    const XdrContentModel empty;
    // A default model accepts only no children and knows no name.
    EXPECT_TRUE(empty.Run({}).whole);
    EXPECT_EQ(-1, empty.SymbolOf("", "A"));
}

} // namespace
