#include "Quamber/Framework/CmList.h"
#include "FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using cmtest::CodeOf;
using cmtest::CountOf;
using cmtest::Probe;
using cmtest::ProbeLog;

namespace {

using List = CCmList<LONG>;
constexpr LONG kNone = -1;

List Make(std::vector<LONG> values)
{
    List list;
    for (LONG v : values)
        list.Add(v);
    return list;
}

std::vector<LONG> Items(const List& list)
{
    std::vector<LONG> items;
    for (CCmListIterator<LONG> it(list); it.HasCurrent(); it.MoveNext())
        items.push_back(it.GetValue());
    return items;
}

LONG Where(const CCmListIteratorBase<LONG>& it)
{
    return it.HasCurrent() ? it.GetValue() : kNone;
}

// An iterator on list standing on value.
CCmListRwIterator<LONG> At(List& list, LONG value)
{
    CCmListRwIterator<LONG> it(list);
    while (it.HasCurrent() && it.GetValue() != value)
        it.MoveNext();
    return it;
}

} // namespace

TEST(ListTest, AddAppendsAndInsertGoesAfterTheCurrentElementOrToTheFront)
{
    List list = Make({1, 2});
    CCmListRwIterator<LONG> added = list.Add(3);
    EXPECT_EQ(added.GetValue(), 3);
    EXPECT_EQ(Items(list), (std::vector<LONG>{1, 2, 3}));

    CCmListRwIterator<LONG> it = At(list, 1);
    CCmListRwIterator<LONG> inserted = it.Insert(10);
    EXPECT_EQ(inserted.GetValue(), 10);
    EXPECT_EQ(Where(it), 1);

    CCmListRwIterator<LONG> none(list);
    none.MoveLast();
    none.MoveNext(); // past the last: no element
    EXPECT_FALSE(none.HasCurrent());
    none.Insert(0);
    EXPECT_EQ(Items(list), (std::vector<LONG>{0, 1, 10, 2, 3}));
    EXPECT_EQ(list.GetCount(), 5u);

    List empty;
    CCmListRwIterator<LONG> first(empty);
    first.Insert(7);
    EXPECT_EQ(Items(empty), (std::vector<LONG>{7}));
    EXPECT_EQ(empty.GetHead(), 7);
}

TEST(ListTest, MovesWrapThroughNoElement)
{
    List list = Make({1, 2, 3});
    CCmListIterator<LONG> it(list);
    it.MovePrevious();
    EXPECT_FALSE(it.HasCurrent());
    it.MovePrevious(); // from none to the last
    EXPECT_EQ(Where(it), 3);
    it.MoveNext();
    EXPECT_FALSE(it.HasCurrent());
    it.MoveNext(); // from none to the first
    EXPECT_EQ(Where(it), 1);
    List empty;
    CCmListIterator<LONG> none(empty);
    EXPECT_EQ(CodeOf([&] { none.GetValue(); }), CM_E_NO_CURRENT_ELEMENT);
}

TEST(ListTest, RemoveModes)
{
    struct Case {
        LONG removed;
        LONG mode;
        LONG standsOn;
    };
    const Case cases[] = {
        {2, CM_REMOVE_MOVE_FIRST, 1},   {2, CM_REMOVE_MOVE_LAST, 4},     {2, CM_REMOVE_MOVE_NONE, kNone},
        {2, CM_REMOVE_MOVE_PREVIOUS, 1}, {2, CM_REMOVE_MOVE_NEXT, 3},    {4, CM_REMOVE_MOVE_NEXT, kNone},
        {1, CM_REMOVE_MOVE_PREVIOUS, kNone}, {1, CM_REMOVE_MOVE_FIRST, 2}, {4, CM_REMOVE_MOVE_LAST, 3},
    };
    for (const Case& c : cases) {
        List list = Make({1, 2, 3, 4});
        CCmListRwIterator<LONG> it = At(list, c.removed);
        it.Remove(c.mode);
        EXPECT_EQ(Where(it), c.standsOn) << "remove " << c.removed << " mode " << c.mode;
        EXPECT_EQ(list.GetCount(), 3u);
    }

    List single = Make({5});
    CCmListRwIterator<LONG> it(single);
    it.Remove(CM_REMOVE_MOVE_FIRST);
    EXPECT_FALSE(it.HasCurrent());
    EXPECT_TRUE(single.IsEmpty());
    EXPECT_EQ(CodeOf([&] { it.Remove(CM_REMOVE_MOVE_NONE); }), CM_E_NO_CURRENT_ELEMENT);
}

