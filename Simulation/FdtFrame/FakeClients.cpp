/*
 * Implements the fake DTM clients. FakeControl answers InvokeId and Kind from the values it was
 * built with; Kind also runs an optional hook and can be made to fail. Each Recording*Events sink
 * turns every incoming event into one FrameLog entry holding the interface name, the method, the
 * arguments as text and the calling thread, and always answers S_OK. Integers are written in
 * decimal, HRESULTs and local errors as eight hex digits, BSTRs through Text, and an IErrorInfo
 * only as whether one came.
 */
#include "Simulation/FdtFrame/FakeClients.h"

#include "Platform/Base/WideString.h"
#include "Platform/Win32/Threads.h"
#include "Simulation/FdtFrame/ScriptedFrame.h"

#include <cstdio>

namespace fdtframe {

namespace {

// Decimal text in UTF-16; for example -5 becomes u"-5" and a BYTE of 200 becomes u"200".
std::u16string Number(long long value) { return plat::Utf8ToUtf16(std::to_string(value)); }

// The cast to unsigned makes a negative code print as its 32-bit pattern, for example -1 as
// "0xFFFFFFFF". The 16-byte buffer holds the 10 characters and the terminator.
std::u16string Hex(HRESULT value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
    return plat::Utf8ToUtf16(text);
}

// Stamps each entry with the calling thread so tests can check which thread delivered an event,
// and leaves the entry's last field empty. Every sink returns this S_OK, so no event is ever
// refused.
HRESULT Record(FrameLog& log, const char* interfaceName, const char* method, std::vector<std::u16string> arguments)
{
    log.Record({interfaceName, method, std::move(arguments), GetCurrentThreadId(), {}});
    return S_OK;
}

} // namespace

// Returns a fresh BSTR that the caller owns and must free. It is built with an explicit length, so
// the whole stored text is copied, embedded nulls included.
HRESULT FakeControl::get_InvokeId(BSTR* invokeId)
{
    if (!invokeId)
        return E_POINTER;
    *invokeId = SysAllocStringLen(m_invokeId.data(), static_cast<UINT>(m_invokeId.size()));
    return S_OK;
}

// The hook runs before the failure check, so it runs on every read, even a failing one. The
// failure code is atomic, so FailKind on another thread is seen. *kind is written only when the
// read succeeds.
HRESULT FakeControl::get_Kind(TQuamberGUI* kind)
{
    if (!kind)
        return E_POINTER;
    if (m_onKind)
        m_onKind();
    if (FAILED(m_kindFailure.load()))
        return m_kindFailure;
    *kind = m_kind;
    return S_OK;
}

HRESULT RecordingGateEvents::LanguageChanged(LONG language)
{
    return Record(m_log, "IQuamberGateEvents", "LanguageChanged", {Number(language)});
}

HRESULT RecordingGateEvents::EnableStateChanged(TQuamberEnableState state)
{
    return Record(m_log, "IQuamberGateEvents2", "EnableStateChanged", {Number(state)});
}

HRESULT RecordingDataSetEvents::DataSetModified()
{
    return Record(m_log, "IQuamberDataSetEvents", "DataSetModified", {});
}

HRESULT RecordingDataSetEvents::ExternalLockChanged()
{
    return Record(m_log, "IQuamberDataSetEvents", "ExternalLockChanged", {});
}

HRESULT RecordingCommunicationEvents::ConnectComplete(BSTR invokeId, BSTR communicationReference,
                                                      BYTE maxLenDataUnit)
{
    return Record(m_log, "IQuamberCommunicationEvents", "ConnectComplete",
                  {Text(invokeId), Text(communicationReference), Number(maxLenDataUnit)});
}

HRESULT RecordingCommunicationEvents::DisconnectComplete(BSTR invokeId)
{
    return Record(m_log, "IQuamberCommunicationEvents", "DisconnectComplete", {Text(invokeId)});
}

HRESULT RecordingCommunicationEvents::ReadComplete(BSTR invokeId, BSTR value)
{
    return Record(m_log, "IQuamberCommunicationEvents", "ReadComplete", {Text(invokeId), Text(value)});
}

HRESULT RecordingCommunicationEvents::WriteComplete(BSTR invokeId)
{
    return Record(m_log, "IQuamberCommunicationEvents", "WriteComplete", {Text(invokeId)});
}

HRESULT RecordingCommunicationEvents::TransactionError(BSTR invokeId, LONG localError, LONG communicationError,
                                                       BYTE errorDecode, BYTE errorCode1, BYTE errorCode2)
{
    // localError is written in hex, like an HRESULT, while communicationError and the error bytes
    // are written in decimal.
    return Record(m_log, "IQuamberCommunicationEvents", "TransactionError",
                  {Text(invokeId), Hex(localError), Number(communicationError), Number(errorDecode),
                   Number(errorCode1), Number(errorCode2)});
}

HRESULT RecordingCommunicationEvents::ConnectionAborted(BSTR communicationReference)
{
    return Record(m_log, "IQuamberCommunicationEvents", "ConnectionAborted", {Text(communicationReference)});
}

HRESULT RecordingBusScanEvents::StationFound(BSTR invokeId, BYTE address, ULONG identNumber, ULONG scanned,
                                             ULONG total)
{
    return Record(m_log, "IQuamberBusScanEvents", "StationFound",
                  {Text(invokeId), Number(address), Number(identNumber), Number(scanned), Number(total)});
}

HRESULT RecordingBusScanEvents::NoStationFound(BSTR invokeId, BYTE address, LONG communicationError, ULONG scanned,
                                               ULONG total)
{
    return Record(m_log, "IQuamberBusScanEvents", "NoStationFound",
                  {Text(invokeId), Number(address), Number(communicationError), Number(scanned), Number(total)});
}

HRESULT RecordingBusScanEvents::ScanComplete(BSTR invokeId)
{
    return Record(m_log, "IQuamberBusScanEvents", "ScanComplete", {Text(invokeId)});
}

HRESULT RecordingBusScanEvents::ScanError(BSTR invokeId, HRESULT error)
{
    return Record(m_log, "IQuamberBusScanEvents", "ScanError", {Text(invokeId), Hex(error)});
}

// The IErrorInfo object is not inspected: the entry only shows whether one came, as "error info"
// or an empty argument.
HRESULT RecordingSetAddressEvents::Complete(BSTR invokeId, HRESULT result, IErrorInfo* errorInfo)
{
    return Record(m_log, "IQuamberSetAddressEvents", "Complete",
                  {Text(invokeId), Hex(result), errorInfo ? u"error info" : u""});
}

} // namespace fdtframe
