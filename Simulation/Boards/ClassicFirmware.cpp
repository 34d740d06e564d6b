/*
 * Simulates the classic firmware of one controller channel. It watches host writes to the DPRAM
 * header, and answers a fresh ready pattern by publishing the request, confirmation and descriptor
 * addresses and building a service engine on a new controller port. On request it also moves the
 * controller into configuration mode. Start records the controller, and Reset and each fresh
 * pattern bump attempt_, so a delayed step scheduled for an older attempt does nothing. The spec
 * and the initialisation count are guarded by mutex_, while outside access to the engine goes
 * through WithEngine under the controller's recursive mutex.
 */
#include "Simulation/Boards/ClassicFirmware.h"

#include "Simulation/Boards/AddressTranslation.h"
#include "Simulation/Boards/Controller.h"
#include "Simulation/Boards/ControllerPort.h"

#include <algorithm>

namespace sim::boards {

namespace {

// A write of width bytes at offset touches [at, at + size). Example: offset 6, width 2 against at
// 4, size 4 gives 6 < 8 and 4 < 8, so true; offset 8 gives false.
bool Touches(size_t offset, unsigned width, size_t at, size_t size)
{
    return offset < at + size && at < offset + width;
}

} // namespace

ClassicFirmwareSpec ClassicFirmware::Settings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return spec_;
}

void ClassicFirmware::Update(const std::function<void(ClassicFirmwareSpec&)>& change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change(spec_);
}

unsigned ClassicFirmware::Initialisations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return initialisations_;
}

// Turns a DPRAM offset into the address the host is told, by the spec's translation mode and
// address base.
uint32_t ClassicFirmware::Address(const ClassicFirmwareSpec& spec, size_t offset)
{
    return EncodeAddress(spec.translationMode, spec.addressBase, static_cast<uint32_t>(offset));
}

void ClassicFirmware::Start(Controller& controller)
{
    controller_ = &controller;
    // Zeroing the last word lets a pattern already in the DPRAM count as fresh, so a controller
    // started after the host wrote it still answers.
    lastHostWord_ = 0;
    HostWordWritten(controller);
}

void ClassicFirmware::Reset(Controller&)
{
    engine_.reset();
    lastHostWord_ = 0;
    answered_ = false;
    // Bumping attempt_ voids ready and configuration steps already scheduled, since their captured
    // attempt no longer matches.
    ++attempt_;
}

void ClassicFirmware::HostWrite(Controller& controller, size_t offset, unsigned width)
{
    if (Touches(offset, width, dpram::HDR_HOST_WORD, 4))
        HostWordWritten(controller);
    if (Touches(offset, width, dpram::HDR_HOST_REQUEST, 1))
        ConfigurationRequest(controller);
}

void ClassicFirmware::Command(Controller& controller, uint16_t command)
{
    // A silent controller leaves the word as it is: each command costs the host its wait.
    if (engine_ && faults_.Silent())
        return;
    // Taken at once, so the host never waits for the command word.
    controller.Dpram().Write16(controller.Traits().command, 0);
    if (engine_)
        engine_->Command(command);
}

void ClassicFirmware::HostWordWritten(Controller& controller)
{
    uint32_t word = controller.Dpram().Read32(dpram::HDR_HOST_WORD);
    // Example: the host writes the pattern after 0, which is fresh; it writes it again, which is
    // not fresh; it clears the word to 0 and writes the pattern, which is fresh again.
    bool fresh = word == dpram::READY_PATTERN && lastHostWord_ != dpram::READY_PATTERN;
    lastHostWord_ = word;
    // The host writes the pattern again before every poll; only a new one
    // (after it cleared the word) starts an initialisation.
    if (!fresh)
        return;
    ++attempt_;
    answered_ = false;
    engine_.reset();
    controller.Dpram().Write8(dpram::HDR_CONTROLLER_STATE, 0);
    ClassicFirmwareSpec spec;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each fresh pattern uses up one silent initialisation after clearing the engine and
        // state, without answering. spec_ is copied under mutex_ so that Update from another
        // thread cannot change it halfway.
        if (spec_.silentInits > 0) {
            --spec_.silentInits;
            return;
        }
        spec = spec_;
    }
    if (spec.readyDelay <= 0) {
        Answer(controller);
        return;
    }
    // The captured attempt makes a Reset or a newer pattern before readyDelay passes drop this
    // answer.
    unsigned attempt = attempt_;
    controller.Schedule(spec.readyDelay, [this, attempt](Controller& c) {
        if (attempt_ == attempt)
            Answer(c);
    });
}

