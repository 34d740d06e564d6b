/*
 * Runs one gateway node's firmware service engine on a DPRAM window of its own and turns the
 * device server's requests into DPRAM reads and writes plus engine commands. The constructor
 * creates the window and the data objects, then Start builds the engine; Start runs again whenever
 * a taken block asks for a restart. The engine calls back through Schedule and RaiseInterrupt, and
 * confirmation and data-cycle interrupts are deferred to the sim thread, where onBlock and
 * onDataCycle reach the device server. A request enters through WriteService and its confirmation
 * leaves through TakeBlock, while areaFree_ refuses a second request until the engine raises the
 * request-free interrupt.
 */
#include "Simulation/Gateway/GatewayNode.h"

#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Simulation/Boards/ClassicLayout.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim::gateway {
namespace {

namespace classic = boards::classic;
namespace dps = boards::svc::dps;

// The node's whole DPRAM window; ReadDpram clips to it and ReadDpsRing stops at any ring entry
// that would reach past it.
constexpr size_t kWindowSize = 0x4000;
constexpr size_t kHeader = SERVICE_DESCR_SIZE;
constexpr size_t kRingEntryData = 2;        // u8 length, u8 flags, then the data
// Cleared from the state byte after SetDpsInput has reported it, so the next write starts with the
// bit clear.
constexpr uint8_t kInputTaken = 0x02;       // DP-slave input state: the controller took the data

// Read afresh on every call, so a layout the engine writes later is seen by the next image read or
// output write at once.
dp_io_config_image Layout(boards::DataObjects& objects)
{
    dp_io_config_image layout{};
    objects.ReadRaw(ID_DP_SLAVE_IO_CONFIG_IMAGE, 0, &layout, sizeof layout);
    return layout;
}

// A block after which a host restarts the controller (a DPRAM board's
// driver does; the gateway does it itself).
bool AsksForRestart(const Bytes& block)
{
    // A block shorter than the service header has no layer, service and primitive bytes to
    // classify.
    if (block.size() < kHeader)
        return false;
    // Bytes 2, 3 and 4 of the header are layer, service and primitive, the same positions
    // NoteDpsStart checks.
    const uint8_t layer = block[2], service = block[3], primitive = block[4];
    if (layer == LAYER_FMB_USR)
        return (primitive == PRIMITIVE_CON && (service == FMB_SERVICE_20 || service == FMB_EXIT)) ||
               (primitive == PRIMITIVE_IND && service == FMB_EXCEPTION);
    if (layer == LAYER_DPS_USR)
        return (primitive == PRIMITIVE_CON && service == DPS_STOP) ||
               (primitive == PRIMITIVE_IND && service == DPS_EXCEPTION);
    return false;
}

} // namespace

GatewayNode::GatewayNode(const NodeSpec& spec, uint64_t physical, std::recursive_mutex& lock,
                         boards::SimThread& thread)
    : spec_(spec), lock_(lock), thread_(thread), alive_(std::make_shared<int>(0))
{
    // A null segment gets an empty bus of its own, so the engine always has one.
    if (!spec_.segment)
        spec_.segment = std::make_shared<segment::Segment>();
    dpram_ = plat::kernel::sim::CreateMemoryWindow(physical, kWindowSize);
    if (!dpram_)
        throw std::runtime_error("the gateway node's DPRAM window overlaps another window");
    objects_ = std::make_unique<boards::DataObjects>(*dpram_, boards::ClassicDataObjects());
    // The engine is built under the gateway's lock, the same lock its scheduled work takes on the
    // sim thread.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Start();
}

GatewayNode::~GatewayNode()
{
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // alive_ goes first, so any action already queued by Schedule finds its weak pointer
        // expired and does nothing; the engine is destroyed under the lock so no such action runs
        // alongside it.
        alive_.reset();
        engine_.reset();
    }
    plat::kernel::sim::RemoveMemoryWindow(dpram_);
}

