// The process data exchange, data module (26): the firmware keeps the
// process image and the slave table in shared memory, the host keeps an
// image of the same size. Inputs come in with data indications and are
// copied into the host image; outputs go to both images, or, while the
// firmware holds a slave's outputs, to the host image and later to the
// firmware's. Each slave and direction is arbitrated by a two-party
// semaphore in its slave table entry.
//
// Offsets and lengths in the slave table, and the image size, come from the
// firmware: every copy is checked against the image and the mapped window
// first. An area outside is the firmware's fault, recorded as a fatal
// error, and never copied.
#include "Drivers/Ristel/Hardware.h"
#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/Vesk.h"

namespace ristel {
namespace {

using namespace protocolmem;

// Modes 0 and 1 are the only ones Check accepts; any Mode of 2 or more is rejected with
// VESK_ERR_MODE_NOT_SUPPORTED.
constexpr ULONG kModes = 2;
// Retry waits this many microseconds once, before its first retry of the busy stations, and never
// between attempts.
constexpr ULONG kRetryPauseUs = 50;
constexpr ULONG kRetryAttempts = 12;
// In a read address this bit selects the output area and is stripped to get the station, so 0x85
// reads the outputs of station 5 and 0x05 reads its inputs.
constexpr ULONG kOutputAddressFlag = 0x80;
// The driver's fatal error for a slave table entry outside the image (file
// 4, error 2, the station).
constexpr ULONG kFatalSlaveOutsideImage = 2;

using StationList = UCHAR[STATION_LIST_SIZE];

// Per-channel state. Base stays null while the channel is closed, and HostImage stays null until
// AllocateImage. ImageSize bounds every copy into either image. The StationList fields hold one
// bit per station. Every field except Base, Mask and Routine is changed only under the channel
// lock.
struct DataState {
    PUCHAR volatile Base;
    ULONG Mode;
    PUCHAR HostImage;                // channel lock
    ULONG ImageSize;
    StationList Waiting;             // outputs waiting in the host image
    USHORT Received;                 // data bits kept for the getters
    volatile USHORT Mask;
    StationList Accumulated;         // stations with new inputs, not yet delivered
    StationList Kind32;
    StationList Refetch;             // inputs to fetch at the next data indication
    USHORT Counter;
    VESK_SLAVE_DATA_ROUTINE Routine;
};
// Indexed by channel number; only some entry points check IsChannel before indexing.
DataState Channels[V6_MAX_CHANNELS];

// This acquire read pairs with the release writes in DataOpen and DataClose, so a non-null base is
// seen only after the fields DataOpen reset.
PUCHAR BaseOf(ULONG channel)
{
    return static_cast<PUCHAR>(ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&Channels[channel].Base)));
}

// Station n is bit n % 8 of byte n / 8; for example, station 13 is bit 5 of byte 1.
bool Listed(const StationList& list, ULONG station) { return (list[station / 8] >> (station % 8)) & 1; }
void Add(StationList& list, ULONG station) { list[station / 8] |= static_cast<UCHAR>(1u << (station % 8)); }
void Remove(StationList& list, ULONG station) { list[station / 8] &= static_cast<UCHAR>(~(1u << (station % 8))); }
void Clear(StationList& list) { RtlZeroMemory(list, STATION_LIST_SIZE); }
// Scans every byte, so the cost does not depend on how many stations are listed.
bool Empty(const StationList& list)
{
    for (ULONG i = 0; i < STATION_LIST_SIZE; ++i)
        if (list[i])
            return false;
    return true;
}

// ---- Slave table ----

struct SlaveArea {
    ULONG offset;
    ULONG length;
};

// Slave table entries are consecutive, SLAVE_ENTRY_SIZE bytes each.
ULONG EntryOffset(ULONG station) { return SLAVE_TABLE + station * SLAVE_ENTRY_SIZE; }

// Each entry holds two areas. The inputs have a 16-bit offset at +4 and a byte length at +1, and
// the outputs have an offset at +6 and a length at +3. Both come straight from the firmware, so
// they must pass InImage before any copy.
SlaveArea AreaOf(ULONG channel, PUCHAR base, ULONG station, bool output)
{
    const ULONG entry = EntryOffset(station);
    return output ? SlaveArea{vesk_read16(channel, base, entry + 6), vesk_read8(base, entry + 3)}
                  : SlaveArea{vesk_read16(channel, base, entry + 4), vesk_read8(base, entry + 1)};
}

