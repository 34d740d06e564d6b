// The containers serve every kind of element and key the DTM's subsystems
// keep in them: plain numbers and bytes, strings, counted references, records
// with a COM pointer, and records with strings, references and byte buffers.
#include "Platform/Base/Guid.h"
#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmBuffer.h"
#include "Quamber/Framework/CmList.h"
#include "Quamber/Framework/CmMap.h"
#include "FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using cmtest::Probe;
using cmtest::ProbeLog;
using cmtest::Str;

namespace {

ProbeLog g_log;
int g_created = 0;

CCmRef<Probe> NewProbe(int id)
{
    ++g_created;
    return CCmRef<Probe>(new Probe(g_log, id));
}

// A COM object whose reference count the records below must keep balanced.
struct FakeUnknown {
    int refs = 0;
    ULONG AddRef() { return ++refs; }
    ULONG Release() { return --refs; }
};
FakeUnknown g_comObjects[8];

// Like the gate's registered user interfaces: a COM pointer that copying
// references and destroying releases.
struct OpenGuiRecord {
    FakeUnknown* ui = nullptr;
    OpenGuiRecord() = default;
    explicit OpenGuiRecord(FakeUnknown* p) : ui(p) { ui->AddRef(); }
    OpenGuiRecord(const OpenGuiRecord& o) : ui(o.ui)
    {
        if (ui)
            ui->AddRef();
    }
    OpenGuiRecord& operator=(const OpenGuiRecord& o)
    {
        OpenGuiRecord copy(o);
        std::swap(ui, copy.ui);
        return *this;
    }
    ~OpenGuiRecord()
    {
        if (ui)
            ui->Release();
    }
};

// Like a bus-scan result: a 32-bit value and an address with two buffers.
struct StationInfoRecord {
    ULONG identNumber;
    struct {
        ULONG station;
        ULONG slot;
        ULONG index;
        CCmByteBuffer mac;
        CCmByteBuffer path;
    } address;
};

// Like a live-list row: three values and a reference.
struct DeviceRecord {
    ULONG address;
    ULONG ident;
    ULONG state;
    CCmRef<Probe> info;
};

// Like a layout grid's column: a record with its own defaults.
struct ColumnRecord {
    BYTE flexible = 1;
    ULONG values[4] = {};
};

// Like a language record: a value and strings.
struct LanguageRecord {
    ULONG id;
    CCmString name;
    CCmString file;
};

// Each element kind: how to make element i, read its id back, and tell the
// value a new element must have.
struct ByteKind {
    using T = BYTE;
    static T Make(int i) { return static_cast<BYTE>(i); }
    static int Id(const T& v) { return v; }
    static bool IsNew(const T& v) { return v == 0; }
};
struct LongKind {
    using T = LONG;
    static T Make(int i) { return -i; }
    static int Id(const T& v) { return -v; }
    static bool IsNew(const T& v) { return v == 0; }
};
struct GuidKind {
    using T = GUID;
    static T Make(int i) { return GUID{static_cast<uint32_t>(i), 1, 2, {3}}; }
    static int Id(const T& v) { return static_cast<int>(v.Data1); }
    static bool IsNew(const T& v) { return v == GUID_NULL; }
};
struct StringKind {
    using T = CCmString;
    static T Make(int i)
    {
        CCmString s;
        s.Format(u"item %d", i);
        return s;
    }
    static int Id(const T& v) { return static_cast<int>(v.Mid(5).ToULong(10)); }
    static bool IsNew(const T& v) { return v.IsEmpty(); }
};
struct RefKind {
    using T = CCmRef<Probe>;
    static T Make(int i) { return NewProbe(i); }
    static int Id(const T& v) { return v->Id(); }
    static bool IsNew(const T& v) { return v.Get() == nullptr; }
};
struct OpenGuiKind {
    using T = OpenGuiRecord;
    static T Make(int i) { return OpenGuiRecord(&g_comObjects[i % 8]); }
    static int Id(const T& v) { return static_cast<int>(v.ui - g_comObjects); }
    static bool IsNew(const T& v) { return v.ui == nullptr; }
};
struct StationKind {
    using T = StationInfoRecord;
    static T Make(int i)
    {
        T r{static_cast<ULONG>(i), {1, 2, 3, {}, {}}};
        r.address.mac.SetUInt16(static_cast<USHORT>(i), 0, true);
        r.address.path.SetHexText(u"0102");
        return r;
    }
    static int Id(const T& v) { return v.address.mac.GetUInt16(0, true); }
    static bool IsNew(const T& v)
    {
        return v.identNumber == 0 && v.address.station == 0 && v.address.mac.GetLength() == 0;
    }
};
struct DeviceKind {
    using T = DeviceRecord;
    static T Make(int i) { return T{static_cast<ULONG>(i), 0x8000, 1, NewProbe(i)}; }
    static int Id(const T& v) { return v.info->Id(); }
    static bool IsNew(const T& v) { return v.address == 0 && v.state == 0 && !v.info; }
};
struct ColumnKind {
    using T = ColumnRecord;
    static T Make(int i) { return T{0, {static_cast<ULONG>(i), 0, 0, 0}}; }
    static int Id(const T& v) { return static_cast<int>(v.values[0]); }
    static bool IsNew(const T& v) { return v.flexible == 1 && v.values[0] == 0 && v.values[3] == 0; }
};
struct LanguageKind {
    using T = LanguageRecord;
    static T Make(int i) { return T{static_cast<ULONG>(i), StringKind::Make(i), CCmString(u"lang.xml")}; }
    static int Id(const T& v) { return StringKind::Id(v.name); }
    static bool IsNew(const T& v) { return v.id == 0 && v.name.IsEmpty() && v.file.IsEmpty(); }
};

template <class Kind>
class ArrayElementsTest : public ::testing::Test {
protected:
    using T = typename Kind::T;

