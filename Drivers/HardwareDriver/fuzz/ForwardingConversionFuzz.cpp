// Arbitrary bytes through the forwarding layer's conversions, as the
// forwarder hands them over: a V5 request from an application, a V6 entry
// read from the V6 driver (its data as long as the header says, bounded by
// what was read), or a V6 event record, into buffers of exactly their size
// and a V5 read of any room. The first bytes pick the path, the room and the
// board's conversion state; no conversion may read or write past a buffer,
// and a delivered block must fit the read.
#include "Drivers/HardwareDriver/Conversion.h"
#include "Platform/Testing/FuzzTarget.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using plat::fuzz::BytesOf;
using plat::fuzz::Input;
using plat::fuzz::Seed;

constexpr ULONG kBoard = 0;

enum Path : uint8_t { kRequest = 0, kEntry = 1, kEvent = 2 };

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void SetState(Input& in)
{
    tavlon::ConversionState& s = *tavlon::ConversionStateOf(kBoard);
    const uint8_t flags = in.Byte();
    s.Fmb.DpConfigured = flags & 1;
    s.Fmb.Selector = (flags & 2) ? 14 : 8;
    s.Board.OperationMode = (flags >> 2) & 7;
    s.Board.DownloadActive = (flags >> 5) & 1;
    s.Board.DownloadStation = in.Byte();
    s.Board.ExitPending = (flags >> 6) & 1;
    s.Board.EventConfirmationPending = flags >> 7;
}

void Request(Input& in)
{
    std::vector<uint8_t> block = in.Rest();
    if (block.size() < sizeof(service_descr))
        return;
    std::vector<UCHAR> entry(tavlon::FWD_SERVICE_WRITE_BUFFER_SIZE);
    std::vector<UCHAR> local(tavlon::FWD_LOCAL_CONFIRMATION_BUFFER_SIZE);
    tavlon::ConversionContext ctx{};
    ctx.V5Header = reinterpret_cast<service_descr*>(block.data());
    ctx.V5Data = block.data() + sizeof(service_descr);
    ctx.V5DataLength = ULONG(block.size() - sizeof(service_descr));
    ctx.V6Header = reinterpret_cast<v6_service_descr*>(entry.data());
    ctx.V6Data = entry.data() + V6_SERVICE_DESCR_SIZE;
    ctx.OutHeader = reinterpret_cast<service_descr*>(local.data());
    ctx.OutData = local.data() + sizeof(service_descr);
    ctx.BufferSize = tavlon::FWD_LOCAL_CONFIRMATION_BUFFER_SIZE;
    const tavlon::ConvertAction action = tavlon::convert_service_v5_to_v6(kBoard, &ctx);
    if (action != tavlon::CONVERT_ACTION_LOCAL_ERROR) {
        Check(ctx.V6EntryLength <= tavlon::FWD_SERVICE_WRITE_BUFFER_SIZE);
        Check(ctx.OutLength <= tavlon::FWD_LOCAL_CONFIRMATION_BUFFER_SIZE);
    }
}

void Output(tavlon::ConversionContext& ctx, std::vector<UCHAR>& out, USHORT room)
{
    out.assign(room, 0);
    ctx.OutHeader = reinterpret_cast<service_descr*>(out.data());
    ctx.OutData = out.data() + sizeof(service_descr);
    ctx.BufferSize = room;
}

void Entry(Input& in, USHORT room)
{
    v6_service_descr h{};
    const std::vector<uint8_t> header = in.Bytes(sizeof h);
    if (!header.empty())
        std::memcpy(&h, header.data(), header.size());
    std::vector<UCHAR> data = in.Rest();
    tavlon::ConversionContext ctx{};
    ctx.V6Header = &h;
    ctx.V6Data = data.data();
    ctx.V6DataLength = h.DataLength < data.size() ? h.DataLength : ULONG(data.size());
    std::vector<UCHAR> out;
    Output(ctx, out, room);
    if (tavlon::convert_service_v6_to_v5(kBoard, &ctx) == tavlon::CONVERT_ACTION_LOCAL_CONFIRMATION)
        Check(ctx.OutLength >= sizeof(service_descr) && ctx.OutLength <= room);
}

