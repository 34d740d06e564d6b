// CCmMap<K,V>: the DTM's hash map with chained buckets whose number is fixed
// at construction (every map of the system has 17; there is no rehashing).
// Iteration runs through the buckets in ascending order and through each
// bucket in insertion order, so the order is fixed by the keys' hashes.
// Like the lists, a map's table is shared by copies until one changes it, and
// every iterator is registered in its map.
//
// Hash of a key: integers, enumerations and handles by their value as an
// unsigned 32-bit number (pointers by their low 32 bits), strings by the sum
// of their UTF-16 code units, other key types by their own Hash() (a GUID:
// the exclusive or of its four 32-bit words). Equality: operator==, strings
// by a case-sensitive Compare.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Quamber/Framework/CmContainer.h"
#include "Quamber/Framework/CmException.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>
#include <unordered_map>

template <class K>
struct CCmMapKeyTraits {
    static ULONG Hash(const K& key)
    {
        if constexpr (std::is_integral_v<K> || std::is_enum_v<K>)
            return static_cast<ULONG>(key);
        else if constexpr (std::is_pointer_v<K>)
            return static_cast<ULONG>(reinterpret_cast<uintptr_t>(key));
        else
            return key.Hash();
    }
    static bool Equal(const K& a, const K& b) { return a == b; }
};

template <>
struct CCmMapKeyTraits<CCmString> {
    static ULONG Hash(const CCmString& key)
    {
        ULONG sum = 0;
        const WCHAR* units = key.c_str();
        for (ULONG i = 0; i < key.GetLength(); ++i)
            sum += units[i];
        return sum;
    }
    static bool Equal(const CCmString& a, const CCmString& b) { return a.Compare(b.c_str()) == 0; }
};

template <class K, class V>
class CCmMapIteratorBase;
template <class K, class V>
class CCmMapIterator;
template <class K, class V>
class CCmMapRwIterator;

template <class K, class V>
class CCmMap {
public:
    static constexpr ULONG kDefaultBucketCount = 17;

    // A bucket count of 0 is refused with E_INVALIDARG.
    explicit CCmMap(ULONG bucketCount = kDefaultBucketCount);
    // A copy shares the table; iterators stay with their own map.
    CCmMap(const CCmMap& other);
    ~CCmMap();
    // Iterators of this map are left on no element.
    CCmMap& operator=(const CCmMap& other);

    ULONG GetBucketCount() const { return m_bucketCount; }
    ULONG GetCount() const { return m_table ? m_table->count : 0; }
    bool IsEmpty() const { return GetCount() == 0; }

    // Inserts the key or replaces its value.
    void SetAt(const K& key, const V& value);
    // Present: assigns the value to out and returns true; else leaves out
    // alone and returns false.
    bool Lookup(const K& key, V& out) const;
    // Removes the key's element; false when absent.
    bool RemoveKey(const K& key);
    // Empties the map (it keeps an empty table); iterators stay registered on
    // no element.
    void RemoveAll();
    // Copy on write: afterwards the table belongs to this map alone.
    void PrepareForWrite();

private:
    struct Node {
        Node* next;
        Node* prev;
        K key;
        V value;
    };
    struct Bucket {
        Node* first;
        Node* last;
    };
    struct Table {
        Bucket* buckets;
        ULONG bucketCount;
        ULONG count;
        std::atomic<LONG> refs;
    };

    friend class CCmMapIteratorBase<K, V>;
    friend class CCmMapRwIterator<K, V>;

    static Table* AllocateTable(ULONG bucketCount);
    static void ReleaseTable(Table* table);
    static Node* NewNode(const K& key, const V& value);
    static void FreeNode(Node* node);
    static void LinkNode(Table* table, ULONG bucket, Node* node);
    static void Unlink(Table* table, ULONG bucket, Node* node);
    ULONG BucketOf(const K& key) const { return CCmMapKeyTraits<K>::Hash(key) % m_bucketCount; }
    Node* Find(const K& key) const;
    // Makes the table writable: unshares it, or gives the map an empty one.
    void MakeWritable();
    void ResetIterators(bool detach);

    ULONG m_bucketCount;
    Table* m_table = nullptr;
    mutable CCmIteratorChain m_iterators;
};

template <class K, class V>
class CCmMapIteratorBase : public CCmIteratorLink {
public:
    virtual ~CCmMapIteratorBase() { Detach(); }

    bool IsAttached() const { return m_map != nullptr; }
    bool HasCurrent() const { return m_node != nullptr; }

    // Not attached: CM_E_NO_CONTAINER.
    void MoveFirst();
    void MoveLast();
    // After the last element there is none; from none MoveNext goes to the
    // first and MovePrevious to the last.
    void MoveNext();
    void MovePrevious();
    // Stands on the key's element (true) or on none (false).
    bool Seek(const K& key);

