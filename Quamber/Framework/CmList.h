// CCmList<T>: the DTM's doubly linked list, traversed and changed through
// iterators. Copies share one counted payload until one of them changes
// (copy on write). Every iterator is registered in its list: removing an
// element leaves the iterators that stood on it on no element, a copy on
// write moves them to the copied nodes, and destroying the list detaches them.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Quamber/Framework/CmContainer.h"
#include "Quamber/Framework/CmException.h"
#include "Quamber/Framework/CmObject.h"

#include <atomic>
#include <new>
#include <unordered_map>

template <class T>
class CCmListIteratorBase;
template <class T>
class CCmListIterator;
template <class T>
class CCmListRwIterator;

template <class T>
class CCmList {
public:
    CCmList() = default;
    // A copy shares the payload; iterators stay with their own list.
    CCmList(const CCmList& other);
    ~CCmList();
    // Iterators of this list are left on no element.
    CCmList& operator=(const CCmList& other);

    ULONG GetCount() const { return m_payload ? m_payload->count : 0; }
    bool IsEmpty() const { return GetCount() == 0; }

    // Appends at the tail; the iterator stands on the new element.
    CCmListRwIterator<T> Add(const T& value);
    // The first value; an empty list: CM_E_NO_CURRENT_ELEMENT.
    T GetHead() const;
    void RemoveHead();
    // Empties the list; registered iterators stay attached on no element.
    void RemoveAll();
    // Copy on write: afterwards the payload belongs to this list alone.
    void PrepareForWrite();

private:
    struct Node {
        Node* next;
        Node* prev;
        T value;
    };
    struct Payload {
        Node* head;
        Node* tail;
        ULONG count;
        std::atomic<LONG> refs;
    };

    friend class CCmListIteratorBase<T>;
    friend class CCmListRwIterator<T>;

    static Payload* NewPayload();
    static void ReleasePayload(Payload* payload);
    static Node* NewNode(const T& value);
    static void FreeNode(Node* node);
    static void LinkBefore(Payload* payload, Node* node, Node* successor);
    static void Unlink(Payload* payload, Node* node);
    void ResetIterators(bool detach);

    Payload* m_payload = nullptr;
    mutable CCmIteratorChain m_iterators;
};

template <class T>
class CCmListIteratorBase : public CCmIteratorLink {
public:
    virtual ~CCmListIteratorBase() { Detach(); }

    bool IsAttached() const { return m_list != nullptr; }
    bool HasCurrent() const { return m_node != nullptr; }

    // Not attached: CM_E_NO_CONTAINER.
    void MoveFirst();
    void MoveLast();
    // From no element MoveNext goes to the first and MovePrevious to the last.
    void MoveNext();
    void MovePrevious();

    // No current element: CM_E_NO_CURRENT_ELEMENT.
    const T& GetValue() const;

protected:
    using Node = typename CCmList<T>::Node;

    CCmListIteratorBase() = default;
    explicit CCmListIteratorBase(const CCmList<T>& list) { Attach(const_cast<CCmList<T>*>(&list), nullptr); }
    CCmListIteratorBase(const CCmListIteratorBase& other) { Attach(other.m_list, other.m_node); }
    CCmListIteratorBase& operator=(const CCmListIteratorBase& other)
    {
        if (this != &other) {
            Detach();
            Attach(other.m_list, other.m_node);
        }
        return *this;
    }

    void Attach(CCmList<T>* list, Node* node);
    void Detach();
    CCmList<T>& List() const;

    CCmList<T>* m_list = nullptr;
    Node* m_node = nullptr;

    friend class CCmList<T>;
    friend class CCmListRwIterator<T>;
};

// Reads a list; constructed on a list it stands on the first element.
template <class T>
class CCmListIterator : public CCmListIteratorBase<T> {
public:
    CCmListIterator() = default;
    explicit CCmListIterator(const CCmList<T>& list) : CCmListIteratorBase<T>(list) { this->MoveFirst(); }
};

