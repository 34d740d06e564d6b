/*
 * Turns a tree of XDR particles into a nondeterministic automaton and matches child sequences
 * against it. Builder allocates states in parallel arrays (the element edge's symbol and target in
 * the model, the empty moves in its own per-state lists), wires fragments bottom-up from Particle,
 * and Finish flattens the move lists into the model's offset table. Run then follows every
 * possible path at once. It keeps the states that can consume the next child and advances them by
 * one symbol. It then closes the result under empty moves, marking states by step number so that
 * no state is handled twice for one child.
 */
#include "Platform/Msxml/src/XdrContentModel.h"

#include "Platform/Msxml/src/XdrSchema.h"

#include <algorithm>

namespace plat::msxml::detail {

// Builds the states fragment by fragment. A fragment has one entry and one
// exit state; its exit has no move of its own until the enclosing particle
// gives it one, and only that particle does, so no move meant for one
// construct leaks into another.
class XdrContentModel::Builder {
public:
    explicit Builder(XdrContentModel& model) : model_(model) {}

    // Optional or repeatable particles get two fresh wrapper states, so the skip and loop moves
    // stay inside this fragment. Example: an optional, repeatable element a gives in->a.in,
    // a.out->out, in->out (skip) and a.out->a.in (again).
    Fragment Particle(const XdrParticle& particle)
    {
        const Fragment once = particle.isGroup ? Group(particle) : Element(particle);
        if (!particle.optional && !particle.repeatable)
            return once;
        const Fragment result{NewState(), NewState()};
        Move(result.in, once.in);
        Move(once.out, result.out);
        if (particle.optional)
            Move(result.in, result.out);
        if (particle.repeatable)
            Move(once.out, once.in);
        return result;
    }

    // Called once, with the outermost fragment. firstMove_ starts at 0 and gains the running end
    // offset after each state. Example: move lists of sizes 2, 0 and 1 give firstMove_ 0, 2, 2, 3.
    void Finish(const Fragment& model)
    {
        model_.start_ = model.in;
        model_.accept_ = model.out;
        model_.firstMove_.assign(1, 0);
        for (const std::vector<int32_t>& moves : moves_) {
            model_.moves_.insert(model_.moves_.end(), moves.begin(), moves.end());
            model_.firstMove_.push_back(static_cast<uint32_t>(model_.moves_.size()));
        }
    }

private:
    // Keeps symbol_, target_ and moves_ index-aligned; a state's number is its index in all three.
    int32_t NewState()
    {
        model_.symbol_.push_back(-1);
        model_.target_.push_back(-1);
        moves_.emplace_back();
        return static_cast<int32_t>(moves_.size() - 1);
    }

    void Move(int32_t from, int32_t to) { moves_[static_cast<size_t>(from)].push_back(to); }

    // The same (URI, name) always gets the same number, so Run compares plain integers.
    int32_t Symbol(const std::string& namespaceUri, const std::string& name)
    {
        const int known = model_.SymbolOf(namespaceUri, name);
        if (known >= 0)
            return known;
        model_.symbols_.emplace_back(namespaceUri, name);
        return static_cast<int32_t>(model_.symbols_.size() - 1);
    }

    Fragment Element(const XdrParticle& particle)
    {
        const Fragment result{NewState(), NewState()};
        // Only an entry state ever carries an element edge, and that edge leads straight to its
        // exit.
        model_.symbol_[static_cast<size_t>(result.in)] = Symbol(particle.namespaceUri, particle.name);
        model_.target_[static_cast<size_t>(result.in)] = result.out;
        return result;
    }

