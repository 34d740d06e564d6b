// The answers to the DTM's own clients, run on the event thread: each calls
// one method of the client's callback and ignores its result. They build no
// document; a missing callback is E_POINTER for the event thread to trace.
#pragma once

#include "Quamber/Communication/EvManager.h"
#include "Quamber/Communication/IoTypes.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Framework/CmGuid.h"

// A response to a communication request of a client.
class CevClientCommunicationResponse : public CevEvent {
public:
    // There is no null check here: a null callback is stored and fails only when Execute calls
    // Callback(), which throws E_POINTER.
    CevClientCommunicationResponse(IQuamberCommunicationEvents* callback, const CCmGuid& invokeId)
        : m_callback(callback), m_invokeId(invokeId) {}

protected:
    // The callback (none: E_POINTER).
    IQuamberCommunicationEvents& Callback() const;

    CCmComPtr<IQuamberCommunicationEvents> m_callback;
    // The request's invoke id. Every callback method of the derived events gets it first,
    // converted to text.
    CCmGuid m_invokeId;
};

// Answers a connect: ConnectComplete gets the invoke id and the new connection's reference, both
// as text, and the maximum data-unit length.
class CevClientConnectResponse : public CevClientCommunicationResponse {
public:
    CevClientConnectResponse(IQuamberCommunicationEvents* callback, const CCmGuid& invokeId,
                             const CCmGuid& communicationReference, BYTE maxLenDataUnit)
        : CevClientCommunicationResponse(callback, invokeId), m_communicationReference(communicationReference),
          m_maxLenDataUnit(maxLenDataUnit) {}
    void Execute() override;

private:
    CCmGuid m_communicationReference;
    // Handed to ConnectComplete unchanged as a BYTE.
    BYTE m_maxLenDataUnit;
};

// Reuses the base constructor: only the invoke id reaches DisconnectComplete.
class CevClientDisconnectResponse : public CevClientCommunicationResponse {
public:
    using CevClientCommunicationResponse::CevClientCommunicationResponse;
    void Execute() override;
};

class CevClientReadResponse : public CevClientCommunicationResponse {
public:
    CevClientReadResponse(IQuamberCommunicationEvents* callback, const CCmGuid& invokeId, const CCmByteBuffer& data)
        : CevClientCommunicationResponse(callback, invokeId), m_data(data) {}
    void Execute() override;

private:
    // The bytes read. Execute passes them to ReadComplete as a hex string built by
    // CxmlElement::BytesToHexString, not as an array.
    CCmByteBuffer m_data;
};

class CevClientWriteResponse : public CevClientCommunicationResponse {
public:
    using CevClientCommunicationResponse::CevClientCommunicationResponse;
    void Execute() override;
};

// Reports a failed request: all five values reach TransactionError in constructor order.
class CevClientTransactionErrorResponse : public CevClientCommunicationResponse {
public:
    CevClientTransactionErrorResponse(IQuamberCommunicationEvents* callback, const CCmGuid& invokeId, HRESULT local,
                                      ULONG commError, BYTE decode, BYTE code1, BYTE code2)
        : CevClientCommunicationResponse(callback, invokeId), m_local(local), m_commError(commError),
          m_decode(decode), m_code1(code1), m_code2(code2) {}
    void Execute() override;

private:
    HRESULT m_local;
    // Kept unsigned but handed on through static_cast<LONG>, so values of 0x80000000 and above
    // arrive negative; for example, 0xFFFFFFFF becomes -1.
    ULONG m_commError;
    BYTE m_decode;
    BYTE m_code1;
    BYTE m_code2;
};

// The client's connection is lost; the connection stays until the client
// disconnects or aborts it.
class CevClientAbortIndication : public CevEvent {
public:
    // Not a CevClientCommunicationResponse: it carries no invoke id, only the connection's
    // reference, and its Execute checks the callback with Required itself.
    CevClientAbortIndication(IQuamberCommunicationEvents* callback, const CCmGuid& communicationReference)
        : m_callback(callback), m_communicationReference(communicationReference) {}
    void Execute() override;

private:
    CCmComPtr<IQuamberCommunicationEvents> m_callback;
    CCmGuid m_communicationReference;
};

// A report of a client's bus scan.
class CevClientScanResponse : public CevEvent {
public:
    CevClientScanResponse(IQuamberBusScanEvents* callback, const CCmGuid& invokeId)
        : m_callback(callback), m_invokeId(invokeId) {}

protected:
    // Throws E_POINTER when m_callback is empty. Every scan report's Execute calls through it.
    IQuamberBusScanEvents& Callback() const;

    CCmComPtr<IQuamberBusScanEvents> m_callback;
    CCmGuid m_invokeId;
};

class CevClientStationFoundResponse : public CevClientScanResponse {
public:
    CevClientStationFoundResponse(IQuamberBusScanEvents* callback, const CCmGuid& invokeId,
                                  const TioStationInfo& station, ULONG scanned, ULONG total)
        : CevClientScanResponse(callback, invokeId), m_station(station), m_scanned(scanned), m_total(total) {}
    void Execute() override;

private:
    // The whole station info is copied, but Execute uses only its bus address, cut to the low
    // byte, and its ident number.
    TioStationInfo m_station;
    // Progress counters, passed through unchanged to StationFound.
    ULONG m_scanned;
    ULONG m_total;
};

class CevClientNoStationFoundResponse : public CevClientScanResponse {
public:
    CevClientNoStationFoundResponse(IQuamberBusScanEvents* callback, const CCmGuid& invokeId,
                                    const TioStationAddress& station, ULONG commError, ULONG scanned, ULONG total)
        : CevClientScanResponse(callback, invokeId), m_station(station), m_commError(commError), m_scanned(scanned),
          m_total(total) {}
    void Execute() override;

private:
    // Only the address is kept: NoStationFound gets no ident number.
    TioStationAddress m_station;
    // Reaches NoStationFound as LONG through static_cast.
    ULONG m_commError;
    ULONG m_scanned;
    ULONG m_total;
};

class CevClientScanCompleteResponse : public CevClientScanResponse {
public:
    using CevClientScanResponse::CevClientScanResponse;
    void Execute() override;
};

class CevClientScanErrorResponse : public CevClientScanResponse {
public:
    CevClientScanErrorResponse(IQuamberBusScanEvents* callback, const CCmGuid& invokeId, HRESULT error)
        : CevClientScanResponse(callback, invokeId), m_error(error) {}
    void Execute() override;

private:
    // Passed to ScanError unchanged.
    HRESULT m_error;
};
