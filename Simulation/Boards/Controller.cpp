#include "Simulation/Boards/Controller.h"

#include "Simulation/Boards/AnalyzerFirmware.h"
#include "Simulation/Boards/Board.h"
#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/ClassicLayout.h"
#include "Simulation/Boards/Download.h"
#include "Simulation/Boards/PciFlash.h"
#include "Simulation/Boards/ProFlash.h"
#include "Simulation/Boards/ProtocolFirmware.h"

#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/SharedMemoryLayout.h"

#include <algorithm>

namespace sim::boards {

namespace {

bool Touches(size_t offset, unsigned width, size_t at, size_t size)
{
    return offset < at + size && at < offset + width;
}

} // namespace

const char* StageName(Stage stage)
{
    switch (stage) {
    case Stage::Reset: return "reset";
    case Stage::Booting: return "booting";
    case Stage::Bootblock: return "bootblock";
    case Stage::Firmware: return "firmware";
    case Stage::ClassicDownload: return "classic download";
    case Stage::ProFlash: return "PRO flash";
    case Stage::PciFlash: return "PCI flash";
    case Stage::Dead: return "dead";
    }
    return "?";
}

Controller::Controller(Board& board, unsigned index, std::shared_ptr<plat::kernel::sim::MemoryWindow> dpram,
                       const BootblockSpec& bootblock)
    : board_(board), index_(index), dpram_(std::move(dpram)), bootblock_(bootblock),
      firmware_(std::make_unique<ClassicFirmware>())
{
    if (board.Traits().pro)
        flash_ = std::make_unique<ProFlash>();
    else if (board.Spec().stack == FirmwareStack::Protocol)
        pciFlash_ = std::make_unique<PciFlash>();
    else
        download_ = std::make_unique<ClassicDownload>();
}

Controller::~Controller() = default;

const FamilyTraits& Controller::Traits() const { return board_.Traits(); }

std::recursive_mutex& Controller::Mutex() const { return board_.Mutex(); }

Stage Controller::GetStage() const
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    return stage_;
}

bool Controller::InterruptsEnabled() const
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    return interruptsEnabled_;
}

unsigned Controller::Boots() const
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    return boots_;
}

std::vector<uint16_t> Controller::Commands() const
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    return commands_;
}

unsigned Controller::Doorbells() const
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    return doorbells_;
}

bool Controller::RunsProtocolFirmware() const { return board_.Spec().stack == FirmwareStack::Protocol; }

void Controller::RaiseInterrupt(uint16_t type)
{
    Board::Lock lock(board_);
    pending_.push_back(type);
    DeliverPendingLocked();
    board_.UpdateLineLocked();
}

size_t Controller::PendingInterrupts() const
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    return pending_.size();
}

BootblockSpec Controller::Bootblock() const
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    return bootblock_;
}

void Controller::UpdateBootblock(const std::function<void(BootblockSpec&)>& change)
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    change(bootblock_);
}

void Controller::SetFirmware(std::unique_ptr<Firmware> firmware)
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    ++epoch_;   // work the old firmware scheduled must not reach the new one
    firmware_ = std::move(firmware);
    board_.FirmwareChanged(index_, firmware_.get());
}

ClassicFirmware* Controller::Classic() const
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    return dynamic_cast<ClassicFirmware*>(firmware_.get());
}

ProtocolFirmware* Controller::Protocol() const
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    return dynamic_cast<ProtocolFirmware*>(firmware_.get());
}

AnalyzerFirmware* Controller::Analyzer() const
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    return dynamic_cast<AnalyzerFirmware*>(firmware_.get());
}

std::unique_ptr<Firmware> Controller::ExchangeFirmware(std::unique_ptr<Firmware> firmware)
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    ++epoch_;
    std::swap(firmware_, firmware);
    board_.FirmwareChanged(index_, firmware_.get());
    return firmware;
}

void Controller::FirmwareLoadedLocked() { stage_ = Stage::Bootblock; }

void Controller::Schedule(plat::clock::Ticks delay, std::function<void(Controller&)> action)
{
    std::lock_guard<std::recursive_mutex> lock(board_.Mutex());
    unsigned epoch = epoch_;
    board_.Later(delay, [this, epoch, action = std::move(action)] {
        if (epoch_ == epoch)
            action(*this);
    });
}

void Controller::HostWriteLocked(size_t offset, unsigned width)
{
    // The protocol firmware starts at the host's start marker, whichever
    // bootblock service the host had opened.
    if (RunsProtocolFirmware() && firmware_ && Touches(offset, width, protocolmem::START, 4) &&
        (stage_ == Stage::Bootblock || stage_ == Stage::ProFlash || stage_ == Stage::PciFlash) &&
        dpram_->Read32(protocolmem::START) == protocolmem::START_MARKER) {
        stage_ = Stage::Firmware;
        firmware_->Start(*this);
        return;
    }
    if (stage_ == Stage::Bootblock && Touches(offset, width, dpram::HDR_HOST_WORD, 4)) {
        HostWordLocked();
        return;
    }
    if (stage_ == Stage::Firmware && firmware_)
        firmware_->HostWrite(*this, offset, width);
    else if (stage_ == Stage::ClassicDownload && download_)
        download_->HostWriteLocked(*this, offset, width);
    else if (stage_ == Stage::ProFlash && flash_)
        flash_->HostWriteLocked(*this, offset, width);
    else if (stage_ == Stage::PciFlash && pciFlash_)
        pciFlash_->HostWriteLocked(*this, offset, width);
}

