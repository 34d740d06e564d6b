// Arbitrary bytes as an adapter's message: applied to a host image of
// exactly 16 KB (ASan catches any byte outside it). The first byte picks the
// byte order and the station records' input offsets the message meets.
#include "Drivers/Ristel/UsbLayout.h"
#include "Drivers/Ristel/UsbMessages.h"
#include "Platform/Testing/FuzzTarget.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

namespace um = usbmem;

std::vector<uint8_t> Message(uint8_t setup, uint16_t kind, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> m{setup, 0, 0, 0, 0, static_cast<uint8_t>(kind >> 8), static_cast<uint8_t>(kind)};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

} // namespace

// One message of each kind, as a big-endian adapter sends them.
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
        {"data-indication", Message(0, um::KIND_DATA_INDICATION, {})},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > um::MESSAGE_MAX + 1)
        return 0;
    const uint8_t setup = data[0];
    std::vector<UCHAR> image(um::IMAGE_SIZE, 0);
    // Every station's input offset near the end of the data area, by the setup byte.
    for (size_t station = 0; station < um::STATIONS; ++station) {
        UCHAR* record = image.data() + um::STATION_RECORDS + station * um::STATION_RECORD_SIZE;
        record[um::RECORD_INPUT_OFFSET] = setup;
        record[um::RECORD_INPUT_OFFSET + 1] = static_cast<UCHAR>(setup * 7 + station);
    }
    std::vector<UCHAR> message(data + 1, data + size);
    ristel::USB_MESSAGE_RESULT result;
    ristel::hw_usb_apply_message(image.data(), (setup & 1) != 0, message.data(), ULONG(message.size()), &result);
    return 0;
}
