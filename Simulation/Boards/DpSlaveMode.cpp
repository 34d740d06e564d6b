#include "Simulation/Boards/DpSlaveMode.h"

#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Simulation/Boards/ClassicLayout.h"
#include "Simulation/Segment/DpConfig.h"

#include <algorithm>

namespace sim::boards {

namespace {

using svc::Block;
using svc::Bytes;
namespace dps = svc::dps;

// Buffer table (object 146): u16 active ring, then per ring u16 first, last,
// read, write and the u32 DPRAM offset of its entries.
constexpr size_t kRingDescriptor = 4;
constexpr size_t kRingDescriptorSize = 12;
constexpr size_t kFirst = 0;
constexpr size_t kLast = 2;
constexpr size_t kRead = 4;
constexpr size_t kWrite = 6;
constexpr size_t kEntries = 8;
constexpr uint16_t kRingCount = 2;
constexpr size_t kEntryData = 2;
constexpr size_t kEntryFlags = 1;

void Put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

void DpSlaveMode::Execute(const Block& request)
{
    switch (request.header.service) {
    case DPS_START:
        Start(request);
        return;
    case DPS_STOP:
        Shutdown();
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusOk));
        return;
    default:
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusNotPossible));
        return;
    }
}

void DpSlaveMode::Start(const Block& request)
{
    const Bytes& d = request.data;
    if (started_) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusNotPossible));
        return;
    }
    size_t cfgLength = svc::Get8(d, dps::kConfigLength);
    size_t diagLength = svc::Get8(d, dps::kDiagLength);
    uint8_t address = svc::Get8(d, dps::kAddress);
    bool fits = d.size() >= dps::kDiag + diagLength && cfgLength >= 1 && cfgLength <= segment::kMaxDpLength &&
                diagLength <= segment::kMaxDpLength && address <= 125;
    segment::StationConfig config;
    std::optional<segment::IoLengths> io;
    if (fits) {
        config.address = address;
        config.type = segment::StationType::DpSlave;
        config.ident = svc::GetBe16(d, dps::kIdent);
        config.config.assign(d.begin() + dps::kConfig, d.begin() + static_cast<ptrdiff_t>(dps::kConfig + cfgLength));
        config.extDiag.assign(d.begin() + dps::kDiag, d.begin() + static_cast<ptrdiff_t>(dps::kDiag + diagLength));
        io = segment::ConfigLengths(config.config);
    }
    if (!io || io->inputs > segment::kMaxDpLength || io->outputs > segment::kMaxDpLength ||
        !ctx_.Bus().AddStation(config)) {
        ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusInvalid));
        return;
    }
    started_ = true;
    address_ = address;
    ring_ = (d[dps::kBufferFlags] & dps::kSeveralBuffers) != 0;
    inputs_ = io->inputs;
    outputs_ = io->outputs;
    read_ = write_ = 0;
    fresh_ = announced_ = false;
    backlog_.clear();
    DataObjects& objects = ctx_.Objects();
    Bytes zero(classic::kDpsSlotSize, 0);
    zero[0] = static_cast<uint8_t>(inputs_);
    objects.WriteRaw(ID_DPS_INPUT_DATA, 0, zero.data(), zero.size());
    zero[0] = 0;
    objects.WriteRaw(ID_DPS_OUTPUT_DATA, 0, zero.data(), zero.size());
    // The ring entries lie outside the objects; the table points at them.
    Bytes entries(classic::kRingEntrySize * classic::kRingEntries * kRingCount, 0);
    ctx_.Dpram().WriteBytes(classic::kDpsRings, entries.data(), entries.size());
    WriteTable();
    ctx_.Watch(address);
    ctx_.WantTick();
    ctx_.Confirm(StatusConfirmation(request.header, svc::kStatusOk));
}

void DpSlaveMode::WriteTable()
{
    Bytes table(classic::kDpsBufferTableSize, 0);
    for (uint16_t r = 0; r < kRingCount; ++r) {
        size_t at = kRingDescriptor + r * kRingDescriptorSize;
        svc::Put16(table, at + kFirst, 0);
        svc::Put16(table, at + kLast, static_cast<uint16_t>(classic::kRingEntries - 1));
        svc::Put16(table, at + kRead, r == 0 ? read_ : 0);
        svc::Put16(table, at + kWrite, r == 0 ? write_ : 0);
        Put32(table, at + kEntries,
              static_cast<uint32_t>(classic::kDpsRings + r * classic::kRingEntries * classic::kRingEntrySize));
    }
    ctx_.Objects().WriteRaw(ID_DPS_BUFFER_TABLE, 0, table.data(), table.size());
}

size_t DpSlaveMode::EntryAt(uint16_t index) const { return classic::kDpsRings + index * classic::kRingEntrySize; }

void DpSlaveMode::Shutdown()
{
    if (!started_)
        return;
    started_ = false;
    backlog_.clear();
    ctx_.Watch(std::nullopt);
    ctx_.Bus().RemoveStation(address_);
}

