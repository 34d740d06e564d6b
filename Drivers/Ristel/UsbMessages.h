// The adapter-to-host messages of a USB adapter applied to the host image:
// every copy is bounded by the message's length, the target area and the
// 16 KB image; a message that would reach beyond them is dropped with a log
// line. Kept apart from the transport so it can be fuzzed alone.
#pragma once

#include "Platform/Kernel/Kernel.h"

namespace ristel {

struct USB_MESSAGE_RESULT {
    USHORT Kind;
    USHORT Bits;                     // to OR into the controller signal word
    BOOLEAN Dropped;                 // refused as malformed (logged)
    BOOLEAN HostException;           // kind 0x100 with a non-zero source
    ULONG Module;
    ULONG File;
    ULONG Error;
    ULONG User;
    UCHAR Data[16];
};

// Applies one message of `length` bytes to the 16 KB image; words in the
// channel's byte order.
void hw_usb_apply_message(PUCHAR image, BOOLEAN bigEndian, const UCHAR* message, ULONG length,
                          USB_MESSAGE_RESULT* result);

// Words of the image and of messages in the channel's byte order.
USHORT hw_usb_get16(BOOLEAN bigEndian, const UCHAR* p);
ULONG hw_usb_get32(BOOLEAN bigEndian, const UCHAR* p);
void hw_usb_put16(BOOLEAN bigEndian, PUCHAR p, USHORT value);
void hw_usb_put32(BOOLEAN bigEndian, PUCHAR p, ULONG value);

// The host image stands in for the adapter's shared memory, which the data and
// service modules read at any time: every access to it goes through the
// register accessors, as on a board.
USHORT hw_usb_image_get16(BOOLEAN bigEndian, PUCHAR image, ULONG offset);
void hw_usb_image_put16(BOOLEAN bigEndian, PUCHAR image, ULONG offset, USHORT value);
void hw_usb_image_put32(BOOLEAN bigEndian, PUCHAR image, ULONG offset, ULONG value);
void hw_usb_image_read(PUCHAR image, ULONG offset, PUCHAR to, ULONG length);
void hw_usb_image_write(PUCHAR image, ULONG offset, const UCHAR* from, ULONG length);

} // namespace ristel