void Controller::SetResetLocked(bool held)
{
    if (held) {
        if (stage_ == Stage::Reset)
            return;
        stage_ = Stage::Reset;
        ++epoch_;
        pending_.clear();
        if (firmware_)
            firmware_->Reset(*this);
        return;
    }
    if (stage_ != Stage::Reset)
        return;
    stage_ = Stage::Booting;
    ++epoch_;
    ++boots_;
    if (bootblock_.bootDelay <= 0) {
        BootLocked();
        return;
    }
    unsigned epoch = epoch_;
    board_.Later(bootblock_.bootDelay, [this, epoch] {
        if (epoch_ == epoch && stage_ == Stage::Booting)
            BootLocked();
    });
}

void Controller::SetInterruptsEnabledLocked(bool enabled) { interruptsEnabled_ = enabled; }

void Controller::DoorbellLocked()
{
    ++doorbells_;
    if (stage_ != Stage::Firmware || !firmware_)
        return;
    // The protocol firmware's command is the host signal word.
    uint16_t command = dpram_->Read16(RunsProtocolFirmware() ? protocolmem::HOST_SIGNAL : Traits().command);
    commands_.push_back(command);
    firmware_->Command(*this, command);
}

void Controller::DeliverPendingLocked()
{
    if (pending_.empty() || stage_ == Stage::Reset)
        return;
    const FamilyTraits& traits = Traits();
    if (dpram_->Read16(traits.c2h) != 0)
        return;   // the host has not acknowledged the previous one
    dpram_->Write16(traits.c2h, pending_.front());
    pending_.pop_front();
    if (traits.family == Family::PcCard)
        dpram_->Write8(dpram::PCCARD_IRQ_FLAG, 1);
}

bool Controller::InterruptConditionLocked() const
{
    if (!interruptsEnabled_)
        return false;
    if (Traits().family == Family::PcCard)
        return dpram_->Read8(dpram::PCCARD_IRQ_FLAG) != 0;
    return dpram_->Read16(Traits().c2h) != 0;
}

void Controller::BootLocked()
{
    if (!bootblock_.present) {
        stage_ = Stage::Dead;
        return;
    }
    if (bootblock_.garbage) {
        dpram_->Write32(dpram::BB_MARKER, bootblock_.garbageMarker);
        stage_ = Stage::Dead;
        return;
    }
    WriteBootblockLocked(bootblock_);
    // Only words the host writes from now on count: what the word held
    // before the reset (a "BOOT" or "PROG" of an earlier run) does not.
    stage_ = Stage::Bootblock;
}

void Controller::WriteBootblockLocked(const BootblockSpec& spec)
{
    if (RunsProtocolFirmware()) {
        dpram_->Write32(sharedmem::SERIAL_NUMBER, spec.serialNumber);
        WriteText(sharedmem::BOARD_INFO, spec.boardInfo, sharedmem::BOARD_INFO_SIZE);
        dpram_->Write32(sharedmem::BOOTBLOCK_MARKER, sharedmem::MARKER_BOOT);
        return;
    }
    std::string digits = spec.version;
    digits.resize(3, '0');
    dpram_->WriteBytes(dpram::BB_VERSION_DIGITS, digits.data(), 3);
    if (Traits().pro) {
        dpram_->Write32(dpram::BB_SERIAL_NUMBER, spec.serialNumber);
        dpram_->Write16(dpram::BB_DEVICE_ID, spec.deviceId);
        dpram_->Write16(dpram::BB_HW_REVISION, spec.hardwareRevision);
        WriteText(dpram::BB_VERSION_TEXT, spec.bootblockText, kBootblockTextSize);
        WriteText(dpram::BB_FIRMWARE_TEXT, spec.proVersionBlock, dpram::BB_PRO_VERSION_BLOCK_SIZE);
    } else {
        WriteText(dpram::BB_FIRMWARE_TEXT, spec.firmwareText, dpram::BB_FIRMWARE_TEXT_SIZE);
    }
    // The marker last: the host reads the rest once it sees it.
    dpram_->Write32(dpram::BB_MARKER, dpram::MARKER_BOOT);
}

void Controller::HostWordLocked()
{
    uint32_t word = dpram_->Read32(dpram::HDR_HOST_WORD);
    if (word == dpram::READY_PATTERN) {
        stage_ = Stage::Firmware;
        if (firmware_)
            firmware_->Start(*this);
    } else if (word == dpram::MARKER_PROG && !Traits().pro && !RunsProtocolFirmware()) {
        stage_ = Stage::ClassicDownload;
        if (download_)
            download_->BeginLocked(*this);
    } else if (word == dpram::MARKER_BOOT && Traits().pro) {
        stage_ = Stage::ProFlash;
        if (flash_)
            flash_->BeginLocked(*this);
    } else if (word == dpram::MARKER_BOOT && pciFlash_) {
        stage_ = Stage::PciFlash;
        pciFlash_->BeginLocked(*this);
    }
}

void Controller::WriteText(size_t offset, const std::string& text, size_t size)
{
    std::string field = text.substr(0, size);
    field.resize(size, '\0');
    dpram_->WriteBytes(offset, field.data(), size);
}

} // namespace sim::boards
