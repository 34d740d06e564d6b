// Stand-ins around the device explorer and its accessors: an accessor's
// owner that answers reads from an object store, and a communication client
// that records requests for the test to answer.
#pragma once

#include "Quamber/UserInterface/AxDeviceExplorer.h"

#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace axtest {

using Bytes = std::vector<BYTE>;

inline CCmByteBuffer Buffer(const Bytes& bytes)
{
    CCmByteBuffer buffer;
    buffer.Assign(bytes.data(), ULONG(bytes.size()));
    return buffer;
}

// Big-endian helpers for writing device objects.
inline void PutU16(Bytes& out, USHORT value)
{
    out.push_back(BYTE(value >> 8));
    out.push_back(BYTE(value));
}
inline Bytes Text(const char* text, size_t width, char pad = ' ')
{
    Bytes out(width, BYTE(pad));
    for (size_t i = 0; i < width && text[i]; ++i)
        out[i] = BYTE(text[i]);
    return out;
}

struct ObjectKey {
    BYTE slot;
    BYTE index;
    auto operator<=>(const ObjectKey&) const = default;
};

// A device's objects: bytes, or a transaction error with its local error.
struct ObjectStore {
    std::map<ObjectKey, Bytes> objects;
    std::map<ObjectKey, HRESULT> errors;
};

// Runs one accessor as its owner would: each read is answered after the
// request returned, from the store (a missing object fails with E_FAIL as a
// device's negative answer would).
class AccessorDriver final : public CCmObject, public CdevAccessorEvents {
public:
    explicit AccessorDriver(ObjectStore store) : m_store(std::move(store)) {}

    void AccessorReadRequest(const CCmRef<CdevAccessor>&, const CCmGuid& invocationId, BYTE slot,
                             BYTE index) override
    {
        reads.push_back({slot, index});
        m_pending.push_back({invocationId, {slot, index}});
    }
    void AccessorWriteRequest(const CCmRef<CdevAccessor>&, const CCmGuid&, BYTE, BYTE, const CCmByteBuffer&) override
    {
    }
    void AccessorComplete(const CCmRef<CdevAccessor>&) override { ++completions; }

    // Runs the accessor and answers its reads until none is outstanding.
    void RunToEnd(CdevAccessor& accessor)
    {
        accessor.Run(this);
        AnswerAll(accessor);
    }
    void AnswerAll(CdevAccessor& accessor)
    {
        while (!m_pending.empty()) {
            const auto [id, key] = m_pending.front();
            m_pending.pop_front();
            if (auto e = m_store.errors.find(key); e != m_store.errors.end())
                accessor.TransactionError(id, e->second, 0, 0x80, 0xB0, 0);
            else if (auto o = m_store.objects.find(key); o != m_store.objects.end())
                accessor.ReadComplete(id, Buffer(o->second));
            else
                accessor.TransactionError(id, E_FAIL, 0, 0x80, 0xB0, 0);
        }
    }
    // The id of the outstanding read, without answering it.
    std::optional<CCmGuid> Outstanding() const
    {
        if (m_pending.empty())
            return std::nullopt;
        return m_pending.front().first;
    }

    std::vector<ObjectKey> reads;
    int completions = 0;

private:
    ObjectStore m_store;
    std::deque<std::pair<CCmGuid, ObjectKey>> m_pending;
};

// Records the explorer's requests; the test answers through Events().
class RecordingCommunication final : public CdevCommunication {
public:
    struct Request {
        const char* kind;
        CCmGuid invocationId;
        CCmGuid reference;
        BYTE address = 0;
        BYTE slot = 0;
        BYTE index = 0;
    };

    void Connect(const CCmGuid& invocationId, BYTE address, BYTE api) override
    {
        Fail();
        requests.push_back({"connect", invocationId, {}, address});
        lastApi = api;
    }
    void Disconnect(const CCmGuid& invocationId, const CCmGuid& reference) override
    {
        requests.push_back({"disconnect", invocationId, reference});
    }
    void AbortConnection(const CCmGuid& reference) override { requests.push_back({"abort", {}, reference}); }
    void Read(const CCmGuid& invocationId, const CCmGuid& reference, BYTE slot, BYTE index) override
    {
        Fail();
        requests.push_back({"read", invocationId, reference, 0, slot, index});
    }
    void Write(const CCmGuid& invocationId, const CCmGuid& reference, BYTE slot, BYTE index,
               const CCmByteBuffer&) override
    {
        requests.push_back({"write", invocationId, reference, 0, slot, index});
    }

    CdevCommunicationEvents* Events() const { return GetEvents().Get(); }
    const Request* Last(const char* kind) const
    {
        for (auto r = requests.rbegin(); r != requests.rend(); ++r)
            if (std::string_view(r->kind) == kind)
                return &*r;
        return nullptr;
    }
    size_t Count(const char* kind) const
    {
        size_t n = 0;
        for (const Request& r : requests)
            n += std::string_view(r.kind) == kind;
        return n;
    }

    std::vector<Request> requests;
    BYTE lastApi = 0xFF;
    HRESULT refuse = S_OK;

private:
    void Fail() const
    {
        if (refuse != S_OK)
            throw CCmCodeException(refuse);
    }
};

} // namespace axtest
