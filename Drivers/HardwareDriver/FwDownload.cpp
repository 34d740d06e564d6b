// The firmware step of board creation: the classic download of PC Card and
// PCI boards through the bootblock's command block (boot and update-loader
// images straight into DPRAM, then the firmware's records, each acknowledged
// with its sum within 25 s), and the flash download of PRO boards (a 128-byte
// version block compared, 2048-byte chunks from 0xC08000, finish, full then
// partial CRC-16). Names come from the installation key and are plain file
// names in the firmware folder. Firmware problems never stop the creation;
// they are kept as the board's Status (2, 15, 16).
#include "Drivers/HardwareDriver/Driver.h"
#include "Drivers/Ristel/DriverRegistry.h"
#include "Drivers/Ristel/FirmwareFile.h"

#include <cstring>

namespace tavlon {
namespace {

// Root of the registry path for firmware names. FamilyKeyPath appends the family subkey to it, and
// the firmware values are read from that key.
constexpr WCHAR kInstallationKey[] = u"\\Registry\\Machine\\SOFTWARE\\Corvane\\PROFIBUS\\RTS\\";
// ReadName allocates a name buffer of this many WCHARs only when the UNICODE_STRING has none yet.
// A buffer kept in FirmwarePath is therefore reused on later reads.
constexpr ULONG kPathChars = 256;   // 512 bytes per kept name

// Classic command block.
constexpr ULONG CB_DATA = 256;
// DPRAM offsets of the classic command block. PassFirmwareRecords writes the record bytes at
// CB_DATA first, then these words and the data flag, clears CB_ACK, and writes the command byte
// last.
constexpr ULONG CB_COMMAND = 2016;
constexpr ULONG CB_WORD1 = 2018;
constexpr ULONG CB_WORD2 = 2022;
constexpr ULONG CB_LENGTH = 2026;
constexpr ULONG CB_DATA_FLAG = 2028;
// The host clears this byte before each command. WaitAcknowledge only waits for it to become
// non-zero, and callers then require it to read exactly 1.
constexpr ULONG CB_ACK = 2032;
// The board writes a 16-bit sum here, which must equal DataSum over the bytes of the data record
// just sent.
constexpr ULONG CB_SUM = 2034;
constexpr ULONG CB_DATA_RECORD_WORD = 0x00120100;
constexpr UCHAR CB_CMD_DATA = 1;
constexpr UCHAR CB_CMD_START = 3;
// Applies to each acknowledgement wait separately, not to the whole download.
constexpr ULONG CB_ACK_TIMEOUT_MS = 25000;
// The update loader goes into the DPRAM window starting at byte 2048 with base address 0x80000.
// The boot image goes to window 0 with base 0.
constexpr ULONG UPDATE_LOADER_BASE = 0x80000;
constexpr ULONG UPDATE_LOADER_WINDOW = 2048;
// A marker is looked for only at positions where it fits completely within the first 2816 bytes,
// or within the whole file if that is smaller.
constexpr ULONG VERSION_SEARCH_BYTES = 2816;
constexpr ULONG VERSION_TEXT_MAX = 255;
// Size bound passed to firmware_load_file for the three classic files and for the PRO version
// compare.
constexpr ULONG MAX_CLASSIC_FILE = 16 * 1024 * 1024;   // any firmware file read whole

// PRO flash command block.
constexpr ULONG PRO_COMMAND = 30;
// PRO command block fields. The command word sits at 30, while status, subcommand, offset, length
// and chunk data follow from 320 on.
constexpr ULONG PRO_STATUS = 320;
constexpr ULONG PRO_SUBCOMMAND = 322;
constexpr ULONG PRO_OFFSET = 324;
constexpr ULONG PRO_LENGTH = 328;
constexpr ULONG PRO_DATA = 332;
constexpr USHORT PRO_CMD_WRITE = 4;
constexpr USHORT PRO_CMD_CHECKSUM = 9;
// Flash address of the first chunk; chunk k goes to 0xC08000 + 2048 * k, so the third chunk starts
// at 0xC09000.
constexpr ULONG PRO_FLASH_BASE = 0xC08000;
constexpr ULONG PRO_CHUNK = 2048;
// The version block in a PRO file starts at byte 512, so the file must hold at least 512 plus the
// block size to be compared.
constexpr ULONG PRO_VERSION_OFFSET = 512;
// ProCommand checks the command word once per 1 ms delay, so it waits at least about one second
// before giving up.
constexpr ULONG PRO_POLLS = 1000;

void DelayMs(ULONG ms)
{
    LARGE_INTEGER interval;
    // A negative interval is relative time in 100 ns units, so 20 ms becomes -200000.
    interval.QuadPart = -LONGLONG(ms) * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Board types without a subkey give nullptr. FamilyKeyPath then fails, and that ends the firmware
// step for the board.
const WCHAR* FamilySubkey(ULONG type)
{
    switch (type) {
    case TYPE_KOLMACARD_2: return u"KOLMAcard-2";
    case TYPE_KOLMAPCI: return u"KOLMApci";
    case TYPE_KOLMAPRO_PCI: return u"KolmaProPci";
    case TYPE_KOLMAPRO_PCI_E: return u"KolmaProPciE";
    case TYPE_KOLMAPRO_PC104: return u"KolmaProPc104";
    default: return nullptr;
    }
}

// Any mode other than DP slave or analyzer selects the generic firmware value.
const WCHAR* ClassicFirmwareValue(ULONG mode)
{
    return mode == OPERATION_MODE_DP_SLAVE ? u"DPSFirmware" : mode == OPERATION_MODE_ANALYZER ? u"AnalyzerFirmware"
                                                                                              : u"Firmware";
}

const WCHAR* ProFirmwareValue(ULONG mode)
{
    // Any mode other than DP master or FMS master selects the slave firmware value.
    return mode == OPERATION_MODE_DP_MASTER ? u"DpFdlFirmware" : mode == OPERATION_MODE_FMS_MASTER ? u"FmsFirmware"
                                                                                                 : u"DPSFirmware";
}

// "\Registry\...\RTS\<subkey>", terminated.
bool FamilyKeyPath(ULONG type, WCHAR (&path)[128])
{
    const WCHAR* sub = FamilySubkey(type);
    if (!sub)
        return false;
    ULONG n = 0;
    // Each copy stops at 127 characters, which leaves room for the terminator. A longer path is
    // cut short rather than refused.
    for (const WCHAR* p = kInstallationKey; *p && n + 1 < 128; ++p)
        path[n++] = *p;
    for (const WCHAR* p = sub; *p && n + 1 < 128; ++p)
        path[n++] = *p;
    path[n] = 0;
    return true;
}

// The buffer is allocated here even if the registry read then fails, so callers free it whenever
// Buffer is non-null.
NTSTATUS ReadName(const WCHAR* keyPath, const WCHAR* value, UNICODE_STRING* name)
{
    if (!name->Buffer) {
        name->Buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, kPathChars * sizeof(WCHAR), DRIVER_POOL_TAG));
        if (!name->Buffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        name->MaximumLength = kPathChars * sizeof(WCHAR);
    }
    name->Length = 0;
    return RegistryReadString(keyPath, value, name);
}

void SetFirmwareStatus(CtrlExt* c, ULONG status)
{
    // The status is kept in the extension and also written to the board's configuration in the
    // registry. The failure is recorded while creation goes on.
    c->FirmwareStatus = status;
    RegistrySetBoardConfigStatus(static_cast<USHORT>(c->BoardNumber), status);
}

void LogLoadFailure(const char* what, FIRMWARE_LOAD_RESULT result, const FIRMWARE_LOAD_DETAIL& detail)
{
    // The load result is printed as the step number at which reading stopped.
    DbgPrint("\nTavlon/loadFirmware() - %s - can not read firmware file, step %d Status=0x%x Length=0x%x", what,
             int(result), detail.Status, detail.Length);
}

// ---- Version compare (classic) ----

// The version text of the file: a marker in its first bytes and what follows
// up to a NUL; bounded by the file and by 255 bytes.
bool FileVersionText(const FIRMWARE_FILE& file, const UCHAR** text, ULONG* length)
{
    // Markers are tried in this order. The second contains the third at its end, so a file
    // carrying the second gets its text starting at the longer marker.
    static const char* const markers[] = {"PROFIBUS FIRMWARE", "KOLMAboard/KOLMA104", "KOLMA104"};
    const ULONG searched = file.Size < VERSION_SEARCH_BYTES ? file.Size : VERSION_SEARCH_BYTES;
    for (const char* marker : markers) {
        const ULONG m = ULONG(strlen(marker));
        for (ULONG at = 0; at + m <= searched; ++at) {
            if (memcmp(file.Data + at, marker, m) != 0)
                continue;
            ULONG n = 0;
            // The text includes the marker and ends at the first NUL, the end of the file or 255
            // bytes. For example, a marker at 100 in a 300-byte file with no NUL gives 200 bytes.
            while (n < VERSION_TEXT_MAX && at + n < file.Size && file.Data[at + n])
                ++n;
            *text = file.Data + at;
            *length = n;
            return true;
        }
    }
    return false;
}

// The board's text at 192 begins with the file's version text; the board
// text has at most 64 bytes, so a longer file text never matches.
bool BoardRunsVersion(CtrlExt* c, const UCHAR* text, ULONG length)
{
    DelayMs(20);
    if (length > dpram::BB_FIRMWARE_TEXT_SIZE)
        return false;
    for (ULONG i = 0; i < length; ++i)
        if (DpramRead8(c, dpram::BB_FIRMWARE_TEXT + i) != text[i])
            return false;
    return true;
}

// ---- Classic download ----

bool WaitAcknowledge(CtrlExt* c)
{
    // One deadline covers one acknowledgement, polled every 1 ms. A true result only means the
    // byte became non-zero.
    Deadline deadline(CB_ACK_TIMEOUT_MS);
    while (!DpramRead8(c, CB_ACK)) {
        if (deadline.Expired())
            return false;
        DelayMs(1);
    }
    return true;
}

USHORT DataSum(const UCHAR* data, ULONG length)
{
    USHORT sum = 0;
    // The sum wraps modulo 65536; for example, 300 bytes of 0xFF give 76500 - 65536 = 10964.
    for (ULONG i = 0; i < length; ++i)
        sum = USHORT(sum + data[i]);
    return sum;
}

bool LoadImage(CtrlExt* c, const FIRMWARE_FILE& file, ULONG windowOffset, ULONG baseAddress)
{
    // Wraps the mapped DPRAM and its usable size so that sbn_load_memory can place the image at
    // windowOffset for baseAddress.
    SBN_MEMORY memory{c->Dpram, c->UsableSize};
    return sbn_load_memory(&memory, file.Data, file.Size, windowOffset, baseAddress);
}

bool PassFirmwareRecords(CtrlExt* c, const FIRMWARE_FILE& file)
{
    const UCHAR* cursor = file.Data;
    ULONG remaining = file.Size;
    SBN_RECORD_HEADER header;
    const UCHAR* data;
    USHORT sum;
    // The file header must parse before any record is read; only the records after it reach the
    // board.
    if (!sbn_read_header(&cursor, &remaining, &header, &data, &sum))
        return false;
    bool waitFirst = true;
    bool afterData = false;
    USHORT lastSum = 0;
    bool haveStart = false;
    ULONG startAddress = 0;
    for (;;) {
        if (!sbn_read_record(&cursor, &remaining, &header, &data, &sum))
            return false;
        // Each wait happens after the next record has been parsed but before it is written. The
        // first wait expects the board's answer to the program marker that ClassicDownload wrote.
        // After a data record, the board's sum must also match the sum of the bytes sent.
        if (waitFirst || afterData) {
            if (!WaitAcknowledge(c) || DpramRead8(c, CB_ACK) != 1)
                return false;
            if (afterData && DpramRead16(c, CB_SUM) != lastSum)
                return false;
        }
        waitFirst = false;
        afterData = false;
        if (header.Type == SBN_TYPE_DATA) {
            // An oversized record is refused before any of its bytes are copied into the command
            // block.
            if (header.Length > SBN_MAX_RECORD_LENGTH_V5)
                return false;
            for (ULONG i = 0; i < header.Length; ++i)
                DpramWrite8(c, CB_DATA + i, data[i]);
            DpramWrite32(c, CB_WORD1, CB_DATA_RECORD_WORD);
            DpramWrite32(c, CB_WORD2, header.Address);
            DpramWrite16(c, CB_LENGTH, header.Length);
            DpramWrite8(c, CB_DATA_FLAG, 1);
            // CB_ACK is cleared before the command byte is written, so the next wait can only see
            // an answer to this command.
            DpramWrite8(c, CB_ACK, 0);
            DpramWrite8(c, CB_COMMAND, CB_CMD_DATA);
            lastSum = DataSum(data, header.Length);
            afterData = true;
        } else if (header.Type == SBN_TYPE_START) {
            // An odd start address refuses the file. A later start record replaces an earlier one.
            if (header.Address & 1)
                return false;
            startAddress = header.Address;
            haveStart = true;
        } else if (header.Type == SBN_TYPE_END) {
            // Records after the end record are not read.
            break;
        } else {
            return false;
        }
    }
    if (!haveStart)
        return false;
    // The start command uses the same order as a data record: address in word 1, a 1 byte in word
    // 2, clear CB_ACK, then the command. It ends with one final acknowledgement.
    DpramWrite32(c, CB_WORD1, startAddress);
    DpramWrite8(c, CB_WORD2, 1);
    DpramWrite8(c, CB_ACK, 0);
    DpramWrite8(c, CB_COMMAND, CB_CMD_START);
    return WaitAcknowledge(c) && DpramRead8(c, CB_ACK) == 1;
}

bool ClassicDownload(CtrlExt* c)
{
    // Slot 0 holds the firmware, slot 1 the update loader and slot 2 the boot image, following the
    // value order in ClassicFirmwareStep. Loading stops at the first failure, and the loop at the
    // end frees only the files that were read.
    FIRMWARE_FILE files[3]{};
    FIRMWARE_LOAD_DETAIL detail{};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        FIRMWARE_LOAD_RESULT r = firmware_load_file(&c->FirmwarePath[i], MAX_CLASSIC_FILE, FALSE, &files[i], &detail);
        if (r != FIRMWARE_LOAD_OK) {
            LogLoadFailure("download", r, detail);
            ok = false;
        }
    }
    if (ok)
        ok = LoadImage(c, files[2], 0, 0) && LoadImage(c, files[1], UPDATE_LOADER_WINDOW, UPDATE_LOADER_BASE);
    if (ok) {
        // Command and acknowledge bytes are cleared and 20 ms pass before the program marker is
        // written. The first record wait then depends on the board reacting to that marker.
        DpramWrite8(c, CB_COMMAND, 0);
        DpramWrite8(c, CB_ACK, 0);
        DelayMs(20);
        DpramWrite32(c, dpram::HDR_HOST_WORD, dpram::MARKER_PROG);
        ok = PassFirmwareRecords(c, files[0]);
    }
    for (FIRMWARE_FILE& f : files)
        if (f.Data)
            firmware_free_file(&f);
    return ok;
}

// Equal versions (no download); a file that cannot be read counts as equal.
bool ClassicVersionsEqual(CtrlExt* c)
{
    FIRMWARE_FILE file{};
    FIRMWARE_LOAD_DETAIL detail{};
    FIRMWARE_LOAD_RESULT r = firmware_load_file(&c->FirmwarePath[0], MAX_CLASSIC_FILE, FALSE, &file, &detail);
    if (r != FIRMWARE_LOAD_OK) {
        LogLoadFailure("compare", r, detail);
        SetFirmwareStatus(c, BOARD_STATUS_FIRMWARE_NOT_FOUND);
        return true;
    }
    const UCHAR* text;
    ULONG length;
    // A file without a marker, or one whose text does not match the board, counts as unequal, so
    // the download goes ahead.
    bool equal = FileVersionText(file, &text, &length) && BoardRunsVersion(c, text, length);
    firmware_free_file(&file);
    return equal;
}

void ModeFromRunningFirmware(CtrlExt* c)
{
    DelayMs(20);
    // The array is zeroed and one byte longer than the board text, so strstr always finds a
    // terminator.
    char text[dpram::BB_FIRMWARE_TEXT_SIZE + 1]{};
    for (ULONG i = 0; i < dpram::BB_FIRMWARE_TEXT_SIZE; ++i) {
        text[i] = static_cast<char>(DpramRead8(c, dpram::BB_FIRMWARE_TEXT + i));
        if (!text[i])
            break;
    }
    // The FMS/DP checks come before "DPS". If no pattern matches, the configured mode stays as it
    // was.
    if (strstr(text, "FMS/DPV1") || strstr(text, "DP/FMS"))
        c->Config.OperationMode = OPERATION_MODE_DP_FMS_MASTER;
    else if (strstr(text, "DPS"))
        c->Config.OperationMode = OPERATION_MODE_DP_SLAVE;
    else if (strstr(text, "Analyzer"))
        c->Config.OperationMode = OPERATION_MODE_ANALYZER;
}

ULONG FirmwareFlagMode(PCWSTR boardKeyPath)
{
    ULONG flag = 0;
    RegistryReadDWord(boardKeyPath, u"FirmwareFlag", &flag, 0);
    // Flag 1 gives 2, meaning download without comparing. Flag 2 gives 0, meaning never download.
    // Any other value, including the default 0, gives 1, meaning download only when the versions
    // differ.
    return flag == 1 ? 2 : flag == 2 ? 0 : 1;
}

void ClassicFirmwareStep(CtrlExt* c, PCWSTR boardKeyPath)
{
    const ULONG mode = c->Config.OperationMode;
    // The mode is taken from the running firmware first, because ClassicFirmwareValue below
    // chooses the firmware value from the updated mode.
    if (mode == OPERATION_MODE_FMS_MASTER || mode > OPERATION_MODE_DP_MASTER)
        ModeFromRunningFirmware(c);
    WCHAR key[128];
    if (!FamilyKeyPath(c->Config.BoardType, key))
        return;
    const WCHAR* values[3] = {ClassicFirmwareValue(c->Config.OperationMode), u"UpdateLoader", u"Boot"};
    for (int i = 0; i < 3; ++i) {
        // Value i fills FirmwarePath[i], matching the slots that ClassicDownload expects.
        NTSTATUS status = ReadName(key, values[i], &c->FirmwarePath[i]);
        // No firmware package installed for the family at all: the board keeps
        // what it runs; that is not a registry fault.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
            DbgPrint("\nTavlon/loadFirmware() - no firmware installed for this board family");
            return;
        }
        // After a registry fault the names are emptied, and execution still continues to the flag
        // check below.
        if (!NT_SUCCESS(status)) {
            SetFirmwareStatus(c, BOARD_STATUS_FIRMWARE_REGISTRY_ERROR);
            for (UNICODE_STRING& s : c->FirmwarePath)
                s.Length = 0;
            break;
        }
    }
    c->FirmwareFlagMode = FirmwareFlagMode(boardKeyPath);
    if (c->FirmwareFlagMode == 0)
        return;
    if (c->FirmwareFlagMode == 1 && ClassicVersionsEqual(c))
        return;
    // holdReset follows every download attempt, whether it succeeded or not. It is skipped when
    // the flag or equal versions end the step early.
    if (!ClassicDownload(c))
        SetFirmwareStatus(c, BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR);
    holdReset(c);
}

