// The channel's answers towards FDT interfaces and the address setting, run
// on the event thread: the connect, disconnect and transaction responses
// and the abort indication of a device DTM, the frame's scan progress and
// scan response, the set-address client's completion. Each owns copies of
// its data and references to whom it calls; a failure ends the event and is
// only traced (the requester gets no answer).
#pragma once

#include "Platform/Fdt/Fdt.h"
#include "Quamber/Communication/EvManager.h"
#include "Quamber/Communication/IoTypes.h"
#include "Quamber/Core/Container.h"
#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmError.h"
#include "Quamber/Framework/CmGuid.h"

class CcChannel;

// The FDT communication error "abort": what every failed request of a
// device DTM is answered with.
inline constexpr LONG EV_COMMUNICATION_ERROR_ABORT = 0;

// The three DPV1 error bytes as the errorCode attribute holds them (empty
// when all are 0).
CCmByteBuffer MakeThreeByteBuffer(BYTE decode, BYTE code1, BYTE code2);

// Each byte as the UTF-16 unit of the same value (no code page): the texts
// of a device's records (tags, descriptors) as the station holds them.
CCmString BytesToString(const BYTE* bytes, ULONG count);

class CevConnectResponseEvent : public CevEvent {
public:
    // Connected.
    CevConnectResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                            const TioStationAddress& station, const CCmGuid& communicationReference,
                            ULONG maxLenDataUnit);
    // The station refused (DPV1 error bytes).
    CevConnectResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                            const TioStationAddress& station, BYTE decode, BYTE code1, BYTE code2);
    // Failed: a communication error of the FDT enumeration with a tag.
    CevConnectResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                            const TioStationAddress& station, LONG communicationError, const CCmString& tag);
    void Execute() override;

private:
    CCmComPtr<IFdtCommunicationEvents> m_callback;
    CCmGuid m_invokeId;
    TioStationAddress m_station;
    CCmGuid m_communicationReference;
    ULONG m_maxLenDataUnit = 0;
    bool m_communicationErrorForm = false;
    LONG m_communicationError = 6;
    CCmString m_tag;
    BYTE m_decode = 0;
    BYTE m_code1 = 0;
    BYTE m_code2 = 0;
};

class CevDisconnectResponseEvent : public CevEvent {
public:
    CevDisconnectResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                               const TioStationAddress& station, const CCmGuid& communicationReference);
    CevDisconnectResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                               const TioStationAddress& station, const CCmGuid& communicationReference,
                               LONG communicationError, const CCmString& tag);
    void Execute() override;

private:
    bool m_communicationErrorForm = false;
    CCmComPtr<IFdtCommunicationEvents> m_callback;
    CCmGuid m_invokeId;
    TioStationAddress m_station;
    CCmGuid m_communicationReference;
    LONG m_communicationError = 6;
    CCmString m_tag;
};

class CevTransactionResponseEvent : public CevEvent {
public:
    enum Kind : LONG { ReadResponse = 0, WriteResponse = 1, CommunicationError = 2 };

    // Read.
    CevTransactionResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                const CCmGuid& communicationReference, LONG slot, LONG index,
                                const CCmByteBuffer& data);
    // Written.
    CevTransactionResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                const CCmGuid& communicationReference, LONG slot, LONG index);
    // Failed: a communication error with a tag.
    CevTransactionResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                const CCmGuid& communicationReference, LONG slot, LONG index,
                                LONG communicationError, const CCmString& tag);
    // The station refused the read or write (DPV1 error bytes).
    CevTransactionResponseEvent(IFdtCommunicationEvents* callback, const CCmGuid& invokeId,
                                const CCmGuid& communicationReference, LONG slot, LONG index, bool write,
                                BYTE decode, BYTE code1, BYTE code2);
    void Execute() override;

private:
    Kind m_kind;
    CCmComPtr<IFdtCommunicationEvents> m_callback;
    CCmGuid m_invokeId;
    CCmGuid m_communicationReference;
    LONG m_slot;
    LONG m_index;
    BYTE m_decode = 0;
    BYTE m_code1 = 0;
    BYTE m_code2 = 0;
    CCmByteBuffer m_data;
    LONG m_communicationError = 6;
    CCmString m_tag;
};

// A device DTM's connection is lost: OnAbort, then the channel aborts the
// connection (AbortConnection).
class CevConnectionAbortEvent : public CevEvent {
public:
    CevConnectionAbortEvent(IFdtCommunicationEvents* callback, const CCmGuid& communicationReference,
                            CCmRef<CcChannel> channel);
    void Execute() override;

private:
    CCmComPtr<IFdtCommunicationEvents> m_callback;
    CCmGuid m_communicationReference;
    CCmRef<CcChannel> m_channel;
};

class CevScanResponseEvent : public CevEvent {
public:
    CevScanResponseEvent(CCmRef<CdtmContainer> container, const CCmGuid& invokeId,
                         const CCmArray<TioStationInfo>& stations);
    void Execute() override;

private:
    CCmRef<CdtmContainer> m_container;
    CCmGuid m_invokeId;
    CCmArray<TioStationInfo> m_stations;
};

class CevProgressEvent : public CevEvent {
public:
    CevProgressEvent(CCmRef<CdtmContainer> container, const CCmString& title, LONG percent, bool show)
        : m_container(std::move(container)), m_title(title), m_percent(percent), m_show(show) {}
    void Execute() override;

private:
    CCmRef<CdtmContainer> m_container;
    CCmString m_title;
    LONG m_percent;
    bool m_show;
};

class CevSetAddressResponseEvent : public CevEvent {
public:
    // error: empty when the address was set.
    CevSetAddressResponseEvent(IQuamberSetAddressEvents* callback, const CCmGuid& invokeId, CCmRef<CCmError> error)
        : m_callback(callback), m_invokeId(invokeId), m_error(std::move(error)) {}
    void Execute() override;

private:
    CCmComPtr<IQuamberSetAddressEvents> m_callback;
    CCmGuid m_invokeId;
    CCmRef<CCmError> m_error;
};

// Fires the event through the running event manager (none: E_POINTER).
void FireEvent(CCmRef<CevEvent> event);
