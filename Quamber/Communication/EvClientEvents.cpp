/*
 * Runs the client events by passing stored values to one callback method each. Each Execute gets
 * its callee through Required, which throws E_POINTER when the pointer is empty, and turns every
 * GUID into a CCmBstr with TextOf. The scan reports also cut bus addresses to their low byte.
 */
#include "Quamber/Communication/EvClientEvents.h"

#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Xml/CxmlElement.h"

namespace {

// Returns a reference rather than the pointer, so each Execute calls through it with no further
// check. The thrown CCmCodeException ends Execute before the callback is called.
template <class I>
I& Required(const CCmComPtr<I>& callback)
{
    if (!callback)
        throw CCmCodeException(E_POINTER);
    return *callback.Get();
}

// The callbacks take GUIDs as BSTR text, built from CCmGuid::ToString.
CCmBstr TextOf(const CCmGuid& guid) { return CCmBstr(guid.ToString()); }

} // namespace

IQuamberCommunicationEvents& CevClientCommunicationResponse::Callback() const { return Required(m_callback); }

IQuamberBusScanEvents& CevClientScanResponse::Callback() const { return Required(m_callback); }

void CevClientConnectResponse::Execute()
{
    Callback().ConnectComplete(TextOf(m_invokeId), TextOf(m_communicationReference), m_maxLenDataUnit);
}

void CevClientDisconnectResponse::Execute() { Callback().DisconnectComplete(TextOf(m_invokeId)); }

void CevClientReadResponse::Execute()
{
    Callback().ReadComplete(TextOf(m_invokeId), CCmBstr(CxmlElement::BytesToHexString(m_data)));
}

void CevClientWriteResponse::Execute() { Callback().WriteComplete(TextOf(m_invokeId)); }

void CevClientTransactionErrorResponse::Execute()
{
    Callback().TransactionError(TextOf(m_invokeId), m_local, static_cast<LONG>(m_commError), m_decode, m_code1,
                                m_code2);
}

void CevClientAbortIndication::Execute()
{
    Required(m_callback).ConnectionAborted(TextOf(m_communicationReference));
}

void CevClientStationFoundResponse::Execute()
{
    // The callback takes the address's low byte.
    Callback().StationFound(TextOf(m_invokeId), static_cast<BYTE>(m_station.Address.BusAddress & 0xFF),
                            static_cast<ULONG>(m_station.IdentNumber), m_scanned, m_total);
}

void CevClientNoStationFoundResponse::Execute()
{
    // Same narrowing as StationFound: bus address 0x17E reaches the callback as 0x7E.
    Callback().NoStationFound(TextOf(m_invokeId), static_cast<BYTE>(m_station.BusAddress & 0xFF),
                              static_cast<LONG>(m_commError), m_scanned, m_total);
}

void CevClientScanCompleteResponse::Execute() { Callback().ScanComplete(TextOf(m_invokeId)); }

void CevClientScanErrorResponse::Execute() { Callback().ScanError(TextOf(m_invokeId), m_error); }
