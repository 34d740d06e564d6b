#include "Simulation/Boards/ProFlash.h"

#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Simulation/Boards/Controller.h"
#include "Simulation/Firmware/FirmwareFiles.h"

#include <algorithm>
#include <string>

namespace sim::boards {

using namespace proflash;

namespace {

bool Touches(size_t offset, unsigned width, size_t at, size_t size)
{
    return offset < at + size && at < offset + width;
}

bool InParameterSector(size_t at) { return at >= kParameterSector && at < kParameterSectorEnd; }

// What a bootblock with a parameter sector keeps there.
uint8_t ParameterByte(size_t at) { return static_cast<uint8_t>(0x5A ^ at); }

} // namespace

ProFlash::ProFlash() : image_(kFlashSize, 0) {}

ProFlashSpec ProFlash::Settings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return spec_;
}

void ProFlash::Update(const std::function<void(ProFlashSpec&)>& change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change(spec_);
}

std::vector<uint8_t> ProFlash::Image() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return image_;
}

std::vector<ProFlash::Chunk> ProFlash::Chunks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
}

std::vector<ProFlash::Done> ProFlash::History() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}

void ProFlash::BeginLocked(Controller&)
{
    active_ = true;
    erased_ = written_ = false;
    chunkIndex_ = 0;
}

void ProFlash::HostWriteLocked(Controller& controller, size_t offset, unsigned width)
{
    if (!active_ || !Touches(offset, width, kCommand, 2) || controller.Dpram().Read16(kCommand) == 0)
        return;
    ProFlashSpec spec = Settings();
    if (spec.silent)
        return;
    // Without a delay the command is done in the host's writing thread, as
    // the board's other control is: a host that busy-waits finds it done.
    if (spec.commandDelay <= 0)
        Execute(controller);
    else
        controller.Schedule(spec.commandDelay, [this](Controller& c) { Execute(c); });
}

void ProFlash::Execute(Controller& controller)
{
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    uint16_t command = d.Read16(kCommand);
    if (!active_ || command == 0)
        return;
    uint16_t flag = d.Read16(kFlag);
    ProFlashSpec spec = Settings();
    int16_t status = kInvalidProgramType;
    if (command == kCommandWrite && flag == kFlagChunk)
        status = WriteChunk(controller, spec);
    else if (command == kCommandWrite && flag == kFlagFinish)
        status = Finish(controller);
    else if (command == kCommandCheck)
        status = Check(controller, spec);
    d.Write16(kStatus, static_cast<uint16_t>(status));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        history_.push_back({command, flag, status});
    }
    // Cleared last: the host reads the results once it sees 0.
    d.Write16(kCommand, 0);
}

int16_t ProFlash::WriteChunk(Controller& controller, const ProFlashSpec& spec)
{
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    uint32_t address = d.Read32(kAddress);
    uint32_t length = d.Read32(kLength);
    unsigned index = chunkIndex_++;
    int16_t status = kOk;
    if (length == 0 || length > kMaxChunk)
        status = kInvalidLength;
    else if (address < kFlashBase || address - kFlashBase > kFlashSize - length)
        status = kInvalidOffset;
    else if (!erased_ && spec.eraseFails)
        status = kEraseError;
    else if (spec.failChunk == index)
        status = spec.chunkStatus;
    if (status == kOk) {
        if (!erased_)
            Erase(spec);
        std::vector<uint8_t> chunk(length);
        d.ReadBytes(kData, chunk.data(), length);
        size_t at = address - kFlashBase;
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < length; ++i, ++at) {
            if (spec.parameterSector && InParameterSector(at))
                continue;
            image_[at] = spec.badCell == at ? static_cast<uint8_t>(~chunk[i]) : chunk[i];
        }
        written_ = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The first chunk after "BOOT" begins a new download: the last one's
    // chunks stay readable until then (a restart after a download keeps them).
    if (index == 0)
        chunks_.clear();
    chunks_.push_back({address, length, status});
    return status;
}

void ProFlash::Erase(const ProFlashSpec& spec)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t at = 0; at < image_.size(); ++at)
        image_[at] = spec.parameterSector && InParameterSector(at) ? ParameterByte(at) : 0;
    erased_ = true;
}

int16_t ProFlash::Finish(Controller& controller)
{
    if (!written_)
        return kOk;
    std::string block;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        block.assign(image_.begin() + kVersionBlock, image_.begin() + kVersionBlock + kVersionBlockSize);
    }
    // The bootblock shows the new firmware's version block from now on.
    const bool protocol = controller.RunsProtocolFirmware();
    controller.UpdateBootblock([&](BootblockSpec& b) { (protocol ? b.boardInfo : b.proVersionBlock) = block; });
    controller.Dpram().WriteBytes(dpram::BB_FIRMWARE_TEXT, block.data(), block.size());
    written_ = false;
    erased_ = false;
    chunkIndex_ = 0;
    return kOk;
}

int16_t ProFlash::Check(Controller& controller, const ProFlashSpec& spec)
{
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    if (spec.readFails) {
        d.Write16(kFlag, 0);
        return kReadError;
    }
    sim::firmware::FlashChecksums sums = sim::firmware::FlashImageChecksums(Image());
    uint16_t expected = static_cast<uint16_t>(d.Read32(kAddress));
    if (expected == sums.full) {
        d.Write16(kFlag, sums.full);
        return kOk;
    }
    if (expected == sums.partial) {
        d.Write16(kFlag, sums.partial);
        return kOk;
    }
    d.Write16(kFlag, sums.full);
    return kChecksumError;
}

} // namespace sim::boards
