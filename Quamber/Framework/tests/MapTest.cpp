#include "Quamber/Framework/CmMap.h"
#include "FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

using cmtest::CodeOf;
using cmtest::Probe;
using cmtest::ProbeLog;
using cmtest::Str;

namespace {

using IntMap = CCmMap<LONG, LONG>;

template <class K, class V>
std::vector<K> Keys(const CCmMap<K, V>& map)
{
    std::vector<K> keys;
    for (CCmMapIterator<K, V> it(map); it.HasCurrent(); it.MoveNext())
        keys.push_back(it.GetKey());
    return keys;
}

IntMap Make(std::vector<LONG> keys)
{
    IntMap map;
    for (LONG k : keys)
        map.SetAt(k, k * 10);
    return map;
}

} // namespace

TEST(MapTest, IterationRunsThroughBucketsInOrderAndEachBucketInInsertionOrder)
{
    struct Case {
        std::vector<LONG> inserted;
        std::vector<LONG> iterated;
    };
    const Case cases[] = {
        {{22, 5, 1}, {1, 22, 5}},          // 22 and 5 share bucket 5
        {{5, 22, 1}, {1, 5, 22}},
        {{16, 17, 0, 34}, {17, 0, 34, 16}}, // 17, 0 and 34 share bucket 0
        {{-1, 1}, {-1, 1}},                 // 0xFFFFFFFF is a multiple of 17
    };
    for (const Case& c : cases)
        EXPECT_EQ(Keys(Make(c.inserted)), c.iterated);

    IntMap map = Make({22, 5, 1});
    LONG value = 0;
    EXPECT_TRUE(map.Lookup(5, value));
    EXPECT_EQ(value, 50);
    EXPECT_TRUE(map.Lookup(22, value));
    EXPECT_EQ(value, 220);
}

TEST(MapTest, StringKeysWithSwappedCharactersCollideAndStayApart)
{
    CCmMap<CCmString, LONG> map;
    map.SetAt(CCmString(u"A"), 1);  // 65 % 17 = 14
    map.SetAt(CCmString(u"ba"), 2); // 195 % 17 = 8
    map.SetAt(CCmString(u"ab"), 3); // the same bucket
    map.SetAt(CCmString(u"AB"), 4); // 131 % 17 = 12; keys compare with case
    std::vector<std::u16string> keys;
    for (const CCmString& key : Keys(map))
        keys.push_back(Str(key));
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"ba", u"ab", u"AB", u"A"}));
    LONG value = 0;
    EXPECT_TRUE(map.Lookup(CCmString(u"ab"), value));
    EXPECT_EQ(value, 3);
    EXPECT_TRUE(map.Lookup(CCmString(u"ba"), value));
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(map.Lookup(CCmString(u"Ab"), value));
}

TEST(MapTest, HandleKeysHashByTheirLowBitsAndCompareInFull)
{
    CCmMap<void*, LONG> map;
    void* low = reinterpret_cast<void*>(uintptr_t(5));
    void* high = reinterpret_cast<void*>((uintptr_t(1) << 40) | 5);
    map.SetAt(high, 1);
    map.SetAt(low, 2);
    EXPECT_EQ(map.GetCount(), 2u);
    EXPECT_EQ(Keys(map), (std::vector<void*>{high, low}));
    LONG value = 0;
    EXPECT_TRUE(map.Lookup(low, value));
    EXPECT_EQ(value, 2);
}

TEST(MapTest, SetAtReplacesAndLookupLeavesTheOutputOfAnAbsentKey)
{
    ProbeLog log;
    CCmMap<ULONG, CCmRef<Probe>> map;
    map.SetAt(7, CCmRef<Probe>(new Probe(log, 1)));
    map.SetAt(7, CCmRef<Probe>(new Probe(log, 2)));
    EXPECT_EQ(map.GetCount(), 1u);
    EXPECT_EQ(log.destroyed, 1);

    CCmRef<Probe> out(new Probe(log, 3));
    EXPECT_FALSE(map.Lookup(8, out));
    EXPECT_EQ(out->Id(), 3);
    EXPECT_TRUE(map.Lookup(7, out));
    EXPECT_EQ(out->Id(), 2);
    EXPECT_EQ(log.destroyed, 2);

    CCmMapRwIterator<ULONG, CCmRef<Probe>> it(map, 7);
    it.SetValue(out); // the object already held: nothing changes
    EXPECT_EQ(cmtest::CountOf(out), 2u);
}

TEST(MapTest, RemoveKeyResetsTheIteratorsOnIt)
{
    IntMap map = Make({1, 2, 3});
    CCmMapIterator<LONG, LONG> onTwo(map, 2);
    CCmMapIterator<LONG, LONG> onThree(map, 3);
    EXPECT_FALSE(map.RemoveKey(4));
    EXPECT_EQ(map.GetCount(), 3u);
    EXPECT_TRUE(map.RemoveKey(2));
    EXPECT_FALSE(onTwo.HasCurrent());
    EXPECT_EQ(onThree.GetKey(), 3);
    EXPECT_EQ(CodeOf([&] { onTwo.GetValue(); }), CM_E_NO_CURRENT_ELEMENT);
    onTwo.MoveNext();
    EXPECT_EQ(onTwo.GetKey(), 1);
    EXPECT_EQ(Keys(map), (std::vector<LONG>{1, 3}));
}

