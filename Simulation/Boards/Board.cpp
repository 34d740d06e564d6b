#include "Simulation/Boards/Board.h"

#include "Simulation/Boards/Families.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace sim::boards {

namespace {

bool Touches(size_t offset, unsigned width, size_t at, size_t size)
{
    return offset < at + size && at < offset + width;
}

std::string Hex(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Device ids the PRO bootblocks report, by family.
uint16_t ProDeviceId(Family family)
{
    switch (family) {
    case Family::ProPci: return 0x0256;
    case Family::ProPc104: return 0x0512;
    case Family::ProPcie: return 0x1024;
    default: return 0;
    }
}

} // namespace

bool CarriesProtocolFirmware(Family family)
{
    return family == Family::Pci || family == Family::ProPci || family == Family::ProPc104;
}

std::unique_ptr<Board> Board::Create(const BoardSpec& spec, const BoardResources& resources)
{
    const FamilyTraits& traits = sim::boards::Traits(spec.family);
    if (spec.channels < 1 || spec.channels > traits.maxChannels) {
        throw std::runtime_error("a " + std::string(traits.name) + " board has " +
                                 (traits.maxChannels == 1 ? std::string("one channel") : std::string("1 or 2 channels")));
    }
    for (unsigned ch = 0; ch < spec.channels; ++ch) {
        if (resources.dpramAddress[ch] == 0)
            throw std::runtime_error("no DPRAM address for channel " + std::to_string(ch));
    }
    if (traits.registerWindow != 0 && resources.registerAddress == 0)
        throw std::runtime_error("no register address");
    if (spec.stack == FirmwareStack::Protocol && !CarriesProtocolFirmware(spec.family))
        throw std::runtime_error("a " + std::string(traits.name) + " board does not run the protocol firmware");
    std::unique_ptr<Board> board = MakeFamilyBoard(spec, resources);
    board->Start();
    return board;
}

Board::Board(const BoardSpec& spec, const BoardResources& resources)
    : spec_(spec), traits_(sim::boards::Traits(spec.family)), resources_(resources), core_(std::make_shared<Core>())
{
}

Board::~Board() { Shutdown(); }

void Board::Start()
{
    using plat::kernel::sim::CreateMemoryWindow;
    std::unique_lock<std::recursive_mutex> lock(core_->mutex);
    if (traits_.registerWindow != 0) {
        registers_ = CreateMemoryWindow(resources_.registerAddress, traits_.registerWindow);
        if (!registers_)
            throw std::runtime_error("the register window at " + Hex(resources_.registerAddress) + " is taken");
    }
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        auto dpram = CreateMemoryWindow(resources_.dpramAddress[ch], traits_.dpramWindow);
        if (!dpram)
            throw std::runtime_error("the DPRAM window at " + Hex(resources_.dpramAddress[ch]) + " is taken");
        dprams_.push_back(dpram);
        BootblockSpec bootblock = spec_.channel[ch].bootblock;
        const bool protocol = spec_.stack == FirmwareStack::Protocol;
        if ((traits_.pro || protocol) && bootblock.serialNumber == 0)
            bootblock.serialNumber = spec_.serial;
        if (traits_.pro && bootblock.deviceId == 0)
            bootblock.deviceId = ProDeviceId(spec_.family);
        controllers_.push_back(std::make_unique<Controller>(*this, ch, dpram, bootblock));
        ClassicFirmwareSpec firmware = spec_.channel[ch].firmware;
        if (firmware.serialNumber == 0)
            firmware.serialNumber = spec_.serial;
        if (protocol)
            controllers_.back()->SetFirmware(std::make_unique<ProtocolFirmware>(spec_.channel[ch].ProtocolSettings()));
        else if (NamesAnalyzer(bootblock.firmwareText) && !traits_.pro)
            controllers_.back()->SetFirmware(std::make_unique<AnalyzerFirmware>(spec_.channel[ch].AnalyzerSettings()));
        else
            controllers_.back()->SetFirmware(std::make_unique<ClassicFirmware>(firmware));
    }
    line_ = InterruptLine::For(resources_.vector, traits_.interruptMode == PNP_INTERRUPT_LATCHED);
    thread_.SetPoller([this] { Poll(); });
    core_->board = this;
    {
        std::lock_guard<std::mutex> post(core_->postMutex);
        core_->thread = &thread_;
    }
    // The hooks run under the window's hook lock and then take the board's
    // lock; registering them must not hold the board's lock.
    lock.unlock();