void GatewayNode::Start()
{
    // On a restart the old engine is destroyed before the objects are republished and the header
    // bytes cleared.
    engine_.reset();
    objects_->Publish(classic::kDescriptorTable, [](size_t offset) { return static_cast<uint32_t>(offset); });
    objects_->SetBoardInfo(spec_.boardInfo.empty() ? boards::BoardInfoText(spec_.firmwareText, "KOLMAgate")
                                                   : spec_.boardInfo);
    objects_->SetSerialNumber(spec_.serialNumber);
    // Confirmation length, available flag and pending flag are zeroed so a restarted node shows no
    // stale block or request.
    dpram_->Write16(dpram::HDR_CON_DATA_LENGTH, 0);
    dpram_->Write8(dpram::HDR_CON_AVAILABLE, 0);
    dpram_->Write8(dpram::HDR_REQ_PENDING, 0);
    boards::EngineSettings settings;
    settings.segment = spec_.segment;
    settings.cyclePeriod = spec_.cyclePeriod;
    // The engine's request limit equals the request area's size, the same bound WriteService
    // checks.
    settings.maxRequestLength = static_cast<uint16_t>(classic::kAreaSize);
    areaFree_ = true;
    dpsRing_ = false;
    // The conversion to the private base works only inside the class; the engine talks back
    // through this port.
    boards::EnginePort& port = *this;
    engine_ = std::make_unique<boards::ServiceEngine>(port, *objects_, settings, faults_);
}

void GatewayNode::SetBoardInfo(const std::string& text)
{
    spec_.boardInfo = text;
    objects_->SetBoardInfo(text.empty() ? boards::BoardInfoText(spec_.firmwareText, "KOLMAgate") : text);
}

// ---- The engine's port ----

void GatewayNode::Schedule(plat::clock::Ticks delay, std::function<void()> action)
{
    // The lambda holds a weak copy of alive_ and a reference to the lock: it takes the lock, then
    // runs the action only if the node still lives.
    std::weak_ptr<int> alive = alive_;
    std::recursive_mutex& lock = lock_;
    thread_.After(delay, [alive, &lock, action = std::move(action)] {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (alive.lock())
            action();
    });
}

void GatewayNode::RaiseInterrupt(uint16_t type)
{
    // Only the low byte of the interrupt type picks the case.
    switch (static_cast<uint8_t>(type)) {
    case dpram::IRQ_REQUEST_FREE:
        // The request area is free again, so the next WriteService is accepted instead of answered
        // busy.
        areaFree_ = true;
        return;
    case dpram::IRQ_CONFIRMATION:
    case dpram::IRQ_FATAL:
        // After the engine's current step, as a host's interrupt routine would run.
        Schedule(0, [this] {
            if (onBlock)
                onBlock();
        });
        return;
    case dpram::IRQ_DATA_CYCLE:
        Schedule(0, [this] { DataCycle(); });
        return;
    default:
        return;   // DP-slave output data and the fallback are read when asked for
    }
}

void GatewayNode::Command(uint8_t command)
{
    // A silent controller takes no command.
    if (engine_ && !faults_.Silent())
        engine_->Command(command);
}

void GatewayNode::DataCycle()
{
    // The device server sees the cycle before the cycle-end command reaches the engine.
    if (onDataCycle)
        onDataCycle();
    Command(dpram::CMD_CYCLE_END);
}

// ---- Service device ----

