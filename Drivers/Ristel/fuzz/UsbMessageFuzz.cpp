// Arbitrary bytes as an adapter's message, through the driver's whole
// handling of it: with the adapter's channel open (mode 0, with a process
// image), the adapter sends a slave table and then the message; the receive
// thread applies each to the host image, ORs its bits into the controller
// word and runs the handshake, reports exceptions, as for any message of
// the adapter. The input ends when the receive thread has handled both and
// waits for the next message; closing the channel stops the adapter again.
//
// Input: one byte, then the message. The byte picks the adapter (odd: the
// classic, big-endian one; even: the PRO adapter) and the stations' input
// offsets in the slave table.
#include "Drivers/Ristel/Hardware.h"
#include "Drivers/Ristel/UsbLayout.h"
#include "Drivers/Ristel/Vesk.h"
#include "Drivers/Ristel/fuzz/FuzzMachine.h"
#include "Platform/Testing/FuzzTarget.h"
#include "Simulation/Drivers/UsbPublisher.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace um = usbmem;
namespace usbsim = sim::drivers::usb;
using ristel::fuzz::Die;
using ristel::fuzz::WaitUntil;

std::vector<uint8_t> Message(uint8_t setup, uint16_t kind, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> m{setup, 0, 0, 0, 0, static_cast<uint8_t>(kind >> 8), static_cast<uint8_t>(kind)};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// An exception for the host: source 1, ids 0, the 16 text bytes without a zero.
std::vector<uint8_t> HostException(uint8_t setup)
{
    std::vector<uint8_t> payload(um::EXCEPTION_SIZE - um::MESSAGE_PAYLOAD, 0);
    payload[um::EXCEPTION_SOURCE + 3 - um::MESSAGE_PAYLOAD] = 1;
    const std::string text = "ABCDEFGHIJKLMNOP";
    std::copy(text.begin(), text.end(), payload.begin() + ptrdiff_t(um::EXCEPTION_DATA - um::MESSAGE_PAYLOAD));
    return Message(setup, um::KIND_EXCEPTION, payload);
}

// The slave table the message meets: every station's inputs near the end of
// the data area, by the setup byte.
std::vector<uint8_t> SlaveTable(uint8_t setup)
{
    std::vector<uint8_t> m(um::MESSAGE_PAYLOAD + um::STATIONS * um::STATION_RECORD_SIZE, 0);
    const bool big = (setup & 1) != 0;
    m[um::MESSAGE_KIND + (big ? 0 : 1)] = um::KIND_SLAVE_TABLE >> 8;
    for (size_t station = 0; station < um::STATIONS; ++station) {
        uint8_t* record = m.data() + um::MESSAGE_PAYLOAD + station * um::STATION_RECORD_SIZE;
        record[um::RECORD_INPUT_LENGTH] = static_cast<uint8_t>(station);
        record[um::RECORD_INPUT_OFFSET] = setup;
        record[um::RECORD_INPUT_OFFSET + 1] = static_cast<uint8_t>(setup * 7 + station);
    }
    return m;
}

} // namespace

// One message of each kind, as each adapter sends them (kinds in the
// adapter's byte order), and the host exception whose text holds no zero.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    return {
        {"service-ack", Message(1, um::KIND_SERVICE_ACK, std::vector<uint8_t>(212, 1))},
        {"confirmations", Message(1, um::KIND_CONFIRMATIONS, std::vector<uint8_t>(886, 2))},
        {"events", Message(1, um::KIND_EVENTS, std::vector<uint8_t>(260, 3))},
        {"slave-table", Message(1, um::KIND_SLAVE_TABLE, std::vector<uint8_t>(1008, 0x30))},
        {"slave-data", Message(1, um::KIND_SLAVE_DATA, {5, 0, 0, 4, 1, 2, 3, 4})},
        {"slave-data-long", Message(0xFF, um::KIND_SLAVE_DATA, {7, 0, 0x30, 0x00, 1, 2})},
        {"exception", Message(1, um::KIND_EXCEPTION, std::vector<uint8_t>(46, 0))},
        {"host-exception-full-text", HostException(1)},
        {"data-indication", Message(0, 0x09, {})},
        {"pro-slave-data", Message(2, 0x07, {9, 0, 3, 0, 1, 2, 3})},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > um::MESSAGE_MAX + 1)
        return 0;
    sim::machine::Machine& machine = ristel::fuzz::TheMachine();
    const uint8_t setup = data[0];
    const size_t usb = (setup & 1) ? 0 : 1;
    const unsigned board = ristel::fuzz::kUsbBoard + static_cast<unsigned>(usb);
    sim::boards::UsbAdapter* adapter = machine.UsbAdapter(usb);
    const int id = machine.UsbId(usb);

    ristel::fuzz::RequestSession session;
    PFILE_OBJECT event =
        session.Open(ristel::fuzz::DeviceName(board, ristel::fuzz::kEvent), FILE_READ_DATA | FILE_WRITE_DATA);
    if (!event)
        Die("cannot open the adapter's event device");
    session.Control(event, IOCTL_KOLMA_OPEN_CHANNEL, plat::fuzz::BytesOf(v6_channel_open{0, 0}), 0);
    if (!ristel::vesk_channel_is_open(board) || ristel::hw_is_alive(board) != 1)
        Die("the adapter's channel did not open");

    const auto reads = [id] { return usbsim::Requests(id)[um::IOCTL_KOLMA_USB_BULK_READ]; };
    const unsigned before = reads();
    adapter->SendRaw(SlaveTable(setup));
    adapter->SendRaw(std::vector<uint8_t>(data + 1, data + size));
    // Nothing is left to read and the thread came back for more: both are handled.
    WaitUntil("the receive thread never came back for the next message",
              [&] { return usbsim::ReadPending(id) && reads() > before; });
    session.Finish();
    return 0;
}
