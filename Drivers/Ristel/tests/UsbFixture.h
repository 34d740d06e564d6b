// Test support for USB adapters: the USB function driver loaded, board keys
// of type 8 with their serial numbers, simulated adapters plugged in and
// out, the adapter firmware installed, and the channel devices' helpers of
// ChannelTest on the adapter's board.
#pragma once

#include "ControlPanel/BoardRecord.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/Ristel/UsbLayout.h"
#include "Drivers/Ristel/tests/ChannelFixture.h"
#include "Platform/Testing/RawRegistry.h"
#include "Simulation/Boards/UsbAdapter.h"
#include "Simulation/Drivers/UsbPublisher.h"
#include "Simulation/Firmware/FirmwareFiles.h"

#include <memory>
#include <string>

namespace ristel::testing {

namespace usbsim = sim::drivers::usb;
using sim::boards::UsbAdapter;
using sim::boards::UsbAdapterKind;
using sim::boards::UsbAdapterSpec;

inline constexpr char kAdapterText[] = "Ristel 6.00 DP/FDL";
inline constexpr char kNewAdapterText[] = "Ristel 6.01 DP/FDL";

class UsbTest : public ChannelTest {
protected:
    void SetUp() override
    {
        RistelTest::SetUp();
        ASSERT_EQ(usbsim::Load(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        ChannelTest::TearDown();
        adapters_.clear();
    }

    // A USB key as the applet writes it: type 8, mode 1, its serial number.
    void DeclareUsb(DWORD board, const std::u16string& serial, DWORD mode = OPERATION_MODE_RISTEL_MASTER)
    {
        olvane::BoardRecord record = olvane::MakeBoardRecord(board, TYPE_KOLMAUSB, mode);
        record.serialDeviceNumber = serial;
        ASSERT_TRUE(olvane::testing::DeclareBoard(record));
    }
    // Plugs an adapter in; the arrival has run when this returns.
    std::shared_ptr<UsbAdapter> Plug(const UsbAdapterSpec& spec, int* id = nullptr,
                                     const std::map<ULONG, usbsim::UsbFault>& faults = {})
    {
        auto adapter = std::make_shared<UsbAdapter>(spec);
        int newId = 0;
        EXPECT_EQ(usbsim::Plug(adapter, &newId, faults), STATUS_SUCCESS);
        if (id)
            *id = newId;
        adapters_.push_back(adapter);
        Settle();
        return adapter;
    }
    // Installs the adapter firmware of the kind with the text.
    void InstallFirmware(UsbAdapterKind kind, std::string_view text)
    {
        namespace fw = sim::firmware;
        const std::u16string key = u"SOFTWARE\\Corvane\\PROFIBUS\\RTS\\KOLMAusb";
        if (kind == UsbAdapterKind::Classic) {
            fw::WriteFirmwareFile("usb.bin", fw::BuildClassicUsbImage(text));
            fw::WriteFirmwareFile("usb.ver", fw::BuildVersionFile(text));
            plat::testing::rawreg::SetString(key, u"DPMFirmware", u"usb.bin");
            plat::testing::rawreg::SetString(key, u"DPMFirmwareVersion", u"usb.ver");
        } else {
            fw::WriteFirmwareFile("usbpro.bin", fw::BuildProUsbImage(text));
            plat::testing::rawreg::SetString(key, u"DPMFirmwareProUsb", u"usbpro.bin");
        }
    }
    bool BoardExists(DWORD board)
    {
        PFILE_OBJECT file = nullptr;
        const NTSTATUS status = Open(BoardDeviceName(board), FILE_READ_ATTRIBUTES, &file);
        if (file)
            Close(file);
        return status == STATUS_SUCCESS;
    }
    // The channel devices of board 0 are those ChannelTest opens.
    std::vector<std::shared_ptr<UsbAdapter>> adapters_;
};

} // namespace ristel::testing
