// What the lists and maps share: the removal modes of their read-write
// iterators and the chain in which every iterator is registered with its
// container, so that removals and copies can reach the iterators.
#pragma once

#include "Platform/Base/WinTypes.h"

// Where a read-write iterator stands after it removed its element.
enum CmRemoveMode : LONG {
    CM_REMOVE_MOVE_FIRST = 0,    // on the first element
    CM_REMOVE_MOVE_LAST = 1,     // on the last element
    CM_REMOVE_MOVE_NONE = 2,     // on no element
    CM_REMOVE_MOVE_PREVIOUS = 3, // on the element before the removed one
    CM_REMOVE_MOVE_NEXT = 4,     // on the element after it
};

// An iterator's links in its container's registration chain.
class CCmIteratorLink {
protected:
    CCmIteratorLink* m_prevIterator = nullptr;
    CCmIteratorLink* m_nextIterator = nullptr;

    friend class CCmIteratorChain;
};

// The container's side: newest iterator first.
class CCmIteratorChain {
public:
    // An iterator on the stack is registered here and unregisters itself in
    // its destructor; GCC cannot see the latter and warns.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    void Register(CCmIteratorLink* link)
    {
        link->m_prevIterator = nullptr;
        link->m_nextIterator = m_first;
        if (m_first)
            m_first->m_prevIterator = link;
        m_first = link;
    }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

    void Unregister(CCmIteratorLink* link)
    {
        if (link->m_prevIterator)
            link->m_prevIterator->m_nextIterator = link->m_nextIterator;
        else if (m_first == link)
            m_first = link->m_nextIterator;
        if (link->m_nextIterator)
            link->m_nextIterator->m_prevIterator = link->m_prevIterator;
        link->m_prevIterator = nullptr;
        link->m_nextIterator = nullptr;
    }

    // Calls f(iterator) for every registered iterator of type It; f may
    // unregister the iterator it is given.
    template <class It, class F>
    void ForEach(F&& f)
    {
        for (CCmIteratorLink* link = m_first; link;) {
            CCmIteratorLink* next = link->m_nextIterator;
            f(static_cast<It*>(link));
            link = next;
        }
    }

    bool IsEmpty() const { return m_first == nullptr; }

private:
    CCmIteratorLink* m_first = nullptr;
};
