/*
 * Reads a PA device's management directory step by step. DoRun requests the header object at slot
 * 1, index 0, and HeaderRead checks its counts. Directory objects 1, 2, ... are then read one at a
 * time and appended to m_data, and after each one Parse tries to decode the list entries and the
 * block entries of every kind. m_phase tells DoReadComplete whether the pending read is the header
 * or a directory object, and m_invocationId pairs each completion or error with the single read in
 * flight. The accessor completes with S_OK once every kind is done, when the header announces
 * nothing, or when the objects run out; it fails on inconsistent counts or a transaction error.
 */
#include "Quamber/UserInterface/AxPaDirectory.h"

#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"

namespace {

constexpr const char16_t* kPaModule = u"PA";
constexpr const char16_t* kClass = u"DMA";

// Builds the tags CmTracedCall needs, with the PA module and DMA class fixed and only the method
// varying.
constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kPaModule, kClass, method}; }

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kPaModule, kClass, method, format, args...);
}

// Dumps the received bytes at info level; a zero-length object logs nothing beyond the read
// message before it.
void TraceDump(LPCWSTR method, const CCmByteBuffer& data)
{
    if (data.GetLength() > 0)
        TraceData(CM_TRACE_INFO, kPaModule, kClass, method, u"Data:", data.GetData(), data.GetLength(),
                  data.GetLength());
}

struct KindMessages {
    LPCWSTR parsed;
    LPCWSTR absent;
    LPCWSTR zeroOffset;
    LPCWSTR adding;
};

// Indexed by the PA_KIND_ value. The parsed formats take the three fields of a list entry, and the
// adding formats take the block's position followed by its three fields.
constexpr KindMessages kKindMessages[PA_KINDS] = {
    {u"Physical block list entry parsed (obj=%u,entry1=%u,entries=%u)",
     u"Directory does not contain physical block list entry", u"Logical offset for first physical block entry is zero",
     u"Adding physical block %u (slot=%u,index=%u,parcount=%u)"},
    {u"Transducer block list entry parsed (obj=%u,entry1=%u,entries=%u)",
     u"Directory does not contain transducer block list entry",
     u"Logical offset for first transducer block entry is zero",
     u"Adding transducer block %u (slot=%u,index=%u,parcount=%u)"},
    {u"Function block list entry parsed (obj=%u,entry1=%u,entries=%u)",
     u"Directory does not contain function block list entry", u"Logical offset for first function block entry is zero",
     u"Adding function block %u (slot=%u,index=%u,parcount=%u)"},
    {u"Link object list entry parsed (obj=%u,entry1=%u,entries=%u)",
     u"Directory does not contain link object list entry", u"Logical offset for first link object entry is zero",
     u"Adding link object %u (slot=%u,index=%u,parcount=%u)"},
};

// Directory object indices are 8 bits wide and 0 is the header.
constexpr BYTE kLastDirectoryObject = 255;

} // namespace

// Six big-endian 16-bit fields at 2-byte steps, so the header spans offsets 0 to 11, the 12 bytes
// of PA_DIRECTORY_HEADER_SIZE.
TpaDirectoryHeader PaDecodeDirectoryHeader(const CCmByteBuffer& data, ULONG offset)
{
    TpaDirectoryHeader header;
    header.directoryId = data.GetUInt16(offset, true);
    header.revisionNumber = data.GetUInt16(offset + 2, true);
    header.numberOfDirectoryObjects = data.GetUInt16(offset + 4, true);
    header.numberOfDirectoryEntries = data.GetUInt16(offset + 6, true);
    header.firstListEntry = data.GetUInt16(offset + 8, true);
    header.numberOfListEntries = data.GetUInt16(offset + 10, true);
    return header;
}

TpaCompositeDirectoryEntry PaDecodeCompositeEntry(const CCmByteBuffer& data, ULONG offset)
{
    TpaCompositeDirectoryEntry entry;
    entry.slot = data.GetByte(offset);
    entry.index = data.GetByte(offset + 1);
    entry.parameterCount = data.GetUInt16(offset + 2, true);
    return entry;
}

// m_read follows the PA_KIND_ order. A kind set false still has its list entry decoded, but it
// gets no blocks.
CpaDeviceManagementAccessor::CpaDeviceManagementAccessor(bool readPhysicalBlocks, bool readTransducerBlocks,
                                                         bool readFunctionBlocks, bool readLinkObjects)
    : m_read{readPhysicalBlocks, readTransducerBlocks, readFunctionBlocks, readLinkObjects}
{
}

// Every field except m_read returns to its starting value, so the same accessor can walk a
// directory again; m_done must be cleared because Parse skips any kind marked done.
void CpaDeviceManagementAccessor::DoReset()
{
    CmTracedCall(Tags(u"DoReset"), [&] {
        m_directory = TpaDeviceDirectory();
        m_data.Empty();
        for (bool& done : m_done)
            done = false;
        m_phase = false;
        m_objectIndex = 0;
        m_invocationId = CCmGuid();
    });
}