// ---- PRO flash ----

bool ProFileName(CtrlExt* c, UNICODE_STRING* name, NTSTATUS* status)
{
    WCHAR key[128];
    // No subkey means nothing is allocated and the status is reported as a missing name.
    if (!FamilyKeyPath(c->Config.BoardType, key)) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return false;
    }
    *status = ReadName(key, ProFirmwareValue(c->Config.OperationMode), name);
    return NT_SUCCESS(*status);
}

const char* ProStatusName(SHORT status)
{
    // Codes -4 to -10 get a name. Any other value gives nullptr, and ProChunks then goes on to the
    // next chunk.
    switch (status) {
    case -4: return "ERR_INVALID_LENGTH";
    case -5: return "ERR_INVALID_OFFSET";
    case -6: return "ERR_FLASH_ERASE_ERROR";
    case -7: return "ERR_FLASH_WRITE_ERROR";
    case -8: return "ERR_FLASH_READ_ERROR";
    case -9: return "ERR_CHECK_SUM_ERROR";
    case -10: return "ERR_INVALID_PROGRAM_TYPE";
    default: return nullptr;
    }
}

// Writes the command and polls for the bootblock to clear it.
bool ProCommand(CtrlExt* c, USHORT command)
{
    DpramWrite16(c, PRO_COMMAND, command);
    // The first check comes after a 1 ms delay, never immediately after the write.
    for (ULONG i = 0; i < PRO_POLLS; ++i) {
        DelayMs(1);
        if (!DpramRead16(c, PRO_COMMAND))
            return true;
    }
    DbgPrint("\nTavlon/pb_pro_download_firmware() - leave - Status=ERR_NO_CONTROLLER_SIGNAL_ACK");
    return false;
}

