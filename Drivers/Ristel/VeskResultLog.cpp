// The result logger: the log line of a protocol-layer result, and for a
// fatal error the channel's fatal-error record.
#include "Drivers/Ristel/Vesk.h"

namespace ristel {
namespace {

// Pairs a result code with the format string vesk_log_result prints for it; each text takes the
// channel as its one argument.
struct ResultText {
    ULONG result;
    const char* text;   // null: logged with the generic line
};

// Results that are not logged at all.
constexpr ULONG kSilent[] = {VESK_OK, vesk_no_fatal_error, vesk_no_service_con_received, vesk_no_event_ind_received,
                             vesk_slave_not_in_data_exchange};

// Searched front to back by vesk_log_result, so the first entry with a matching code wins; a code
// found neither here nor in kSilent falls through to the line that prints its number.
constexpr ResultText kTexts[] = {
    {vesk_service_req_res_result_not_received, "\nchannel %d: vesk_service_req_res_result_not_received"},
    {vesk_service_req_res_result_received, "\nchannel %d: vesk_service_req_res_result_received"},
    {vesk_service_con_received, "\nchannel %d: vesk_service_con_received"},
    {vesk_event_ind_received, "\nchannel %d: vesk_event_ind_received"},
    {vesk_diag_history_not_full, "\nchannel %d: vesk_diag_history_not_full"},
    {vesk_diag_history_full, "\nchannel %d: vesk_diag_history_full"},
    {vesk_no_data_ind_received, "\nchannel %d: vesk_no_data_ind_received"},
    {vesk_data_ind_received, "\nchannel %d: vesk_data_ind_received"},
    {VESK_ERR_INVALID_CHANNEL, "\nchannel %d: invalid channel"},
    {VESK_ERR_CHANNEL_ALREADY_IN_USE, "\nchannel %d: channel already in use"},
    {VESK_ERR_CHANNEL_NOT_IN_USE, "\nchannel %d: channel not in use"},
    {VESK_ERR_NO_PROTOCOL_SOFTWARE_RESPONSE, "\nchannel %d: no response from firmware"},
    {VESK_ERR_INVALID_ARRAY_INDEX, "\nchannel %d: invalid array index"},
    {VESK_ERR_INVALID_POINTER, "\nchannel %d: invalid pointer"},
    {VESK_ERR_SERVICE_INTERFACE_BUSY, "\nchannel %d: service interface busy"},
    {VESK_ERR_INVALID_SLAVE_ADDRESS, "\nchannel %d: invalid slave address"},
    {VESK_ERR_INVALID_DATA_SIZE, "\nchannel %d: invalid data size"},
    {VESK_ERR_INVALID_DATA_OFFSET, "\nchannel %d: invalid data offset"},
    {VESK_ERR_MEMORY_ALLOCATION_FAILED, "\nchannel %d: memory allocation failed"},
    {VESK_ERR_INTERFACE_VERSION_CONFLICT, "\nchannel %d: interface version conflict"},
    {VESK_ERR_INVALID_INSTANCE, "\nchannel %d: vesk_req_res_result: - invalid instance"},
    {VESK_ERR_INVALID_SERVICE, "\nchannel %d: vesk_req_res_result: - invalid service"},
    {VESK_ERR_SERVICE_NOT_SUPPORTED, "\nchannel %d: vesk_req_res_result: - servcie not supported"},
    {VESK_ERR_NO_PARALLEL_SERVICES, "\nchannel %d: vesk_req_res_result: - no parallel services"},
    {VESK_ERR_SERVICE_TEMPORARILY_NOT_EXECUTABLE,
     "\nchannel %d: vesk_req_res_result: - service temporaly not executable"},
    {VESK_ERR_SERVICE_STATE_CONFLICT, "\nchannel %d: vesk_req_res_result: - service state conflict"},
    {VESK_ERR_UNKNOWN_RESULT, "\nchannel %d: vesk_req_res_result: - unknown result"},
};

// A record whose every 16-bit word holds one value is memory, not a report.
bool IsMemoryPattern(const vesk_fatal_error_record& r)
{
    // The low 16 bits of ModuleId set the pattern. FileId and ErrorId must equal it exactly, and
    // UserValue must hold it in both halves, so for 0x1234 UserValue must be 0x12341234.
    const USHORT pattern = static_cast<USHORT>(r.ModuleId);
    if (r.FileId != pattern || r.ErrorId != pattern || static_cast<USHORT>(r.UserValue) != pattern ||
        static_cast<USHORT>(r.UserValue >> 16) != pattern)
        return false;
    // Text is read as 16-bit words with the first byte low, so the bytes 0x34, 0x12 make 0x1234;
    // when Text has an odd length its last byte is not checked.
    for (ULONG i = 0; i + 1 < sizeof(r.Text); i += 2) {
        const USHORT word = static_cast<USHORT>(static_cast<UCHAR>(r.Text[i]) | static_cast<UCHAR>(r.Text[i + 1]) << 8);
        if (word != pattern)
            return false;
    }
    return true;
}

// Prints one of three things: a single generic line when no record could be copied, the hardware
// hint when the record is a memory pattern, or else the record field by field.
void LogFatalError(ULONG channel)
{
    vesk_fatal_error_record r{};
    if (vesk_get_fatal_error(channel, &r) != vesk_fatal_error_copied) {
        DbgPrint("\nchannel %d: fatal error", channel);
        return;
    }
    if (IsMemoryPattern(r)) {
        DbgPrint("\nchannel %d: memory pattern found - please check your hardware", channel);
        return;
    }
    // One byte longer than Text and zero-filled, so %s stops even when the record's Text uses
    // every byte without a terminator.
    char text[sizeof(r.Text) + 1] = {};
    RtlCopyMemory(text, r.Text, sizeof(r.Text));
    DbgPrint("\nchannel %d: fatal error", channel);
    // Any component other than the firmware is reported as the driver.
    DbgPrint(r.Component == VESK_COMPONENT_FIRMWARE ? "\n  component firmware" : "\n  component vesk driver");
    DbgPrint("\n  channel id   : %d", r.Channel);
    DbgPrint("\n  module id    : %d", r.ModuleId);
    DbgPrint("\n  file id      : %d", r.FileId);
    DbgPrint("\n  error id     : %d [0x%04x]", r.ErrorId, r.ErrorId);
    DbgPrint("\n  user specific: %ld [0x%08lx]", r.UserValue, r.UserValue);
    DbgPrint("\n  user string  : %s", text);
}

} // namespace

// Order matters: silent results return before anything else, VESK_ERR_FATAL_ERROR prints the full
// record instead of a table line, and only then is the text table searched.
void vesk_log_result(ULONG channel, ULONG result)
{
    for (ULONG silent : kSilent)
        if (result == silent)
            return;
    if (result == VESK_ERR_FATAL_ERROR) {
        LogFatalError(channel);
        return;
    }
    for (const ResultText& t : kTexts) {
        if (t.result == result) {
            DbgPrint(t.text, channel);
            return;
        }
    }
    // A result missing from both tables, say 99, prints "unknown vesk result 99".
    DbgPrint("\nchannel %d: unknown vesk result %d", channel, result);
}

} // namespace ristel
