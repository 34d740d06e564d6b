#include "Quamber/Framework/CmArray.h"
#include "FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using cmtest::CodeOf;
using cmtest::CountOf;
using cmtest::Probe;
using cmtest::ProbeLog;
using cmtest::Str;

// Reaches the payload's lock state, which no array operation sets itself,
// and its capacity.
template <class T>
struct CCmArrayTestAccess {
    static void SetLockState(CCmArray<T>& array, LONG state) { array.m_payload->lockState = state; }
    static ULONG Capacity(const CCmArray<T>& array) { return array.m_payload ? array.m_payload->capacity : 0; }
};

namespace {

template <class T>
std::vector<T> Items(const CCmArray<T>& array)
{
    std::vector<T> items;
    for (LONG i = 0; i < static_cast<LONG>(array.GetCount()); ++i)
        items.push_back(array.GetAt(i));
    return items;
}

std::vector<std::u16string> Texts(const CCmArray<CCmString>& array)
{
    std::vector<std::u16string> texts;
    for (LONG i = 0; i < static_cast<LONG>(array.GetCount()); ++i)
        texts.push_back(Str(array.GetAt(i)));
    return texts;
}

CCmArray<LONG> Numbers(std::vector<LONG> values)
{
    CCmArray<LONG> array;
    array.Assign(values.data(), static_cast<ULONG>(values.size()));
    return array;
}

// Copying throws once the budget is spent.
struct Fragile {
    static inline int budget = 1000;
    int value = 0;
    Fragile() = default;
    explicit Fragile(int v) : value(v) {}
    Fragile(const Fragile& other) : value(other.value)
    {
        if (--budget < 0)
            throw CCmCodeException(E_OUTOFMEMORY);
    }
    Fragile& operator=(const Fragile&) = default;
};

} // namespace

TEST(ArrayTest, CopiesShareUntilOneChanges)
{
    CCmArray<LONG> source = Numbers({1, 2, 3});
    CCmArray<LONG> copy(source);
    EXPECT_EQ(&copy.GetAt(0), &source.GetAt(0));
    copy.Append(4);
    EXPECT_EQ(Items(source), (std::vector<LONG>{1, 2, 3}));
    EXPECT_EQ(Items(copy), (std::vector<LONG>{1, 2, 3, 4}));

    CCmArray<LONG> other = Numbers({9});
    other = source;
    EXPECT_EQ(&other.GetAt(0), &source.GetAt(0));
    other.ElementAt(1) = 20;
    EXPECT_EQ(Items(other), (std::vector<LONG>{1, 20, 3}));
    EXPECT_EQ(Items(source), (std::vector<LONG>{1, 2, 3}));

    CCmArray<LONG> empty;
    other = empty;
    EXPECT_EQ(other.GetCount(), 0u);
    EXPECT_EQ(other.PrepareForWrite(), nullptr);
}

// A list that one thread changes while another holds a copy of it (taken
// to be read outside a lock): each change copies the shared payload, and
// the copy's room stays what the list needs.
TEST(ArrayTest, ChangesOfASharedArrayDoNotGrowItsRoom)
{
    CCmArray<LONG> list = Numbers({1});
    for (int round = 0; round < 12; ++round) {
        CCmArray<LONG> reader(list);
        list.Append(2);
        reader = list;
        list.RemoveAt(1);
    }
    EXPECT_EQ(Items(list), (std::vector<LONG>{1}));
    EXPECT_LE(CCmArrayTestAccess<LONG>::Capacity(list), 2u);
}