    // No current element: CM_E_NO_CURRENT_ELEMENT.
    const K& GetKey() const;
    const V& GetValue() const;

protected:
    using Map = CCmMap<K, V>;
    using Node = typename Map::Node;

    CCmMapIteratorBase() = default;
    explicit CCmMapIteratorBase(const Map& map) { Attach(const_cast<Map*>(&map), 0, nullptr); }
    CCmMapIteratorBase(const CCmMapIteratorBase& other) { Attach(other.m_map, other.m_bucket, other.m_node); }
    CCmMapIteratorBase& operator=(const CCmMapIteratorBase& other)
    {
        if (this != &other) {
            Detach();
            Attach(other.m_map, other.m_bucket, other.m_node);
        }
        return *this;
    }

    void Attach(Map* map, ULONG bucket, Node* node);
    void Detach();
    Map& GetMap() const;
    void Reset()
    {
        m_bucket = 0;
        m_node = nullptr;
    }

    Map* m_map = nullptr;
    ULONG m_bucket = 0;
    Node* m_node = nullptr;

    friend class CCmMap<K, V>;
    friend class CCmMapRwIterator<K, V>;
};

// Reads a map. Constructed on a map it stands on the first element; on a map
// and a key, on that key's element (or none).
template <class K, class V>
class CCmMapIterator : public CCmMapIteratorBase<K, V> {
public:
    CCmMapIterator() = default;
    explicit CCmMapIterator(const CCmMap<K, V>& map) : CCmMapIteratorBase<K, V>(map) { this->MoveFirst(); }
    CCmMapIterator(const CCmMap<K, V>& map, const K& key) : CCmMapIteratorBase<K, V>(map) { this->Seek(key); }
};

// Reads and changes a map.
template <class K, class V>
class CCmMapRwIterator : public CCmMapIteratorBase<K, V> {
public:
    CCmMapRwIterator() = default;
    explicit CCmMapRwIterator(CCmMap<K, V>& map) : CCmMapIteratorBase<K, V>(map) { this->MoveFirst(); }
    CCmMapRwIterator(CCmMap<K, V>& map, const K& key) : CCmMapIteratorBase<K, V>(map) { this->Seek(key); }

    using CCmMapIteratorBase<K, V>::Seek;
    // As Seek; with create, an absent key is added with the default value.
    bool Seek(const K& key, bool create);
    // Unshares the table and sets the current element's value.
    void SetValue(const V& value);
    // Removes the current element and stands where mode says.
    void Remove(LONG mode);

private:
    using Base = CCmMapIteratorBase<K, V>;
    using Node = typename Base::Node;
    using Map = typename Base::Map;
};

// ---- map ----

template <class K, class V>
typename CCmMap<K, V>::Table* CCmMap<K, V>::AllocateTable(ULONG bucketCount)
{
    auto* buckets = static_cast<Bucket*>(CmAllocArray(bucketCount, sizeof(Bucket)));
    for (ULONG i = 0; i < bucketCount; ++i)
        buckets[i] = Bucket{nullptr, nullptr};
    try {
        return new (CmAlloc(sizeof(Table))) Table{buckets, bucketCount, 0, 0};
    } catch (...) {
        CmFree(buckets);
        throw;
    }
}