void CpaDeviceManagementAccessor::DoRun()
{
    CmTracedCall(Tags(u"DoRun"), [&] {
        // A fresh id makes the header read the only one whose completion is accepted.
        m_invocationId = CCmGuid(true);
        m_phase = false;
        Read(m_invocationId, 1, 0);
    });
}

// Each directory object read replaces the id, so a completion belonging to an earlier read is
// dropped as stray.
void CpaDeviceManagementAccessor::ReadDirectoryObject(BYTE index)
{
    m_invocationId = CCmGuid(true);
    m_phase = true;
    m_objectIndex = index;
    Read(m_invocationId, 1, index);
}

void CpaDeviceManagementAccessor::DoReadComplete(const CCmGuid& invocationId, const CCmByteBuffer& data)
{
    CmTracedCall(Tags(u"DoReadComplete"), [&] {
        // An empty id means no read is pending, because it is cleared after every completion and
        // error. A late or duplicate answer is therefore ignored rather than parsed twice.
        if (m_invocationId == CCmGuid() || invocationId != m_invocationId) {
            Trace(CM_TRACE_WARN, u"DoReadComplete", u"Stray read completion (inv=%s)", invocationId.ToString());
            return;
        }
        // The id is cleared before parsing, so a parse that throws still leaves no read pending.
        m_invocationId = CCmGuid();
        if (m_phase)
            DirectoryObjectRead(data);
        else
            HeaderRead(data);
    });
}

void CpaDeviceManagementAccessor::HeaderRead(const CCmByteBuffer& data)
{
    Trace(CM_TRACE_INFO, u"HeaderRead", u"Header object read");
    TraceDump(u"HeaderRead", data);
    // The size check comes before decoding because the decoder throws E_INVALIDARG on short data;
    // here a short header fails with E_FAIL and a trace instead.
    if (data.GetLength() < PA_DIRECTORY_HEADER_SIZE) {
        Trace(CM_TRACE_ERROR, u"HeaderRead", u"Header object too small (size=%ld)", LONG(data.GetLength()));
        throw CCmCodeException(E_FAIL);
    }
    const TpaDirectoryHeader header = PaDecodeDirectoryHeader(data, 0);
    m_directory.header = header;
    Trace(CM_TRACE_INFO, u"HeaderRead",
          u"Header object parsed (id=%u,rev=%u,objs=%u,entries=%u,listentry1=%u,listentries=%u)",
          unsigned(header.directoryId), unsigned(header.revisionNumber), unsigned(header.numberOfDirectoryObjects),
          unsigned(header.numberOfDirectoryEntries), unsigned(header.firstListEntry),
          unsigned(header.numberOfListEntries));
    // Any zero count means the directory lists nothing. That is a successful, empty result that
    // holds only the header.
    if (header.numberOfDirectoryObjects == 0) {
        Trace(CM_TRACE_INFO, u"HeaderRead", u"No objects present");
        Complete(S_OK);
    } else if (header.numberOfDirectoryEntries == 0) {
        Trace(CM_TRACE_INFO, u"HeaderRead", u"No entries present");
        Complete(S_OK);
    } else if (header.numberOfListEntries == 0) {
        Trace(CM_TRACE_INFO, u"HeaderRead", u"No list entries present");
        Complete(S_OK);
    } else if (header.numberOfDirectoryEntries < header.numberOfListEntries) {
        // List entries are counted among the entries, so 12 list entries in 10 entries fails,
        // while 4 in 10 proceeds.
        Trace(CM_TRACE_ERROR, u"HeaderRead", u"List entry count greater than total entry count (list=%u,total=%u)",
              unsigned(header.numberOfListEntries), unsigned(header.numberOfDirectoryEntries));
        throw CCmCodeException(E_FAIL);
    } else if (header.firstListEntry == 0) {
        // Entries are numbered from 1, so a first list entry of 0 cannot name any entry.
        Trace(CM_TRACE_ERROR, u"HeaderRead", u"Logical offset for first list entry is zero");
        throw CCmCodeException(E_FAIL);
    } else {
        ReadDirectoryObject(1);
    }
}

void CpaDeviceManagementAccessor::DirectoryObjectRead(const CCmByteBuffer& data)
{
    Trace(CM_TRACE_INFO, u"DirectoryObjectRead", u"Directory object %u read", unsigned(m_objectIndex));
    TraceDump(u"DirectoryObjectRead", data);
    // Objects are joined in read order. An empty object adds nothing, but the walk still moves on
    // to the next one.
    if (data.GetLength() > 0)
        m_data.Write(data, m_data.GetLength());
    // Parse runs after every object, so the walk can stop before reaching the header's object
    // count once all wanted entries are present.
    if (Parse()) {
        Complete(S_OK);
        return;
    }
    // An index that reaches the header's count, or the last an 8-bit index
    // can name, ends the walk with what was found.
    if (m_objectIndex == m_directory.header.numberOfDirectoryObjects || m_objectIndex == kLastDirectoryObject) {
        // The walk ends with S_OK despite the error trace; a kind whose entries were never reached
        // keeps no blocks.
        Trace(CM_TRACE_ERROR, u"DirectoryObjectRead", u"Premature end of directory (index=%u,count=%u)",
              unsigned(m_objectIndex), unsigned(m_directory.header.numberOfDirectoryObjects));
        Complete(S_OK);
        return;
    }
    // This line is only reached with m_objectIndex below 255, so the BYTE increment cannot wrap.
    ReadDirectoryObject(BYTE(m_objectIndex + 1));
}

