// Outside input of the I/O channel: a board's information text and the
// blocks the Service device returns. The first byte chooses which. The
// version parsers either find two decimal numbers or fail; the block view
// never hands out a record or bytes beyond the bytes read.
#include "Platform/Testing/FuzzTarget.h"
#include "Quamber/Communication/IoBoardInfo.h"
#include "Quamber/Communication/IoServiceBlocks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void BoardInfo(const uint8_t* input, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(input), size);
    TioFirmwareVersion version;
    if (ParseBoardInfo(text, version))
        Check(text.find('.') != std::string_view::npos);
}

template <class Record>
void Read(const TioResponse& response)
{
    if (const Record* r = response.Data<Record>())
        Check(response.Size() >= SERVICE_DESCR_SIZE + sizeof(Record));
}

void Block(const uint8_t* input, size_t size)
{
    if (size < SERVICE_DESCR_SIZE || size > DP_SERVICE_BLOCK_MAX)
        return;
    // A copy of exactly the bytes read, so reading past them is caught.
    std::vector<BYTE> bytes(input, input + size);
    const TioResponse response(bytes.data(), ULONG(bytes.size()));
    if (response.HasMinimumSize())
        Check(response.Size() >= IoMinimumResponseSize(response.Header()));
    Read<dp_initiate_con>(response);
    Read<dpv1_error_con>(response);
    Read<dp_slave_diag_con>(response);
    Read<dp_set_slave_add_con>(response);
    Read<dp_abort_ind>(response);
    Read<fmb_fm2_event_ind>(response);
    if (const auto* con = response.Data<dp_read_write_con>()) {
        if (const BYTE* data = response.DataBytes(sizeof(dp_read_write_con), con->length)) {
            volatile BYTE last = con->length ? data[con->length - 1] : 0;
            (void)last;
        }
    }
}

std::vector<uint8_t> TextInput(std::string_view text)
{
    std::vector<uint8_t> input = plat::fuzz::BytesOf(text);
    input.insert(input.begin(), 1);
    return input;
}

// A block read from the device: header on `layer`, then `data`.
template <class Record>
std::vector<uint8_t> BlockInput(UCHAR layer, UCHAR service, UCHAR primitive, const Record& data,
                                std::vector<uint8_t> tail = {})
{
    dp_service_block block;
    DpRequestHeader(block, layer, service, 5);
    block.header.primitive = primitive;
    DpRequestData<Record>(block) = data;
    std::vector<uint8_t> input = plat::fuzz::BytesOf(block);
    input.resize(SERVICE_DESCR_SIZE + sizeof(Record));
    input.insert(input.begin(), 0);
    input.insert(input.end(), tail.begin(), tail.end());
    return input;
}

} // namespace

// The board texts and blocks of the channel's tests.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    return {
        {"type1", TextInput("PROFIBUS FIRMWARE FMS/DPV1\nKOLMApci\n5.27.3\n")},
        {"crlf", TextInput("fw\r\nboard\r\n5.27\r\n")},
        {"type2", TextInput("RISTEL   6.01 PCI")},
        {"dp_read_con", BlockInput(LAYER_DP_USR, DP_READ, PRIMITIVE_CON, dp_read_write_con{0, 10, 1, 0, 4}, {1, 2, 3, 4})},
        {"fm2_event", BlockInput(LAYER_FMB_USR, FMB_FM2_EVENT, PRIMITIVE_IND, fmb_fm2_event_ind{FM2_HW_ERROR})},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size == 0)
        return 0;
    if (input[0] & 1)
        BoardInfo(input + 1, size - 1);
    else
        Block(input + 1, size - 1);
    return 0;
}