// Reads and changes a list; constructed on a list it stands on the first
// element.
template <class T>
class CCmListRwIterator : public CCmListIteratorBase<T> {
public:
    CCmListRwIterator() = default;
    explicit CCmListRwIterator(CCmList<T>& list) : CCmListIteratorBase<T>(list) { this->MoveFirst(); }

    // Inserts after the current element, or at the front when there is none;
    // the returned iterator stands on the new element.
    CCmListRwIterator Insert(const T& value);
    // Removes the current element and stands where mode says.
    void Remove(LONG mode);

private:
    using Node = typename CCmListIteratorBase<T>::Node;
    using Base = CCmListIteratorBase<T>;
};

// ---- list ----

template <class T>
typename CCmList<T>::Payload* CCmList<T>::NewPayload()
{
    return new (CmAlloc(sizeof(Payload))) Payload{nullptr, nullptr, 0, 0};
}

template <class T>
void CCmList<T>::ReleasePayload(Payload* payload)
{
    if (!payload || payload->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    for (Node* node = payload->head; node;) {
        Node* next = node->next;
        FreeNode(node);
        node = next;
    }
    payload->~Payload();
    CmFree(payload);
}

template <class T>
typename CCmList<T>::Node* CCmList<T>::NewNode(const T& value)
{
    void* memory = CmAlloc(sizeof(Node));
    try {
        return new (memory) Node{nullptr, nullptr, value};
    } catch (...) {
        CmFree(memory);
        throw;
    }
}

template <class T>
void CCmList<T>::FreeNode(Node* node)
{
    node->~Node();
    CmFree(node);
}

// Links node before successor, or at the tail when there is none.
template <class T>
void CCmList<T>::LinkBefore(Payload* payload, Node* node, Node* successor)
{
    node->next = successor;
    node->prev = successor ? successor->prev : payload->tail;
    if (node->prev)
        node->prev->next = node;
    else
        payload->head = node;
    if (successor)
        successor->prev = node;
    else
        payload->tail = node;
    ++payload->count;
}

template <class T>
void CCmList<T>::Unlink(Payload* payload, Node* node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        payload->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        payload->tail = node->prev;
    node->next = node->prev = nullptr;
    --payload->count;
}

template <class T>
void CCmList<T>::ResetIterators(bool detach)
{
    m_iterators.ForEach<CCmListIteratorBase<T>>([&](CCmListIteratorBase<T>* it) {
        if (detach)
            it->Detach();
        else
            it->m_node = nullptr;
    });
}

template <class T>
CCmList<T>::CCmList(const CCmList& other) : m_payload(other.m_payload)
{
    if (m_payload)
        m_payload->refs.fetch_add(1, std::memory_order_relaxed);
}

template <class T>
CCmList<T>::~CCmList()
{
    ResetIterators(true);
    ReleasePayload(m_payload);
}

template <class T>
CCmList<T>& CCmList<T>::operator=(const CCmList& other)
{
    if (other.m_payload == m_payload)
        return *this;
    if (other.m_payload)
        other.m_payload->refs.fetch_add(1, std::memory_order_relaxed);
    Payload* old = m_payload;
    m_payload = other.m_payload;
    ResetIterators(false);
    ReleasePayload(old);
    return *this;
}

template <class T>
CCmListRwIterator<T> CCmList<T>::Add(const T& value)
{
    CCmListRwIterator<T> it(*this);
    it.MoveLast();
    return it.Insert(value);
}

template <class T>
T CCmList<T>::GetHead() const
{
    CCmListIterator<T> it(*this);
    return it.GetValue();
}

template <class T>
void CCmList<T>::RemoveHead()
{
    CCmListRwIterator<T> it(*this);
    it.Remove(CM_REMOVE_MOVE_NONE);
}

template <class T>
void CCmList<T>::RemoveAll()
{
    Payload* old = m_payload;
    m_payload = nullptr;
    ResetIterators(false);
    ReleasePayload(old);
}

template <class T>
void CCmList<T>::PrepareForWrite()
{
    Payload* old = m_payload;
    if (!old || old->refs.load(std::memory_order_acquire) <= 1)
        return;
    // Only reads the shared nodes, so lists sharing one payload may copy it
    // on several threads at once.
    Payload* copy = NewPayload();
    copy->refs.store(1, std::memory_order_relaxed);
    std::unordered_map<Node*, Node*> moved;
    const bool track = !m_iterators.IsEmpty();
    try {
        for (Node* node = old->head; node; node = node->next) {
            Node* fresh = NewNode(node->value);
            LinkBefore(copy, fresh, nullptr);
            if (track)
                moved.emplace(node, fresh);
        }
    } catch (...) {
        ReleasePayload(copy);
        throw;
    }
    m_iterators.ForEach<CCmListIteratorBase<T>>([&](CCmListIteratorBase<T>* it) {
        if (it->m_node)
            it->m_node = moved.at(it->m_node);
    });
    m_payload = copy;
    ReleasePayload(old);
}

// ---- iterators ----

template <class T>
void CCmListIteratorBase<T>::Attach(CCmList<T>* list, Node* node)
{
    m_list = list;
    m_node = node;
    if (list)
        list->m_iterators.Register(this);
}

template <class T>
void CCmListIteratorBase<T>::Detach()
{
    if (m_list)
        m_list->m_iterators.Unregister(this);
    m_list = nullptr;
    m_node = nullptr;
}

template <class T>
CCmList<T>& CCmListIteratorBase<T>::List() const
{
    if (!m_list)
        throw CCmCodeException(CM_E_NO_CONTAINER);
    return *m_list;
}

template <class T>
void CCmListIteratorBase<T>::MoveFirst()
{
    auto* payload = List().m_payload;
    m_node = payload ? payload->head : nullptr;
}

template <class T>
void CCmListIteratorBase<T>::MoveLast()
{
    auto* payload = List().m_payload;
    m_node = payload ? payload->tail : nullptr;
}

template <class T>
void CCmListIteratorBase<T>::MoveNext()
{
    List();
    if (!m_node)
        MoveFirst();
    else
        m_node = m_node->next;
}

template <class T>
void CCmListIteratorBase<T>::MovePrevious()
{
    List();
    if (!m_node)
        MoveLast();
    else
        m_node = m_node->prev;
}

template <class T>
const T& CCmListIteratorBase<T>::GetValue() const
{
    if (!m_node)
        throw CCmCodeException(CM_E_NO_CURRENT_ELEMENT);
    return m_node->value;
}

template <class T>
CCmListRwIterator<T> CCmListRwIterator<T>::Insert(const T& value)
{
    CCmList<T>& list = this->List();
    // Copied first: value may live in the payload about to be unshared.
    Node* node = CCmList<T>::NewNode(value);
    try {
        if (list.m_payload) {
            list.PrepareForWrite();
        } else {
            list.m_payload = CCmList<T>::NewPayload();
            list.m_payload->refs.store(1, std::memory_order_relaxed);
        }
    } catch (...) {
        CCmList<T>::FreeNode(node);
        throw;
    }
    auto* payload = list.m_payload;
    Node* successor = this->m_node ? this->m_node->next : payload->head;
    CCmList<T>::LinkBefore(payload, node, successor);
    CCmListRwIterator<T> result;
    result.Attach(&list, node);
    return result;
}

template <class T>
void CCmListRwIterator<T>::Remove(LONG mode)
{
    CCmList<T>& list = this->List();
    if (!this->m_node)
        throw CCmCodeException(CM_E_NO_CURRENT_ELEMENT);
    list.PrepareForWrite();
    Node* node = this->m_node;
    if (mode == CM_REMOVE_MOVE_PREVIOUS)
        this->m_node = node->prev;
    else if (mode == CM_REMOVE_MOVE_NEXT)
        this->m_node = node->next;
    list.m_iterators.template ForEach<Base>([&](Base* it) {
        if (it->m_node == node)
            it->m_node = nullptr;
    });
    CCmList<T>::Unlink(list.m_payload, node);
    if (mode == CM_REMOVE_MOVE_FIRST)
        this->MoveFirst();
    else if (mode == CM_REMOVE_MOVE_LAST)
        this->MoveLast();
    else if (mode == CM_REMOVE_MOVE_NONE)
        this->m_node = nullptr;
    CCmList<T>::FreeNode(node);
}