    std::shared_ptr<Core> core = core_;
    if (registers_) {
        registers_->OnWrite(0, registers_->Size(), [core](size_t offset, unsigned width, uint32_t) {
            std::lock_guard<std::recursive_mutex> lock(core->mutex);
            if (!core->board)
                return;
            core->board->RegisterWriteLocked(offset, width);
            core->board->UpdateLineLocked();
        });
    }
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        size_t c2h = traits_.c2h;
        dprams_[ch]->OnWrite(0, dprams_[ch]->Size(), [core, ch, c2h](size_t offset, unsigned width, uint32_t) {
            std::lock_guard<std::recursive_mutex> lock(core->mutex);
            Board* board = core->board;
            if (!board)
                return;
            Controller& controller = board->Channel(ch);
            board->DpramWriteLocked(controller, offset, width);
            controller.HostWriteLocked(offset, width);
            board->UpdateLineLocked();
            // An acknowledged interrupt lets the next one through.
            if (Touches(offset, width, c2h, 2))
                board->thread_.Wake();
        });
    }
}

void Board::Shutdown()
{
    if (shutDown_)
        return;
    shutDown_ = true;
    {
        std::lock_guard<std::recursive_mutex> lock(core_->mutex);
        core_->board = nullptr;
    }
    {
        std::lock_guard<std::mutex> post(core_->postMutex);
        core_->thread = nullptr;
    }
    thread_.Stop();
    if (line_ && driving_)
        line_->Drive(this, false);
    driving_ = false;
    if (registers_)
        plat::kernel::sim::RemoveMemoryWindow(registers_);
    for (const auto& dpram : dprams_)
        plat::kernel::sim::RemoveMemoryWindow(dpram);
}

pnp_device_configuration Board::Configuration() const
{
    pnp_device_configuration c{};
    c.SubType = spec_.subType.value_or(static_cast<USHORT>(traits_.typeCode));
    c.BoardType = traits_.typeCode;
    c.PciBus = resources_.pciBus;
    c.PciDevice = resources_.pciDevice;
    if (traits_.family == Family::PcCard) {
        c.CfgRegAddress = resources_.dpramAddress[0];
        c.CfgRegLength = static_cast<ULONG>(traits_.dpramWindow);
    } else {
        c.CfgRegAddress = resources_.registerAddress;
        c.CfgRegLength = static_cast<ULONG>(traits_.registerWindow);
    }
    c.DprAddress0 = resources_.dpramAddress[0];
    c.DprLength0 = static_cast<ULONG>(traits_.dpramWindow);
    if (spec_.channels == 2) {
        c.DprAddress1 = resources_.dpramAddress[1];
        c.DprLength1 = static_cast<ULONG>(traits_.dpramWindow);
    }
    c.InterruptLevel = resources_.level;
    c.InterruptVector = resources_.vector;
    c.InterruptAffinity = 1;
    c.InterruptMode = traits_.interruptMode;
    c.InterruptShareable = traits_.shareable ? 1 : 0;
    return c;
}

Board::Post Board::Poster()
{
    std::shared_ptr<Core> core = core_;
    return [core](plat::clock::Ticks delay, std::function<void(Board&)> action) {
        std::lock_guard<std::mutex> post(core->postMutex);
        // Shutdown clears the thread before stopping it.
        if (!core->thread)
            return;
        core->thread->After(delay, [core, action = std::move(action)] {
            std::lock_guard<std::recursive_mutex> lock(core->mutex);
            if (!core->board)
                return;
            action(*core->board);
            core->board->UpdateLineLocked();
        });
    };
}

bool Board::LineAsserted() const
{
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    return driving_;
}

void Board::UpdateLineLocked()
{
    bool asserted = false;
    for (const auto& controller : controllers_)
        asserted = asserted || controller->InterruptConditionLocked();
    if (asserted == driving_)
        return;
    driving_ = asserted;
    line_->Drive(this, asserted);
}

void Board::Poll()
{
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    if (!core_->board)
        return;
    for (const auto& controller : controllers_)
        controller->DeliverPendingLocked();
    UpdateLineLocked();
}

} // namespace sim::boards