SHORT ProStatus(CtrlExt* c) { return static_cast<SHORT>(DpramRead16(c, PRO_STATUS)); }

bool ProChunks(CtrlExt* c, const FIRMWARE_FILE& image)
{
    for (ULONG done = 0; done < image.Size;) {
        // The last chunk is the remainder. For example, a 5000-byte image is sent as 2048, 2048
        // and 904 bytes at 0xC08000, 0xC08800 and 0xC09000.
        const ULONG length = image.Size - done < PRO_CHUNK ? image.Size - done : PRO_CHUNK;
        DpramWrite32(c, PRO_OFFSET, PRO_FLASH_BASE + done);
        DpramWrite32(c, PRO_LENGTH, length);
        // Every chunk is sent with subcommand 0. pb_pro_download_firmware sends subcommand 1 after
        // the last chunk.
        DpramWrite16(c, PRO_SUBCOMMAND, 0);
        DbgPrint("\n Offset =%x Length =%x", PRO_FLASH_BASE + done, length);
        for (ULONG i = 0; i < length; ++i)
            DpramWrite8(c, PRO_DATA + i, image.Data[done + i]);
        if (!ProCommand(c, PRO_CMD_WRITE))
            return false;
        // The status is checked after each chunk, so a flash error stops the download at that
        // chunk.
        if (const char* name = ProStatusName(ProStatus(c))) {
            DbgPrint("\nTavlon/pb_pro_download_firmware() - leave - Status=%s", name);
            return false;
        }
        done += length;
    }
    return true;
}