template <class K, class V>
void CCmMap<K, V>::ReleaseTable(Table* table)
{
    if (!table || table->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    for (ULONG b = 0; b < table->bucketCount; ++b) {
        for (Node* node = table->buckets[b].first; node;) {
            Node* next = node->next;
            FreeNode(node);
            node = next;
        }
    }
    CmFree(table->buckets);
    table->~Table();
    CmFree(table);
}

template <class K, class V>
typename CCmMap<K, V>::Node* CCmMap<K, V>::NewNode(const K& key, const V& value)
{
    void* memory = CmAlloc(sizeof(Node));
    try {
        return new (memory) Node{nullptr, nullptr, key, value};
    } catch (...) {
        CmFree(memory);
        throw;
    }
}

template <class K, class V>
void CCmMap<K, V>::FreeNode(Node* node)
{
    node->~Node();
    CmFree(node);
}

template <class K, class V>
void CCmMap<K, V>::LinkNode(Table* table, ULONG bucket, Node* node)
{
    Bucket& b = table->buckets[bucket];
    node->next = nullptr;
    node->prev = b.last;
    if (b.last)
        b.last->next = node;
    else
        b.first = node;
    b.last = node;
    ++table->count;
}

template <class K, class V>
void CCmMap<K, V>::Unlink(Table* table, ULONG bucket, Node* node)
{
    Bucket& b = table->buckets[bucket];
    if (node->prev)
        node->prev->next = node->next;
    else
        b.first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        b.last = node->prev;
    node->next = node->prev = nullptr;
    --table->count;
}

template <class K, class V>
typename CCmMap<K, V>::Node* CCmMap<K, V>::Find(const K& key) const
{
    if (!m_table || m_table->count == 0)
        return nullptr;
    for (Node* node = m_table->buckets[BucketOf(key)].first; node; node = node->next)
        if (CCmMapKeyTraits<K>::Equal(node->key, key))
            return node;
    return nullptr;
}

template <class K, class V>
void CCmMap<K, V>::ResetIterators(bool detach)
{
    m_iterators.ForEach<CCmMapIteratorBase<K, V>>([&](CCmMapIteratorBase<K, V>* it) {
        if (detach)
            it->Detach();
        else
            it->Reset();
    });
}

template <class K, class V>
CCmMap<K, V>::CCmMap(ULONG bucketCount) : m_bucketCount(bucketCount)
{
    // Keys are placed by hash modulo the bucket count.
    if (bucketCount == 0)
        throw CCmCodeException(E_INVALIDARG);
}

template <class K, class V>
CCmMap<K, V>::CCmMap(const CCmMap& other) : m_bucketCount(other.m_bucketCount), m_table(other.m_table)
{
    if (m_table)
        m_table->refs.fetch_add(1, std::memory_order_relaxed);
}

template <class K, class V>
CCmMap<K, V>::~CCmMap()
{
    ResetIterators(true);
    ReleaseTable(m_table);
}

template <class K, class V>
CCmMap<K, V>& CCmMap<K, V>::operator=(const CCmMap& other)
{
    if (other.m_table == m_table && other.m_bucketCount == m_bucketCount)
        return *this;
    if (other.m_table)
        other.m_table->refs.fetch_add(1, std::memory_order_relaxed);
    Table* old = m_table;
    m_table = other.m_table;
    m_bucketCount = other.m_bucketCount;
    ResetIterators(false);
    ReleaseTable(old);
    return *this;
}

template <class K, class V>
void CCmMap<K, V>::SetAt(const K& key, const V& value)
{
    CCmMapRwIterator<K, V> it;
    it.Attach(this, 0, nullptr);
    it.Seek(key, true);
    it.SetValue(value);
}

template <class K, class V>
bool CCmMap<K, V>::Lookup(const K& key, V& out) const
{
    Node* node = Find(key);
    if (!node)
        return false;
    out = node->value;
    return true;
}

template <class K, class V>
bool CCmMap<K, V>::RemoveKey(const K& key)
{
    CCmMapRwIterator<K, V> it;
    it.Attach(this, 0, nullptr);
    if (!it.Seek(key))
        return false;
    it.Remove(CM_REMOVE_MOVE_NONE);
    return true;
}

template <class K, class V>
void CCmMap<K, V>::RemoveAll()
{
    Table* fresh = AllocateTable(m_bucketCount);
    fresh->refs.store(1, std::memory_order_relaxed);
    Table* old = m_table;
    m_table = fresh;
    ResetIterators(false);
    ReleaseTable(old);
}

template <class K, class V>
void CCmMap<K, V>::PrepareForWrite()
{
    Table* old = m_table;
    if (!old || old->refs.load(std::memory_order_acquire) <= 1)
        return;
    // Only reads the shared nodes, so maps sharing one table may copy it on
    // several threads at once.
    Table* copy = AllocateTable(old->bucketCount);
    copy->refs.store(1, std::memory_order_relaxed);
    std::unordered_map<Node*, Node*> moved;
    const bool track = !m_iterators.IsEmpty();
    try {
        for (ULONG b = 0; b < old->bucketCount; ++b) {
            for (Node* node = old->buckets[b].first; node; node = node->next) {
                Node* fresh = NewNode(node->key, node->value);
                LinkNode(copy, b, fresh);
                if (track)
                    moved.emplace(node, fresh);
            }
        }
    } catch (...) {
        ReleaseTable(copy);
        throw;
    }
    m_iterators.ForEach<CCmMapIteratorBase<K, V>>([&](CCmMapIteratorBase<K, V>* it) {
        if (it->m_node)
            it->m_node = moved.at(it->m_node);
    });
    m_table = copy;
    ReleaseTable(old);
}

template <class K, class V>
void CCmMap<K, V>::MakeWritable()
{
    if (m_table) {
        PrepareForWrite();
        return;
    }
    m_table = AllocateTable(m_bucketCount);
    m_table->refs.store(1, std::memory_order_relaxed);
}

// ---- iterators ----

template <class K, class V>
void CCmMapIteratorBase<K, V>::Attach(Map* map, ULONG bucket, Node* node)
{
    m_map = map;
    m_bucket = bucket;
    m_node = node;
    if (map)
        map->m_iterators.Register(this);
}

template <class K, class V>
void CCmMapIteratorBase<K, V>::Detach()
{
    if (m_map)
        m_map->m_iterators.Unregister(this);
    m_map = nullptr;
    Reset();
}

template <class K, class V>
CCmMap<K, V>& CCmMapIteratorBase<K, V>::GetMap() const
{
    if (!m_map)
        throw CCmCodeException(CM_E_NO_CONTAINER);
    return *m_map;
}

template <class K, class V>
void CCmMapIteratorBase<K, V>::MoveFirst()
{
    auto* table = GetMap().m_table;
    Reset();
    if (!table || table->count == 0)
        return;
    for (ULONG b = 0; b < table->bucketCount; ++b) {
        if (table->buckets[b].first) {
            m_bucket = b;
            m_node = table->buckets[b].first;
            return;
        }
    }
}

template <class K, class V>
void CCmMapIteratorBase<K, V>::MoveLast()
{
    auto* table = GetMap().m_table;
    Reset();
    if (!table || table->count == 0)
        return;
    for (ULONG b = table->bucketCount; b-- > 0;) {
        if (table->buckets[b].last) {
            m_bucket = b;
            m_node = table->buckets[b].last;
            return;
        }
    }
}

template <class K, class V>
void CCmMapIteratorBase<K, V>::MoveNext()
{
    auto* table = GetMap().m_table;
    if (!m_node) {
        MoveFirst();
        return;
    }
    if (m_node->next) {
        m_node = m_node->next;
        return;
    }
    for (ULONG b = m_bucket + 1; b < table->bucketCount; ++b) {
        if (table->buckets[b].first) {
            m_bucket = b;
            m_node = table->buckets[b].first;
            return;
        }
    }
    m_bucket = table->bucketCount;
    m_node = nullptr;
}

template <class K, class V>
void CCmMapIteratorBase<K, V>::MovePrevious()
{
    auto* table = GetMap().m_table;
    if (!m_node) {
        MoveLast();
        return;
    }
    if (m_node->prev) {
        m_node = m_node->prev;
        return;
    }
    for (ULONG b = m_bucket; b-- > 0;) {
        if (table->buckets[b].last) {
            m_bucket = b;
            m_node = table->buckets[b].last;
            return;
        }
    }
    Reset();
}

template <class K, class V>
bool CCmMapIteratorBase<K, V>::Seek(const K& key)
{
    Map& map = GetMap();
    m_bucket = map.BucketOf(key);
    m_node = map.Find(key);
    return m_node != nullptr;
}

template <class K, class V>
const K& CCmMapIteratorBase<K, V>::GetKey() const
{
    if (!m_node)
        throw CCmCodeException(CM_E_NO_CURRENT_ELEMENT);
    return m_node->key;
}

template <class K, class V>
const V& CCmMapIteratorBase<K, V>::GetValue() const
{
    if (!m_node)
        throw CCmCodeException(CM_E_NO_CURRENT_ELEMENT);
    return m_node->value;
}

template <class K, class V>
bool CCmMapRwIterator<K, V>::Seek(const K& key, bool create)
{
    if (Base::Seek(key) || !create)
        return this->m_node != nullptr;
    Map& map = this->GetMap();
    // Copied first: key may live in the table about to be unshared.
    Node* node = Map::NewNode(key, V());
    try {
        map.MakeWritable();
    } catch (...) {
        Map::FreeNode(node);
        throw;
    }
    Map::LinkNode(map.m_table, this->m_bucket, node);
    this->m_node = node;
    return true;
}

template <class K, class V>
void CCmMapRwIterator<K, V>::SetValue(const V& value)
{
    Map& map = this->GetMap();
    if (!this->m_node)
        throw CCmCodeException(CM_E_NO_CURRENT_ELEMENT);
    // A value taken from the shared table stays alive: the other maps hold it.
    map.PrepareForWrite();
    this->m_node->value = value;
}

template <class K, class V>
void CCmMapRwIterator<K, V>::Remove(LONG mode)
{
    Map& map = this->GetMap();
    if (!this->m_node)
        throw CCmCodeException(CM_E_NO_CURRENT_ELEMENT);
    map.PrepareForWrite();
    Node* node = this->m_node;
    const ULONG bucket = this->m_bucket;
    if (mode == CM_REMOVE_MOVE_PREVIOUS)
        this->MovePrevious();
    else if (mode == CM_REMOVE_MOVE_NEXT)
        this->MoveNext();
    map.m_iterators.template ForEach<Base>([&](Base* it) {
        if (it->m_node == node)
            it->Reset();
    });
    Map::Unlink(map.m_table, bucket, node);
    if (mode == CM_REMOVE_MOVE_FIRST)
        this->MoveFirst();
    else if (mode == CM_REMOVE_MOVE_LAST)
        this->MoveLast();
    else if (mode == CM_REMOVE_MOVE_NONE)
        this->Reset();
    Map::FreeNode(node);
}
