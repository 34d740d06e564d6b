// The per-board registry record shared by the drivers, the API library, the
// applet and the DTM: key paths, value names, board type codes and texts,
// operation modes and board status codes.
#pragma once

#include "Platform/Base/WinTypes.h"

// ---- Keys (under HKEY_LOCAL_MACHINE) ----
// A board's key is the Parameters key followed by "\<n>", n = 0..255 in decimal.
inline constexpr WCHAR TAVLON_PARAMETERS_KEY[] = u"SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters";
inline constexpr WCHAR RISTEL_PARAMETERS_KEY[] = u"SYSTEM\\CurrentControlSet\\Services\\Ristel\\Parameters";

inline constexpr ULONG MAX_BOARD_NUMBER = 255;
inline constexpr ULONG BOARD_SLOT_COUNT = 256;

// ---- Value names ----
namespace BoardValue {
// On the Parameters keys, kept by the drivers.
inline constexpr WCHAR OpenDeviceCounter[] = u"OpenDeviceCounter";

// Generic values of a board key.
inline constexpr WCHAR TypeId[] = u"TypeId";
inline constexpr WCHAR SubTypeId[] = u"SubTypeId";
inline constexpr WCHAR Type[] = u"Type";
inline constexpr WCHAR OperationMode[] = u"OperationMode";
inline constexpr WCHAR SymbolicLinkName[] = u"SymbolicLinkName";
inline constexpr WCHAR FirmwareFlag[] = u"FirmwareFlag";

// ISA, PC/104 and PC/104-S resources.
inline constexpr WCHAR IoPort[] = u"IoPort";
inline constexpr WCHAR Interrupt[] = u"Interrupt";
inline constexpr WCHAR PhysBaseAddress[] = u"PhysBaseAddress";

// PC Card.
inline constexpr WCHAR Socket[] = u"Socket";

// PCI family and the generic PnP card.
inline constexpr WCHAR PciBus[] = u"PciBus";
inline constexpr WCHAR PciSlot[] = u"PciSlot";
inline constexpr WCHAR PciFunction[] = u"PciFunction";

// USB.
inline constexpr WCHAR SerialDeviceNumber[] = u"SerialDeviceNumber";

// Gateways (both subtypes). The two intervals are spelled with a double l.
inline constexpr WCHAR IpAddress[] = u"IpAddress";
inline constexpr WCHAR KolmaGateName[] = u"KolmaGateName";
inline constexpr WCHAR IpPort[] = u"IpPort";
inline constexpr WCHAR ServiceName[] = u"ServiceName";
inline constexpr WCHAR RemoteBoardNumber[] = u"RemoteBoardNumber";
inline constexpr WCHAR MaxIdleTime[] = u"MaxIdleTime";
inline constexpr WCHAR MinDataIntervall[] = u"MinDataIntervall";
inline constexpr WCHAR MaxDataIntervall[] = u"MaxDataIntervall";
inline constexpr WCHAR ConnectTimeout[] = u"ConnectTimeout";
inline constexpr WCHAR ResponseTimeout[] = u"ResponseTimeout";

// Written by the drivers only.
inline constexpr WCHAR Status[] = u"Status";
} // namespace BoardValue

// "Automatic" for Socket, PciBus, PciSlot, PciFunction and "none" for IpPort.
inline constexpr ULONG BOARD_VALUE_AUTOMATIC = 0xFFFFFFFFu;
// SerialDeviceNumber of a USB board that takes the first adapter found.
inline constexpr WCHAR SERIAL_DEVICE_NUMBER_AUTO[] = u"auto";

// A gateway's address texts (IpAddress, KolmaGateName): the V5 driver reads
// IpAddress into a buffer of this many characters, terminator included, so
// the longest text written is one less.
inline constexpr ULONG GATEWAY_ADDRESS_BUFFER_CHARS = 64;
inline constexpr ULONG GATEWAY_ADDRESS_MAX_CHARS = GATEWAY_ADDRESS_BUFFER_CHARS - 1;

// ---- Board type codes (TypeId): one bit per family ----
inline constexpr ULONG TYPE_KOLMABOARD = 1;
inline constexpr ULONG TYPE_KOLMACARD_2 = 4;
inline constexpr ULONG TYPE_KOLMAUSB = 8;
inline constexpr ULONG TYPE_KOLMA104 = 16;
inline constexpr ULONG TYPE_KOLMA104_S = 32;
inline constexpr ULONG TYPE_KOLMAPCI = 64;
inline constexpr ULONG TYPE_KOLMAGATE = 128;
inline constexpr ULONG TYPE_KOLMAPRO_PCI = 256;
inline constexpr ULONG TYPE_KOLMAPRO_PC104 = 512;
inline constexpr ULONG TYPE_KOLMAPRO_PCI_E = 1024;
// A PnP card found by a scan, until the V5 driver rewrites its key.
inline constexpr ULONG TYPE_KOLMA_GEN_PNP_CARD = 1860;

// Gateway subtypes (SubTypeId).
inline constexpr ULONG SUBTYPE_KOLMAGATE_ETH = 128;
inline constexpr ULONG SUBTYPE_KOLMAGATE_PROXY = 1536;