bool ProChecksum(CtrlExt* c, USHORT crc, const char* which)
{
    // The expected CRC goes into the offset field. After the command, the subcommand and offset
    // fields are read back only for the log, and success depends on the status alone.
    DpramWrite16(c, PRO_SUBCOMMAND, 0);
    DpramWrite32(c, PRO_OFFSET, crc);
    if (!ProCommand(c, PRO_CMD_CHECKSUM))
        return false;
    DbgPrint("\n Tavlon/pb_pro_download_firmware() - BootblockCheckSum = 0x%x %s-ProtocolFwFlashChecksum = 0x%x 0x%x",
             DpramRead16(c, PRO_SUBCOMMAND), which, DpramRead32(c, PRO_OFFSET), crc);
    return ProStatus(c) == 0;
}

// The compare's log line for the step at which reading its file stopped.
void LogCompareLoadFailure(FIRMWARE_LOAD_RESULT result, const FIRMWARE_LOAD_DETAIL& detail, PCUNICODE_STRING name)
{
    switch (result) {
    case FIRMWARE_LOAD_QUERY_FAILED:
        DbgPrint("\nTavlon/pb_pro_compare_firmware_version() - leave - can not query firmware version file information "
                 "Status=0x%x", detail.Status);
        break;
    case FIRMWARE_LOAD_EMPTY:
        DbgPrint("\nTavlon/pb_pro_compare_firmware_version() - leave - empty firmware version file");
        break;
    case FIRMWARE_LOAD_NO_MEMORY:
        DbgPrint("\nTavlon/pb_pro_compare_firmware_version() - leave - can not allocate DataBuffer");
        break;
    case FIRMWARE_LOAD_READ_FAILED:
        DbgPrint("\nTavlon/pb_pro_compare_firmware_version() - could not read firmware version file Status=0x%x "
                 "Length=0x%x", detail.Status, detail.Length);
        break;
    case FIRMWARE_LOAD_TOO_LARGE:
        DbgPrint("\nTavlon/pb_pro_compare_firmware_version() - leave - firmware version file too large Length=0x%x",
                 detail.Length);
        break;
    default:
        DbgPrint("\nTavlon/pb_pro_compare_firmware_version() - leave - can not open firmware %wZ file Status=0x%x",
                 name, detail.Status);
        break;
    }
}