bool InDataExchange(PUCHAR base, ULONG station)
{
    // The firmware's whole semaphore byte equals NOT_IN_DATA_EXCHANGE when the slave is out of
    // exchange; any other value counts as exchanging.
    return vesk_read8(base, EntryOffset(station) + SLAVE_FIRMWARE_SEMAPHORE) != NOT_IN_DATA_EXCHANGE;
}

// Whether `length` bytes at `offset` of the area lie in the image.
bool InImage(const DataState& s, const SlaveArea& area, ULONG extra = 0)
{
    // The sum is taken in 64 bits so a huge firmware offset cannot wrap past zero. Offset
    // 0xFFFFFFF0 plus length 0x20 gives 0x100000010, which fails the test instead of appearing
    // small.
    const ULONGLONG end = ULONGLONG(area.offset) + area.length + extra;
    return end <= s.ImageSize;
}

// The firmware's slave table points outside the image; with the channel lock held.
void OutsideImage(ULONG channel, ULONG station, const SlaveArea& area)
{
    DbgPrint("\nchannel %d: slave %d area [%d, %d) outside the process image of %d bytes", channel, station,
             area.offset, area.offset + area.length, Channels[channel].ImageSize);
    // Records a fatal error with the station as its detail value. Callers then return failure and
    // copy nothing.
    vesk_fatal_error(channel, VESK_FATAL_MODULE_DRIVER, VESK_FATAL_FILE_DATA, kFatalSlaveOutsideImage, station, "");
}

// ---- Semaphore ----

enum class Acquire { Acquired, Busy, NoData };

UCHAR WithHalf(UCHAR byte, ULONG shift, UCHAR value)
{
    // Replaces one direction's field of the semaphore byte and keeps the other direction's field,
    // so input and output arbitration share a byte without disturbing each other.
    return static_cast<UCHAR>((byte & ~(HALF_MASK << shift)) | (value << shift));
}

Acquire AcquireHalf(PUCHAR base, ULONG station, bool output, ULONG length)
{
    // Handshake for the host's half of a slave's semaphore. Out of exchange there is no
    // contention: the host holds at once, unless the area is empty (NoData). Exchanging with an
    // idle firmware half, the host requests, re-reads, and holds only if the firmware is still
    // idle or yielding. A host half left at HOST_WAITING by an earlier Busy lets a yielding
    // firmware hand over on the next call. Busy leaves the host half at HOST_WAITING, not
    // released.
    const ULONG shift = output ? OUTPUT_HALF_SHIFT : INPUT_HALF_SHIFT;
    const ULONG host = EntryOffset(station) + SLAVE_HOST_SEMAPHORE;
    const ULONG firmware = EntryOffset(station) + SLAVE_FIRMWARE_SEMAPHORE;
    auto setHost = [&](UCHAR value) { vesk_write8(base, host, WithHalf(vesk_read8(base, host), shift, value)); };
    const UCHAR byte = vesk_read8(base, firmware);
    if (byte == NOT_IN_DATA_EXCHANGE) {
        // NoData applies only out of exchange; an exchanging slave with an empty area still goes
        // through the handshake.
        if (length == 0)
            return Acquire::NoData;
        setHost(HOST_HOLDING);
        return Acquire::Acquired;
    }
    const UCHAR f = (byte >> shift) & HALF_MASK;
    if (f == FIRMWARE_IDLE) {
        setHost(HOST_REQUEST);
        // The re-read after the request catches a firmware that took the half between the first
        // read and the request.
        const UCHAR again = (vesk_read8(base, firmware) >> shift) & HALF_MASK;
        if (again == FIRMWARE_IDLE || again == FIRMWARE_YIELDING) {
            setHost(HOST_HOLDING);
            return Acquire::Acquired;
        }
        setHost(HOST_WAITING);
        return Acquire::Busy;
    }
    if (f == FIRMWARE_YIELDING && ((vesk_read8(base, host) >> shift) & HALF_MASK) == HOST_WAITING) {
        setHost(HOST_HOLDING);
        return Acquire::Acquired;
    }
    setHost(HOST_WAITING);
    return Acquire::Busy;
}

void ReleaseHalf(PUCHAR base, ULONG station, bool output)
{
    const ULONG host = EntryOffset(station) + SLAVE_HOST_SEMAPHORE;
    // Zero in the host's half is the released state; the other direction's half is kept.
    vesk_write8(base, host, WithHalf(vesk_read8(base, host), output ? OUTPUT_HALF_SHIFT : INPUT_HALF_SHIFT, 0));
}

// ---- Copies, with the channel lock held and the half acquired ----

