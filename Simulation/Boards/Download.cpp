#include "Simulation/Boards/Download.h"

#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Simulation/Boards/AnalyzerFirmware.h"
#include "Simulation/Boards/Board.h"
#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/Controller.h"

#include <algorithm>
#include <string_view>

namespace sim::boards {

using namespace download;

namespace {

bool Touches(size_t offset, unsigned width, size_t at, size_t size)
{
    return offset < at + size && at < offset + width;
}

uint16_t Sum16(const std::vector<uint8_t>& bytes)
{
    uint32_t sum = 0;
    for (uint8_t b : bytes)
        sum += b;
    return static_cast<uint16_t>(sum);
}

} // namespace

ClassicDownload::~ClassicDownload() = default;

ClassicDownloadSpec ClassicDownload::Settings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return spec_;
}

void ClassicDownload::Update(const std::function<void(ClassicDownloadSpec&)>& change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change(spec_);
}

std::vector<LoadedRecord> ClassicDownload::Records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

unsigned ClassicDownload::Completed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

std::optional<uint32_t> ClassicDownload::StartAddress() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return start_;
}

void ClassicDownload::BeginLocked(Controller& controller)
{
    active_ = true;
    dataRecords_ = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
        start_.reset();
    }
    // Ready for the first record: 1 at 2032, no sum yet.
    controller.Schedule(Settings().ackDelay, [this](Controller& c) { Acknowledge(c, kAckGood, 0); });
}

void ClassicDownload::HostWriteLocked(Controller& controller, size_t offset, unsigned width)
{
    if (!active_ || !Touches(offset, width, kCommand, 1))
        return;
    uint8_t command = controller.Dpram().Read8(kCommand);
    plat::clock::Ticks delay = Settings().ackDelay;
    if (command == kCommandData)
        controller.Schedule(delay, [this](Controller& c) { DataRecord(c); });
    else if (command == kCommandStart)
        controller.Schedule(delay, [this](Controller& c) { StartCommand(c); });
}

void ClassicDownload::DataRecord(Controller& controller)
{
    if (!active_)
        return;
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    d.Write8(kCommand, 0);
    unsigned index = dataRecords_++;
    ClassicDownloadSpec spec = Settings();
    if (spec.silentAt == index)
        return;
    uint16_t length = d.Read16(kLength);
    if (d.Read32(kWord) != kDataRecordWord || d.Read8(kDataFlag) != 1 || length == 0 || length > kMaxData ||
        spec.badAckAt == index) {
        Acknowledge(controller, kAckBad, 0);
        return;
    }
    LoadedRecord record{d.Read32(kAddress), std::vector<uint8_t>(length)};
    d.ReadBytes(kData, record.data.data(), length);
    uint16_t sum = Sum16(record.data);
    if (spec.wrongSumAt == index)
        ++sum;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
    }
    Acknowledge(controller, kAckGood, sum);
}

void ClassicDownload::StartCommand(Controller& controller)
{
    if (!active_)
        return;
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    d.Write8(kCommand, 0);
    uint32_t start = d.Read32(kWord);
    bool loaded = !Records().empty();
    if (Settings().refuseStart || !loaded || (start & 1) != 0 || d.Read8(kAddress) != 1) {
        Acknowledge(controller, kAckBad, 0);
        return;
    }
    active_ = false;
    RunLoadedFirmware(controller, start);
    Acknowledge(controller, kAckGood, 0);
}

void ClassicDownload::Acknowledge(Controller& controller, uint8_t ack, uint16_t sum)
{
    // The sum first: the host reads it once it sees the acknowledgement.
    controller.Dpram().Write16(kSum, sum);
    controller.Dpram().Write8(kAck, ack);
}

void ClassicDownload::RunLoadedFirmware(Controller& controller, uint32_t start)
{
    std::string text = VersionText();
    controller.UpdateBootblock([&](BootblockSpec& b) { b.firmwareText = text; });
    std::string field = text;
    field.resize(kVersionTextSize, '\0');
    controller.Dpram().WriteBytes(dpram::BB_FIRMWARE_TEXT, field.data(), field.size());
    SelectFirmware(controller, NamesAnalyzer(text));
    controller.FirmwareLoadedLocked();
    std::lock_guard<std::mutex> lock(mutex_);
    start_ = start;
    ++completed_;
}

// The version text as the host finds it in the file: the first marker in the
// code's first bytes, up to its zero, at most what the board shows.
std::string ClassicDownload::VersionText() const
{
    std::vector<LoadedRecord> records = Records();
    std::stable_sort(records.begin(), records.end(),
                     [](const LoadedRecord& a, const LoadedRecord& b) { return a.address < b.address; });
    std::string code;
    for (const LoadedRecord& r : records) {
        if (code.size() >= kVersionSearch)
            break;
        code.append(r.data.begin(), r.data.end());
    }
    std::string_view searched(code.data(), std::min(code.size(), kVersionSearch));
    for (std::string_view marker : {"PROFIBUS FIRMWARE", "KOLMAboard/KOLMA104", "KOLMA104"}) {
        size_t at = searched.find(marker);
        if (at == std::string_view::npos)
            continue;
        size_t end = code.find('\0', at);
        if (end == std::string::npos)
            end = code.size();
        return code.substr(at, std::min(end - at, kVersionTextSize));
    }
    return {};
}

void ClassicDownload::SelectFirmware(Controller& controller, bool analyzer)
{
    if ((controller.Analyzer() != nullptr) == analyzer)
        return;
    std::unique_ptr<Firmware> next = std::move(parked_);
    if (!next) {
        const ChannelSpec& channel = controller.Owner().Spec().channel.at(controller.Index());
        if (analyzer)
            next = std::make_unique<AnalyzerFirmware>(channel.AnalyzerSettings());
        else {
            ClassicFirmwareSpec spec = channel.firmware;
            if (spec.serialNumber == 0)
                spec.serialNumber = controller.Owner().Spec().serial;
            next = std::make_unique<ClassicFirmware>(spec);
        }
    }
    parked_ = controller.ExchangeFirmware(std::move(next));
}

} // namespace sim::boards