Outcome GatewayNode::WriteService(const Bytes& block)
{
    plat::kernel::sim::MemoryWindow& d = *dpram_;
    // The block must hold at least the header, and its data at most the request area's size.
    if (block.size() < kHeader || block.size() - kHeader > classic::kAreaSize)
        return Outcome::Error(E_IF_INVALID_DATA_SIZE);
    // Busy until the engine raises the request-free interrupt.
    if (!areaFree_)
        return Outcome::Error(0xFFFF);   // busy
    const size_t n = block.size() - kHeader;
    d.WriteBytes(classic::kRequestHeader, block.data(), kHeader);
    d.Write16(dpram::HDR_REQ_HEADER_LENGTH, kHeader);
    d.WriteBytes(classic::kRequestData, block.data() + kHeader, n);
    d.Write16(dpram::HDR_REQ_DATA_LENGTH, static_cast<uint16_t>(n));
    d.Write8(dpram::HDR_REQ_PENDING, 1);
    areaFree_ = false;
    // Recorded before the command so the DP-slave buffer mode is known from this request on.
    NoteDpsStart(block);
    Command(dpram::CMD_REQUEST);
    // The pending byte is read right after the command: when the engine left it set, for instance
    // because a silent controller got no command, the request counts as not taken and the area is
    // freed again.
    if (d.Read8(dpram::HDR_REQ_PENDING)) {
        // Not taken: the controller does not answer.
        d.Write8(dpram::HDR_REQ_PENDING, 0);
        areaFree_ = true;
        return Outcome::Error(E_IF_NO_CNTRL_RES);
    }
    // The result byte is cleared for the next request; the fatal result maps to E_IF_FATAL_ERROR,
    // any other nonzero result is passed on as the code.
    const uint8_t result = d.Read8(dpram::HDR_REQ_RESULT);
    d.Write8(dpram::HDR_REQ_RESULT, 0);
    if (result == dpram::REQUEST_RESULT_FATAL)
        return Outcome::Error(E_IF_FATAL_ERROR);
    return result ? Outcome::Error(result) : Outcome::Ok();
}

std::optional<Bytes> GatewayNode::TakeBlock()
{
    plat::kernel::sim::MemoryWindow& d = *dpram_;
    if (!d.Read8(dpram::HDR_CON_AVAILABLE))
        return std::nullopt;
    const uint8_t error = d.Read8(dpram::HDR_CONTROLLER_ERROR);
    // A length byte larger than the area is clamped, so the copy never reads beyond the
    // confirmation data area.
    const size_t n = std::min<size_t>(d.Read16(dpram::HDR_CON_DATA_LENGTH), classic::kAreaSize);
    Bytes block(kHeader + n);
    d.ReadBytes(classic::kConfirmationHeader, block.data(), kHeader);
    d.ReadBytes(classic::kConfirmationData, block.data() + kHeader, n);
    // Error byte, available flag and the taken command are all handled before the error check, so
    // a dropped error block also frees the confirmation area.
    d.Write8(dpram::HDR_CONTROLLER_ERROR, 0);
    d.Write8(dpram::HDR_CON_AVAILABLE, 0);
    Command(dpram::CMD_CONFIRMATION_TAKEN);
    // An error in place of a block has nothing to send; the exception
    // indication of a fatal error has.
    if (error != 0 && error != dpram::REQUEST_RESULT_FATAL)
        return std::nullopt;
    // The restart comes after the block is copied out, so the block that asked for it is still
    // returned.
    if (AsksForRestart(block))
        Start();
    return block;
}

// ---- Board device ----

Outcome GatewayNode::ReadObject(uint8_t id, size_t offset, size_t length)
{
    const boards::DataObjectPlace* place = objects_->Find(id);
    if (!place)
        return Outcome::Error(E_IF_NOT_SUPPORTED);
    if (offset >= place->size)
        return Outcome::Error(E_IF_INVALID_DATA_SIZE);
    // Length is clipped to the object: for an object of 16 bytes, offset 10 and length 100 give 6
    // bytes.
    Bytes data(std::min<size_t>(length, place->size - offset));
    objects_->ReadRaw(id, offset, data.data(), data.size());
    return Outcome::Ok(std::move(data));
}

Outcome GatewayNode::ReadDpram(size_t offset, size_t length)
{
    if (offset >= kWindowSize)
        return Outcome::Error(E_IF_INVALID_DATA_SIZE);
    // For offset 0x3FF0 and length 64 this gives 16 bytes, up to the window's end.
    Bytes data(std::min(length, kWindowSize - offset));
    dpram_->ReadBytes(offset, data.data(), data.size());
    return Outcome::Ok(std::move(data));
}