// The slave's output area from the host image to the firmware's, as 16-bit
// words (an odd length takes one more byte while it is inside the image).
bool CopyOutputs(ULONG channel, PUCHAR base, ULONG station)
{
    DataState& s = Channels[channel];
    const SlaveArea area = AreaOf(channel, base, station, true);
    if (!InImage(s, area)) {
        OutsideImage(channel, station, area);
        return false;
    }
    // An odd length rounds up to whole words only while the extra byte is inside the image. With
    // offset 10, length 5 and an image of 16, 11 + 5 = 16 fits, so 3 words (6 bytes) are copied.
    // With an image of 15, 2 words are copied and the last byte goes separately.
    ULONG words = area.length / 2;
    if ((area.length & 1) && InImage(s, area, 1))
        ++words;
    vesk_copy16(base + PROCESS_IMAGE + area.offset, s.HostImage + area.offset, words);
    // Only the case where rounding up was refused reaches here; it writes the final byte on its
    // own.
    if (words * 2 < area.length)
        vesk_write8(base, PROCESS_IMAGE + area.offset + area.length - 1, s.HostImage[area.offset + area.length - 1]);
    return true;
}

bool CopyInputs(ULONG channel, PUCHAR base, ULONG station)
{
    DataState& s = Channels[channel];
    const SlaveArea area = AreaOf(channel, base, station, false);
    if (!InImage(s, area)) {
        OutsideImage(channel, station, area);
        return false;
    }
    // Inputs are copied byte by byte with the exact length, so no rounding is needed.
    vesk_read_bytes(base, PROCESS_IMAGE + area.offset, s.HostImage + area.offset, area.length);
    return true;
}

// What a station's transfer came to.
enum class Transfer { Done, Busy, Failed };

Transfer TryOutputs(ULONG channel, PUCHAR base, ULONG station)
{
    const SlaveArea area = AreaOf(channel, base, station, true);
    switch (AcquireHalf(base, station, true, area.length)) {
    case Acquire::NoData: return Transfer::Done;
    case Acquire::Busy: return Transfer::Busy;
    case Acquire::Acquired: break;
    }
    const bool copied = CopyOutputs(channel, base, station);
    ReleaseHalf(base, station, true);
    return copied ? Transfer::Done : Transfer::Failed;
}

Transfer TryInputs(ULONG channel, PUCHAR base, ULONG station)
{
    const SlaveArea area = AreaOf(channel, base, station, false);
    switch (AcquireHalf(base, station, false, area.length)) {
    case Acquire::NoData: return Transfer::Done;
    case Acquire::Busy: return Transfer::Busy;
    case Acquire::Acquired: break;
    }
    const bool copied = CopyInputs(channel, base, station);
    ReleaseHalf(base, station, false);
    return copied ? Transfer::Done : Transfer::Failed;
}

// Tries every station of the list once; the busy ones stay listed in
// `busy`. False when a copy failed (fatal error recorded).
template <class Try>
bool TryAll(const StationList& list, StationList& busy, Try&& tryOne)
{
    // Stations are tried in ascending order. A Failed result stops the loop at once, so later
    // stations are untried and `busy` holds only those found so far.
    for (ULONG station = 0; station < SLAVE_STATIONS; ++station) {
        if (!Listed(list, station))
            continue;
        switch (tryOne(station)) {
        case Transfer::Done: break;
        case Transfer::Busy: Add(busy, station); break;
        case Transfer::Failed: return false;
        }
    }
    return true;
}

// After one pause, the busy stations again, last first, each up to 12
// attempts in a row; those still busy stay in `busy`.
template <class Try>
bool Retry(StationList& busy, Try&& tryOne)
{
    // An empty list skips the pause entirely.
    if (Empty(busy))
        return true;
    vesk_delay(kRetryPauseUs);
    // `n-- > 0` counts from SLAVE_STATIONS - 1 down to 0. The attempts follow each other without a
    // pause, and a station that is Busy all 12 times stays in `busy`.
    for (ULONG n = SLAVE_STATIONS; n-- > 0;) {
        if (!Listed(busy, n))
            continue;
        for (ULONG attempt = 0; attempt < kRetryAttempts; ++attempt) {
            const Transfer t = tryOne(n);
            if (t == Transfer::Failed)
                return false;
            if (t == Transfer::Done) {
                Remove(busy, n);
                break;
            }
        }
    }
    return true;
}

