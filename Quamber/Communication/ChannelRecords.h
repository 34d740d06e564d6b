// The channel's records of its users' work: a logical connection to a
// station, and a pending request (connect, disconnect, read, write or
// address setting) under its transaction id. Each kind knows its user, so
// each answers for itself when the channel stops under it.
#pragma once

#include "Platform/Fdt/Fdt.h"
#include "Quamber/Communication/IoTypes.h"
#include "Quamber/Core/QuamberTypeLib.h"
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

// A connection of one of the DTM's own clients (controls, device explorer).
class CcClientConnection : public CcConnection {
public:
    CcClientConnection(const TioStationAddress& station, IQuamberCommunicationEvents* callback)
        : CcConnection(station), m_callback(callback) {}

    CCmComPtr<IQuamberCommunicationEvents> GetCallback() const { return m_callback; }
    void AnswerStopped(CcChannel& channel) noexcept override;

private:
    CCmComPtr<IQuamberCommunicationEvents> m_callback;
};

// A connection of a device DTM below the channel (an FDT child).
class CcFellowConnection : public CcConnection {
public:
    CcFellowConnection(const TioStationAddress& station, IFdtCommunicationEvents* callback)
        : CcConnection(station), m_callback(callback) {}

    CCmComPtr<IFdtCommunicationEvents> GetCallback() const { return m_callback; }
    void AnswerStopped(CcChannel& channel) noexcept override;

private:
    CCmComPtr<IFdtCommunicationEvents> m_callback;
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

// A request on a logical connection; it keeps the connection alive while
// it waits.
class CcConnectionTransaction : public CcTransaction {
public:
    CcConnectionTransaction(const CCmGuid& invokeId, LONG transactionId, CCmRef<CcConnection> connection)
        : CcTransaction(invokeId, transactionId), m_connection(std::move(connection)) {}

    CCmRef<CcConnection> GetConnection() const { return m_connection; }

private:
    CCmRef<CcConnection> m_connection;
};

class CcConnectTransaction : public CcConnectionTransaction {
public:
    using CcConnectionTransaction::CcConnectionTransaction;
    void AnswerStopped(CcChannel& channel) noexcept override;
};

class CcDisconnectTransaction : public CcConnectionTransaction {
public:
    CcDisconnectTransaction(const CCmGuid& invokeId, LONG transactionId, CCmRef<CcConnection> connection,
                            const TioStationAddress& station)
        : CcConnectionTransaction(invokeId, transactionId, std::move(connection)), m_station(station) {}

    TioStationAddress GetStationAddress() const { return m_station; }
    void AnswerStopped(CcChannel& channel) noexcept override;

private:
    TioStationAddress m_station;
};

// A DPV1 read or write of one slot and index.
class CcTransferTransaction : public CcConnectionTransaction {
public:
    CcTransferTransaction(const CCmGuid& invokeId, LONG transactionId, CCmRef<CcConnection> connection, LONG slot,
                          LONG index)
        : CcConnectionTransaction(invokeId, transactionId, std::move(connection)), m_slot(slot), m_index(index) {}

    LONG GetSlot() const { return m_slot; }
    LONG GetIndex() const { return m_index; }

private:
    LONG m_slot;
    LONG m_index;
};

class CcReadTransaction : public CcTransferTransaction {
public:
    using CcTransferTransaction::CcTransferTransaction;
    void AnswerStopped(CcChannel& channel) noexcept override;
};

class CcWriteTransaction : public CcTransferTransaction {
public:
    using CcTransferTransaction::CcTransferTransaction;
    void AnswerStopped(CcChannel& channel) noexcept override;
};

class CcSetAddressTransaction : public CcTransaction {
public:
    CcSetAddressTransaction(const CCmGuid& invokeId, LONG transactionId, LONG oldAddress, LONG newAddress,
                            IQuamberSetAddressEvents* callback)
        : CcTransaction(invokeId, transactionId), m_oldAddress(oldAddress), m_newAddress(newAddress),
          m_callback(callback) {}

    LONG GetOldAddress() const { return m_oldAddress; }
    LONG GetNewAddress() const { return m_newAddress; }
    CCmComPtr<IQuamberSetAddressEvents> GetCallback() const { return m_callback; }
    void AnswerStopped(CcChannel& channel) noexcept override;

private:
    LONG m_oldAddress;
    LONG m_newAddress;
    CCmComPtr<IQuamberSetAddressEvents> m_callback;
};