TEST(MapTest, RemoveModesAcrossBuckets)
{
    struct Case {
        LONG removed;
        LONG mode;
        LONG standsOn; // -1: none
    };
    // Iteration order: 1, 3, 20 (bucket 3 after 3), 4.
    const Case cases[] = {
        {3, CM_REMOVE_MOVE_NEXT, 20},     {20, CM_REMOVE_MOVE_NEXT, 4},  {20, CM_REMOVE_MOVE_PREVIOUS, 3},
        {3, CM_REMOVE_MOVE_PREVIOUS, 1},  {1, CM_REMOVE_MOVE_PREVIOUS, -1}, {4, CM_REMOVE_MOVE_NEXT, -1},
        {3, CM_REMOVE_MOVE_FIRST, 1},     {1, CM_REMOVE_MOVE_FIRST, 3},  {4, CM_REMOVE_MOVE_LAST, 20},
        {3, CM_REMOVE_MOVE_NONE, -1},
    };
    for (const Case& c : cases) {
        IntMap map = Make({1, 3, 20, 4});
        ASSERT_EQ(Keys(map), (std::vector<LONG>{1, 3, 20, 4}));
        CCmMapRwIterator<LONG, LONG> it(map, c.removed);
        it.Remove(c.mode);
        EXPECT_EQ(it.HasCurrent() ? it.GetKey() : -1, c.standsOn) << c.removed << " mode " << c.mode;
        EXPECT_EQ(map.GetCount(), 3u);
    }
}

TEST(MapTest, RunningPastTheEndAndBack)
{
    IntMap map = Make({1, 2});
    CCmMapIterator<LONG, LONG> it(map);
    it.MoveNext();
    it.MoveNext();
    EXPECT_FALSE(it.HasCurrent());
    it.MoveNext();
    EXPECT_EQ(it.GetKey(), 1);
    it.MovePrevious();
    EXPECT_FALSE(it.HasCurrent());
    it.MovePrevious();
    EXPECT_EQ(it.GetKey(), 2);
    it.MoveLast();
    EXPECT_EQ(it.GetKey(), 2);

    IntMap empty;
    CCmMapIterator<LONG, LONG> none(empty);
    EXPECT_FALSE(none.HasCurrent());
    none.MoveLast();
    EXPECT_FALSE(none.HasCurrent());
}

TEST(MapTest, RemoveAllKeepsIteratorsRegistered)
{
    IntMap never;
    CCmMapIterator<LONG, LONG> watcher(never);
    never.RemoveAll();
    EXPECT_TRUE(never.IsEmpty());
    EXPECT_TRUE(watcher.IsAttached());

    IntMap map = Make({1, 2});
    CCmMapIterator<LONG, LONG> it(map);
    map.RemoveAll();
    EXPECT_FALSE(it.HasCurrent());
    map.SetAt(9, 90);
    it.MoveNext();
    EXPECT_EQ(it.GetKey(), 9);
}

TEST(MapTest, CopyOnWriteKeepsIteratorsOnTheSameKeys)
{
    IntMap original = Make({1, 2, 3});
    IntMap copy(original);
    CCmMapIterator<LONG, LONG> onTwo(copy, 2);
    CCmMapRwIterator<LONG, LONG> writer(copy, 3);
    writer.SetValue(33);
    EXPECT_EQ(onTwo.GetKey(), 2);
    EXPECT_EQ(writer.GetValue(), 33);
    copy.SetAt(4, 40);
    LONG value = 0;
    EXPECT_TRUE(original.Lookup(3, value));
    EXPECT_EQ(value, 30);
    EXPECT_FALSE(original.Lookup(4, value));
    EXPECT_EQ(Keys(original), (std::vector<LONG>{1, 2, 3}));

    copy = original;
    EXPECT_FALSE(onTwo.HasCurrent());
    EXPECT_EQ(Keys(copy), (std::vector<LONG>{1, 2, 3}));
}

TEST(MapTest, SeekWithAndWithoutCreation)
{
    IntMap map;
    CCmMapRwIterator<LONG, LONG> it(map);
    EXPECT_FALSE(it.Seek(5));
    EXPECT_FALSE(it.Seek(5, false));
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_TRUE(it.Seek(5, true));
    EXPECT_EQ(it.GetValue(), 0); // a new element holds the default value
    EXPECT_EQ(map.GetCount(), 1u);
    EXPECT_TRUE(it.Seek(5, true));
    EXPECT_EQ(map.GetCount(), 1u);
}

TEST(MapTest, DestroyingTheMapDetachesItsIterators)
{
    auto map = std::make_unique<IntMap>(Make({1}));
    CCmMapRwIterator<LONG, LONG> it(*map);
    map.reset();
    EXPECT_FALSE(it.IsAttached());
    EXPECT_EQ(CodeOf([&] { it.MoveNext(); }), CM_E_NO_CONTAINER);
    EXPECT_EQ(CodeOf([&] { it.Seek(1); }), CM_E_NO_CONTAINER);
    EXPECT_EQ(CodeOf([&] { it.Seek(1, true); }), CM_E_NO_CONTAINER);
    EXPECT_EQ(CodeOf([&] { it.SetValue(1); }), CM_E_NO_CONTAINER);
    EXPECT_EQ(CodeOf([&] { it.Remove(CM_REMOVE_MOVE_NONE); }), CM_E_NO_CONTAINER);
}

TEST(MapTest, ZeroBucketsAreRefused)
{
    EXPECT_EQ(CodeOf([] { IntMap map(0); }), E_INVALIDARG);
    EXPECT_EQ(IntMap().GetBucketCount(), 17u);
}
