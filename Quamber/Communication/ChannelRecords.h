// The channel's records of its users' work: a logical connection to a
// station, and a pending request (connect, disconnect, read, write or
// address setting) under its transaction id. Each kind knows its user, so
// each answers for itself when the channel stops under it.
#pragma once

#include "Quamber/Communication/IoTypes.h"
#include "Quamber/Framework/CmGuid.h"
#include "Quamber/Framework/CmObject.h"

class CcChannel;

// A logical connection: the station's address and the communication
// reference the channel made for it.
class CcConnection : public CCmObject {
public:
    explicit CcConnection(const TioStationAddress& station);

    TioStationAddress GetStationAddress() const { return m_station; }
    CCmGuid GetCommunicationReference() const { return m_communicationReference; }

    // The channel stopped with the connection open: its user hears that it
    // is aborted. Called outside the channel's lock; never throws.
    virtual void AnswerStopped(CcChannel& channel) noexcept = 0;

private:
    TioStationAddress m_station;
    CCmGuid m_communicationReference;
};

// A pending request between the channel and its I/O channel.
class CcTransaction : public CCmObject {
public:
    CcTransaction(const CCmGuid& invokeId, LONG transactionId) : m_invokeId(invokeId), m_transactionId(transactionId) {}

    CCmGuid GetInvokeId() const { return m_invokeId; }
    LONG GetTransactionId() const { return m_transactionId; }

    // The channel stopped before the request completed: its user gets the
    // aborted answer. Called outside the channel's lock; never throws.
    virtual void AnswerStopped(CcChannel& channel) noexcept = 0;

private:
    CCmGuid m_invokeId;
    LONG m_transactionId;
};