    Fragment Group(const XdrParticle& group)
    {
        switch (group.order) {
        case XdrOrder::Seq: {
            const int32_t in = NewState();
            // With no particles the entry is also the exit, which accepts the empty sequence.
            int32_t out = in;
            for (const XdrParticle& inner : group.particles) {
                const Fragment next = Particle(inner);
                Move(out, next.in);
                out = next.out;
            }
            return {in, out};
        }
        case XdrOrder::One: {
            // With no particles nothing links entry to exit, so no sequence matches.
            const Fragment result{NewState(), NewState()};
            for (const XdrParticle& inner : group.particles) {
                const Fragment choice = Particle(inner);
                Move(result.in, choice.in);
                Move(choice.out, result.out);
            }
            return result;
        }
        case XdrOrder::Many: {
            // The entry is the hub: leave, or take any particle and return.
            const Fragment result{NewState(), NewState()};
            Move(result.in, result.out);
            for (const XdrParticle& inner : group.particles) {
                const Fragment any = Particle(inner);
                Move(result.in, any.in);
                // Returning to the hub rather than the exit lets another particle follow, in any
                // order.
                Move(any.out, result.in);
            }
            return result;
        }
        }
        return {NewState(), NewState()};   // not reached: nothing matches
    }

    XdrContentModel& model_;
    std::vector<std::vector<int32_t>> moves_;
};

XdrContentModel::XdrContentModel()
{
    XdrParticle empty;
    empty.isGroup = true;
    *this = XdrContentModel(empty);
}

XdrContentModel::XdrContentModel(const XdrParticle& model)
{
    Builder builder(*this);
    builder.Finish(builder.Particle(model));
}

int XdrContentModel::SymbolOf(std::string_view namespaceUri, std::string_view name) const
{
    for (size_t i = 0; i < symbols_.size(); ++i) {
        if (symbols_[i].second == name && symbols_[i].first == namespaceUri)
            return static_cast<int>(i);
    }
    return -1;
}

XdrContentModel::Match XdrContentModel::Run(const std::vector<int>& symbols) const
{
    // States marked with the number of the step that reached them.
    std::vector<uint32_t> reached(symbol_.size(), 0);
    uint32_t step = 1;
    std::vector<int32_t> current;   // the states with an element edge the step stands on
    std::vector<int32_t> next;
    std::vector<int32_t> pending;
    // Adds from and every state its empty moves lead to; keeps those with an
    // element edge. True when the accepting state is among them.
    const auto close = [&](int32_t from, std::vector<int32_t>& into) {
        bool accepted = false;
        // A state already reached in this step returns false; if it is the accepting state, the
        // earlier call has already reported it.
        if (reached[static_cast<size_t>(from)] == step)
            return false;
        reached[static_cast<size_t>(from)] = step;
        pending.push_back(from);
        while (!pending.empty()) {
            const auto state = static_cast<size_t>(pending.back());
            pending.pop_back();
            accepted = accepted || static_cast<int32_t>(state) == accept_;
            // Only states with an element edge can consume the next child, so only they enter the
            // set.
            if (symbol_[state] >= 0)
                into.push_back(static_cast<int32_t>(state));
            for (uint32_t m = firstMove_[state]; m < firstMove_[state + 1]; ++m) {
                const auto to = static_cast<size_t>(moves_[m]);
                if (reached[to] != step) {
                    reached[to] = step;
                    pending.push_back(moves_[m]);
                }
            }
        }
        return accepted;
    };

    Match match;
    if (close(start_, current))
        match.anyPrefix = true;
    // Stops early once no state can consume, since no longer prefix can then be accepted.
    for (size_t i = 0; i < symbols.size() && !current.empty(); ++i) {
        // After 2^32 - 1 steps the counter wraps to zero, which is the mark of an unvisited state,
        // so all marks are reset.
        if (++step == 0) {   // the marks wrapped: start them afresh
            std::fill(reached.begin(), reached.end(), 0);
            step = 1;
        }
        next.clear();
        bool accepted = false;
        for (const int32_t state : current) {
            if (symbol_[static_cast<size_t>(state)] == symbols[i])
                accepted = close(target_[static_cast<size_t>(state)], next) || accepted;
        }
        current.swap(next);
        if (accepted) {
            match.anyPrefix = true;
            match.longestPrefix = i + 1;
        }
    }
    // Example: for seq(a, b) and symbols a, b, acceptance comes after the second symbol, so
    // longestPrefix is 2 and whole is true. For a alone no prefix is accepted, so whole is false.
    match.whole = match.anyPrefix && match.longestPrefix == symbols.size();
    return match;
}

} // namespace plat::msxml::detail