// Writes the waiting outputs; with the channel lock held. Stations still
// busy stay in the waiting list for the next output update.
bool WriteWaitingLocked(ULONG channel)
{
    DataState& s = Channels[channel];
    PUCHAR base = BaseOf(channel);
    // Closed channel, no image or nothing waiting all count as success with nothing done.
    if (!base || !s.HostImage || Empty(s.Waiting))
        return true;
    StationList busy{};
    auto tryOne = [&](ULONG station) { return TryOutputs(channel, base, station); };
    // Retry runs only if TryAll did not fail. On failure, Waiting is left unchanged.
    const bool ok = TryAll(s.Waiting, busy, tryOne) && Retry(busy, tryOne);
    if (!ok)
        return false;
    // Outputs now in the image go on to the device where it has a sender (USB).
    for (ULONG station = 0; s.Routine && station < SLAVE_STATIONS; ++station)
        if (Listed(s.Waiting, station) && !Listed(busy, station))
            s.Routine(channel, station);
    // Stations written are dropped from Waiting and busy ones stay. On the Routine loop above,
    // only stations listed before this call and not busy now get the callback.
    RtlCopyMemory(s.Waiting, busy, STATION_LIST_SIZE);
    return true;
}

// ---- The firmware's data signal ----

// Fetches the inputs of the listed stations; with the channel lock held.
// Returns false on a fatal error; `given` gets the stations still busy.
bool FetchInputs(ULONG channel, PUCHAR base, const StationList& list, StationList& given)
{
    auto tryOne = [&](ULONG station) { return TryInputs(channel, base, station); };
    // `given` is cleared first, so it ends up holding only this call's busy stations.
    Clear(given);
    return TryAll(list, given, tryOne) && Retry(given, tryOne);
}

// A set mask bit suppresses only the notification, not the processing. With DATA_INDICATION in the
// mask, the indication still updates Accumulated but adds no 0x800.
ULONG NotifyUnlessMasked(USHORT mask, USHORT bit, ULONG notify) { return (mask & bit) ? 0 : notify; }

bool ProcessDataRegister(ULONG channel, PUCHAR base)
{
    DataState& s = Channels[channel];
    // Reads the firmware's data register once and handles each set bit in turn.
    const USHORT reg = vesk_read16(channel, base, DATA_REGISTER);
    if (reg & DATA_INVALID) {
        DbgPrint("\nchannel %d: data_update_data_buffer invalid data register [0x%08x]", channel, reg);
        // An invalid register is a fatal error (error 1, the register value). The register is left
        // uncleared and nothing else is handled.
        vesk_fatal_error(channel, VESK_FATAL_MODULE_DRIVER, VESK_FATAL_FILE_DATA, 1, reg, "");
        return false;
    }
    // The mask is read once, so all notifications of this register use the same mask even if
    // vesk_set_data_mask runs concurrently.
    const USHORT mask = s.Mask;
    ULONG notify = 0;
    if (reg & DATA_OUTPUT_CYCLE) {
        // Stored for vesk_get_data_info before the waiting outputs are written.
        s.Counter = vesk_read16(channel, base, DATA_CYCLE_COUNTER);
        if (!WriteWaitingLocked(channel))
            return false;
        notify |= NotifyUnlessMasked(mask, DATA_OUTPUT_CYCLE, 0x400);
    }
    if ((reg & DATA_INDICATION) && s.HostImage) {
        StationList list;
        // The firmware's new-input list is taken and zeroed in shared memory so the firmware can
        // set fresh bits. Stations still busy from the last indication are merged in from Refetch.
        vesk_read_bytes(base, DATA_NEW_INPUTS, list, sizeof list);
        const StationList zero{};
        vesk_write_bytes(base, DATA_NEW_INPUTS, zero, sizeof zero);
        for (ULONG i = 0; i < STATION_LIST_SIZE; ++i)
            list[i] |= s.Refetch[i];
        Clear(s.Refetch);
        StationList given;
        if (!FetchInputs(channel, base, list, given))
            return false;
        // Stops without delivering if the channel's base was cleared while fetching.
        if (!BaseOf(channel))
            return false;
        bool delivered = false;
        for (ULONG i = 0; i < STATION_LIST_SIZE; ++i) {
            // Fetched means listed and no longer busy. List byte 0x0F with given byte 0x04 puts
            // 0x0B into Accumulated and 0x04 into Refetch for the next indication.
            const UCHAR fetched = static_cast<UCHAR>(list[i] & ~given[i]);
            s.Accumulated[i] |= fetched;
            s.Refetch[i] |= given[i];
            delivered = delivered || fetched;
        }
        // The notification is raised only when at least one station's inputs were actually copied.
        if (delivered) {
            s.Received |= DATA_INDICATION;
            notify |= NotifyUnlessMasked(mask, DATA_INDICATION, 0x800);
        }
    }
    // This kind only produces a notification; nothing is stored for it.
    if (reg & DATA_KIND2)
        notify |= NotifyUnlessMasked(mask, DATA_KIND2, 0x2000);
    if (reg & DATA_KIND32) {
        StationList list;
        // The firmware's list is taken and zeroed like the new-input list, and merged into Kind32
        // until ResetDataState clears it.
        vesk_read_bytes(base, DATA_KIND32_LIST, list, sizeof list);
        const StationList zero{};
        vesk_write_bytes(base, DATA_KIND32_LIST, zero, sizeof zero);
        for (ULONG i = 0; i < STATION_LIST_SIZE; ++i)
            s.Kind32[i] |= list[i];
        s.Received |= DATA_KIND32;
        notify |= NotifyUnlessMasked(mask, DATA_KIND32, 0x1000);
    }
    // The register is cleared only after every bit was handled; the early failure returns leave it
    // set.
    vesk_write16(channel, base, DATA_REGISTER, 0);
    if (notify)
        vesk_notify(channel, notify, nullptr);
    // A second pass gives outputs still busy another chance after the register is cleared, on
    // every data signal, not only output cycles.
    return WriteWaitingLocked(channel);
}

