/*
 * Holds the simulated boards and USB devices, gives each its resources, and publishes or withdraws
 * them through the simulated bus drivers. Each added board gets a serial (the first free one from
 * 1001 when given 0), a 2 MiB physical slot, an interrupt vector, and a bus and device number for
 * PCI families. Load parses a description and adds its boards and then its USB entries, marking
 * which ones plug in at start. StartOutsideDrivers brings up the bus drivers that PlugInAll then
 * publishes through. A nonzero id in a slot marks it as published, which makes plugging and
 * unplugging repeatable.
 */
#include "Simulation/Machine/Machine.h"

#include "Platform/Kernel/Control.h"
#include "Simulation/Drivers/Nesbor.h"
#include "Simulation/Drivers/Sulmek.h"
#include "Simulation/Drivers/UsbPublisher.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace sim::machine {

namespace {

// Every board gets a 2 MiB slot of physical addresses: its registers at the
// start, the DPRAM of channel 0 at 1 MiB and of channel 1 at 1.5 MiB.
constexpr uint64_t kFirstSlot = 0xD0000000;
// For example, slot 2 starts at 0xD0400000, and its channel 1 DPRAM starts at 0xD0580000.
constexpr uint64_t kSlotSize = 0x200000;
constexpr uint64_t kDpramOffset[2] = {0x100000, 0x180000};

// Lines given out first are those with an interrupt code of their own.
constexpr std::array<ULONG, 10> kPreferredVectors = {5, 10, 11, 12, 15, 9, 3, 4, 7, 14};

} // namespace

Machine::Machine() = default;

Machine::~Machine()
{
    // Unplug and UnplugUsb return at once for slots that were never published.
    for (size_t i = 0; i < boards_.size(); ++i)
        Unplug(i);
    for (size_t i = 0; i < usb_.size(); ++i)
        UnplugUsb(i);
}

// Scans every board and USB serial: with 1001 and 1002 taken, the result is 1003.
uint32_t Machine::NextSerial()
{
    std::set<uint32_t> used;
    for (const Slot& s : boards_)
        used.insert(s.board->Spec().serial);
    for (const UsbSlot& u : usb_)
        used.insert(u.serial);
    uint32_t serial = 1001;
    while (used.count(serial))
        ++serial;
    return serial;
}

boards::BoardResources Machine::Place(const boards::BoardSpec& spec, const Placement& placement)
{
    boards::BoardResources r;
    // nextSlot_ advances only after Place and Create succeed, so a board that throws leaves its
    // slot number for the next board.
    uint64_t slot = kFirstSlot + kSlotSize * nextSlot_;
    // Only families with a register window get a register address.
    if (boards::Traits(spec.family).registerWindow != 0)
        r.registerAddress = slot;
    // At most two channels get a DPRAM address.
    for (unsigned ch = 0; ch < spec.channels && ch < 2; ++ch)
        r.dpramAddress[ch] = slot + kDpramOffset[ch];

    std::set<ULONG> vectors;
    std::set<std::pair<ULONG, ULONG>> locations;
    for (const Slot& s : boards_) {
        vectors.insert(s.board->Resources().vector);
        if (s.board->Spec().family != boards::Family::PcCard)
            locations.emplace(s.board->Resources().pciBus, s.board->Resources().pciDevice);
    }
    // A vector given by the description is used as it is, even if another board already has it.
    if (placement.vector) {
        r.vector = *placement.vector;
    } else {
        // The ten preferred lines are tried first. When all ten are taken, the search counts up
        // from 16, skipping vectors in use.
        r.vector = 16;
        auto free = std::find_if(kPreferredVectors.begin(), kPreferredVectors.end(),
                                 [&](ULONG v) { return !vectors.count(v); });
        if (free != kPreferredVectors.end())
            r.vector = *free;
        else
            while (vectors.count(r.vector))
                ++r.vector;
    }
    // The level comes from the vector modulo 16: vector 5 gives PROFILE_LEVEL - 6.
    r.level = static_cast<UCHAR>(PROFILE_LEVEL - 1 - r.vector % 16);

    if (spec.family != boards::Family::PcCard) {
        // The bus defaults to 1. A given device that is already taken throws; otherwise the first
        // free device from 1 on that bus is used. pccard boards never occupy a location.
        r.pciBus = placement.pciBus.value_or(1);
        if (placement.pciDevice) {
            r.pciDevice = *placement.pciDevice;
            if (locations.count({r.pciBus, r.pciDevice}))
                throw std::runtime_error("PCI bus " + std::to_string(r.pciBus) + " device " +
                                         std::to_string(r.pciDevice) + " is taken");
        } else {
            r.pciDevice = 1;
            while (locations.count({r.pciBus, r.pciDevice}))
                ++r.pciDevice;
        }
    }
    return r;
}

size_t Machine::AddBoard(const boards::BoardSpec& given, const Placement& placement)
{
    boards::BoardSpec spec = given;
    if (spec.serial == 0)
        spec.serial = NextSerial();
    boards::BoardResources resources = Place(spec, placement);
    Slot slot;
    slot.board = boards::Board::Create(spec, resources);
    ++nextSlot_;
    boards_.push_back(std::move(slot));
    return boards_.size() - 1;
}

size_t Machine::AddUsb(uint32_t serial)
{
    UsbSlot slot;
    slot.serial = serial != 0 ? serial : NextSerial();
    usb_.push_back(slot);
    return usb_.size() - 1;
}

size_t Machine::AddUsbAdapter(const boards::UsbAdapterSpec& given)
{
    boards::UsbAdapterSpec spec = given;
    if (spec.serial == 0)
        spec.serial = NextSerial();
    UsbSlot slot;
    slot.serial = spec.serial;
    slot.adapter = std::make_shared<boards::UsbAdapter>(spec);
    usb_.push_back(slot);
    return usb_.size() - 1;
}