// Type texts (Type), stored without a terminating NUL.
inline constexpr WCHAR TYPE_TEXT_KOLMABOARD[] = u"KOLMAboard";
inline constexpr WCHAR TYPE_TEXT_KOLMACARD_2[] = u"KOLMAcard";
inline constexpr WCHAR TYPE_TEXT_KOLMAUSB[] = u"KOLMAusb";
inline constexpr WCHAR TYPE_TEXT_KOLMA104[] = u"KOLMA104";
inline constexpr WCHAR TYPE_TEXT_KOLMA104_S[] = u"KOLMA104-S";
inline constexpr WCHAR TYPE_TEXT_KOLMAPCI[] = u"KOLMApci";
inline constexpr WCHAR TYPE_TEXT_KOLMAGATE[] = u"KOLMAgate";
inline constexpr WCHAR TYPE_TEXT_KOLMAPRO_PCI[] = u"KOLMA-PRO-PCI";
inline constexpr WCHAR TYPE_TEXT_KOLMAPRO_PC104[] = u"KOLMA-PRO-PC104";
inline constexpr WCHAR TYPE_TEXT_KOLMAPRO_PCI_E[] = u"KOLMA-PRO-PCI-E";
inline constexpr WCHAR TYPE_TEXT_KOLMA_GEN_PNP_CARD[] = u"KOLMA-GEN-PNP-CARD";

// ---- Operation modes (OperationMode) ----
inline constexpr ULONG OPERATION_MODE_DP_FMS_MASTER = 0;
inline constexpr ULONG OPERATION_MODE_RISTEL_MASTER = 1;  // run by the V6 driver
inline constexpr ULONG OPERATION_MODE_DP_SLAVE = 2;
inline constexpr ULONG OPERATION_MODE_ANALYZER = 3;
inline constexpr ULONG OPERATION_MODE_FMS_MASTER = 4;
inline constexpr ULONG OPERATION_MODE_DP_MASTER = 5;
inline constexpr ULONG OPERATION_MODE_RISTEL_MASTER_PA = 6;
// Carried by a scan candidate until the V5 driver rewrites its key.
inline constexpr ULONG OPERATION_MODE_SCAN = 255;

// ---- Board status (Status), written by the drivers ----
inline constexpr ULONG BOARD_STATUS_OK = 0;
inline constexpr ULONG BOARD_STATUS_REGISTRY_ERROR = 1;
inline constexpr ULONG BOARD_STATUS_FIRMWARE_REGISTRY_ERROR = 2;
inline constexpr ULONG BOARD_STATUS_NOT_FOUND = 3;
inline constexpr ULONG BOARD_STATUS_NO_IRQ = 4;
inline constexpr ULONG BOARD_STATUS_IRQ_UNUSABLE = 5;
inline constexpr ULONG BOARD_STATUS_IRQ_MAPPING_ERROR = 6;
inline constexpr ULONG BOARD_STATUS_NO_DPRAM_SPACE = 7;
inline constexpr ULONG BOARD_STATUS_DPRAM_UNUSABLE = 8;
inline constexpr ULONG BOARD_STATUS_DPRAM_MAPPING_ERROR = 9;
inline constexpr ULONG BOARD_STATUS_RESOURCE_IN_USE = 10;
inline constexpr ULONG BOARD_STATUS_NO_BOARD_AT_PORT = 11;
inline constexpr ULONG BOARD_STATUS_PORT_MAPPING_ERROR = 12;
inline constexpr ULONG BOARD_STATUS_PORT_IN_USE = 13;
inline constexpr ULONG BOARD_STATUS_FIRMWARE_NOT_RUNNING = 14;
inline constexpr ULONG BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR = 15;
inline constexpr ULONG BOARD_STATUS_FIRMWARE_NOT_FOUND = 16;
inline constexpr ULONG BOARD_STATUS_NO_DP_FMS_MASTER = 17;
inline constexpr ULONG BOARD_STATUS_NO_DP_MASTER = 18;
inline constexpr ULONG BOARD_STATUS_NO_DP_SLAVE = 19;
inline constexpr ULONG BOARD_STATUS_NO_ANALYZER = 20;
inline constexpr ULONG BOARD_STATUS_NO_OPERATION_MODE = 21;
inline constexpr ULONG BOARD_STATUS_CARD_SERVICES_ERROR = 22;
inline constexpr ULONG BOARD_STATUS_CARD_BAD_RESOURCES = 23;
inline constexpr ULONG BOARD_STATUS_CARD_MULTIPLE = 24;
inline constexpr ULONG BOARD_STATUS_NO_MEMORY = 25;
inline constexpr ULONG BOARD_STATUS_CREATE_DEVICE_ERROR = 26;
inline constexpr ULONG BOARD_STATUS_CREATE_LINK_ERROR = 27;
inline constexpr ULONG BOARD_STATUS_TOO_MANY_NODES = 28;
inline constexpr ULONG BOARD_STATUS_TCPIP_ERROR = 29;
inline constexpr ULONG BOARD_STATUS_REMOTE_CONFIG_ERROR = 30;
inline constexpr ULONG BOARD_STATUS_REMOTE_SERVER_ERROR = 31;
inline constexpr ULONG BOARD_STATUS_REMOTE_OPEN_ERROR = 32;
inline constexpr ULONG BOARD_STATUS_REMOTE_NO_COMMUNICATION = 33;
inline constexpr ULONG BOARD_STATUS_REMOTE_CONNECT_ERROR = 34;
inline constexpr ULONG BOARD_STATUS_SELECT_CONFIGURATION_ERROR = 35;
inline constexpr ULONG BOARD_STATUS_DEVICE_INFO_ERROR = 36;
inline constexpr ULONG BOARD_STATUS_DEVICE_CONNECT_ERROR = 37;
inline constexpr ULONG BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR_2 = 38;
inline constexpr ULONG BOARD_STATUS_RECEIVE_THREAD_ERROR = 39;
inline constexpr ULONG BOARD_STATUS_SHARED_MEMORY_ERROR = 40;
inline constexpr ULONG BOARD_STATUS_OS_NOT_SUPPORTED = 41;
// Number of status values that have a text (0..41).
inline constexpr ULONG BOARD_STATUS_COUNT = 42;
