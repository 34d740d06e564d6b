/*
 * Builds DTMParameter XML documents for a device DTM and implements a device DTM object that
 * serves such a document and logs every incoming call with its thread. One mutex guards the stored
 * document and the three test switches (failure code, refusing, ignoring), so tests can change
 * them while the DTM calls in on its own thread. Connect, Disconnect and Transaction send requests
 * to a channel with this object as callback, and the channel's answers come back through the On...
 * methods, which only record them.
 */
#include "Simulation/FdtFrame/FakeDeviceDtm.h"

#include "Platform/Base/WideString.h"
#include "Platform/Win32/Threads.h"
#include "Simulation/FdtFrame/ScriptedFrame.h"

namespace fdtframe {

namespace {
// ' name="value"', or nothing for an unset value.
std::u16string Attribute(const std::u16string& name, const std::optional<std::u16string>& value)
{
    // An unset value yields an empty string, so a VersionInformation with all three unset has no
    // attributes; a set value is escaped so that quotes or ampersands keep the XML well-formed.
    return value ? u" " + name + u"=\"" + EscapeXml(*value) + u"\"" : std::u16string();
}
} // namespace

std::u16string DeviceParameterDocument(const DeviceParameters& p)
{
    // The same id, in braces, is the protocol Connect passes to the channel.
    const std::u16string dpv1 = u"036D1499-387B-11D4-86E1-00E0987270B9";
    std::u16string xml = u"<?xml version=\"1.0\"?>"
                         u"<FDT xmlns=\"x-schema:DTMParameterSchema.xml\" "
                         u"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
                         u"<DtmDevice fdt:tag=\"" + p.tag + u"\">";
    // With the defaults (tag "Device", busAddress 5, bus categories on, no version) this gives
    // BusInformation busAddress="5" and a DtmDeviceType with just the BusCategory,
    // communicationType="required"; any negative address drops BusInformation.
    if (p.busAddress >= 0)
        xml += u"<BusInformation><MasterSlaveBus busAddress=\"" + plat::Utf8ToUtf16(std::to_string(p.busAddress)) +
               u"\"/></BusInformation>";
    if (p.withExportedVariables)
        xml += u"<ExportedVariables/>";
    if (p.withInternalTopology)
        xml += u"<InternalTopology/>";
    xml += u"</DtmDevice>";
    // DtmDeviceType is written only when it has content, so with bus categories off and no version
    // it is left out.
    if (p.withBusCategories || p.version) {
        xml += u"<fdt:DtmDeviceType>";
        if (p.version)
            xml += u"<fdt:VersionInformation" + Attribute(u"name", p.version->name) +
                   Attribute(u"version", p.version->version) + Attribute(u"vendor", p.version->vendor) +
                   u"/>";
        if (p.withBusCategories)
            xml += u"<fdt:BusCategories><fdt:BusCategory busCategory=\"" + dpv1 +
                   u"\"><fdt:CommunicationTypeEntry communicationType=\"" + p.communicationType +
                   u"\"/></fdt:BusCategory></fdt:BusCategories>";
        xml += u"</fdt:DtmDeviceType>";
    }
    xml += u"</FDT>";
    return xml;
}

FakeDeviceDtm::FakeDeviceDtm(FrameLog& log, std::u16string parameters)
    : m_log(log), m_parameters(std::move(parameters))
{
}

void FakeDeviceDtm::SetParameters(std::u16string parameters)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_parameters = std::move(parameters);
}

std::u16string FakeDeviceDtm::Parameters() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_parameters;
}

void FakeDeviceDtm::SetIgnoring(bool ignoring)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_ignoring = ignoring;
}

void FakeDeviceDtm::SetFailure(HRESULT failure)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_failure = failure;
}

void FakeDeviceDtm::SetRefusing(bool refusing)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_refusing = refusing;
}

