// The bootblock check at board creation: hold reset, write "NOBB", release
// and wait for the bootblock's "BOOT" and version. The firmware step that
// follows it is in FwDownload.cpp.
#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {
namespace {

// A bounded, terminated copy of a DPRAM text.
template <size_t N>
void ReadText(CtrlExt* c, ULONG offset, ULONG maxBytes, char (&text)[N])
{
    // Stops at the first NUL, after maxBytes bytes, or after N-1 characters, so the terminator
    // always fits: with N=5 and maxBytes=10 at most 4 characters are copied.
    ULONG n = 0;
    for (; n < maxBytes && n + 1 < N; ++n) {
        char ch = static_cast<char>(DpramRead8(c, offset + n));
        if (!ch)
            break;
        text[n] = ch;
    }
    text[n] = 0;
}

// A digit outside '0'..'9' counts as 0.
ULONG Digit(UCHAR ch) { return ch >= '0' && ch <= '9' ? ULONG(ch - '0') : 0; }

} // namespace

// Returns false with *bootblockVersion untouched when there is no DPRAM; on every later path it is
// first set to 0.
bool CheckBootblock(CtrlExt* c, PULONG bootblockVersion)
{
    if (!c->Dpram) {
        DbgPrint("TAVLON/Fwload/CheckBootblock() - no valid DPROM address\n");
        return false;
    }
    *bootblockVersion = 0;
    // The host word and NOBB are written while reset is held, so that the bootblock finds them
    // when it starts after the release.
    holdReset(c);
    DpramWrite32(c, dpram::HDR_HOST_WORD, 0);
    DpramWrite32(c, dpram::BB_MARKER, dpram::MARKER_NOBB);
    releaseReset(c);

    Deadline deadline(dpram::BOOTBLOCK_TIMEOUT_MS);
    ULONG marker;
    // Polls until the bootblock puts BOOT in the marker. At the deadline, a marker still NOBB
    // means nothing replaced it; any other value is reported as an access error.
    while ((marker = DpramRead32(c, dpram::BB_MARKER)) != dpram::MARKER_BOOT) {
        if (deadline.Expired()) {
            if (marker == dpram::MARKER_NOBB)
                DbgPrint("Tavlon/FwLoad/CheckBootblock() - No Bootblock found - \n");
            else
                DbgPrint("Tavlon/FwLoad/CheckBootblock() - DPRAM access error - 0x%x\n", marker);
            return false;
        }
        PollPause();
    }
    *bootblockVersion = 100 * Digit(DpramRead8(c, dpram::BB_VERSION_DIGITS)) +
                        10 * Digit(DpramRead8(c, dpram::BB_VERSION_DIGITS + 1)) +
                        Digit(DpramRead8(c, dpram::BB_VERSION_DIGITS + 2));
    // The version is three digit characters read as hundreds, tens and units: '1','2','3' gives
    // 123, and '1',' ','5' gives 105.
    DbgPrint("\nTAVLON/Fwload/CheckBootblock() Bootblock version %d found", *bootblockVersion);

    if (IsProFamily(c->Config.BoardType)) {
        // Each buffer holds the DPRAM span plus one byte for the terminator ReadText writes.
        char bootblockText[dpram::BB_FIRMWARE_TEXT - dpram::BB_VERSION_TEXT + 1];
        char firmwareText[dpram::BB_PRO_VERSION_BLOCK_SIZE + 1];
        ReadText(c, dpram::BB_VERSION_TEXT, dpram::BB_FIRMWARE_TEXT - dpram::BB_VERSION_TEXT, bootblockText);
        ReadText(c, dpram::BB_FIRMWARE_TEXT, dpram::BB_PRO_VERSION_BLOCK_SIZE, firmwareText);
        DbgPrint("TAVLON/Fwload/CheckBootblock() SerialNumber           %d\n", DpramRead32(c, dpram::BB_SERIAL_NUMBER));
        DbgPrint("TAVLON/Fwload/CheckBootblock() DeviceId               0x%x\n", DpramRead16(c, dpram::BB_DEVICE_ID));
        DbgPrint("TAVLON/Fwload/CheckBootblock() HwRevision             0x%x\n", DpramRead16(c, dpram::BB_HW_REVISION));
        DbgPrint("TAVLON/Fwload/CheckBootblock() BootblockVersionString %s\n", bootblockText);
        DbgPrint("TAVLON/Fwload/CheckBootblock() FirmwareVersionString  %s\n", firmwareText);
        // Only Pro-family boards get BOOT written to the host word. Other boards keep the 0
        // written under reset.
        DpramWrite32(c, dpram::HDR_HOST_WORD, dpram::MARKER_BOOT);
    }
    return true;
}

} // namespace tavlon