void ClassicFirmware::Answer(Controller& controller)
{
    ClassicFirmwareSpec spec = Settings();
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    d.Write32(dpram::HDR_REQ_HEADER_ADDR, Address(spec, classic::kRequestHeader));
    d.Write32(dpram::HDR_REQ_DATA_ADDR, Address(spec, classic::kRequestData));
    d.Write16(dpram::HDR_REQ_DATA_LENGTH, spec.maxRequestLength);
    PublishObjects(controller, spec);
    d.Write32(dpram::HDR_DESCRIPTOR_TABLE, Address(spec, classic::kDescriptorTable));
    EngineSettings settings;
    settings.segment = spec.segment;
    settings.cyclePeriod = spec.cyclePeriod;
    settings.maxOutstanding = spec.maxOutstanding;
    settings.maxRequestLength = spec.maxRequestLength;
    settings.dpsBacklog = spec.dpsBacklog;
    settings.log = &requests_;
    // The old engine is dropped before port_ is replaced, since it was built on the old port.
    engine_.reset();
    port_ = std::make_unique<ControllerPort>(controller);
    engine_ = std::make_unique<ServiceEngine>(*port_, *objects_, settings, faults_);
    // A restarted firmware owes no command: whatever a silent run left is dropped.
    d.Write16(controller.Traits().command, 0);
    d.Write32(dpram::HDR_ADDRESS_BASE, spec.addressBase);
    d.Write8(dpram::HDR_CONTROLLER_ID, spec.controllerId);
    d.Write8(dpram::HDR_TRANSLATION_MODE, spec.translationMode);
    d.Write32(dpram::HDR_CON_HEADER_ADDR, Address(spec, classic::kConfirmationHeader));
    d.Write32(dpram::HDR_CON_DATA_ADDR, Address(spec, classic::kConfirmationData));
    // Everything above is in place before the host sees the answer.
    d.Write32(dpram::HDR_READY_ANSWER, dpram::READY_ANSWER);
    answered_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts answers only, not silent initialisations.
    ++initialisations_;
}

void ClassicFirmware::PublishObjects(Controller& controller, const ClassicFirmwareSpec& spec)
{
    // objects_ is made once and kept across restarts; each answer republishes the descriptor table
    // with the current spec's addresses.
    if (!objects_)
        objects_ = std::make_unique<DataObjects>(controller.Dpram(), ClassicDataObjects());
    objects_->Publish(classic::kDescriptorTable, [&spec](size_t offset) { return Address(spec, offset); });
    std::string info = spec.boardInfo;
    if (info.empty()) {
        // The firmware's own version text: the classic text, or the PRO version block up to its end.
        BootblockSpec bootblock = controller.Bootblock();
        std::string text = controller.Traits().pro ? bootblock.proVersionBlock : bootblock.firmwareText;
        // Example: "V1.2\0\0" becomes "V1.2"; with no NUL, find gives npos and min keeps the whole
        // text.
        text.resize(std::min(text.find('\0'), text.size()));
        info = BoardInfoText(text, controller.Traits().name);
    }
    objects_->SetBoardInfo(info);
    objects_->SetSerialNumber(spec.serialNumber);
}

void ClassicFirmware::ConfigurationRequest(Controller& controller)
{
    // A request before an answer, or a request byte other than configuration mode, is ignored. A
    // configError writes the error byte instead of the state, and configSilent leaves the state
    // unchanged.
    if (!answered_ || controller.Dpram().Read8(dpram::HDR_HOST_REQUEST) != dpram::REQUEST_CONFIG_MODE)
        return;
    ClassicFirmwareSpec spec = Settings();
    if (spec.configError != 0) {
        controller.Dpram().Write8(dpram::HDR_CONTROLLER_ERROR, spec.configError);
        return;
    }
    if (spec.configSilent)
        return;
    if (spec.configDelay <= 0) {
        controller.Dpram().Write8(dpram::HDR_CONTROLLER_STATE, dpram::STATE_CONFIG_MODE);
        return;
    }
    unsigned attempt = attempt_;
    controller.Schedule(spec.configDelay, [this, attempt](Controller& c) {
        if (attempt_ == attempt)
            c.Dpram().Write8(dpram::HDR_CONTROLLER_STATE, dpram::STATE_CONFIG_MODE);
    });
}

} // namespace sim::boards

namespace sim::boards {

template <class F>
bool ClassicFirmware::WithEngine(F&& f) const
{
    // Returns false before Start, and while no engine runs (before the first answer or after a
    // reset).
    Controller* controller = controller_.load();
    if (!controller)
        return false;
    std::lock_guard<std::recursive_mutex> lock(controller->Mutex());
    if (!engine_)
        return false;
    f(*engine_);
    return true;
}

bool ClassicFirmware::InjectFatal(uint32_t info1, uint16_t info2)
{
    return WithEngine([&](ServiceEngine& e) { e.InjectFatal(info1, info2); });
}

bool ClassicFirmware::InjectFallback()
{
    return WithEngine([](ServiceEngine& e) { e.InjectFallback(); });
}

bool ClassicFirmware::InjectBlock(const svc::Block& block)
{
    return WithEngine([&](ServiceEngine& e) { e.InjectBlock(block); });
}

std::optional<EngineStatus> ClassicFirmware::Status() const
{
    std::optional<EngineStatus> status;
    // Status stays empty when no engine runs.
    WithEngine([&](ServiceEngine& e) { status = e.Status(); });
    return status;
}

std::shared_ptr<segment::Segment> ClassicFirmware::Bus() const
{
    std::shared_ptr<segment::Segment> bus;
    WithEngine([&](ServiceEngine& e) { bus = e.BusSegment(); });
    return bus;
}

} // namespace sim::boards
