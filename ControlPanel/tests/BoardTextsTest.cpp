#include "ControlPanel/BoardTexts.h"

#include "Include/BoardRegistry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using olvane::BoardDisplayName;
using olvane::BoardStatusStringId;
using olvane::BoardStatusText;
using olvane::OperationModeText;

struct StatusRow {
    DWORD status;
    const char16_t* text;
};

// Every status value with the text the applet shows for it.
const StatusRow kStatusRows[] = {
    {BOARD_STATUS_OK, u"This device is working properly"},
    {BOARD_STATUS_REGISTRY_ERROR, u"Error reading board parameters from registry"},
    {BOARD_STATUS_FIRMWARE_REGISTRY_ERROR, u"Error reading firmware parameters from registry"},
    {BOARD_STATUS_NOT_FOUND, u"Board not found"},
    {BOARD_STATUS_NO_IRQ, u"No free or valid IRQ found"},
    {BOARD_STATUS_IRQ_UNUSABLE, u"Configured IRQ cannot be used"},
    {BOARD_STATUS_IRQ_MAPPING_ERROR, u"IRQ mapping error"},
    {BOARD_STATUS_NO_DPRAM_SPACE, u"No free address space for DPRAM found"},
    {BOARD_STATUS_DPRAM_UNUSABLE, u"Configured DPRAM address cannot be used"},
    {BOARD_STATUS_DPRAM_MAPPING_ERROR, u"DPRAM mapping error"},
    {BOARD_STATUS_RESOURCE_IN_USE, u"Configured IRQ or DPR already in use"},
    {BOARD_STATUS_NO_BOARD_AT_PORT, u"No board found at configured I/O port"},
    {BOARD_STATUS_PORT_MAPPING_ERROR, u"I/O port mapping error"},
    {BOARD_STATUS_PORT_IN_USE, u"Configured I/O port already in use"},
    {BOARD_STATUS_FIRMWARE_NOT_RUNNING, u"PROFIBUS firmware not running"},
    {BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR, u"Download PROFIBUS firmware error"},
    {BOARD_STATUS_FIRMWARE_NOT_FOUND, u"PROFIBUS firmware for download not found"},
    {BOARD_STATUS_NO_DP_FMS_MASTER, u"Board does not support DP/FMS Master operation mode"},
    {BOARD_STATUS_NO_DP_MASTER, u"Board does not support DP Master operation mode"},
    {BOARD_STATUS_NO_DP_SLAVE, u"Board does not support DP Slave operation mode"},
    {BOARD_STATUS_NO_ANALYZER, u"Board does not support analyzer operation mode"},
    {BOARD_STATUS_NO_OPERATION_MODE, u"Board does not support PROFIBUS operation modes"},
    {BOARD_STATUS_CARD_SERVICES_ERROR, u"Initialization of PC Card Services failed"},
    {BOARD_STATUS_CARD_BAD_RESOURCES, u"Bad resources enabled for KOLMAcard NT"},
    {BOARD_STATUS_CARD_MULTIPLE, u"More than one KOLMAcard NT configured"},
    {BOARD_STATUS_NO_MEMORY, u"Not enough system memory available"},
    {BOARD_STATUS_CREATE_DEVICE_ERROR, u"Cannot create logical device(s)"},
    {BOARD_STATUS_CREATE_LINK_ERROR, u"Cannot create symbolic link name"},
    {BOARD_STATUS_TOO_MANY_NODES, u"Maximum number of nodes overflow"},
    {BOARD_STATUS_TCPIP_ERROR, u"Cannot initialize TCP/IP"},
    {BOARD_STATUS_REMOTE_CONFIG_ERROR, u"Cannot read config string from remote interface"},
    {BOARD_STATUS_REMOTE_SERVER_ERROR, u"Cannot connect to remote interface device server"},
    {BOARD_STATUS_REMOTE_OPEN_ERROR, u"Cannot open remote interface devices"},
    {BOARD_STATUS_REMOTE_NO_COMMUNICATION, u"No communication with remote interfaces"},
    {BOARD_STATUS_REMOTE_CONNECT_ERROR, u"Cannot connect to remote interface"},
    {BOARD_STATUS_SELECT_CONFIGURATION_ERROR, u"Cannot select device configuration"},
    {BOARD_STATUS_DEVICE_INFO_ERROR, u"Cannot read device information"},
    {BOARD_STATUS_DEVICE_CONNECT_ERROR, u"Cannot connect to device"},
    {BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR_2, u"Download PROFIBUS firmware error"},
    {BOARD_STATUS_RECEIVE_THREAD_ERROR, u"Cannot create receive thread"},
    {BOARD_STATUS_SHARED_MEMORY_ERROR, u"Cannot allocate host shared memory"},
    {BOARD_STATUS_OS_NOT_SUPPORTED, u"Current OS does not support this board type"},
};