bool Machine::Load(std::string_view description, std::string* error)
{
    std::optional<MachineSpec> spec = ParseMachine(description, error);
    if (!spec)
        return false;
    // Remembered so that a failing board removes everything this call has added.
    size_t firstBoard = boards_.size();
    size_t firstUsb = usb_.size();
    for (const BoardEntry& entry : spec->boards) {
        try {
            size_t index = AddBoard(entry.spec, {entry.vector, entry.pciBus, entry.pciDevice});
            boards_[index].plugAtStart = entry.plugged;
        } catch (const std::exception& e) {
            // Shrinking the vectors drops every slot added by this Load, restoring the counts from
            // before the call.
            boards_.resize(firstBoard);
            usb_.resize(firstUsb);
            if (error)
                *error = "line " + std::to_string(entry.line) + ": " + e.what();
            return false;
        }
    }
    for (const UsbEntry& entry : spec->usb) {
        size_t index = 0;
        if (entry.adapter) {
            boards::UsbAdapterSpec adapter;
            adapter.serial = entry.serial;
            adapter.kind = entry.pro ? boards::UsbAdapterKind::Pro : boards::UsbAdapterKind::Classic;
            if (entry.firmwareText)
                adapter.boardInfo = *entry.firmwareText;
            index = AddUsbAdapter(adapter);
        } else {
            index = AddUsb(entry.serial);
        }
        usb_[index].plugAtStart = entry.plugged;
    }
    return true;
}

bool Machine::LoadFile(const std::filesystem::path& file, std::string* error)
{
    std::ifstream in(file);
    if (!in) {
        if (error)
            *error = file.string() + ": cannot be read";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Load has already set the error, and the file's path is put in front of it.
    if (Load(text.str(), error))
        return true;
    if (error)
        *error = file.string() + ": " + *error;
    return false;
}

NTSTATUS Machine::StartOutsideDrivers(bool withProtocolDriver)
{
    using plat::kernel::DriverState;
    NTSTATUS result = STATUS_SUCCESS;
    // Skips a driver that is already loaded. It keeps the first failing status but still tries the
    // remaining drivers.
    auto start = [&result](bool loaded, NTSTATUS (*load)()) {
        if (loaded)
            return;
        NTSTATUS status = load();
        if (!NT_SUCCESS(status) && NT_SUCCESS(result))
            result = status;
    };
    start(drivers::sulmek::Loaded(), drivers::sulmek::Load);
    start(drivers::usb::Loaded(), drivers::usb::Load);
    // The protocol driver starts only on request, and only when it is not already running.
    if (withProtocolDriver)
        start(plat::kernel::QueryDriver(drivers::kNesborService) == DriverState::Running, drivers::nesbor::Load);
    return result;
}

NTSTATUS Machine::PlugIn(size_t index)
{
    Slot& slot = boards_.at(index);
    // A nonzero sulmekId means the board is already published, so publishing again succeeds at
    // once.
    if (slot.sulmekId != 0)
        return STATUS_SUCCESS;
    const boards::Board& board = *slot.board;
    // Publishes the family's interface GUID with the board's configuration, and the slot's id
    // field is handed over to be filled.
    return drivers::sulmek::Publish(*board.Traits().interfaceGuid, board.Configuration(), &slot.sulmekId);
}

NTSTATUS Machine::Unplug(size_t index)
{
    Slot& slot = boards_.at(index);
    if (slot.sulmekId == 0)
        return STATUS_SUCCESS;
    // The id is cleared before Withdraw, so the slot counts as unplugged even when Withdraw fails.
    int id = slot.sulmekId;
    slot.sulmekId = 0;
    return drivers::sulmek::Withdraw(id);
}

NTSTATUS Machine::PlugInUsb(size_t index)
{
    UsbSlot& slot = usb_.at(index);
    if (slot.id != 0)
        return STATUS_SUCCESS;
    // Adapter slots are plugged with their adapter object; plain USB slots are only published.
    return slot.adapter ? drivers::usb::Plug(slot.adapter, &slot.id) : drivers::usb::Publish(&slot.id);
}

NTSTATUS Machine::UnplugUsb(size_t index)
{
    UsbSlot& slot = usb_.at(index);
    if (slot.id == 0)
        return STATUS_SUCCESS;
    int id = slot.id;
    slot.id = 0;
    return slot.adapter ? drivers::usb::Unplug(id) : drivers::usb::Withdraw(id);
}

NTSTATUS Machine::PlugInAll()
{
    NTSTATUS result = STATUS_SUCCESS;
    // Keeps the first failure while still plugging in every remaining slot.
    auto keep = [&result](NTSTATUS status) {
        if (!NT_SUCCESS(status) && NT_SUCCESS(result))
            result = status;
    };
    for (size_t i = 0; i < boards_.size(); ++i) {
        if (boards_[i].plugAtStart)
            keep(PlugIn(i));
    }
    for (size_t i = 0; i < usb_.size(); ++i) {
        if (usb_[i].plugAtStart)
            keep(PlugInUsb(i));
    }
    return result;
}

std::u16string Machine::LinkName(size_t index) const
{
    // An unpublished board has no link, and the result is an empty string.
    int id = boards_.at(index).sulmekId;
    return id == 0 ? std::u16string() : drivers::sulmek::LinkName(id);
}

std::u16string Machine::UsbLinkName(size_t index) const
{
    int id = usb_.at(index).id;
    return id == 0 ? std::u16string() : drivers::usb::LinkName(id);
}

} // namespace sim::machine
