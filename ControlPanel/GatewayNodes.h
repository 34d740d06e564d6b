// The gateway nodes: an Ethernet gateway (subtype 128) and a proxy gateway
// (subtype 1536). The user enters a host name or an address; the node turns
// it into the dotted address the V5 driver connects to.
#pragma once

#include "ControlPanel/KolmaNode.h"

#include <string>

namespace olvane {

class CKolmaGate : public CKolmaNode {
public:
    // IP address and host name both start as `address`.
    CKolmaGate(int boardNumber, DWORD operationMode, const std::u16string& address, DWORD remoteBoardNumber);

    bool ReadFromRegistry() override;
    // Resolves the host name first when the IP address is not a dotted
    // address; an address that cannot be had is written empty.
    bool WriteToRegistry(WriteFailure* failure = nullptr) override;
    bool Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText) override;

    // Turns the host name into the dotted IP address: a name that is a dotted
    // address is taken as it is, any other is looked up (first IPv4 answer,
    // the sockets library started for the look-up).
    // When that fails the IP address is emptied (the rows show "<unknown>")
    // and the IP port becomes -1: false.
    bool ResolveAddress();

    // Whether the host name saved in the key is longer than the drivers and
    // the applet's own reader take (GATEWAY_ADDRESS_MAX_CHARS): it reads as
    // empty or cut, and has to be entered again.
    bool SavedHostTooLong() const { return m_savedHostTooLong; }

    bool GetGatewayValues(DWORD& operationMode, std::u16string& ipAddress, std::u16string& hostName,
                          DWORD& remoteBoardNumber, DWORD& connectTimeout, DWORD& maxDataIntervall,
                          DWORD& minDataIntervall, DWORD& maxIdleTime, DWORD& responseTimeout) const;
    bool SetGatewayValues(DWORD operationMode, const std::u16string& ipAddress, const std::u16string& hostName,
                          DWORD remoteBoardNumber, DWORD connectTimeout, DWORD maxDataIntervall,
                          DWORD minDataIntervall, DWORD maxIdleTime, DWORD responseTimeout);

protected:
    CKolmaGate(int boardNumber, DWORD subTypeId, DWORD operationMode, const std::u16string& address,
               DWORD remoteBoardNumber, const WCHAR* displayName);

private:
    bool m_savedHostTooLong = false;
};

class CPnPaProxy : public CKolmaGate {
public:
    CPnPaProxy(int boardNumber, DWORD operationMode, const std::u16string& address, DWORD remoteBoardNumber);
};

} // namespace olvane