    static std::vector<int> Ids(const CCmArray<T>& a)
    {
        std::vector<int> ids;
        for (LONG i = 0; i < static_cast<LONG>(a.GetCount()); ++i)
            ids.push_back(Kind::Id(a.GetAt(i)));
        return ids;
    }

    void TearDown() override
    {
        // Every object the elements referenced was released exactly once.
        EXPECT_EQ(g_log.destroyed, g_created);
        EXPECT_EQ(g_log.finalReleases, g_created);
        for (const FakeUnknown& object : g_comObjects)
            EXPECT_EQ(object.refs, 0);
    }
};

using Kinds = ::testing::Types<ByteKind, LongKind, GuidKind, StringKind, RefKind, OpenGuiKind, StationKind,
                               DeviceKind, ColumnKind, LanguageKind>;
TYPED_TEST_SUITE(ArrayElementsTest, Kinds);

TYPED_TEST(ArrayElementsTest, CopyChangeAndDestroy)
{
    using Kind = TypeParam;
    using T = typename Kind::T;
    {
        CCmArray<T> source;
        for (int i = 1; i <= 5; ++i)
            source.Append(Kind::Make(i));
        CCmArray<T> copy(source);
        copy.RemoveAt(1, 2);
        copy.InsertAt(0, Kind::Make(7));
        copy.ElementAt(1) = Kind::Make(6);
        copy.InsertAt(2, copy.GetAt(0), 2);
        copy.SetSize(copy.GetCount() + 1);
        EXPECT_TRUE(Kind::IsNew(copy.GetAt(static_cast<LONG>(copy.GetCount()) - 1)));
        copy.SetSize(copy.GetCount() - 1);
        EXPECT_EQ(this->Ids(copy), (std::vector<int>{7, 6, 7, 7, 4, 5}));
        EXPECT_EQ(this->Ids(source), (std::vector<int>{1, 2, 3, 4, 5}));

        CCmArray<T> assigned;
        assigned = copy;
        assigned.Assign(&source.GetAt(0), 2);
        EXPECT_EQ(this->Ids(assigned), (std::vector<int>{1, 2}));
        EXPECT_EQ(this->Ids(copy), (std::vector<int>{7, 6, 7, 7, 4, 5}));
    }
}

TEST(ListElementsTest, ReferencesNumbersAndPlainPointers)
{
    {
        CCmList<CCmRef<Probe>> connections;
        connections.Add(NewProbe(1));
        CCmListRwIterator<CCmRef<Probe>> it = connections.Add(NewProbe(2));
        it.Insert(NewProbe(3));
        CCmList<CCmRef<Probe>> snapshot(connections);
        connections.RemoveHead();
        EXPECT_EQ(connections.GetHead()->Id(), 2);
        EXPECT_EQ(snapshot.GetHead()->Id(), 1);
    }
    EXPECT_EQ(g_log.destroyed, g_created);

    CCmList<LONG> transactions;
    transactions.Add(-5);
    transactions.Add(0x7FFFFFFF);
    EXPECT_EQ(transactions.GetHead(), -5);

    int a = 0, b = 0;
    CCmList<void*> pointers;
    pointers.Add(&a);
    pointers.Add(&b);
    pointers.RemoveHead();
    EXPECT_EQ(pointers.GetHead(), &b);
}

// A GUID key with its own hash, as GUID keys bring one.
struct GuidKey {
    GUID value;
    ULONG Hash() const
    {
        ULONG words[4];
        static_assert(sizeof(words) == sizeof(value));
        std::memcpy(words, &value, sizeof(words));
        return words[0] ^ words[1] ^ words[2] ^ words[3];
    }
    bool operator==(const GuidKey& other) const { return value == other.value; }
};

enum TGuiKindStandIn { GUI_LIVE_LIST = 3, GUI_BUS_CONFIGURATION = 20 };

TEST(MapElementsTest, KeyAndValueKinds)
{
    {
        CCmMap<CCmString, CCmRef<CCmObject>> named;
        named.SetAt(CCmString(u"channel"), CCmRef<CCmObject>(NewProbe(1)));
        CCmMap<CCmString, CCmRef<CCmObject>> copy(named);
        named.SetAt(CCmString(u"channel"), CCmRef<CCmObject>(NewProbe(2)));
        CCmRef<CCmObject> found;
        EXPECT_TRUE(copy.Lookup(CCmString(u"channel"), found));
        EXPECT_EQ(static_cast<Probe*>(found.Get())->Id(), 1);

        CCmMap<GuidKey, CCmRef<Probe>> connections;
        const GuidKey first{GUID{1, 0, 0, {}}};
        const GuidKey second{GUID{0, 0, 1, {}}}; // the same exclusive or
        connections.SetAt(first, NewProbe(3));
        connections.SetAt(second, NewProbe(4));
        CCmRef<Probe> connection;
        EXPECT_TRUE(connections.Lookup(second, connection));
        EXPECT_EQ(connection->Id(), 4);
        EXPECT_TRUE(connections.RemoveKey(first));

        CCmMap<USHORT, CCmRef<Probe>> encodings;
        encodings.SetAt(1252, NewProbe(5));
        encodings.SetAt(65001, NewProbe(6));
        EXPECT_EQ(encodings.GetCount(), 2u);
    }
    EXPECT_EQ(g_log.destroyed, g_created);

    CCmMap<ULONG, LanguageRecord> languages;
    languages.SetAt(0x407, LanguageKind::Make(7));
    LanguageRecord language{};
    EXPECT_TRUE(languages.Lookup(0x407, language));
    EXPECT_EQ(Str(language.file), u"lang.xml");

    CCmMap<TGuiKindStandIn, CCmString> texts;
    texts.SetAt(GUI_BUS_CONFIGURATION, CCmString(u"bus"));
    texts.SetAt(GUI_LIVE_LIST, CCmString(u"live"));
    CCmMapIterator<TGuiKindStandIn, CCmString> it(texts);
    EXPECT_EQ(it.GetKey(), GUI_BUS_CONFIGURATION); // bucket 3, inserted first
    it.MoveNext();
    EXPECT_EQ(Str(it.GetValue()), u"live");

    Probe* plain = new Probe(g_log);
    CCmRef<Probe> keep(plain);
    ++g_created;
    CCmMap<void*, Probe*> openKeys; // plain pointers: no references taken
    openKeys.SetAt(reinterpret_cast<void*>(uintptr_t(0x80000002)), plain);
    EXPECT_EQ(cmtest::CountOf(plain), 1u);

    CCmMap<ULONG, int> addresses;
    addresses.SetAt(126, 1);
    int present = 0;
    EXPECT_TRUE(addresses.Lookup(126, present));
}

} // namespace