void DpSlaveMode::OnArrivals(const std::vector<Bytes>& outputs)
{
    if (!started_)
        return;
    DataObjects& objects = ctx_.Objects();
    for (const Bytes& data : outputs) {
        ++arrivals_;
        size_t n = std::min<size_t>(data.size(), segment::kMaxDpLength);
        if (!ring_) {
            // Data first, then length and flags: the host reads the length first.
            objects.WriteRaw(ID_DPS_OUTPUT_DATA, 2, data.data(), n);
            objects.WriteRaw8(ID_DPS_OUTPUT_DATA, 0, static_cast<uint8_t>(n));
            objects.WriteRaw8(ID_DPS_OUTPUT_DATA, 1, dps::kFlagReadable | dps::kFlagNew);
            fresh_ = true;
            continue;
        }
        AdvanceRead();
        // Behind data already held back, so the host sees them in order.
        if (backlog_.empty() && Place(data))
            continue;
        if (backlog_.size() < backlogLimit_)
            backlog_.push_back(data);
        else
            ++lost_;   // ring full: the host has not taken the older entries
    }
    Announce();
}

// The entry, its flags last; then the table's write index. False when ring 0 is full.
bool DpSlaveMode::Place(const Bytes& data)
{
    uint16_t next = static_cast<uint16_t>((write_ + 1) % classic::kRingEntries);
    if (next == read_)
        return false;
    size_t at = EntryAt(write_);
    size_t n = std::min({data.size(), segment::kMaxDpLength, classic::kRingEntrySize - kEntryData});
    plat::kernel::sim::MemoryWindow& d = ctx_.Dpram();
    d.WriteBytes(at + kEntryData, data.data(), n);
    d.Write8(at, static_cast<uint8_t>(n));
    d.Write8(at + kEntryFlags, dps::kFlagReadable | dps::kFlagNew);
    write_ = next;
    WriteTable();
    return true;
}

// Moves held-back data into the room the host made.
void DpSlaveMode::Drain()
{
    AdvanceRead();
    while (!backlog_.empty() && Place(backlog_.front()))
        backlog_.pop_front();
}

void DpSlaveMode::AdvanceRead()
{
    plat::kernel::sim::MemoryWindow& d = ctx_.Dpram();
    bool moved = false;
    while (read_ != write_ && d.Read8(EntryAt(read_) + kEntryFlags) == 0) {
        read_ = static_cast<uint16_t>((read_ + 1) % classic::kRingEntries);
        moved = true;
    }
    if (moved)
        WriteTable();
}

bool DpSlaveMode::Unannounced() const { return ring_ ? read_ != write_ : fresh_; }

size_t DpSlaveMode::Waiting() const
{
    if (!ring_)
        return fresh_ ? 1 : 0;
    return (write_ + classic::kRingEntries - read_) % classic::kRingEntries + backlog_.size();
}

void DpSlaveMode::Announce()
{
    if (announced_ || !Unannounced())
        return;
    announced_ = true;
    fresh_ = false;
    ctx_.Interrupt(dpram::IRQ_DPS_OUTPUT);
}

void DpSlaveMode::OutputTaken()
{
    announced_ = false;
    if (!started_)
        return;
    if (ring_)
        Drain();
    Announce();
}

void DpSlaveMode::InputWritten()
{
    DataObjects& objects = ctx_.Objects();
    if (started_) {
        size_t n = std::min<size_t>(objects.ReadRaw8(ID_DPS_INPUT_DATA, 0), inputs_);
        Bytes data(n, 0);
        objects.ReadRaw(ID_DPS_INPUT_DATA, 2, data.data(), n);
        data.resize(inputs_, 0);
        ctx_.Bus().SetInputs(address_, data);
        uint8_t state = objects.ReadRaw8(ID_DPS_INPUT_DATA, 1);
        objects.WriteRaw8(ID_DPS_INPUT_DATA, 1, state | dps::kStateInputTaken);
    }
    // Last: the host waits for the flag to clear before it reads the state.
    objects.ClearHostFlag(ID_DPS_INPUT_DATA);
}

void DpSlaveMode::Tick()
{
    if (!started_)
        return;
    if (ring_)
        Drain();
    std::optional<segment::StationSnapshot> snapshot = ctx_.Bus().Snapshot(address_);
    bool exchanging = snapshot && snapshot->state == segment::DpState::DataExchange;
    DataObjects& objects = ctx_.Objects();
    uint8_t state = objects.ReadRaw8(ID_DPS_INPUT_DATA, 1);
    uint8_t next = exchanging ? state | dps::kStateDataExchange : state & ~dps::kStateDataExchange;
    if (next != state)
        objects.WriteRaw8(ID_DPS_INPUT_DATA, 1, next);
    Announce();
}

} // namespace sim::boards
