// The I/O channel's reports: the sink passes each to the channel, which
// finds the transaction it completes. A report for an id the channel does
// not hold (a request it no longer waits for) is traced and dropped.
#include "Quamber/Communication/Channel.h"

#include "Quamber/Framework/CmErrorInfo.h"

namespace {

constexpr const char16_t* kModule = u"CH";
constexpr const char16_t* kClass = u"LOG";
constexpr const char16_t* kSinkClass = u"IOR";

TraceContext Context(ULONG category, LPCWSTR method) { return {category, kModule, kClass, method}; }

} // namespace

// ---- sink ----

template <class Report>
void CcIOResponseSink::Forward(LPCWSTR method, Report&& report) noexcept
{
    if (!m_channel)
        return;
    try {
        report(*m_channel);
    } catch (...) {
        CmCurrentExceptionCode({kModule, kSinkClass, method});
        TraceMessage(CM_TRACE_ERROR, kModule, kSinkClass, method, u"Unexpected exception");
    }
}

void CcIOResponseSink::ConnectComplete(LONG tid, HRESULT local, ULONG commError, BYTE decode, BYTE code1, BYTE code2,
                                       ULONG maxLen)
{
    Forward(u"ConnectComplete",
            [&](CcChannel& c) { c.IOConnectComplete(tid, local, commError, decode, code1, code2, maxLen); });
}

void CcIOResponseSink::DisconnectComplete(LONG tid, HRESULT local, ULONG commError)
{
    Forward(u"DisconnectComplete", [&](CcChannel& c) { c.IODisconnectComplete(tid, local, commError); });
}

void CcIOResponseSink::ReadComplete(LONG tid, HRESULT local, ULONG commError, BYTE decode, BYTE code1, BYTE code2,
                                    const CCmByteBuffer& data)
{
    Forward(u"ReadComplete",
            [&](CcChannel& c) { c.IOReadComplete(tid, local, commError, decode, code1, code2, data); });
}

void CcIOResponseSink::WriteComplete(LONG tid, HRESULT local, ULONG commError, BYTE decode, BYTE code1, BYTE code2)
{
    Forward(u"WriteComplete", [&](CcChannel& c) { c.IOWriteComplete(tid, local, commError, decode, code1, code2); });
}

void CcIOResponseSink::ConnectionAborted(const TioStationAddress& station, HRESULT local, ULONG commError)
{
    Forward(u"ConnectionAborted", [&](CcChannel& c) { c.IOConnectionFailed(station, local, commError); });
}

void CcIOResponseSink::StationFound(const TioStationInfo& station, LONG position, LONG count)
{
    Forward(u"StationFound", [&](CcChannel& c) { c.IOStationFound(station, position, count); });
}

void CcIOResponseSink::NoStationFound(const TioStationAddress& station, ULONG commError, LONG position, LONG count)
{
    Forward(u"NoStationFound", [&](CcChannel& c) { c.IONoStationFound(station, commError, position, count); });
}

void CcIOResponseSink::ScanComplete(HRESULT result)
{
    Forward(u"ScanComplete", [&](CcChannel& c) { c.IOScanComplete(result); });
}

void CcIOResponseSink::SetAddressComplete(LONG tid, HRESULT result, ULONG commError)
{
    Forward(u"SetAddressComplete", [&](CcChannel& c) { c.IOSetAddressComplete(tid, result, commError); });
}

void CcIOResponseSink::NotifyBusError(LONG reason)
{
    Forward(u"NotifyBusError", [&](CcChannel& c) { c.IONotifyBusError(reason); });
}

// ---- the channel's side ----
// The channel keeps no connection or transaction of its own yet: every
// completion names an id it does not hold.

void CcChannel::IOConnectComplete(LONG tid, HRESULT, ULONG, BYTE, BYTE, BYTE, ULONG)
{
    TracePrintf(Context(CM_TRACE_WARN, u"IOConnectComplete"), u"Invalid transaction id (node=%s,tid=%ld)",
                GetNodeName(), tid);
}

void CcChannel::IODisconnectComplete(LONG tid, HRESULT, ULONG)
{
    TracePrintf(Context(CM_TRACE_WARN, u"IODisconnectComplete"), u"Invalid transaction id (node=%s,tid=%ld)",
                GetNodeName(), tid);
}

void CcChannel::IOReadComplete(LONG tid, HRESULT, ULONG, BYTE, BYTE, BYTE, const CCmByteBuffer&)
{
    TracePrintf(Context(CM_TRACE_WARN, u"IOReadComplete"), u"Invalid transaction id (node=%s,tid=%ld)",
                GetNodeName(), tid);
}

void CcChannel::IOWriteComplete(LONG tid, HRESULT, ULONG, BYTE, BYTE, BYTE)
{
    TracePrintf(Context(CM_TRACE_WARN, u"IOWriteComplete"), u"Invalid transaction id (node=%s,tid=%ld)",
                GetNodeName(), tid);
}

void CcChannel::IOConnectionFailed(const TioStationAddress& station, HRESULT local, ULONG commError)
{
    TracePrintf(Context(CM_TRACE_WARN, u"IOConnectionFailed"),
                u"No connection for station (node=%s,addr=%d,hr=0x%08lx,err=%lu)", GetNodeName(),
                station.BusAddress, static_cast<ULONG>(local), commError);
}

void CcChannel::IOStationFound(const TioStationInfo& station, LONG position, LONG count)
{
    TracePrintf(Context(CM_TRACE_WARN, u"IOStationFound"), u"No scan running (node=%s,addr=%d,%d/%d)", GetNodeName(),
                station.Address.BusAddress, position, count);
}

void CcChannel::IONoStationFound(const TioStationAddress& station, ULONG, LONG position, LONG count)
{
    TracePrintf(Context(CM_TRACE_WARN, u"IONoStationFound"), u"No scan running (node=%s,addr=%d,%d/%d)",
                GetNodeName(), station.BusAddress, position, count);
}

void CcChannel::IOScanComplete(HRESULT result)
{
    TracePrintf(Context(CM_TRACE_WARN, u"IOScanComplete"), u"No scan running (node=%s,hr=0x%08lx)", GetNodeName(),
                static_cast<ULONG>(result));
}

void CcChannel::IOSetAddressComplete(LONG tid, HRESULT, ULONG)
{
    TracePrintf(Context(CM_TRACE_WARN, u"IOSetAddressComplete"), u"Invalid transaction id (node=%s,tid=%ld)",
                GetNodeName(), tid);
}

void CcChannel::IONotifyBusError(LONG reason)
{
    TracePrintf(Context(CM_TRACE_ERROR, u"IONotifyBusError"), u"Bus error (node=%s,reason=%d)", GetNodeName(), reason);
}