// ---- Data device ----

Bytes GatewayNode::ImageUpTo(size_t end)
{
    // Clipped to the process image object's size.
    Bytes image(std::min(end, objects_->Size(ID_DP_PROCESS_IMAGE)));
    objects_->ReadRaw(ID_DP_PROCESS_IMAGE, 0, image.data(), image.size());
    return image;
}

Bytes GatewayNode::OutputImage()
{
    const dp_io_config_image layout = Layout(*objects_);
    // With output offset 8 and length 4 the image is bytes 0 to 11, 12 bytes; with no outputs it
    // is empty.
    return layout.output_length ? ImageUpTo(size_t(layout.output_offset) + layout.output_length) : Bytes{};
}

Bytes GatewayNode::InputImage()
{
    const dp_io_config_image layout = Layout(*objects_);
    return layout.input_length ? ImageUpTo(size_t(layout.input_offset) + layout.input_length) : Bytes{};
}

Outcome GatewayNode::WriteOutputs(size_t offset, const Bytes& bytes)
{
    const dp_io_config_image layout = Layout(*objects_);
    const size_t start = layout.output_offset, end = start + layout.output_length;
    // The offset must fall inside the output area, else the code 0xFFFF is returned.
    if (layout.output_length == 0 || offset < start || offset >= end)
        return Outcome::Error(0xFFFF);   // no outputs there
    // Writing stops at the area's end: start 8, length 4, offset 10 and 5 bytes give 2 bytes
    // written.
    const size_t n = std::min(bytes.size(), end - offset);
    objects_->WriteRaw(ID_DP_PROCESS_IMAGE, offset, bytes.data(), n);
    Bytes count(4);
    const uint32_t written = static_cast<uint32_t>(n);
    // The written count goes back as four bytes in host byte order.
    std::memcpy(count.data(), &written, 4);
    return Outcome::Ok(std::move(count));
}

// ---- DP-slave devices ----

void GatewayNode::NoteDpsStart(const Bytes& block)
{
    // Only a DP-slave start request long enough to hold the buffer flags byte changes the ring
    // mode.
    if (block.size() > kHeader + dps::kBufferFlags && block[2] == LAYER_DPS && block[3] == DPS_START &&
        block[4] == PRIMITIVE_REQ)
        dpsRing_ = (block[kHeader + dps::kBufferFlags] & dps::kSeveralBuffers) != 0;
}

Outcome GatewayNode::SetDpsInput(const Bytes& data)
{
    // Byte 0 of the input object holds the data length, byte 1 the state, and the data starts at
    // byte 2; the data must match that length exactly and fit.
    const size_t size = objects_->Size(ID_DPS_INPUT_DATA);
    const size_t length = objects_->ReadRaw8(ID_DPS_INPUT_DATA, 0);
    if (data.size() != length || length + 2 > size)
        return Outcome::Error(E_IF_INVALID_DATA_SIZE);
    objects_->WriteRaw(ID_DPS_INPUT_DATA, 2, data.data(), data.size());
    Command(dpram::CMD_DPS_INPUT);
    // The state is read after the input command and returned as it was, while the object keeps it
    // with the taken bit cleared.
    const uint8_t state = objects_->ReadRaw8(ID_DPS_INPUT_DATA, 1);
    objects_->WriteRaw8(ID_DPS_INPUT_DATA, 1, state & ~kInputTaken);
    return Outcome::Ok({state});
}

Outcome GatewayNode::ReadDpsInput(size_t length)
{
    const size_t n = objects_->ReadRaw8(ID_DPS_INPUT_DATA, 0);
    // The caller's length must hold the data plus the trailing state byte.
    if (n + 2 > objects_->Size(ID_DPS_INPUT_DATA) || length < n + 1)
        return Outcome::Error(E_IF_INVALID_DATA_SIZE);
    Bytes data(n + 1);
    objects_->ReadRaw(ID_DPS_INPUT_DATA, 2, data.data(), n);
    data[n] = objects_->ReadRaw8(ID_DPS_INPUT_DATA, 1);
    return Outcome::Ok(std::move(data));
}

