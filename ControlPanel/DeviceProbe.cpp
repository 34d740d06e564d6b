#include "ControlPanel/DeviceProbe.h"

#include "Include/V5Interface.h"
#include "Include/V6Interface.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/DeviceIo.h"
#include "Platform/Win32/Synch.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace olvane {
namespace {

constexpr DWORD kBoardInformationSize = 256;

// Closes a device handle at the end of a scope.
class DeviceHandle {
public:
    explicit DeviceHandle(HANDLE handle) : m_handle(handle) {}
    ~DeviceHandle()
    {
        if (Valid())
            CloseHandle(m_handle);
    }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    bool Valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// Opens the board device, trying again while it may still be coming up.
HANDLE OpenBoardDevice(const std::u16string& path, bool waitForDevice)
{
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        HANDLE device = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (device != INVALID_HANDLE_VALUE)
            return device;
        if (!waitForDevice)
            break;
        Sleep(kProbeRetryMilliseconds);
    }
    return INVALID_HANDLE_VALUE;
}

// Text of a byte buffer up to its first NUL, one character per byte (the
// drivers' texts are ASCII).
std::u16string TextOf(const char* bytes, size_t length)
{
    const size_t end = std::find(bytes, bytes + length, '\0') - bytes;
    std::u16string text(end, u'\0');
    for (size_t i = 0; i < end; ++i)
        text[i] = static_cast<unsigned char>(bytes[i]);
    return text;
}

// The V5 record reports a PC Card as 2; the applet counts it as 4.
DWORD ReportedType(USHORT boardType) { return boardType == 2 ? TYPE_KOLMACARD_2 : boardType; }

} // namespace

// Mode 1: the V6 driver's board device and its device configuration.
bool ProbeV6Board(CKolmaNode& node, bool waitForDevice)
{
    const std::u16string path = plat::Utf8ToUtf16(plat::Format(RISTEL_GLOBAL_BOARD_DEVICE_FORMAT, node.m_boardNumber).text);
    DeviceHandle device(OpenBoardDevice(path, waitForDevice));
    if (!device.Valid()) {
        node.SetState(NODE_STATE_FAILED);
        return false;
    }
    v6_device_configuration configuration{};
    DWORD returned = 0;
    if (!DeviceIoControl(device.Get(), IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION, nullptr, 0, &configuration,
                         sizeof configuration, &returned, nullptr) ||
        returned == 0)
        return false;
    std::memcpy(node.m_v6Configuration.data(), &configuration, kV6ConfigurationSize);
    node.m_state = NODE_STATE_CHECKED;
    node.m_record.operationMode = configuration.BoardMode;
    node.m_serialDeviceNumber = static_cast<int32_t>(configuration.SerialDeviceNumber);
    node.m_boardInformation = TextOf(reinterpret_cast<const char*>(configuration.BoardInfo.Text), V6_BOARD_INFO_SIZE);
    return true;
}

bool ProbeBoard(CKolmaNode& node)
{
    node.m_serialDeviceNumber = -1;
    const DWORD type = node.m_record.typeId;
    const int board = node.m_boardNumber;

    if (node.m_record.operationMode == OPERATION_MODE_RISTEL_MASTER)
        return ProbeV6Board(node, type == TYPE_KOLMACARD_2 || type == TYPE_KOLMAUSB);

    const std::u16string path = plat::Format(u"\\\\.\\global\\profibus\\board%d\\board", board).text;
    DeviceHandle device(OpenBoardDevice(path, type == TYPE_KOLMAUSB));
    if (!device.Valid()) {
        node.SetState(NODE_STATE_FAILED);
        return false;
    }

    v5_board_configuration configuration{};
    DWORD returned = 0;
    const bool configured = DeviceIoControl(device.Get(), IOCTL_KOLMA_GET_BOARD_CONFIGURATION, nullptr, 0,
                                            &configuration, kV5ConfigurationSize, &returned, nullptr) &&
                            returned > 0;
    if (configured)
        std::memcpy(node.m_v5Configuration.data(), &configuration, kV5ConfigurationSize);

    char information[kBoardInformationSize + 1] = {};
    DWORD read = 0;
    const bool readOk = ReadFile(device.Get(), information, kBoardInformationSize, &read, nullptr) != FALSE;
    std::u16string text = TextOf(information, std::min<DWORD>(read, kBoardInformationSize));
    if (read > 0)
        std::replace(text.begin(), text.end(), u'\n', u' ');

    // A board answers when its configuration was read and it gave its board
    // information; an analyzer has no board information to give.
    const bool analyzer = configured && configuration.OperationMode == OPERATION_MODE_ANALYZER;
    const bool answered = configured && readOk && (read > 0 || analyzer);

    data_object_request request{ID_SERIAL_NUMBER, 0, 0, 0, 0};
    int32_t serial = -1;
    if (DeviceIoControl(device.Get(), IOCTL_KOLMA_GET_DATA, &request, sizeof request, &serial, sizeof serial,
                        &returned, nullptr) &&
        returned == sizeof serial)
        node.m_serialDeviceNumber = serial;

    if (!answered)
        return false;
    node.m_state = NODE_STATE_CHECKED;
    node.m_boardInformation = text;
    node.m_record.operationMode = configuration.OperationMode;
    const DWORD reported = ReportedType(configuration.BoardType);
    if (type == TYPE_KOLMA_GEN_PNP_CARD) {
        node.m_record.typeId = reported;
        node.m_record.subTypeId = reported;
    }
    switch (reported) {
    case TYPE_KOLMACARD_2: node.m_record.typeText = TYPE_TEXT_KOLMACARD_2; break;
    case TYPE_KOLMAPCI: node.m_record.typeText = TYPE_TEXT_KOLMAPCI; break;
    case TYPE_KOLMAPRO_PCI:
        node.m_record.typeText = TYPE_TEXT_KOLMAPRO_PCI;
        if (type == TYPE_KOLMA_GEN_PNP_CARD)
            node.m_displayName = u"Lindar PCI / Lindar cPCI";
        break;
    case TYPE_KOLMAPRO_PC104: node.m_record.typeText = TYPE_TEXT_KOLMAPRO_PC104; break;
    case TYPE_KOLMAPRO_PCI_E: node.m_record.typeText = TYPE_TEXT_KOLMAPRO_PCI_E; break;
    default: break;
    }
    return true;
}

} // namespace olvane
