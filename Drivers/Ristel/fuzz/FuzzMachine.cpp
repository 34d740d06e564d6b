/*
 * Builds, once per process, the machine that the V6 driver's fuzz targets share, and names its
 * devices. TheMachine hands the driver entry, DeclareBoards and a three-board description to
 * BuildOnce. DeclareBoards records a PRO-PCI board on key 0 and two USB adapters on keys kUsbBoard
 * and kUsbBoard + 1, with serials 12 and 13 as in the description; a failed declaration ends the
 * run through Die.
 */
#include "Drivers/Ristel/fuzz/FuzzMachine.h"

#include "ControlPanel/BoardRecord.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/Ristel/DriverEntry.h"
#include "Platform/Base/WideString.h"

namespace ristel::fuzz {
namespace {

void DeclareUsb(DWORD board, const std::u16string& serial)
{
    olvane::BoardRecord record = olvane::MakeBoardRecord(board, TYPE_KOLMAUSB, OPERATION_MODE_RISTEL_MASTER);
    record.serialDeviceNumber = serial;
    if (!olvane::testing::DeclareBoard(record))
        Die("cannot declare the adapters");
}

void DeclareBoards()
{
    if (!olvane::testing::DeclareBoard(0, TYPE_KOLMAPRO_PCI, OPERATION_MODE_RISTEL_MASTER))
        Die("cannot declare the board");
    DeclareUsb(kUsbBoard, u"12");
    DeclareUsb(kUsbBoard + 1, u"13");
}

} // namespace

sim::machine::Machine& TheMachine()
{
    return sim::machine::fuzz::BuildOnce({u"Ristel", RistelDriverEntry, true}, DeclareBoards,
                                         "pro-pci mode=1 serial=11\n"
                                         "usb mode=1 serial=12\n"
                                         "usb mode=1 pro serial=13");
}

std::u16string DeviceName(unsigned board, unsigned device)
{
    static const char16_t* const kDevices[kDeviceKinds] = {u"Board", u"Pb0\\Service", u"Pb0\\Event", u"Pb0\\Data"};
    // Both indices wrap: board 4, device 6 gives "RISTEL\Board1\Pb0\Event".
    return u"RISTEL\\Board" + plat::Utf8ToUtf16(std::to_string(board % kBoards)) + u"\\" +
           kDevices[device % kDeviceKinds];
}

} // namespace ristel::fuzz