// Any signal bit is accepted while the channel is open.
BOOLEAN DataAccept(ULONG channel, USHORT bit) { return BaseOf(channel) != nullptr; }

BOOLEAN DataProcess(ULONG channel, USHORT bit)
{
    // Bits other than SIGNAL_DATA_IND are reported handled with no work.
    if (bit != SIGNAL_DATA_IND)
        return TRUE;
    PUCHAR base = BaseOf(channel);
    if (!base)
        return FALSE;
    // The whole register handling runs under the channel lock, as the copy helpers require.
    vesk_lock(channel);
    const bool ok = ProcessDataRegister(channel, base);
    vesk_unlock(channel);
    if (!ok)
        DbgPrint("\nchannel %d: data_process_event_from_controller update data indications failed", channel);
    return ok;
}

// ---- Operations for other modules ----

void WriteWaitingOutputs(ULONG channel)
{
    if (!IsChannel(channel) || !BaseOf(channel))
        return;
    vesk_lock(channel);
    // The result is dropped; a failure was already recorded as a fatal error.
    WriteWaitingLocked(channel);
    vesk_unlock(channel);
}

void ResetDataState(ULONG channel)
{
    if (!IsChannel(channel))
        return;
    DataState& s = Channels[channel];
    vesk_lock(channel);
    Clear(s.Waiting);
    Clear(s.Accumulated);
    Clear(s.Kind32);
    Clear(s.Refetch);
    s.Received = 0;
    s.Counter = 0;
    if (PUCHAR base = BaseOf(channel)) {
        vesk_write16(channel, base, DATA_CYCLE_COUNTER, 0);
        vesk_write8(base, DATA_CLEARED_BYTE, 0);
    }
    vesk_unlock(channel);
}

ULONG AllocateImage(ULONG channel)
{
    DataState& s = Channels[channel];
    PUCHAR base = BaseOf(channel);
    if (!base)
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    // The image size is a 16-bit value from the firmware. The window check tests `window <
    // PROCESS_IMAGE` first, so `window - PROCESS_IMAGE` cannot wrap.
    const ULONG size = vesk_read16(channel, base, DATA_IMAGE_SIZE);
    const ULONG window = hw_shared_memory_length(channel);
    // The firmware's image must lie in the mapped window.
    if (window < PROCESS_IMAGE || size > window - PROCESS_IMAGE) {
        DbgPrint("\nchannel %d: allocation of image buffer failed", channel);
        DbgPrint("\nchannel %d: image of %d bytes beyond the shared memory of %d bytes", channel, size, window);
        return VESK_ERR_MEMORY_ALLOCATION_FAILED;
    }
    // A zero-size image still gets a 1-byte buffer, so a non-null HostImage marks an allocated
    // image; ImageSize 0 then makes InImage reject every non-empty area.
    auto* image = static_cast<PUCHAR>(vesk_alloc(size ? size : 1));
    if (!image) {
        DbgPrint("\nchannel %d: allocation of image buffer failed", channel);
        return VESK_ERR_MEMORY_ALLOCATION_FAILED;
    }
    RtlZeroMemory(image, size ? size : 1);
    // Both images are zeroed before HostImage is published under the lock, so copies never see
    // stale data.
    vesk_fill(base + PROCESS_IMAGE, size, 0);
    vesk_lock(channel);
    s.HostImage = image;
    s.ImageSize = size;
    Clear(s.Refetch);
    vesk_write16(channel, base, DATA_CLEARED_WORD, 0);
    vesk_write8(base, DATA_CLEARED_BYTE, 0);
    vesk_unlock(channel);
    return VESK_OK;
}