void Event(Input& in, USHORT room)
{
    std::vector<UCHAR> record(tavlon::FWD_EVENT_READ_BUFFER_SIZE, 0);
    const std::vector<uint8_t> bytes = in.Bytes(record.size());
    if (!bytes.empty())
        std::memcpy(record.data(), bytes.data(), bytes.size());
    tavlon::ConversionContext ctx{};
    ctx.V6Data = record.data();
    ctx.V6DataLength = ULONG(record.size());
    std::vector<UCHAR> out;
    // The forwarder takes parts from one record until its bits are used up.
    for (int part = 0; part < 12; ++part) {
        Output(ctx, out, room);
        if (tavlon::convert_event_v6_to_v5(kBoard, &ctx) == tavlon::CONVERT_ACTION_LOCAL_CONFIRMATION)
            Check(ctx.OutLength >= sizeof(service_descr) && ctx.OutLength <= room);
        if (reinterpret_cast<const v6_event_record*>(record.data())->ResultBits == 0)
            return;
    }
    Check(false);   // a record whose parts never end would keep a read loop going
}

// A seed: path, room, state flags, download station, then the bytes.
std::vector<uint8_t> SeedOf(Path path, USHORT room, uint8_t flags, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> s{uint8_t(path), uint8_t(room), uint8_t(room >> 8), flags, 255};
    s.insert(s.end(), bytes.begin(), bytes.end());
    return s;
}

std::vector<uint8_t> V5(UCHAR layer, UCHAR service, std::vector<uint8_t> data)
{
    service_descr h{0, layer, service, PRIMITIVE_REQ, 0, 0};
    std::vector<uint8_t> b = BytesOf(h);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::vector<uint8_t> V6(USHORT client, ULONG service, ULONG reference, ULONG primitive, std::vector<uint8_t> data)
{
    v6_service_descr h{reference, 0, service, primitive, 0, client, 0, ULONG(data.size())};
    std::vector<uint8_t> b = BytesOf(h);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

} // namespace

std::vector<Seed> plat::fuzz::Seeds()
{
    std::vector<uint8_t> liveList(127, 0);
    liveList[2] = 1;
    liveList[5] = 3;
    std::vector<uint8_t> slaveRecord(520, 0x11);
    slaveRecord[18] = 0;
    slaveRecord[19] = 8;
    slaveRecord[510] = 0;
    slaveRecord[511] = 2;
    v6_event_record mode{};
    mode.ResultBits = 0x201;
    mode.OperationMode = 3;
    return {
        {"dp-read", SeedOf(kRequest, 0, 0, V5(LAYER_DP, DP_READ, {5, 0, 1, 240}))},
        {"fmb-configuration", SeedOf(kRequest, 0, 0, V5(LAYER_FMB, FMB_SET_CONFIGURATION, std::vector<uint8_t>(40, 0)))},
        {"download-piece", SeedOf(kRequest, 0, 0x20, V5(LAYER_DP, 225, {20, 0, 0, 5, 0, 0, 1, 2, 3}))},
        {"live-list", SeedOf(kEntry, 300, 0, V6(CLIENT_ID_FMB, 39, 0, VESK_PRIMITIVE_CON, liveList))},
        {"slave-record", SeedOf(kEntry, 600, 1, V6(CLIENT_ID_DPV2, 18, 5 * 256 + 226, VESK_PRIMITIVE_CON, slaveRecord))},
        {"abort-indication", SeedOf(kEntry, 14, 1, V6(CLIENT_ID_DPV2, 9, 7, VESK_PRIMITIVE_IND, {1, 0, 0x13, 4, 5}))},
        {"mode-event", SeedOf(kEvent, 16, 1, BytesOf(mode))},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    const uint8_t path = in.Byte() % 3;
    const USHORT room = static_cast<USHORT>(in.Word() % 1100);
    tavlon::reset_conversion_state(kBoard);
    SetState(in);
    if (path == kRequest)
        Request(in);
    else if (path == kEntry)
        Entry(in, room < sizeof(service_descr) ? USHORT(sizeof(service_descr)) : room);
    else
        Event(in, room < sizeof(service_descr) ? USHORT(sizeof(service_descr)) : room);
    return 0;
}