Outcome GatewayNode::ReadDpsOutput(size_t length)
{
    if (dpsRing_)
        return ReadDpsRing(length);
    const size_t n = objects_->ReadRaw8(ID_DPS_OUTPUT_DATA, 0);
    // A zero or impossible length answers with the single byte 0, meaning no output data.
    if (n == 0 || n + 2 > objects_->Size(ID_DPS_OUTPUT_DATA))
        return Outcome::Ok({0});
    if (length < n + 1)
        return Outcome::Error(E_IF_INVALID_DATA_SIZE);
    const uint8_t flags = objects_->ReadRaw8(ID_DPS_OUTPUT_DATA, 1);
    Bytes data(n + 1);
    objects_->ReadRaw(ID_DPS_OUTPUT_DATA, 2, data.data(), n);
    data[n] = flags;
    // The new-data flag is cleared in the object, then the engine is told the output was taken.
    objects_->WriteRaw8(ID_DPS_OUTPUT_DATA, 1, flags & ~dps::kFlagNew);
    Command(dpram::CMD_DPS_OUTPUT_TAKEN);
    return Outcome::Ok(std::move(data));
}

// Entries of the controller's ring 0 from its read index on, each as u8
// length, data, u8 flags, as many as fit; each taken entry is freed.
Outcome GatewayNode::ReadDpsRing(size_t length)
{
    Bytes table(classic::kDpsBufferTableSize);
    objects_->ReadRaw(ID_DPS_BUFFER_TABLE, 0, table.data(), table.size());
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(table[at] | table[at + 1] << 8); };
    // The first u16 of the table picks the descriptor read: offset 4 when it is zero, 16
    // otherwise; the descriptor holds first, last, read and write indices and the entries'
    // address.
    const size_t descriptor = 4 + (u16(0) ? 12 : 0);
    const uint16_t first = u16(descriptor), last = u16(descriptor + 2);
    uint16_t read = u16(descriptor + 4);
    const uint16_t write = u16(descriptor + 6);
    uint32_t entries = 0;
    std::memcpy(&entries, table.data() + descriptor + 8, 4);
    Bytes out;
    // At most last - first + 1 steps, so a write index outside the range cannot keep the loop
    // going.
    for (size_t steps = 0; read != write && last >= first && steps <= size_t(last - first); ++steps) {
        // With entries at 0x1000, first 0 and read 2, the entry lies at 0x1000 + 2 *
        // kRingEntrySize.
        const size_t at = entries + size_t(read - first) * classic::kRingEntrySize;
        if (at + classic::kRingEntrySize > kWindowSize)
            break;
        // The length byte is clamped to what an entry can hold after its length and flags bytes.
        const size_t n = std::min<size_t>(dpram_->Read8(at), classic::kRingEntrySize - kRingEntryData);
        // Stops when the next entry, its length byte, data and flags byte, would overrun the
        // caller's length.
        if (out.size() + n + 2 > length)
            break;
        out.push_back(static_cast<uint8_t>(n));
        const size_t from = out.size();
        out.resize(from + n);
        dpram_->ReadBytes(at + kRingEntryData, out.data() + from, n);
        out.push_back(dpram_->Read8(at + 1));
        // Zeroing the entry's flags byte frees it.
        dpram_->Write8(at + 1, 0);
        // The read index wraps from last back to first.
        read = read == last ? first : static_cast<uint16_t>(read + 1);
    }
    // Nothing taken answers with two zero bytes.
    if (out.empty())
        out.assign(2, 0);
    // Sent even when no entry was taken.
    Command(dpram::CMD_DPS_OUTPUT_TAKEN);
    return Outcome::Ok(std::move(out));
}

} // namespace sim::gateway