bool CpaDeviceManagementAccessor::Parse()
{
    // Only whole 4-byte entries count, so 18 bytes gives 4 entries, and the 2 leftover bytes wait
    // for the next object.
    const ULONG entriesRead = m_data.GetLength() / PA_DIRECTORY_ENTRY_SIZE;
    const TpaDirectoryHeader& header = m_directory.header;
    // The last list entry is number firstListEntry + numberOfListEntries - 1. For example, a first
    // list entry of 1 with 4 list entries needs 4 entries, or 16 bytes. HeaderRead ensured both
    // counts are nonzero, so the subtraction cannot underflow.
    if (entriesRead < ULONG(header.firstListEntry) + header.numberOfListEntries - 1) {
        Trace(CM_TRACE_INFO, u"Parse",
              u"List entries not read completely yet (listentry1=%u,listentries=%u,readentries=%u)",
              unsigned(header.firstListEntry), unsigned(header.numberOfListEntries), unsigned(entriesRead));
        return false;
    }
    // A kind that returns without being marked done, because its entries are not all read yet,
    // makes the result false; another object is then read and the kind is tried again.
    bool complete = true;
    for (ULONG kind = 0; kind < PA_KINDS; ++kind) {
        if (!m_done[kind])
            ParseKind(kind, entriesRead);
        complete = complete && m_done[kind];
    }
    return complete;
}

void CpaDeviceManagementAccessor::ParseKind(ULONG kind, ULONG entriesRead)
{
    const KindMessages& messages = kKindMessages[kind];
    TpaCompositeDirectoryEntry& list = m_directory.directory.listEntries[kind];
    // The list entries are the first four entries of the data, whatever the
    // header's first list entry says; a present kind lies within what the
    // check of the list entries above found read.
    if (m_directory.header.numberOfListEntries <= kind || entriesRead <= kind) {
        Trace(CM_TRACE_INFO, u"Parse", messages.absent);
        list = TpaCompositeDirectoryEntry();
        m_done[kind] = true;
        return;
    }
    // Only index (the first entry) and parameterCount locate the blocks; the slot field, the
    // directory object index, is only traced.
    list = PaDecodeCompositeEntry(m_data, kind * PA_DIRECTORY_ENTRY_SIZE);
    Trace(CM_TRACE_INFO, u"Parse", messages.parsed, unsigned(list.slot), unsigned(list.index),
          unsigned(list.parameterCount));
    const ULONG entry1 = list.index;
    const ULONG entries = list.parameterCount;
    // A kind that is not to be read, or one with no entries, keeps its list entry but gets no
    // blocks.
    if (!m_read[kind] || entries == 0) {
        m_done[kind] = true;
        return;
    }
    if (entry1 == 0) {
        Trace(CM_TRACE_ERROR, u"Parse", messages.zeroOffset);
        throw CCmCodeException(E_FAIL);
    }
    // For example, entry1 5 with 2 entries needs entries 5 and 6, so at least 6 entries (24
    // bytes). With fewer, the kind stays not done and waits for more objects.
    if (entriesRead < entry1 + entries - 1) {
        Trace(CM_TRACE_INFO, u"Parse", u"Entries not read completely yet (entry1=%u,entries=%u,readentries=%u)",
              unsigned(entry1), unsigned(entries), unsigned(entriesRead));
        return;
    }
    // m_done is set right after the loop, so a kind's blocks are appended only once across all
    // reads.
    CCmArray<TpaCompositeDirectoryEntry>& blocks = m_directory.directory.blocks[kind];
    for (ULONG i = 0; i < entries; ++i) {
        // entry1 + i <= entriesRead, so the entry lies inside the data.
        const TpaCompositeDirectoryEntry entry =
            PaDecodeCompositeEntry(m_data, (entry1 + i - 1) * PA_DIRECTORY_ENTRY_SIZE);
        Trace(CM_TRACE_INFO, u"Parse", messages.adding, unsigned(i), unsigned(entry.slot), unsigned(entry.index),
              unsigned(entry.parameterCount));
        blocks.Append(entry);
    }
    m_done[kind] = true;
}

// Only localError reaches the result, through TransactionFailure; the communication and decode
// codes are ignored, and whatever was parsed so far stays in m_directory.
void CpaDeviceManagementAccessor::DoTransactionError(const CCmGuid& invocationId, HRESULT localError, LONG, BYTE,
                                                     BYTE, BYTE)
{
    CmTracedCall(Tags(u"DoTransactionError"), [&] {
        if (m_invocationId == CCmGuid() || invocationId != m_invocationId) {
            Trace(CM_TRACE_WARN, u"DoTransactionError", u"Stray transaction error (inv=%s)", invocationId.ToString());
            return;
        }
        m_invocationId = CCmGuid();
        Complete(TransactionFailure(localError));
    });
}