TEST(ArrayTest, IndexAndRangeChecks)
{
    using Array = CCmArray<LONG>;
    struct Case {
        const char* what;
        std::function<void(Array&)> call;
        HRESULT code;
        std::vector<LONG> after;
    };
    const Case cases[] = {
        {"InsertAt(count) appends", [](Array& a) { a.InsertAt(3, 4); }, S_OK, {1, 2, 3, 4}},
        {"InsertAt(count + 1)", [](Array& a) { a.InsertAt(4, 4); }, CM_E_INDEX_OUT_OF_RANGE, {1, 2, 3}},
        {"InsertAt three equal", [](Array& a) { a.InsertAt(1, 7, 3); }, S_OK, {1, 7, 7, 7, 2, 3}},
        {"InsertAt none", [](Array& a) { a.InsertAt(1, 7, 0); }, S_OK, {1, 2, 3}},
        {"RemoveAt(count, 0)", [](Array& a) { a.RemoveAt(3, 0); }, S_OK, {1, 2, 3}},
        {"RemoveAt(count - 1, 2)", [](Array& a) { a.RemoveAt(2, 2); }, CM_E_RANGE_OUT_OF_RANGE, {1, 2, 3}},
        {"RemoveAt(count + 1, 0)", [](Array& a) { a.RemoveAt(4, 0); }, CM_E_INDEX_OUT_OF_RANGE, {1, 2, 3}},
        {"RemoveAt(0, 2)", [](Array& a) { a.RemoveAt(0, 2); }, S_OK, {3}},
        {"GetAt(-1)", [](Array& a) { a.GetAt(-1); }, CM_E_INDEX_OUT_OF_RANGE, {1, 2, 3}},
        {"GetAt(count)", [](Array& a) { a.GetAt(3); }, CM_E_INDEX_OUT_OF_RANGE, {1, 2, 3}},
        {"ElementAt(-1)", [](Array& a) { a.ElementAt(-1); }, CM_E_INDEX_OUT_OF_RANGE, {1, 2, 3}},
        {"ElementAt(count)", [](Array& a) { a.ElementAt(3); }, CM_E_INDEX_OUT_OF_RANGE, {1, 2, 3}},
        {"InsertAt beyond 2^32 elements", [](Array& a) { a.InsertAt(0, 1, 0xFFFFFFFFu); }, E_OUTOFMEMORY, {1, 2, 3}},
        {"InsertElementsAt from null", [](Array& a) { a.InsertElementsAt(0, nullptr, 1); }, E_POINTER, {1, 2, 3}},
        {"Assign from null", [](Array& a) { a.Assign(nullptr, 2); }, E_POINTER, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        // Once on a shared payload, once on an unshared one with room to spare.
        Array keeper = Numbers({1, 2, 3});
        Array shared(keeper);
        Array roomy;
        roomy.SetSize(8);
        roomy.Assign(&keeper.GetAt(0), 3);
        for (Array* a : {&shared, &roomy}) {
            EXPECT_EQ(CodeOf([&] { c.call(*a); }), c.code) << c.what;
            EXPECT_EQ(Items(*a), c.after) << c.what;
        }
        EXPECT_EQ(Items(keeper), (std::vector<LONG>{1, 2, 3})) << c.what;
    }
}

TEST(ArrayTest, InsertionPathsInPlaceAndIntoANewPayload)
{
    for (bool shared : {false, true}) {
        CCmArray<CCmString> a;
        a.SetSize(8); // room to insert in place
        a.SetSize(0);
        const CCmString items[] = {CCmString(u"a"), CCmString(u"b"), CCmString(u"c")};
        a.Assign(items, 3);
        CCmArray<CCmString> keeper;
        if (shared)
            keeper = a;
        const CCmString more[] = {CCmString(u"x"), CCmString(u"y")};
        a.InsertElementsAt(1, more, 2);
        EXPECT_EQ(Texts(a), (std::vector<std::u16string>{u"a", u"x", u"y", u"b", u"c"})) << shared;
        a.InsertAt(5, CCmString(u"z"), 2);
        a.RemoveAt(1, 3);
        EXPECT_EQ(Texts(a), (std::vector<std::u16string>{u"a", u"c", u"z", u"z"})) << shared;
        if (shared) {
            EXPECT_EQ(Texts(keeper), (std::vector<std::u16string>{u"a", u"b", u"c"}));
        }
    }
}

TEST(ArrayTest, ElementsOfTheArrayItselfAsSource)
{
    for (bool roomy : {false, true}) {
        CCmArray<CCmString> a;
        if (roomy) {
            a.SetSize(16);
            a.SetSize(0);
        }
        const CCmString items[] = {CCmString(u"first"), CCmString(u"second"), CCmString(u"third")};
        a.Assign(items, 3);

        a.InsertAt(0, a.GetAt(0));
        a.Append(a.GetAt(1));
        a.InsertAt(2, a.GetAt(3), 2);
        EXPECT_EQ(Texts(a), (std::vector<std::u16string>{u"first", u"first", u"third", u"third", u"second",
                                                          u"third", u"first"}))
            << roomy;
        a.InsertElementsAt(1, &a.GetAt(5), 2);
        a.Assign(&a.GetAt(1), 3);
        EXPECT_EQ(Texts(a), (std::vector<std::u16string>{u"third", u"first", u"first"})) << roomy;
    }
}

TEST(ArrayTest, SetSizeValueInitialisesAndReleases)
{
    ProbeLog log;
    CCmArray<CCmRef<Probe>> refs;
    refs.SetSize(2);
    EXPECT_EQ(refs.GetAt(1).Get(), nullptr);
    refs.ElementAt(0) = new Probe(log);
    refs.ElementAt(1) = new Probe(log);
    refs.SetSize(1);
    EXPECT_EQ(log.destroyed, 1);

    CCmArray<ULONG> plain;
    plain.SetSize(3);
    plain.ElementAt(1) = 5;
    plain.SetSize(1);
    plain.SetSize(4);
    EXPECT_EQ(Items(plain), (std::vector<ULONG>{0, 0, 0, 0}));

    CCmArray<ULONG> shared(plain);
    shared.SetSize(0);
    EXPECT_EQ(shared.GetCount(), 0u);
    EXPECT_EQ(plain.GetCount(), 4u);
}

TEST(ArrayTest, ReferencedObjectsAreReleasedExactlyOnce)
{
    ProbeLog log;
    {
        CCmArray<CCmRef<Probe>> a;
        for (int i = 0; i < 4; ++i)
            a.Append(CCmRef<Probe>(new Probe(log, i)));
        CCmArray<CCmRef<Probe>> b(a);
        CCmArray<CCmRef<Probe>> c(a);
        b.RemoveAt(0, 2); // unshares: the source keeps its references
        EXPECT_EQ(log.destroyed, 0);
        EXPECT_EQ(CountOf(a.GetAt(3)), 2u);
        c.RemoveAll();
        a.RemoveAt(1);
        EXPECT_EQ(log.destroyed, 1);
        EXPECT_EQ(CountOf(a.GetAt(2)), 2u);
    }
    EXPECT_EQ(log.destroyed, 4);
    EXPECT_EQ(log.finalReleases, 4);
}

TEST(ArrayTest, AFailedCopyLeavesTheArrayAsItWas)
{
    CCmArray<Fragile> a;
    const Fragile items[] = {Fragile(1), Fragile(2), Fragile(3)};
    a.Assign(items, 3);
    CCmArray<Fragile> shared(a);
    Fragile::budget = 2;
    EXPECT_EQ(CodeOf([&] { shared.InsertAt(1, Fragile(9)); }), E_OUTOFMEMORY);
    Fragile::budget = 1000;
    ASSERT_EQ(shared.GetCount(), 3u);
    EXPECT_EQ(&shared.GetAt(0), &a.GetAt(0));
    EXPECT_EQ(shared.GetAt(2).value, 3);
}

TEST(ArrayTest, ALockedPayloadIsCopiedAndAnExclusiveOneKept)
{
    CCmArray<LONG> a = Numbers({1, 2});
    CCmArrayTestAccess<LONG>::SetLockState(a, CM_LOCK_LENT);
    CCmArray<LONG> copy(a);
    EXPECT_NE(&copy.GetAt(0), &a.GetAt(0));
    CCmArray<LONG> assigned;
    assigned = a;
    EXPECT_NE(&assigned.GetAt(0), &a.GetAt(0));
    EXPECT_EQ(Items(assigned), (std::vector<LONG>{1, 2}));

    CCmArrayTestAccess<LONG>::SetLockState(a, CM_LOCK_EXCLUSIVE);
    EXPECT_EQ(CodeOf([&] { a.RemoveAll(); }), CM_E_LOCKED);
    EXPECT_EQ(CodeOf([&] { a.InsertAt(0, 5, 8); }), CM_E_LOCKED); // needs a new payload
    EXPECT_EQ(Items(a), (std::vector<LONG>{1, 2}));
    a.ElementAt(0) = 3; // in place is allowed
    EXPECT_EQ(Items(a), (std::vector<LONG>{3, 2}));
    CCmArrayTestAccess<LONG>::SetLockState(a, CM_LOCK_FREE);
}
