#include "Simulation/Boards/Board.h"

#include "Simulation/Boards/ClassicLayout.h"
#include "Simulation/Boards/Download.h"
#include "Simulation/Boards/Families.h"
#include "Simulation/Boards/ProFlash.h"
#include "Simulation/Boards/ProtocolFirmware.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <string>

namespace sim::boards {

struct Board::Core {
    std::recursive_mutex mutex;
    Board* board = nullptr;
    // With mutex held: Lock nesting, and the steps due at once that the
    // outermost Lock runs before it lets go.
    unsigned lockDepth = 0;
    std::deque<std::function<void()>> dueNow;
    // The line's condition as the board last saw it (written with mutex
    // held) and how often it rose, for latched lines.
    bool condition = false;
    bool lineChanged = false;   // since the outermost Lock began
    std::atomic<bool> wantLine{false};
    std::atomic<uint64_t> risings{0};
    // Driving the line, with mutex released.
    std::mutex lineMutex;
    std::shared_ptr<InterruptLine> line;
    bool driving = false;
    uint64_t risingsDriven = 0;
    bool lineShut = false;
    std::mutex postMutex;   // guards thread, taken alone
    SimThread* thread = nullptr;   // while work may be posted
    // Per channel: the analyzer runs, so the host's writes of its words act
    // (they lie in the classic firmware's request header, written at every
    // request).
    std::atomic<bool> analyzerWords[2] = {false, false};
};

Board::Lock::Lock(Board& board) : Lock(*board.core_) {}

Board::Lock::Lock(Core& core) : core_(core)
{
    core_.mutex.lock();
    ++core_.lockDepth;
}

Board::Lock::~Lock()
{
    bool drive = false;
    if (core_.lockDepth == 1) {
        // Due-at-once steps may schedule more of their kind.
        while (!core_.dueNow.empty()) {
            std::function<void()> step = std::move(core_.dueNow.front());
            core_.dueNow.pop_front();
            step();
        }
        // Who changes the line's condition drives the line.
        drive = core_.lineChanged;
        core_.lineChanged = false;
    }
    --core_.lockDepth;
    core_.mutex.unlock();
    if (drive)
        DriveLine(core_);
}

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
    {
        std::lock_guard<std::mutex> line(core_->lineMutex);
        core_->line = InterruptLine::For(resources_.vector, traits_.interruptMode == PNP_INTERRUPT_LATCHED);
    }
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
            Lock lock(*core);
            if (!core->board)
                return;
            core->board->RegisterWriteLocked(offset, width);
            core->board->UpdateLineLocked();
        });
    }
    const Words acting = ActingDpramWords();
    const size_t analyzerBegin = analyzer::kRecordWord;
    const size_t analyzerLength = analyzer::kHostToggle + 2 - analyzer::kRecordWord;
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        size_t c2h = traits_.c2h;
        auto hook = [core, ch, c2h](size_t offset, unsigned width, uint32_t) {
            Lock lock(*core);
            Board* board = core->board;
            if (!board)
                return;
            Controller& controller = board->Channel(ch);
            board->DpramWriteLocked(controller, offset, width);
            controller.HostWriteLocked(offset, width);
            // An acknowledged interrupt lets the next one through.
            if (Touches(offset, width, c2h, 2))
                controller.DeliverPendingLocked();
            board->UpdateLineLocked();
        };
        for (const auto& [offset, length] : acting)
            dprams_[ch]->OnWrite(offset, length, hook);
        dprams_[ch]->OnWrite(analyzerBegin, analyzerLength, [core, ch, hook](size_t offset, unsigned width, uint32_t value) {
            if (core->analyzerWords[ch].load(std::memory_order_relaxed))
                hook(offset, width, value);
        });
    }
}

void Board::FirmwareChanged(unsigned channel, const Firmware* firmware)
{
    core_->analyzerWords[channel] = dynamic_cast<const AnalyzerFirmware*>(firmware) != nullptr;
}

Board::Words Board::ActingDpramWords() const
{
    // Object locks are not among them: the controller looks at the host's
    // lock when it wants an object, and both sides' accesses are atomic.
    Words words = {
        {dpram::HDR_HOST_WORD, 4},      // ready pattern, "PROG", "BOOT"
        {dpram::HDR_HOST_REQUEST, 1},   // configuration mode
        {traits_.command, 2},           // read at the doorbell
        {traits_.c2h, 2},               // the host's acknowledge
        {download::kCommand, 1},
        {proflash::kCommand, 2},
    };
    for (const auto& word : FamilyDpramWords())
        words.push_back(word);
    for (const auto& word : ProtocolFirmware::HostActingWords())
        words.push_back(word);
    return words;
}

void Board::Shutdown()
{
    if (shutDown_)
        return;
    shutDown_ = true;
    {
        std::lock_guard<std::recursive_mutex> lock(core_->mutex);
        core_->board = nullptr;
        core_->dueNow.clear();
        core_->wantLine = false;
    }
    {
        std::lock_guard<std::mutex> post(core_->postMutex);
        core_->thread = nullptr;
    }
    thread_.Stop();
    {
        std::lock_guard<std::mutex> line(core_->lineMutex);
        if (core_->line && core_->driving)
            core_->line->Drive(core_.get(), false);
        core_->driving = false;
        core_->lineShut = true;
    }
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

std::recursive_mutex& Board::Mutex() const { return core_->mutex; }

bool Board::Alive() const { return core_->board != nullptr; }

void Board::Later(plat::clock::Ticks delay, std::function<void()> action)
{
    std::shared_ptr<Core> core = core_;
    auto step = [core, action = std::move(action)] {
        Lock lock(*core);
        if (!core->board)
            return;
        action();
        core->board->UpdateLineLocked();
    };
    if (delay <= 0 && core->lockDepth > 0)
        core->dueNow.push_back(std::move(step));
    else
        thread_.After(delay, std::move(step));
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
            Lock lock(*core);
            if (!core->board)
                return;
            action(*core->board);
            core->board->UpdateLineLocked();
        });
    };
}

bool Board::LineAsserted() const
{
    std::lock_guard<std::mutex> line(core_->lineMutex);
    return core_->driving;
}

void Board::UpdateLineLocked()
{
    bool asserted = false;
    for (const auto& controller : controllers_)
        asserted = asserted || controller->InterruptConditionLocked();
    if (asserted == core_->condition)
        return;
    if (asserted)
        core_->risings++;
    core_->condition = asserted;
    core_->wantLine = asserted;
    if (core_->lockDepth == 0)
        DriveLine(*core_);   // a plain lock of Mutex(): no Lock will drive it
    else
        core_->lineChanged = true;
}

void Board::DriveLine(Core& core)
{
    std::lock_guard<std::mutex> guard(core.lineMutex);
    if (core.lineShut || !core.line)
        return;
    const bool want = core.wantLine;
    const uint64_t risings = core.risings;
    // The line may lag the board's condition (it is driven after the lock is
    // released, possibly by another thread): a condition that fell and rose
    // again since the line was last driven drops the line first, so a
    // latched line takes the rise as an edge and a level line the kernel
    // masked meanwhile (its routine found nothing) is seen asserted anew.
    if (want && core.driving && risings != core.risingsDriven) {
        core.line->Drive(&core, false);
        core.driving = false;
    }
    core.risingsDriven = risings;
    if (want != core.driving) {
        core.driving = want;
        core.line->Drive(&core, want);
    }
}

} // namespace sim::boards
