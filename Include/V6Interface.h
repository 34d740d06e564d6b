// The V6 driver's user interface as far as its board device goes: device
// names, the board device's control codes and the records they return.
// Shared by the driver Ristel, the V5 driver's forwarding layer and the
// applet's probe. The channel devices' codes and records follow with the
// protocol layer.
#pragma once

#include "Include/IoControlCodes.h"
#include "Platform/Base/WinTypes.h"

#include <cstddef>

// ---- Device names ----
// Kernel side: \Device\RISTEL\Board<n>\Board and \Device\RISTEL\Board<n>\Pb0\<device>,
// links the same below \DosDevices\RISTEL; n is the board number in decimal
// without leading zeros. With a symbolic node name every device also gets the
// link \DosDevices\RISTEL\<alias>\<device> (no Board<n> and no Pb0 level).
inline constexpr WCHAR V6_DEVICE_DIRECTORY[] = u"\\Device\\RISTEL";
inline constexpr WCHAR V6_LINK_DIRECTORY[] = u"\\DosDevices\\RISTEL";
inline constexpr WCHAR V6_NAME_BOARD[] = u"Board";
inline constexpr WCHAR V6_NAME_SERVICE[] = u"Service";
inline constexpr WCHAR V6_NAME_DATA[] = u"Data";
inline constexpr WCHAR V6_NAME_EVENT[] = u"Event";

// User mode: the board device by board number (the applet's probe).
inline constexpr char RISTEL_GLOBAL_BOARD_DEVICE_FORMAT[] = "\\\\.\\global\\ristel\\board%d\\board";

// Board numbers the V6 driver serves: its bus-layer table has twelve entries
// and a board's number is also its protocol channel.
inline constexpr ULONG V6_MAX_CHANNELS = 12;

// ---- Board device control codes (device type 0x8000, buffered) ----
// The codes carry no access bits; the driver itself refuses RESET_BOARD to a
// handle opened without write access.
inline constexpr ULONG FILE_DEVICE_RISTEL = 0x8000;
inline constexpr ULONG IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION =
    CTL_CODE(FILE_DEVICE_RISTEL, 0x930, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_SERIAL_NUMBER = CTL_CODE(FILE_DEVICE_RISTEL, 0x931, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_BOARD_INFO = CTL_CODE(FILE_DEVICE_RISTEL, 0x932, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input: u16, non-zero holds the controller in reset, 0 lets it run.
inline constexpr ULONG IOCTL_KOLMA_RESET_BOARD = CTL_CODE(FILE_DEVICE_RISTEL, 0x936, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION == 0x800024C0u);
static_assert(IOCTL_KOLMA_GET_SERIAL_NUMBER == 0x800024C4u);
static_assert(IOCTL_KOLMA_GET_BOARD_INFO == 0x800024C8u);
static_assert(IOCTL_KOLMA_RESET_BOARD == 0x800024D8u);

// ---- Hardware type codes of the V6 driver (the board type bits) ----
inline constexpr ULONG V6_HW_USB = 8;
inline constexpr ULONG V6_HW_PCI = 64;
inline constexpr ULONG V6_HW_PRO_PCI = 256;
inline constexpr ULONG V6_HW_PRO_PC104 = 512;
inline constexpr ULONG V6_HW_PRO_PCIE = 1024;

// ---- Records, little-endian ----
#pragma pack(push, 1)

// The board information block as the controller presents it: a text that
// begins with the firmware version ("Ristel 6.01 ..."), not necessarily
// terminated.
struct v6_board_info {
    UCHAR Text[128];
};

struct v6_device_configuration {
    ULONG HardwareType;         // V6_HW_*
    UCHAR Reserved4[4];
    ULONG BoardMode;            // always 1: the board is run by the V6 driver
    ULONG SerialDeviceNumber;
    v6_board_info BoardInfo;
    UCHAR Reserved144[16];
    ULONG PciBus;               // PCI family
    ULONG PciDevice;
    ULONG PciChannel;           // order of arrival on a two-channel board (not PRO-PC/104)
};

#pragma pack(pop)

inline constexpr ULONG V6_BOARD_INFO_SIZE = 128;
inline constexpr ULONG V6_DEVICE_CONFIGURATION_SIZE = 172;
static_assert(sizeof(v6_board_info) == V6_BOARD_INFO_SIZE);
static_assert(sizeof(v6_device_configuration) == V6_DEVICE_CONFIGURATION_SIZE);
static_assert(offsetof(v6_device_configuration, BoardMode) == 8);
static_assert(offsetof(v6_device_configuration, SerialDeviceNumber) == 12);
static_assert(offsetof(v6_device_configuration, BoardInfo) == 16);
static_assert(offsetof(v6_device_configuration, PciBus) == 160);
static_assert(offsetof(v6_device_configuration, PciDevice) == 164);
static_assert(offsetof(v6_device_configuration, PciChannel) == 168);