namespace {
BSTR NewBstr(const std::u16string& text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

// Calls the channel with BSTRs that live for the call only.
template <class Call>
HRESULT WithTexts(const std::u16string& first, const std::u16string& second, Call&& call)
{
    BSTR a = NewBstr(first);
    BSTR b = NewBstr(second);
    // Both strings are freed as soon as the call returns, so the callee must copy any it keeps, as
    // COM in-parameters require.
    const HRESULT hr = call(a, b);
    SysFreeString(a);
    SysFreeString(b);
    return hr;
}
} // namespace

HRESULT FakeDeviceDtm::Connect(IFdtCommunication* channel, const std::u16string& invokeId,
                               const std::u16string& request, VARIANT_BOOL* accepted)
{
    // Passing this as the callback routes the channel's answers to OnConnectResponse and the other
    // event methods below.
    BSTR protocol = NewBstr(u"{036D1499-387B-11D4-86E1-00E0987270B9}");
    const HRESULT hr = WithTexts(invokeId, request, [&](BSTR id, BSTR xml) {
        return channel->ConnectRequest(this, id, protocol, xml, accepted);
    });
    SysFreeString(protocol);
    return hr;
}

HRESULT FakeDeviceDtm::Disconnect(IFdtCommunication* channel, const std::u16string& invokeId,
                                  const std::u16string& request, VARIANT_BOOL* accepted)
{
    return WithTexts(invokeId, request,
                     [&](BSTR id, BSTR xml) { return channel->DisconnectRequest(id, xml, accepted); });
}

HRESULT FakeDeviceDtm::Transaction(IFdtCommunication* channel, const std::u16string& invokeId,
                                   const std::u16string& request, VARIANT_BOOL* accepted)
{
    return WithTexts(invokeId, request,
                     [&](BSTR id, BSTR xml) { return channel->TransactionRequest(id, xml, accepted); });
}

HRESULT FakeDeviceDtm::GetParameters(BSTR parameterPath, BSTR* parameters)
{
    // Recorded before the pointer check, so even a call with a null out-parameter shows in the
    // log.
    m_log.Record({"IDtmParameter", "GetParameters", {Text(parameterPath)}, GetCurrentThreadId(), {}});
    if (!parameters)
        return E_POINTER;
    *parameters = nullptr;
    std::lock_guard<std::mutex> guard(m_lock);
    // The out-parameter was cleared first, so a scripted failure leaves it null.
    if (FAILED(m_failure))
        return m_failure;
    *parameters = SysAllocStringLen(m_parameters.data(), static_cast<UINT>(m_parameters.size()));
    return S_OK;
}

HRESULT FakeDeviceDtm::SetParameters(BSTR parameterPath, BSTR parameters, VARIANT_BOOL* result)
{
    m_log.Record({"IDtmParameter", "SetParameters", {Text(parameterPath)}, GetCurrentThreadId(), Text(parameters)});
    if (!result)
        return E_POINTER;
    // The answer is written before the failure check, so a failing call with refusing off still
    // reports VARIANT_TRUE along with the error code.
    std::lock_guard<std::mutex> guard(m_lock);
    *result = m_refusing ? VARIANT_FALSE : VARIANT_TRUE;
    if (FAILED(m_failure))
        return m_failure;
    // Refusing wins over ignoring; with refusing off and ignoring on, the call answers
    // VARIANT_TRUE and the stored document stays unchanged.
    if (!m_refusing && !m_ignoring)
        m_parameters = Text(parameters);
    return S_OK;
}

HRESULT FakeDeviceDtm::OnAbort(BSTR communicationReference)
{
    // The event methods only log and return S_OK, so a test reads responses and their delivery
    // thread from the frame log.
    m_log.Record({"IFdtCommunicationEvents", "OnAbort", {Text(communicationReference)}, GetCurrentThreadId(), {}});
    return S_OK;
}

HRESULT FakeDeviceDtm::OnConnectResponse(BSTR invokeId, BSTR response)
{
    m_log.Record(
        {"IFdtCommunicationEvents", "OnConnectResponse", {Text(invokeId)}, GetCurrentThreadId(), Text(response)});
    return S_OK;
}

HRESULT FakeDeviceDtm::OnDisconnectResponse(BSTR invokeId, BSTR response)
{
    m_log.Record(
        {"IFdtCommunicationEvents", "OnDisconnectResponse", {Text(invokeId)}, GetCurrentThreadId(), Text(response)});
    return S_OK;
}

HRESULT FakeDeviceDtm::OnTransactionResponse(BSTR invokeId, BSTR response)
{
    m_log.Record(
        {"IFdtCommunicationEvents", "OnTransactionResponse", {Text(invokeId)}, GetCurrentThreadId(), Text(response)});
    return S_OK;
}

} // namespace fdtframe