// The download's log line for the step at which reading its file stopped.
void LogDownloadLoadFailure(FIRMWARE_LOAD_RESULT result, const FIRMWARE_LOAD_DETAIL& detail)
{
    switch (result) {
    case FIRMWARE_LOAD_QUERY_FAILED:
        DbgPrint("\nTavlon/pb_pro_download_firmware() - leave - can not query firmware file information Status=0x%x",
                 detail.Status);
        break;
    case FIRMWARE_LOAD_EMPTY:
        DbgPrint("\nTavlon/pb_pro_download_firmware() - leave - empty firmware file");
        break;
    case FIRMWARE_LOAD_NO_MEMORY:
        DbgPrint("\nTavlon/pb_pro_download_firmware() - leave - can not allocate DataBuffer");
        break;
    case FIRMWARE_LOAD_READ_FAILED:
        DbgPrint("\nTavlon/pb_pro_download_firmware() - could not read firmware file Status=0x%x Length=0x%x",
                 detail.Status, detail.Length);
        break;
    case FIRMWARE_LOAD_TOO_LARGE:
        DbgPrint("\nTavlon/pb_pro_download_firmware() - leave - firmware file larger than the flash image "
                 "Length=0x%x", detail.Length);
        break;
    default:
        DbgPrint("\nTavlon/pb_pro_download_firmware() - leave - can not open firmware file Status=0x%x",
                 detail.Status);
        break;
    }
}

