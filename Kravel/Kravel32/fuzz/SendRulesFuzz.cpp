// Arbitrary service blocks through the send rules: the first 8 bytes are the
// header, the rest the data an application passes. The rules either refuse
// the block with a layer, service, primitive or size code, or give a 16-bit
// data length; an accepted block never makes them read past the data it
// sends (apart from a length field inside its first four bytes).
#include "Kravel/Kravel32/KravelSendRules.h"
#include "Platform/Testing/FuzzTarget.h"
#include "Simulation/Boards/RequestBlocks.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Longest reach of any rule: a list walk stops just past a 16-bit length.
constexpr size_t kPaddedSize = kravel::kMaxServiceData + 512;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

// The blocks the DTM sends, as the board tests build them.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    namespace b = sim::boards;
    using b::svc::Encode;
    return {
        {"fmb-set-configuration", Encode(b::FmbSetConfiguration())},
        {"fmb-set-bus-parameter", Encode(b::FmbSetBusParameter(1))},
        {"dp-init-master", Encode(b::DpInitMaster(1))},
        {"dp-act-param-loc", Encode(b::DpActParamLoc(0x40))},
        {"dp-slave-diag", Encode(b::DpSlaveDiag(3))},
        {"dp-initiate", Encode(b::DpInitiate(1, 8))},
        {"dp-write", Encode(b::DpWrite(1, 0, 18, {1, 2, 3, 4}))},
        {"download-piece", Encode(b::DownloadPiece(3, 0, b::SlaveParameterSet(b::Prm(0x1234), {0x11, 0x20})))},
        {"dps-start", Encode(b::DpsStart(9, 0x4711, {0x13, 0x23}, true, {1, 2}))},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < sizeof(service_descr))
        return 0;
    service_descr original;
    std::memcpy(&original, input, sizeof(original));
    const size_t dataSize = std::min(size - sizeof(original), kPaddedSize);

    // The application provides whatever the rule asks for: zeros past the input.
    std::vector<UCHAR> padded(kPaddedSize, 0);
    std::memcpy(padded.data(), input + sizeof(original), dataSize);
    service_descr header = original;
    const kravel::SendLength first = kravel::PrepareServiceBlock(header, padded.data());

    Check((header.comm_ref & 0xFF00) == 0 && (header.comm_ref & 0xFF) == (original.comm_ref & 0xFF));
    Check(header.layer == original.layer && header.service == original.service &&
          header.primitive == original.primitive && header.user_tag == original.user_tag);
    Check(header.result == (original.primitive == PRIMITIVE_REQ ? 0 : original.result));
    Check(first.code == 0 || first.code == E_IF_INVALID_LAYER || first.code == E_IF_INVALID_SERVICE ||
          first.code == E_IF_INVALID_PRIMITIVE || first.code == E_IF_INVALID_DATA_SIZE);
    if (first.code != 0)
        return 0;
    Check(first.length <= kravel::kMaxServiceData);
    if (original.layer == LAYER_FMB && original.service == FMB_SET_CONFIGURATION)
        Check((padded[3] & 1) == 0);

    // The same data in a buffer exactly as long as the block sends: a read
    // past it is a sanitizer report.
    std::memcpy(padded.data(), input + sizeof(original), dataSize);
    const size_t exact = std::max<size_t>(first.length, 4);
    std::unique_ptr<UCHAR[]> tight(new UCHAR[exact]);
    std::memcpy(tight.get(), padded.data(), exact);
    service_descr again = original;
    const kravel::SendLength second = kravel::PrepareServiceBlock(again, tight.get());
    Check(second.code == first.code && second.length == first.length);
    return 0;
}