TEST(ListTest, RemovingAnElementResetsEveryIteratorOnIt)
{
    List list = Make({1, 2, 3});
    CCmListIterator<LONG> watcher(list);
    watcher.MoveNext();
    CCmListIterator<LONG> other(list);
    CCmListRwIterator<LONG> remover = At(list, 2);
    remover.Remove(CM_REMOVE_MOVE_NEXT);
    EXPECT_FALSE(watcher.HasCurrent());
    EXPECT_EQ(Where(other), 1);
    EXPECT_EQ(Where(remover), 3);
    watcher.MoveNext();
    EXPECT_EQ(Where(watcher), 1);
}

TEST(ListTest, HeadOperations)
{
    List list;
    EXPECT_EQ(CodeOf([&] { list.GetHead(); }), CM_E_NO_CURRENT_ELEMENT);
    EXPECT_EQ(CodeOf([&] { list.RemoveHead(); }), CM_E_NO_CURRENT_ELEMENT);
    list = Make({4, 5});
    EXPECT_EQ(list.GetHead(), 4);
    list.RemoveHead();
    EXPECT_EQ(Items(list), (std::vector<LONG>{5}));
    list.RemoveHead();
    EXPECT_EQ(CodeOf([&] { list.RemoveHead(); }), CM_E_NO_CURRENT_ELEMENT);
}

TEST(ListTest, RemoveAllKeepsIteratorsAttachedOnNoElement)
{
    List list = Make({1, 2});
    CCmListIterator<LONG> it(list);
    CCmListRwIterator<LONG> rw = At(list, 2);
    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_TRUE(it.IsAttached());
    EXPECT_FALSE(it.HasCurrent());
    EXPECT_FALSE(rw.HasCurrent());
    rw.Insert(9);
    it.MoveNext();
    EXPECT_EQ(Where(it), 9);
}

TEST(ListTest, DestroyingTheListDetachesItsIterators)
{
    auto list = std::make_unique<List>(Make({1}));
    CCmListRwIterator<LONG> rw(*list);
    auto reader = std::make_unique<CCmListIterator<LONG>>(*list);
    list.reset();
    EXPECT_FALSE(rw.IsAttached());
    EXPECT_EQ(CodeOf([&] { rw.MoveNext(); }), CM_E_NO_CONTAINER);
    EXPECT_EQ(CodeOf([&] { rw.MoveFirst(); }), CM_E_NO_CONTAINER);
    EXPECT_EQ(CodeOf([&] { rw.Insert(1); }), CM_E_NO_CONTAINER);
    EXPECT_EQ(CodeOf([&] { rw.Remove(CM_REMOVE_MOVE_NONE); }), CM_E_NO_CONTAINER);
    EXPECT_EQ(CodeOf([&] { reader->GetValue(); }), CM_E_NO_CURRENT_ELEMENT);
    reader.reset();

    CCmListIterator<LONG> unattached;
    EXPECT_EQ(CodeOf([&] { unattached.MovePrevious(); }), CM_E_NO_CONTAINER);
}

TEST(ListTest, CopyOnWriteKeepsIteratorsOnTheSameElements)
{
    List original = Make({1, 2, 3});
    List copy(original);
    CCmListIterator<LONG> onTwo(copy);
    onTwo.MoveNext();
    CCmListRwIterator<LONG> onThree = At(copy, 3);
    CCmListIterator<LONG> onOriginal(original);

    onThree.Insert(4); // the copy gets its own nodes
    EXPECT_EQ(Where(onTwo), 2);
    EXPECT_EQ(Where(onThree), 3);
    onThree.Remove(CM_REMOVE_MOVE_PREVIOUS);
    EXPECT_EQ(Where(onThree), 2);
    EXPECT_EQ(Items(copy), (std::vector<LONG>{1, 2, 4}));
    EXPECT_EQ(Items(original), (std::vector<LONG>{1, 2, 3}));
    EXPECT_EQ(Where(onOriginal), 1);

    // Assigning another payload leaves this list's iterators on no element.
    copy = original;
    EXPECT_FALSE(onTwo.HasCurrent());
    EXPECT_EQ(Items(copy), (std::vector<LONG>{1, 2, 3}));
}

TEST(ListTest, ReferencesAreReleasedOnRemovalAndWithTheLastSharer)
{
    ProbeLog log;
    auto list = std::make_unique<CCmList<CCmRef<Probe>>>();
    for (int i = 0; i < 3; ++i)
        list->Add(CCmRef<Probe>(new Probe(log, i)));
    CCmList<CCmRef<Probe>> copy(*list);
    CCmListRwIterator<CCmRef<Probe>> it(copy);
    EXPECT_EQ(CountOf(it.GetValue()), 1u);
    it.Remove(CM_REMOVE_MOVE_NONE); // unshares first: everything is held twice
    EXPECT_EQ(log.destroyed, 0);
    list.reset();
    EXPECT_EQ(log.destroyed, 1);
    copy.RemoveHead();
    EXPECT_EQ(log.destroyed, 2);
    copy.RemoveAll();
    EXPECT_EQ(log.destroyed, 3);
    EXPECT_EQ(log.finalReleases, 3);
}