// A 128-byte version block as text, up to its first NUL.
void VersionText(const UCHAR* block, char (&text)[dpram::BB_PRO_VERSION_BLOCK_SIZE + 1])
{
    // The output has room for all 128 bytes plus the terminator, so a block without a NUL still
    // ends up terminated.
    ULONG n = 0;
    while (n < dpram::BB_PRO_VERSION_BLOCK_SIZE && block[n]) {
        text[n] = static_cast<char>(block[n]);
        ++n;
    }
    text[n] = 0;
}

} // namespace

// Returns true only when the file was read and either its block at 512 differs from the board's
// 128 bytes or the file is too short to hold one. A missing name or an unreadable file gives
// false, so no download follows.
bool pb_pro_compare_firmware_version(CtrlExt* c)
{
    UNICODE_STRING name{};
    NTSTATUS status;
    bool update = false;
    if (!ProFileName(c, &name, &status)) {
        DbgPrint("\nTavlon/pb_pro_compare_firmware_version() - leave - can not read firmware file name from registry "
                 "Status=0x%x", status);
    } else {
        FIRMWARE_FILE file{};
        FIRMWARE_LOAD_DETAIL detail{};
        FIRMWARE_LOAD_RESULT r = firmware_load_file(&name, MAX_CLASSIC_FILE, FALSE, &file, &detail);
        if (r != FIRMWARE_LOAD_OK) {
            LogCompareLoadFailure(r, detail, &name);
        } else {
            UCHAR board[dpram::BB_PRO_VERSION_BLOCK_SIZE];
            // The board's block is read from the same DPRAM text area that the classic compare
            // uses.
            for (ULONG i = 0; i < dpram::BB_PRO_VERSION_BLOCK_SIZE; ++i)
                board[i] = DpramRead8(c, dpram::BB_FIRMWARE_TEXT + i);
            const bool whole = file.Size >= PRO_VERSION_OFFSET + dpram::BB_PRO_VERSION_BLOCK_SIZE;
            update = !whole || !RtlEqualMemory(board, file.Data + PRO_VERSION_OFFSET, sizeof board);
            if (update) {
                char boardText[dpram::BB_PRO_VERSION_BLOCK_SIZE + 1];
                // Zeroed so that a file too short for a version block logs an empty file version.
                char fileText[dpram::BB_PRO_VERSION_BLOCK_SIZE + 1] = {};
                VersionText(board, boardText);
                if (whole)
                    VersionText(file.Data + PRO_VERSION_OFFSET, fileText);
                DbgPrint("\nTavlon/pb_pro_compare_firmware_version() - update firmware");
                DbgPrint("\n BoardVersion: %s", boardText);
                DbgPrint("\n FileVersion: %s", fileText);
            } else {
                DbgPrint("\nTavlon/pb_pro_compare_firmware_version() - do not update firmware");
            }
            firmware_free_file(&file);
        }
    }
    if (name.Buffer)
        ExFreePoolWithTag(name.Buffer, DRIVER_POOL_TAG);
    return update;
}