void FreeImage(ULONG channel)
{
    DataState& s = Channels[channel];
    vesk_lock(channel);
    // Detaches the image under the lock and zeroes and frees it after unlocking. Lock holders see
    // either the whole image or none.
    PUCHAR image = s.HostImage;
    const ULONG size = s.ImageSize;
    s.HostImage = nullptr;
    s.ImageSize = 0;
    vesk_unlock(channel);
    if (image) {
        RtlZeroMemory(image, size);
        vesk_free(image);
    }
}

// ---- Module table ----

void DataOpen(ULONG channel, ULONG mode, PUCHAR base)
{
    DataState& s = Channels[channel];
    // Resets the whole state, including Mask, but keeps Routine across reopening. Any leftover
    // image is freed after unlocking, and Base is published last with release ordering.
    vesk_lock(channel);
    PUCHAR image = s.HostImage;
    const VESK_SLAVE_DATA_ROUTINE routine = s.Routine;
    s = DataState{};
    s.Mode = mode;
    s.Routine = routine;
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&s.Base), base);
    vesk_unlock(channel);
    if (image)
        vesk_free(image);
}

void DataClose(ULONG channel)
{
    // Base is cleared first so that BaseOf callers see the channel closed before its image goes
    // away.
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&Channels[channel].Base), nullptr);
    FreeImage(channel);
}

void DataInit() {}

// The initializer of Module lists the four tables in this field order.
struct DataModule {
    VESK_MODULE_TABLE Table;
    VESK_CHANNEL_OPS Channel;
    VESK_HANDSHAKE_OPS Handshake;
    VESK_DATA_OPS Data;
};
// Declared ahead because Module's table refers to it.
PVOID DataQuery(ULONG interfaceNumber);
const DataModule Module{{DataQuery, DataInit},
                        {DataOpen, DataClose},
                        {DataAccept, DataProcess},
                        {WriteWaitingOutputs, ResetDataState, AllocateImage, FreeImage}};
PVOID DataQuery(ULONG interfaceNumber)
{
    // Returns a pointer into the constant Module for each known interface and nullptr for any
    // other number; const_cast fits the PVOID return.
    switch (interfaceNumber) {
    case VESK_IF_TABLE: return const_cast<DataModule*>(&Module);
    case VESK_IF_CHANNEL: return const_cast<VESK_CHANNEL_OPS*>(&Module.Channel);
    case VESK_IF_HANDSHAKE: return const_cast<VESK_HANDSHAKE_OPS*>(&Module.Handshake);
    case VESK_IF_DATA: return const_cast<VESK_DATA_OPS*>(&Module.Data);
    default: return nullptr;
    }
}

// The check of the getters, read, write and data mask.
ULONG Check(ULONG channel, const void* pointer)
{
    // The order of the tests decides which error a caller gets. For example, a null pointer on a
    // closed channel reports VESK_ERR_INVALID_POINTER, not VESK_ERR_CHANNEL_NOT_IN_USE.
    if (!IsChannel(channel)) {
        DbgPrint("\nchannel %d: not valid", channel);
        return VESK_ERR_INVALID_CHANNEL;
    }
    if (vesk_exception_check(channel)) {
        DbgPrint("\nchannel %d: exception thrown", channel);
        return VESK_ERR_FATAL_ERROR;
    }
    if (Channels[channel].Mode >= kModes) {
        DbgPrint("\nchannel %d: mode does not support function", channel);
        return VESK_ERR_MODE_NOT_SUPPORTED;
    }
    if (!pointer) {
        DbgPrint("\nchannel %d: invalid pointer value", channel);
        return VESK_ERR_INVALID_POINTER;
    }
    if (!BaseOf(channel)) {
        DbgPrint("\nchannel %d: not in use", channel);
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    }
    return VESK_OK;
}