TEST(BoardTextsTest, EveryStatusHasItsTextAndStringNumber)
{
    DWORD expectedStatus = 0;
    for (const StatusRow& row : kStatusRows) {
        SCOPED_TRACE(row.status);
        // The rows run 0..41 without a gap, so every value is covered.
        EXPECT_EQ(row.status, expectedStatus++);
        ASSERT_NE(BoardStatusText(row.status), nullptr);
        EXPECT_EQ(std::u16string(BoardStatusText(row.status)), row.text);
        EXPECT_EQ(BoardStatusStringId(row.status), row.status + 115);
    }
    EXPECT_EQ(expectedStatus, BOARD_STATUS_COUNT);
}

TEST(BoardTextsTest, StatusWithoutTextShowsNone)
{
    for (DWORD status : {BOARD_STATUS_COUNT, 43u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(BoardStatusText(status), nullptr);
        EXPECT_EQ(BoardStatusStringId(status), 0u);
    }
}

TEST(BoardTextsTest, OperationModeTexts)
{
    const struct {
        DWORD mode;
        const char16_t* text;
    } rows[] = {
        {OPERATION_MODE_DP_FMS_MASTER, u"DP/FMS Master"},
        {OPERATION_MODE_RISTEL_MASTER, u"Ristel Master"},
        {OPERATION_MODE_DP_SLAVE, u"DP Slave"},
        {OPERATION_MODE_ANALYZER, u"Analyzer"},
        {OPERATION_MODE_FMS_MASTER, u"FMS Master"},
        {OPERATION_MODE_DP_MASTER, u"DP Master"},
        {OPERATION_MODE_RISTEL_MASTER_PA, u"Ristel Master PA"},
        {7, u"<unknown>"},
        {OPERATION_MODE_SCAN, u"<unknown>"},
        {0xFFFFFFFFu, u"<unknown>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        EXPECT_EQ(std::u16string(OperationModeText(row.mode)), row.text);
    }
}

TEST(BoardTextsTest, DisplayNamesByTypeAndSubtype)
{
    const struct {
        DWORD typeId;
        DWORD subTypeId;
        const char16_t* name;
    } rows[] = {
        {TYPE_KOLMABOARD, 1, u"DUVIDadidi ZUD"},
        {TYPE_KOLMACARD_2, 4, u"ROVIZadez 2"},
        {TYPE_KOLMAUSB, 8, u"Lindar USB / KOLMAusb"},
        {TYPE_KOLMA104, 1, u"KOLMA104"},
        {TYPE_KOLMA104_S, 1, u"KOLMA104-S"},
        {TYPE_KOLMAPCI, 64, u"KOLMAboard PCI"},
        {TYPE_KOLMAGATE, SUBTYPE_KOLMAGATE_ETH, u"Lindar ETH / HX series"},
        {TYPE_KOLMAGATE, SUBTYPE_KOLMAGATE_PROXY, u"Ardwyn PB / Velmor PB"},
        {TYPE_KOLMAGATE, 0, u"Lindar ETH / HX series"},
        {TYPE_KOLMAPRO_PCI, 256, u"Lindar PCI / Lindar cPCI"},
        {TYPE_KOLMAPRO_PC104, 512, u"Lindar PC104+ / Lindar PCI104"},
        {TYPE_KOLMAPRO_PCI_E, 16399, u"Lindar PCIe"},
        {TYPE_KOLMA_GEN_PNP_CARD, 1860, u"PROFIBUS PCI interfaces. Please wait."},
        {2, 2, u""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typeId);
        EXPECT_EQ(std::u16string(BoardDisplayName(row.typeId, row.subTypeId)), row.name);
    }
}

} // namespace
