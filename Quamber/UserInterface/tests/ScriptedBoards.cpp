/*
 * Implements scripted COM board objects: an I/O channel with a fixed board name, type and gateway
 * address; an I/O manager holding a counted list of such channels; and a channel that hands out
 * one I/O channel. Each getter defined here first asks its failures table, keyed by its own method
 * name, and returns a failing code instead of answering. Otherwise it answers from public fields
 * the test sets. Objects handed out are AddRef'd for the caller, and objects held are released by
 * their holder's destructor.
 */
#include "Quamber/UserInterface/tests/ScriptedBoards.h"

namespace axtest {

// Allocates a BSTR with exactly text's code units, so an empty text gives a zero-length BSTR, not
// null; a null out gives E_POINTER, and a failed allocation gives E_OUTOFMEMORY with *out null.
HRESULT CopyText(const std::u16string& text, BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// ---- I/O channel ----

HRESULT ScriptedIoChannel::get_BoardName(BSTR* name)
{
    // A scripted failure wins before the output pointer is even checked, so a failing call with a
    // null pointer returns the scripted code, not E_POINTER.
    if (const HRESULT hr = failures("get_BoardName"); FAILED(hr))
        return hr;
    return CopyText(boardName, name);
}

HRESULT ScriptedIoChannel::get_BoardTypeId(ULONG* type)
{
    if (const HRESULT hr = failures("get_BoardTypeId"); FAILED(hr))
        return hr;
    if (!type)
        return E_POINTER;
    *type = boardType;
    return S_OK;
}

HRESULT ScriptedIoChannel::get_KolmagateAddress(BSTR* address)
{
    if (const HRESULT hr = failures("get_KolmagateAddress"); FAILED(hr))
        return hr;
    return CopyText(gatewayAddress, address);
}

// ---- I/O manager ----

ScriptedIoManager::~ScriptedIoManager()
{
    // Drops the one reference Add took per entry.
    for (ScriptedIoChannel* channel : m_channels)
        channel->Release();
}

void ScriptedIoManager::Add(ScriptedIoChannel* channel)
{
    // The reference taken here is balanced by the destructor; adding the same channel twice lists
    // it twice and holds two references.
    channel->AddRef();
    m_channels.push_back(channel);
}

HRESULT ScriptedIoManager::get_IOChannelCount(ULONG* count)
{
    if (const HRESULT hr = failures("get_IOChannelCount"); FAILED(hr))
        return hr;
    if (!count)
        return E_POINTER;
    *count = static_cast<ULONG>(m_channels.size());
    return S_OK;
}

HRESULT ScriptedIoManager::get_IOChannel(ULONG index, IQuamberIOChannel** channel)
{
    // The output is cleared before the failure check, so a scripted failure still leaves the
    // caller a null pointer.
    if (!channel)
        return E_POINTER;
    *channel = nullptr;
    if (const HRESULT hr = failures("get_IOChannel"); FAILED(hr))
        return hr;
    // Indices run from 0 to count - 1; an index equal to the count is already refused.
    if (index >= m_channels.size())
        return E_INVALIDARG;
    *channel = m_channels[index];
    (*channel)->AddRef();
    return S_OK;
}

// ---- channel ----

ScriptedChannel::~ScriptedChannel() { SetIoChannel(nullptr); }

void ScriptedChannel::SetIoChannel(ScriptedIoChannel* channel)
{
    // AddRef comes before Release, so passing the channel already held does not drop its count to
    // zero in between.
    if (channel)
        channel->AddRef();
    if (m_ioChannel)
        m_ioChannel->Release();
    m_ioChannel = channel;
}

HRESULT ScriptedChannel::QueryInterface(REFIID iid, void** ppv)
{
    // With offerChannel3 cleared, queries for IQuamberChannel3 and IQuamberChannel2 get
    // E_NOINTERFACE and a null result; every other interface goes to the base as usual.
    if (!offerChannel3 && (iid == IQuamberChannel3::Iid || iid == IQuamberChannel2::Iid)) {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    return ComObject::QueryInterface(iid, ppv);
}

HRESULT ScriptedChannel::get_BoardName(BSTR* name)
{
    if (const HRESULT hr = failures("get_BoardName"); FAILED(hr))
        return hr;
    return CopyText(boardName, name);
}

HRESULT ScriptedChannel::get_IOChannel(IQuamberIOChannel** channel)
{
    if (!channel)
        return E_POINTER;
    *channel = nullptr;
    if (const HRESULT hr = failures("get_IOChannel"); FAILED(hr))
        return hr;
    *channel = m_ioChannel;
    // With no I/O channel set, the answer is S_OK with a null pointer, not an error.
    if (m_ioChannel)
        m_ioChannel->AddRef();
    return S_OK;
}

} // namespace axtest
