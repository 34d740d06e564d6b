/*
 * Gateway nodes keep two addresses in their record: the host name the user typed and the dotted IP
 * address the driver uses. Writing the record first turns a non-dotted address into a dotted one
 * through ResolveAddress, which starts the sockets library only for the time of one look-up.
 * Reading checks the saved host's full length, because the string reader cuts long values.
 * Get/SetGatewayValues copy the gateway fields between the record and the caller, and a set marks
 * the node through NoteChange.
 */
#include "ControlPanel/GatewayNodes.h"

#include "ControlPanel/KolmaRegistry.h"
#include "ControlPanel/NodeNames.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/Sockets.h"

#include <cstring>

namespace olvane {
namespace {

// The longest host the wizard takes is one the applet reads back whole.
static_assert(GATEWAY_ADDRESS_MAX_CHARS < CKolmaRegistry::kStringBufferSize / sizeof(WCHAR) - 1);

// The sockets library for the time of one look-up.
class Sockets {
public:
    Sockets()
    {
        WSADATA data{};
        // Version 2.2 is requested. m_started makes the destructor call WSACleanup only after a
        // successful startup, so each startup has exactly one cleanup.
        m_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Sockets()
    {
        if (m_started)
            WSACleanup();
    }
    // Copying is refused because a copy would call WSACleanup a second time for one startup.
    Sockets(const Sockets&) = delete;
    Sockets& operator=(const Sockets&) = delete;
    bool Started() const { return m_started; }

private:
    bool m_started = false;
};

// A host name that starts with a digit but is not a dotted address is never looked up. For such a
// name, resolving fails and the IP address empties.
bool StartsWithDigit(const std::u16string& text) { return !text.empty() && text[0] >= u'0' && text[0] <= u'9'; }

// The first IPv4 address of a host name in dotted form; empty when none.
std::u16string LookUp(const std::u16string& hostName)
{
    // gethostbyname takes a narrow string, so the name goes through UTF-8. Any answer whose
    // address length is not 4 is not IPv4 and is rejected.
    const HOSTENT* host = gethostbyname(plat::Utf16ToUtf8(hostName).c_str());
    if (!host || host->h_length != 4 || !host->h_addr_list || !host->h_addr_list[0])
        return {};
    IN_ADDR address{};
    // The four bytes are copied in network order rather than read through a cast. inet_ntoa's text
    // is converted at once into an owned string.
    std::memcpy(&address.S_un.S_addr, host->h_addr_list[0], 4);
    return plat::Utf8ToUtf16(inet_ntoa(address));
}

} // namespace

CKolmaGate::CKolmaGate(int boardNumber, DWORD operationMode, const std::u16string& address, DWORD remoteBoardNumber)
    : CKolmaGate(boardNumber, SUBTYPE_KOLMAGATE_ETH, operationMode, address, remoteBoardNumber,
                 u"Lindar ETH / HX series")
{
}

CKolmaGate::CKolmaGate(int boardNumber, DWORD subTypeId, DWORD operationMode, const std::u16string& address,
                       DWORD remoteBoardNumber, const WCHAR* displayName)
    : CKolmaNode(boardNumber, TYPE_KOLMAGATE, subTypeId, operationMode)
{
    // Both public constructors end here. The IP address and the host name start equal, and
    // ResolveAddress later replaces the address.
    m_displayName = displayName;
    m_record.typeText = TYPE_TEXT_KOLMAGATE;
    m_record.ipAddress = address;
    m_record.kolmaGateName = address;
    m_record.remoteBoardNumber = remoteBoardNumber;
}

CPnPaProxy::CPnPaProxy(int boardNumber, DWORD operationMode, const std::u16string& address, DWORD remoteBoardNumber)
    : CKolmaGate(boardNumber, SUBTYPE_KOLMAGATE_PROXY, operationMode, address, remoteBoardNumber,
                 u"Ardwyn PB / Velmor PB")
{
}

bool CKolmaGate::ReadFromRegistry()
{
    ReadGenericAndOwnValues();
    CKolmaRegistry key(V5BoardKeyPath(m_record.boardNumber));
    // QueryStringLength sizes the value before reading it, so a host longer than QueryString's
    // 400-byte buffer still gets its true length here. Reading the host itself would return the
    // default instead.
    m_savedHostTooLong = key.QueryStringLength(BoardValue::KolmaGateName) > GATEWAY_ADDRESS_MAX_CHARS;
    return true;
}

bool CKolmaGate::WriteToRegistry(WriteFailure* failure)
{
    // ResolveAddress runs only for an address that is not already dotted. The record is written
    // whether the look-up succeeded or not.
    if (!IsDottedQuad(m_record.ipAddress) && !ResolveAddress())
        m_record.ipAddress.clear();
    return CKolmaNode::WriteToRegistry(failure);
}

bool CKolmaGate::ResolveAddress()
{
    const std::u16string& host = m_record.kolmaGateName;
    std::u16string address;
    // The host name is tested, not the current IP address. The Sockets object lives only inside
    // this branch, so cleanup follows right after the look-up.
    if (IsDottedQuad(host)) {
        address = host;
    } else if (!host.empty() && !StartsWithDigit(host)) {
        Sockets sockets;
        if (sockets.Started())
            address = LookUp(host);
    }
    if (address.empty()) {
        m_record.ipAddress.clear();
        // A failed look-up also forgets the port, so the rows show it as unknown.
        m_record.ipPort = BOARD_VALUE_AUTOMATIC;
        return false;
    }
    m_record.ipAddress = address;
    return true;
}

bool CKolmaGate::Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText)
{
    DescribeCommon(list, statusText, titleText);
    AddListRow(list, u"", u"");
    const std::u16string& host = m_record.kolmaGateName;
    // Hosts that start with a digit get no Host row; they appear only as the IP address.
    if (!host.empty() && !StartsWithDigit(host))
        AddListRow(list, u"Host", host);
    AddListRow(list, u"IP-Address", m_record.ipAddress.empty() ? kUnknownText : m_record.ipAddress);
    // The port the driver last reported, as saved; the probe never changes it.
    if (m_record.ipPort == BOARD_VALUE_AUTOMATIC)
        AddListRow(list, u"IP-Port", kUnknownText);
    else
        AddListRowNumber(list, u"IP-Port", static_cast<int>(m_record.ipPort));
    DescribeDeviceNames(list);
    return true;
}

bool CKolmaGate::GetGatewayValues(DWORD& operationMode, std::u16string& ipAddress, std::u16string& hostName,
                                  DWORD& remoteBoardNumber, DWORD& connectTimeout, DWORD& maxDataIntervall,
                                  DWORD& minDataIntervall, DWORD& maxIdleTime, DWORD& responseTimeout) const
{
    operationMode = m_record.operationMode;
    ipAddress = m_record.ipAddress;
    hostName = m_record.kolmaGateName;
    remoteBoardNumber = m_record.remoteBoardNumber;
    connectTimeout = m_record.connectTimeout;
    maxDataIntervall = m_record.maxDataIntervall;
    minDataIntervall = m_record.minDataIntervall;
    maxIdleTime = m_record.maxIdleTime;
    responseTimeout = m_record.responseTimeout;
    return true;
}

bool CKolmaGate::SetGatewayValues(DWORD operationMode, const std::u16string& ipAddress,
                                  const std::u16string& hostName, DWORD remoteBoardNumber, DWORD connectTimeout,
                                  DWORD maxDataIntervall, DWORD minDataIntervall, DWORD maxIdleTime,
                                  DWORD responseTimeout)
{
    // Only the address, mode, remote board number and host name count as changes. Setting only
    // timeouts or intervals passes false to NoteChange: the node stays checked, but the
    // configuration is still marked changed if it was already not checked.
    bool changed = ipAddress != m_record.ipAddress || operationMode != m_record.operationMode ||
                   remoteBoardNumber != m_record.remoteBoardNumber;
    if (!changed)
        changed = hostName != m_record.kolmaGateName;
    m_record.operationMode = operationMode;
    m_record.ipAddress = ipAddress;
    m_record.kolmaGateName = hostName;
    m_record.remoteBoardNumber = remoteBoardNumber;
    m_record.connectTimeout = connectTimeout;
    m_record.maxDataIntervall = maxDataIntervall;
    m_record.minDataIntervall = minDataIntervall;
    m_record.maxIdleTime = maxIdleTime;
    m_record.responseTimeout = responseTimeout;
    NoteChange(changed);
    return true;
}

} // namespace olvane
