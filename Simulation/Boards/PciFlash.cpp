#include "Simulation/Boards/PciFlash.h"

#include "Drivers/Ristel/SharedMemoryLayout.h"
#include "Simulation/Boards/Controller.h"

#include <algorithm>
#include <string>

namespace sim::boards {

using namespace sharedmem;

namespace {

bool Touches(size_t offset, unsigned width, size_t at, size_t size)
{
    return offset < at + size && at < offset + width;
}

} // namespace

PciFlashSpec PciFlash::Settings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return spec_;
}

void PciFlash::Update(const std::function<void(PciFlashSpec&)>& change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change(spec_);
}

std::vector<PciFlash::Record> PciFlash::Records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

unsigned PciFlash::Finished() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

void PciFlash::BeginLocked(Controller&)
{
    active_ = true;
    fresh_ = true;
}

void PciFlash::HostWriteLocked(Controller& controller, size_t offset, unsigned width)
{
    if (!active_ || !Touches(offset, width, MAILBOX_COMMAND, 2) || controller.Dpram().Read16(MAILBOX_COMMAND) == 0)
        return;
    const PciFlashSpec spec = Settings();
    if (spec.silent)
        return;
    // Without a delay the command is done in the host's writing thread, as
    // the board's other control is: a host that busy-waits finds it done.
    if (spec.commandDelay <= 0)
        Execute(controller);
    else
        controller.Schedule(spec.commandDelay, [this](Controller& c) { Execute(c); });
}

void PciFlash::Execute(Controller& controller)
{
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    const uint16_t command = d.Read16(MAILBOX_COMMAND);
    if (!active_ || command == 0)
        return;
    const uint16_t flag = d.Read16(MAILBOX_FLAG);
    const PciFlashSpec spec = Settings();
    int16_t result = pciflash::kInvalidProgramType;
    if (command == COMMAND_WRITE_FLASH && flag == FLAG_BLOCK)
        result = Program(controller, spec);
    else if (command == COMMAND_WRITE_FLASH && flag == FLAG_END)
        result = Finish(controller, spec);
    d.Write16(MAILBOX_RESULT, static_cast<uint16_t>(result));
    // Cleared last: the host reads the results once it sees 0.
    d.Write16(MAILBOX_COMMAND, 0);
}

int16_t PciFlash::Program(Controller& controller, const PciFlashSpec& spec)
{
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    const uint32_t length = d.Read32(MAILBOX_LENGTH);
    if (length == 0 || length > MAILBOX_DATA_MAX)
        return pciflash::kInvalidLength;
    Record record{d.Read32(MAILBOX_ADDRESS), std::vector<uint8_t>(length)};
    d.ReadBytes(MAILBOX_DATA, record.data.data(), length);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fresh_)
        records_.clear();
    fresh_ = false;
    if (spec.corruptRecord == records_.size())
        d.Write8(MAILBOX_DATA, static_cast<uint8_t>(~record.data[0]));
    records_.push_back(std::move(record));
    return pciflash::kOk;
}

int16_t PciFlash::Finish(Controller& controller, const PciFlashSpec& spec)
{
    std::string info;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spec.endStatus != pciflash::kOk)
            return spec.endStatus;
        ++finished_;
        fresh_ = true;
        auto lowest = std::min_element(records_.begin(), records_.end(),
                                       [](const Record& a, const Record& b) { return a.address < b.address; });
        if (lowest == records_.end())
            return pciflash::kOk;
        const size_t n = std::min<size_t>(lowest->data.size(), BOARD_INFO_SIZE);
        info.assign(lowest->data.begin(), lowest->data.begin() + n);
    }
    info = info.substr(0, info.find('\0'));
    // The bootblock shows the new firmware's version from now on.
    controller.UpdateBootblock([&](BootblockSpec& b) { b.boardInfo = info; });
    std::string field = info;
    field.resize(BOARD_INFO_SIZE, '\0');
    controller.Dpram().WriteBytes(BOARD_INFO, field.data(), field.size());
    return pciflash::kOk;
}

} // namespace sim::boards