// The user's write after its checks, with the channel lock held; true when
// the outputs wait for the firmware.
ULONG WriteLocked(ULONG channel, PUCHAR base, ULONG station, ULONG offset, ULONG length, const UCHAR* data,
                  bool* waiting)
{
    DataState& s = Channels[channel];
    // The host image is always written when the area is valid. Busy lists the station in Waiting
    // and leaves the firmware image for WriteWaitingLocked. Acquired writes both images and
    // releases the half. NoData copies nothing.
    if (!s.HostImage)
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    const SlaveArea area = AreaOf(channel, base, station, true);
    const Acquire a = AcquireHalf(base, station, true, area.length);
    if (a == Acquire::NoData)
        return VESK_OK;
    if (!InImage(s, area)) {
        if (a == Acquire::Acquired)
            ReleaseHalf(base, station, true);
        OutsideImage(channel, station, area);
        return VESK_ERR_INVALID_POINTER;
    }
    RtlCopyMemory(s.HostImage + area.offset + offset, data, length);
    // A Busy half is not released here, so the host stays at HOST_WAITING until a later transfer
    // takes it.
    if (a == Acquire::Busy) {
        Add(s.Waiting, station);
        *waiting = true;
        return VESK_OK;
    }
    vesk_write_bytes(base, PROCESS_IMAGE + area.offset + offset, data, length);
    Remove(s.Waiting, station);
    ReleaseHalf(base, station, true);
    return VESK_OK;
}

} // namespace

void vesk_data_register()
{
    // Zeroes every channel, so all start closed with no image, before the module table is
    // registered.
    for (DataState& s : Channels)
        s = DataState{};
    vesk_register_module(&Module.Table, VESK_MODULE_DATA);
}

ULONG vesk_read_slave_data(ULONG channel, ULONG address, ULONG offset, PULONG length, PUCHAR buffer)
{
    if (ULONG result = Check(channel, buffer))
        return result;
    // The station is checked after the flag is stripped, so 0x80 + n is accepted for any valid
    // station n.
    const ULONG station = address & ~kOutputAddressFlag;
    if (station >= SLAVE_STATIONS) {
        DbgPrint("\nchannel %d: invalid slave address %x", channel, station);
        return VESK_ERR_INVALID_SLAVE_ADDRESS;
    }
    if (!length) {
        DbgPrint("\nchannel %d: invalid pointer value", channel);
        return VESK_ERR_INVALID_POINTER;
    }
    PUCHAR base = BaseOf(channel);
    if (!InDataExchange(base, station)) {
        DbgPrint("\nchannel %d: slave not in cyclic data exchange", channel);
        return vesk_slave_not_in_data_exchange;
    }
    const SlaveArea area = AreaOf(channel, base, station, (address & kOutputAddressFlag) != 0);
    // An offset at or past the area length fails, so an area of length 0 can never be read.
    if (offset >= area.length) {
        DbgPrint("\nchannel %d: invalid data offset %d Bytes", channel, offset);
        return VESK_ERR_INVALID_DATA_OFFSET;
    }
    // The length is clipped to the area: length 8, offset 6 and *length 10 give 2. Earlier errors
    // leave *length as given; failures under the lock set it to 0.
    if (*length > area.length - offset)
        *length = area.length - offset;
    DataState& s = Channels[channel];
    vesk_lock(channel);
    ULONG result = VESK_OK;
    if (!s.HostImage) {
        result = VESK_ERR_CHANNEL_NOT_IN_USE;
    } else if (!InImage(s, area)) {
        OutsideImage(channel, station, area);
        result = VESK_ERR_INVALID_POINTER;
    } else {
        // Reads come only from the host image, without taking the semaphore.
        RtlCopyMemory(buffer, s.HostImage + area.offset + offset, *length);
    }
    vesk_unlock(channel);
    if (result != VESK_OK)
        *length = 0;
    return result;
}

