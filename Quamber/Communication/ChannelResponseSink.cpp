// The I/O channel's reports: the sink passes each to the channel
// (ChannelCompletions.cpp, ChannelScan.cpp) on the reporting thread and
// keeps every failure away from the I/O channel.
#include "Quamber/Communication/Channel.h"

#include "Quamber/Framework/CmErrorInfo.h"

namespace {

constexpr const char16_t* kModule = u"CH";
constexpr const char16_t* kSinkClass = u"IOR";

} // namespace

// ---- sink ----

template <class Report>
void CcIOResponseSink::Forward(LPCWSTR method, Report&& report) noexcept
{
    // A sink with no channel drops every report without tracing it.
    if (!m_channel)
        return;
    // The report lambda runs synchronously here, so its by-reference captures of the caller's
    // parameters are still alive.
    try {
        report(*m_channel);
    } catch (...) {
        // Any exception from the channel's handler is given to CmCurrentExceptionCode under the
        // sink's tags and the reporting method's name, then traced; its code is not used, and
        // Forward returns normally because it is noexcept.
        CmCurrentExceptionCode({kModule, kSinkClass, method});
        TraceMessage(CM_TRACE_ERROR, kModule, kSinkClass, method, u"Unexpected exception");
    }
}

void CcIOResponseSink::ConnectComplete(LONG tid, HRESULT local, ULONG commError, BYTE decode, BYTE code1, BYTE code2,
                                       ULONG maxLen)
{
    // Each sink method only wraps one channel call; the report's name passed to Forward appears in
    // the trace if that call throws.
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
    // An aborted connection reaches the channel as IOConnectionFailed, so the sink and channel
    // names differ here.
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