bool pb_pro_download_firmware(CtrlExt* c)
{
    UNICODE_STRING name{};
    NTSTATUS status;
    if (!ProFileName(c, &name, &status)) {
        DbgPrint("\nTavlon/pb_pro_download_firmware() - leave - can not read firmware file name from registry "
                 "Status=0x%x", status);
        if (name.Buffer)
            ExFreePoolWithTag(name.Buffer, DRIVER_POOL_TAG);
        return false;
    }
    // The image buffer holds the flash; a larger file is refused before it is read.
    FIRMWARE_FILE image{};
    FIRMWARE_LOAD_DETAIL detail{};
    FIRMWARE_LOAD_RESULT r = firmware_load_file(&name, FIRMWARE_FLASH_IMAGE_SIZE, TRUE, &image, &detail);
    // The name is needed only to open the file, so it is freed right after the load.
    ExFreePoolWithTag(name.Buffer, DRIVER_POOL_TAG);
    if (r != FIRMWARE_LOAD_OK) {
        LogDownloadLoadFailure(r, detail);
        return false;
    }
    // Both CRCs run over FIRMWARE_FLASH_IMAGE_SIZE bytes of the buffer, while ProChunks writes
    // only image.Size bytes. They are computed before the buffer is freed.
    const USHORT full = firmware_crc16(image.Data, FIRMWARE_FLASH_IMAGE_SIZE, FALSE);
    const USHORT partial = firmware_crc16(image.Data, FIRMWARE_FLASH_IMAGE_SIZE, TRUE);
    bool ok = ProChunks(c, image);
    firmware_free_file(&image);
    if (!ok)
        return false;
    // The write command with subcommand 1 finishes the flash after all chunks have been written.
    DpramWrite16(c, PRO_SUBCOMMAND, 1);
    if (!ProCommand(c, PRO_CMD_WRITE))
        return false;
    if (ProStatus(c) != 0) {
        DbgPrint("\nTavlon/pb_pro_download_firmware() - leave - Status=0x%x", ProStatus(c));
        return false;
    }
    // The full CRC is tried first and the partial CRC only if the board rejects it. Acceptance of
    // either counts as success.
    if (ProChecksum(c, full, "Full"))
        return true;
    if (ProChecksum(c, partial, "Partial"))
        return true;
    DbgPrint("\nTavlon/pb_pro_download_firmware() - leave - Status=0x%x", ProStatus(c));
    return false;
}

void loadFirmware(CtrlExt* c, PCWSTR boardKeyPath)
{
    // PRO boards download only when the compare reports a difference, and a failed download
    // becomes the board's status. Board types other than the two classic ones and the PRO family
    // do nothing here.
    if (IsProFamily(c->Config.BoardType)) {
        if (pb_pro_compare_firmware_version(c) && !pb_pro_download_firmware(c))
            SetFirmwareStatus(c, BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR);
        return;
    }
    if (c->Config.BoardType == TYPE_KOLMACARD_2 || c->Config.BoardType == TYPE_KOLMAPCI)
        ClassicFirmwareStep(c, boardKeyPath);
}

} // namespace tavlon