ULONG vesk_write_slave_data(ULONG channel, ULONG station, ULONG offset, ULONG length, const UCHAR* data)
{
    if (ULONG result = Check(channel, data))
        return result;
    if (station >= SLAVE_STATIONS) {
        DbgPrint("\nchannel %d: invalid slave address = %d", channel, station);
        return VESK_ERR_INVALID_SLAVE_ADDRESS;
    }
    PUCHAR base = BaseOf(channel);
    if (!base)
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    // Every size and offset error below is reported only while the slave is exchanging; otherwise
    // the write is dropped with VESK_OK.
    const bool exchanging = InDataExchange(base, station);
    const ULONG outputs = AreaOf(channel, base, station, true).length;
    if (length == 0) {
        if (!exchanging)
            return VESK_OK;
        DbgPrint("\nchannel %d: invalid data size %d Bytes", channel, length);
        return VESK_ERR_INVALID_DATA_SIZE;
    }
    // Offset 0 passes even when the output length is 0; the length test below then rejects the
    // write.
    if (offset != 0 && offset >= outputs) {
        if (!exchanging)
            return VESK_OK;
        DbgPrint("\nchannel %d: invalid data offset %d Bytes", channel, offset);
        return VESK_ERR_INVALID_DATA_OFFSET;
    }
    // Compared without overflow: offset is below the output length here.
    if (length > outputs || offset > outputs - length) {
        if (!exchanging)
            return VESK_OK;
        DbgPrint("\nchannel %d: max. size of output data unit %d Bytes offset %d", channel, outputs, offset);
        DbgPrint("\nchannel %d: invalid data size %d Bytes", channel, length);
        return VESK_ERR_INVALID_DATA_SIZE;
    }
    bool waiting = false;
    vesk_lock(channel);
    const ULONG result = WriteLocked(channel, base, station, offset, length, data, &waiting);
    // Routine is read under the lock and called after unlocking.
    const VESK_SLAVE_DATA_ROUTINE routine = Channels[channel].Routine;
    vesk_unlock(channel);
    if (result != VESK_OK)
        return result;
    if (waiting) {
        // The firmware holds the outputs: ask for its output-update event.
        vesk_set_event_mask(channel, vesk_read32(channel, base, EVENT_MASK) & ~EVENT_KIND_OUTPUT_UPDATE);
    } else if (routine && exchanging) {
        routine(channel, station);
    }
    return VESK_OK;
}

ULONG vesk_get_data_ind(ULONG channel, PUCHAR list16)
{
    if (ULONG result = Check(channel, list16))
        return result;
    DataState& s = Channels[channel];
    PUCHAR base = BaseOf(channel);
    ULONG result = vesk_no_data_ind_received;
    vesk_lock(channel);
    // Two sources. First, stations gathered by ProcessDataRegister, handed over once and cleared.
    // Second, while DATA_INDICATION is masked and nothing is gathered, the firmware's list is read
    // directly, clearing only that register bit. This second path fetches no inputs into the host
    // image.
    if (s.Received & DATA_INDICATION) {
        RtlCopyMemory(list16, s.Accumulated, STATION_LIST_SIZE);
        Clear(s.Accumulated);
        s.Received &= ~DATA_INDICATION;
        result = vesk_data_ind_received;
    } else if ((s.Mask & DATA_INDICATION) && base) {
        const USHORT reg = vesk_read16(channel, base, DATA_REGISTER);
        if (reg & DATA_INDICATION) {
            vesk_read_bytes(base, DATA_NEW_INPUTS, list16, STATION_LIST_SIZE);
            const StationList zero{};
            vesk_write_bytes(base, DATA_NEW_INPUTS, zero, sizeof zero);
            vesk_write16(channel, base, DATA_REGISTER, reg & ~DATA_INDICATION);
            result = vesk_data_ind_received;
        }
    }
    vesk_unlock(channel);
    return result;
}

ULONG vesk_get_data_info(ULONG channel, PUSHORT counter, PULONG value1, PULONG value2)
{
    // Passing nullptr when any pointer is null makes Check report VESK_ERR_INVALID_POINTER.
    if (ULONG result = Check(channel, counter && value1 && value2 ? counter : nullptr))
        return result;
    vesk_lock(channel);
    *counter = Channels[channel].Counter;
    vesk_unlock(channel);
    *value1 = 0;
    *value2 = 0;
    return VESK_OK;
}

ULONG vesk_set_data_mask(ULONG channel, USHORT mask)
{
    // Check needs a non-null pointer; the local `dummy` only satisfies it.
    const USHORT dummy = 0;
    if (ULONG result = Check(channel, &dummy))
        return result;
    // Stored without the lock, into the volatile Mask that ProcessDataRegister reads once per
    // register.
    Channels[channel].Mask = mask;
    if (PUCHAR base = BaseOf(channel))
        vesk_write16(channel, base, DATA_MASK, mask);
    return VESK_OK;
}

ULONG vesk_set_slave_data_routine(ULONG channel, VESK_SLAVE_DATA_ROUTINE routine)
{
    // Only the channel number is checked, so a routine can be set before the channel is opened.
    // DataOpen keeps it.
    if (!IsChannel(channel))
        return VESK_ERR_INVALID_CHANNEL;
    Channels[channel].Routine = routine;
    return VESK_OK;
}

} // namespace ristel
