/*
 * Applies one adapter-to-host USB message to the host image that stands in for the adapter's
 * shared memory, and reports which controller signal bits the caller should raise.
 * hw_usb_apply_message checks the overall length, reads the kind word in the channel's byte order
 * and hands off to a per-kind helper. Area kinds copy their payload into a fixed image area. The
 * exception kind fills the fatal-error fields, and the slave kinds update station records, the
 * data area and the new-data bitmap. Every image access goes through the byte-order helpers and
 * the vesk register byte accessors, and the result is zeroed first, so a dropped or unknown
 * message leaves Bits at 0.
 */
#include "Drivers/Ristel/UsbMessages.h"

#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/UsbLayout.h"
#include "Drivers/Ristel/Vesk.h"

namespace ristel {
namespace {

using namespace usbmem;

namespace pm = protocolmem;

// Exception values of the host image behind the fatal-error fields.
constexpr ULONG kImageValue32 = 104;
// The 32-bit value at 104 takes four bytes and ends where the 16-bit value at 108 begins.
constexpr ULONG kImageValue16 = 108;

// Clips a copy length to the room of its target.
ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

// An area message: the payload, as far as the message holds it, into its area.
void CopyArea(PUCHAR image, const UCHAR* message, ULONG length, ULONG area, ULONG areaSize)
{
    // The subtraction cannot wrap, because hw_usb_apply_message refuses messages shorter than
    // MESSAGE_PAYLOAD before dispatching. Payload beyond the area is silently cut: with an
    // areaSize of 256 and 300 payload bytes, only 256 are written.
    hw_usb_image_write(image, area, message + MESSAGE_PAYLOAD, Smaller(length - MESSAGE_PAYLOAD, areaSize));
}

void OrFlags(PUCHAR image, BOOLEAN big, USHORT flags)
{
    // Read-modify-write of the flags word: bits already set stay set, and this helper never clears
    // one.
    hw_usb_image_put16(big, image, DATA_FLAGS, static_cast<USHORT>(hw_usb_image_get16(big, image, DATA_FLAGS) | flags));
}

void Exception(PUCHAR image, BOOLEAN big, const UCHAR* m, ULONG length, USB_MESSAGE_RESULT* r)
{
    // The fields are read at fixed offsets, so a shorter message would make those reads run past
    // its end.
    if (length < EXCEPTION_SIZE) {
        DbgPrint("Ristel/UsbReceiveThread() - exception message of %d bytes dropped\n", length);
        r->Dropped = TRUE;
        return;
    }
    // The four ids are kept whole in the result, even for a host exception that leaves the image
    // untouched.
    r->Module = hw_usb_get32(big, m + EXCEPTION_MODULE);
    r->File = hw_usb_get32(big, m + EXCEPTION_FILE);
    r->Error = hw_usb_get32(big, m + EXCEPTION_ERROR);
    r->User = hw_usb_get32(big, m + EXCEPTION_USER);
    RtlCopyMemory(r->Data, m + EXCEPTION_DATA, EXCEPTION_DATA_SIZE);
    // A non-zero source marks a host exception: the image is not written and Bits stays 0, so no
    // fatal signal is raised.
    if (hw_usb_get32(big, m + EXCEPTION_SOURCE) != 0) {
        r->HostException = TRUE;
        return;
    }
    // Only the upper half of each 32-bit id fits the 16-bit image field: Module 0x00120034 is
    // stored as 0x0012. User keeps all 32 bits.
    hw_usb_image_put16(big, image, pm::FATAL_MODULE, static_cast<USHORT>(r->Module >> 16));
    hw_usb_image_put16(big, image, pm::FATAL_FILE, static_cast<USHORT>(r->File >> 16));
    hw_usb_image_put16(big, image, pm::FATAL_ERROR, static_cast<USHORT>(r->Error >> 16));
    hw_usb_image_put32(big, image, pm::FATAL_USER, r->User);
    hw_usb_image_write(image, pm::FATAL_TEXT, m + EXCEPTION_DATA, EXCEPTION_DATA_SIZE);
    // These raw bytes are copied without byte-order conversion, so they keep the message's order.
    hw_usb_image_write(image, kImageValue32, m + EXCEPTION_VALUE32, 4);
    hw_usb_image_write(image, kImageValue16, m + EXCEPTION_VALUE16, 2);
    DbgPrint("Ristel/UsbReceiveThread() USB_DEVICE_EXCEPTION_IND: Source=Controller ModulId=0x%x FileId=0x%x "
             "ErrorId=0x%x UserSpecific=0x%x\n",
             r->Module, r->File, r->Error, r->User);
    // Only a controller-sourced exception raises the fatal signal.
    r->Bits = pm::SIGNAL_FATAL;
}

// Bytes 1 to 7 of each station record the message holds (byte 0 is the host's).
void SlaveTable(PUCHAR image, BOOLEAN big, const UCHAR* m, ULONG length, USB_MESSAGE_RESULT* r)
{
    // Integer division drops a trailing partial record, and the count never exceeds STATIONS. Were
    // a record 8 bytes, a 20-byte payload would give 2 records.
    const ULONG records = Smaller((length - MESSAGE_PAYLOAD) / STATION_RECORD_SIZE, STATIONS);
    for (ULONG i = 0; i < records; ++i)
        hw_usb_image_write(image, STATION_RECORDS + i * STATION_RECORD_SIZE + 1,
                           m + MESSAGE_PAYLOAD + i * STATION_RECORD_SIZE + 1, STATION_RECORD_SIZE - 1);
    // The flag and the data signal are raised even when no whole record was present.
    OrFlags(image, big, DATA_FLAG_SLAVE_TABLE);
    r->Bits = pm::SIGNAL_DATA_IND;
}

// One station's inputs to its input offset (rounded down to even) in the
// data area; station, length and offset all checked.
void SlaveData(PUCHAR image, BOOLEAN big, const UCHAR* m, ULONG length, USB_MESSAGE_RESULT* r)
{
    // The fixed header must be complete up to SLAVE_DATA_BYTES, where the inputs start.
    if (length < SLAVE_DATA_BYTES) {
        DbgPrint("Ristel/UsbReceiveThread() - slave data message of %d bytes dropped\n", length);
        r->Dropped = TRUE;
        return;
    }
    const ULONG station = m[SLAVE_DATA_STATION];
    const ULONG bytes = hw_usb_get16(big, m + SLAVE_DATA_LENGTH);
    // The station indexes both the record table and the new-data bitmap, so it is checked before
    // either is touched.
    if (station >= STATIONS) {
        DbgPrint("Ristel/UsbReceiveThread() - slave data of station %d dropped\n", station);
        r->Dropped = TRUE;
        return;
    }
    // The subtraction cannot wrap, because length is at least SLAVE_DATA_BYTES here.
    if (bytes > length - SLAVE_DATA_BYTES) {
        DbgPrint("Ristel/UsbReceiveThread() - slave data of station %d: %d bytes beyond the message dropped\n",
                 station, bytes);
        r->Dropped = TRUE;
        return;
    }
    const ULONG record = STATION_RECORDS + station * STATION_RECORD_SIZE;
    // The station's input offset comes from its record in the image, not from the message, and its
    // low bit is cleared: offset 0x13 gives DATA_AREA + 0x12.
    const ULONG at = DATA_AREA + (hw_usb_image_get16(big, image, record + RECORD_INPUT_OFFSET) & ~1u);
    // The check is split in two so that at + bytes is never computed: at > IMAGE_SIZE would
    // otherwise wrap the subtraction.
    if (at > IMAGE_SIZE || bytes > IMAGE_SIZE - at) {
        DbgPrint("Ristel/UsbReceiveThread() - slave data of station %d: %d bytes at 0x%x beyond the image dropped\n",
                 station, bytes, at);
        r->Dropped = TRUE;
        return;
    }
    hw_usb_image_write(image, at, m + SLAVE_DATA_BYTES, bytes);
    vesk_write8(image, record + RECORD_NEW_DATA, 0);
    const ULONG bitmap = NEW_DATA_BITMAP + station / 8;
    // Sets bit station % 8 of byte station / 8: station 11 sets bit 3 of the bitmap's second byte.
    vesk_write8(image, bitmap, static_cast<UCHAR>(vesk_read8(image, bitmap) | 1u << (station % 8)));
    // No Bits are set for slave data, so the result's Bits stays 0 from the initial zeroing.
    OrFlags(image, big, DATA_FLAG_SLAVE_DATA);
}

} // namespace

USHORT hw_usb_get16(BOOLEAN big, const UCHAR* p)
{
    // Big-endian takes the first byte as high: bytes 12 34 give 0x1234 big-endian and 0x3412
    // little-endian.
    return static_cast<USHORT>(big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
}

ULONG hw_usb_get32(BOOLEAN big, const UCHAR* p)
{
    // Built from two 16-bit halves: bytes 01 02 03 04 give 0x01020304 big-endian and 0x04030201
    // little-endian.
    const ULONG high = hw_usb_get16(big, big ? p : p + 2);
    const ULONG low = hw_usb_get16(big, big ? p + 2 : p);
    return high << 16 | low;
}

void hw_usb_put16(BOOLEAN big, PUCHAR p, USHORT value)
{
    // Mirrors hw_usb_get16, so a value put and then got in the same order comes back unchanged.
    p[big ? 0 : 1] = static_cast<UCHAR>(value >> 8);
    p[big ? 1 : 0] = static_cast<UCHAR>(value);
}

void hw_usb_put32(BOOLEAN big, PUCHAR p, ULONG value)
{
    // Mirrors hw_usb_get32: the high half goes first when big-endian and to p + 2 when
    // little-endian.
    hw_usb_put16(big, big ? p : p + 2, static_cast<USHORT>(value >> 16));
    hw_usb_put16(big, big ? p + 2 : p, static_cast<USHORT>(value));
}

USHORT hw_usb_image_get16(BOOLEAN big, PUCHAR image, ULONG offset)
{
    UCHAR word[2];
    // The word is fetched byte-wise into a local buffer and decoded there, so the image is never
    // read with a 16-bit access.
    vesk_read_bytes(image, offset, word, sizeof word);
    return hw_usb_get16(big, word);
}

void hw_usb_image_put16(BOOLEAN big, PUCHAR image, ULONG offset, USHORT value)
{
    UCHAR word[2];
    // Encodes into a local buffer first, then writes both bytes with one byte-buffer register
    // write.
    hw_usb_put16(big, word, value);
    vesk_write_bytes(image, offset, word, sizeof word);
}

void hw_usb_image_put32(BOOLEAN big, PUCHAR image, ULONG offset, ULONG value)
{
    UCHAR word[4];
    hw_usb_put32(big, word, value);
    vesk_write_bytes(image, offset, word, sizeof word);
}

void hw_usb_image_read(PUCHAR image, ULONG offset, PUCHAR to, ULONG length) { vesk_read_bytes(image, offset, to, length); }

void hw_usb_image_write(PUCHAR image, ULONG offset, const UCHAR* from, ULONG length)
{
    vesk_write_bytes(image, offset, from, length);
}

void hw_usb_apply_message(PUCHAR image, BOOLEAN big, const UCHAR* m, ULONG length, USB_MESSAGE_RESULT* r)
{
    // Zeroing gives every path Dropped, HostException and Bits of 0, so only the paths that set
    // them change them.
    RtlZeroMemory(r, sizeof(*r));
    // The lower bound keeps the kind word readable and the helpers' length - MESSAGE_PAYLOAD from
    // wrapping. The upper bound caps any single message.
    if (length < MESSAGE_PAYLOAD || length > MESSAGE_MAX) {
        DbgPrint("Ristel/UsbReceiveThread() - message of %d bytes dropped\n", length);
        r->Dropped = TRUE;
        return;
    }
    // Kind is stored before dispatch, so even an unknown kind is reported to the caller.
    r->Kind = hw_usb_get16(big, m + MESSAGE_KIND);
    switch (r->Kind) {
    case KIND_EXCEPTION: Exception(image, big, m, length, r); break;
    case KIND_SERVICE_ACK:
        CopyArea(image, m, length, SERVICE_ACK_AREA, SERVICE_ACK_SIZE);
        r->Bits = pm::SIGNAL_SERVICE_REQ_RES;
        break;
    case KIND_CONFIRMATIONS:
        CopyArea(image, m, length, CONFIRMATION_AREA, CONFIRMATION_SIZE);
        r->Bits = pm::SIGNAL_SERVICE_CON;
        break;
    case KIND_INDICATIONS:
        CopyArea(image, m, length, INDICATION_AREA, INDICATION_SIZE);
        r->Bits = pm::SIGNAL_SERVICE_IND;
        break;
    case KIND_EVENTS:
        CopyArea(image, m, length, EVENT_IND_AREA, EVENT_IND_SIZE);
        r->Bits = pm::SIGNAL_EVENT_CON_IND;
        break;
    case KIND_SLAVE_TABLE: SlaveTable(image, big, m, length, r); break;
    case KIND_SLAVE_DATA: SlaveData(image, big, m, length, r); break;
    // Kinds without a payload only raise a signal and leave the image alone.
    case KIND_EVENT_TAKEN: r->Bits = pm::SIGNAL_EVENT_REQ_RES; break;
    case KIND_DATA_INDICATION:
        // A data indication only sets its flag; nothing is copied.
        OrFlags(image, big, DATA_FLAG_INDICATION);
        r->Bits = pm::SIGNAL_DATA_IND;
        break;
    case KIND_EVENT_MASK_TAKEN: r->Bits = pm::SIGNAL_EVENT_MASK; break;
    // An unknown kind is logged but not marked Dropped, and its Bits stays 0.
    default: DbgPrint("Ristel/UsbReceiveThread() OTHER EVENT 0x%x\n", r->Kind); break;
    }
}

} // namespace ristel
