#include "Simulation/Boards/AnalyzerFirmware.h"

#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Simulation/Boards/Board.h"
#include "Simulation/Boards/Controller.h"
#include "Simulation/Segment/Segment.h"

#include <algorithm>

namespace sim::boards {

using namespace analyzer;

namespace {

bool Touches(size_t offset, unsigned width, size_t at, size_t size)
{
    return offset < at + size && at < offset + width;
}

std::vector<uint8_t> Framed(uint8_t destination, uint8_t source, sim::segment::Service service,
                            sim::segment::LinkStatus status, const std::vector<uint8_t>& unit)
{
    std::vector<uint8_t> data{destination, source, static_cast<uint8_t>(service), static_cast<uint8_t>(status)};
    // Reserving first also keeps g++ 12 from a false -Warray-bounds on the insert.
    data.reserve(data.size() + unit.size());
    data.insert(data.end(), unit.begin(), unit.end());
    return data;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

bool NamesAnalyzer(std::string_view firmwareText) { return firmwareText.find("Analyzer") != std::string_view::npos; }

std::vector<AnalyzerRecord> TelegramRecords(const sim::segment::Telegram& t)
{
    using sim::segment::LinkStatus;
    std::vector<AnalyzerRecord> records;
    records.push_back({kRecordRequest, Framed(t.station, t.master, t.service, LinkStatus::Ok, t.request), {}, {}, {}});
    if (t.status == LinkStatus::NoAnswer)
        records.push_back({kRecordNoAnswer, Framed(t.master, t.station, t.service, t.status, {}), {}, {}, {}});
    else if (t.response.empty())
        records.push_back({kRecordAcknowledge, Framed(t.master, t.station, t.service, t.status, {}), {}, {}, {}});
    else
        records.push_back({kRecordResponse, Framed(t.master, t.station, t.service, t.status, t.response), {}, {}, {}});
    return records;
}

// What outlives the firmware for the segment's observer and for work posted
// to the board's sim thread.
struct AnalyzerFirmware::Link {
    std::mutex mutex;                 // guards post and channel
    Board::Post post;
    unsigned channel = 0;
    AnalyzerFirmware* owner = nullptr;   // read and cleared with the board's lock held
    Board* board = nullptr;              // set at the first start, board lock
};

// Called on the thread that caused the telegram, perhaps holding another
// board's lock: it only posts to this board's sim thread.
class AnalyzerFirmware::Tap : public sim::segment::SegmentObserver {
public:
    explicit Tap(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    void OnTelegram(const sim::segment::Telegram& telegram) override
    {
        for (AnalyzerRecord& record : TelegramRecords(telegram))
            Post(link_, std::move(record), telegram.time);
    }

    static void Post(const std::shared_ptr<Link>& link, AnalyzerRecord record, plat::clock::Ticks seen)
    {
        Board::Post post;
        unsigned channel = 0;
        {
            std::lock_guard<std::mutex> lock(link->mutex);
            post = link->post;
            channel = link->channel;
        }
        if (!post)
            return;   // never started: nothing to report to
        post(0, [link, channel, seen, record = std::move(record)](Board& board) mutable {
            if (AnalyzerFirmware* owner = link->owner) {
                if (!record.word && owner->running_)
                    record.word = static_cast<uint32_t>(std::max<plat::clock::Ticks>(seen - owner->startTime_, 0) /
                                                        plat::clock::kTicksPerMicrosecond);
                owner->Enqueue(board.Channel(channel), std::move(record));
            }
        });
    }

private:
    std::shared_ptr<Link> link_;
};

AnalyzerFirmware::AnalyzerFirmware(AnalyzerSpec spec)
    : spec_(std::move(spec)), link_(std::make_shared<Link>())
{
    link_->owner = this;
    if (spec_.segment) {
        tap_ = std::make_shared<Tap>(link_);
        spec_.segment->AddObserver(tap_);
    }
}

AnalyzerFirmware::~AnalyzerFirmware()
{
    if (tap_)
        spec_.segment->RemoveObserver(tap_);
    // Work already posted finds no owner any more.
    if (link_->board) {
        std::lock_guard<std::recursive_mutex> lock(link_->board->Mutex());
        link_->owner = nullptr;
    } else {
        link_->owner = nullptr;
    }
}

void AnalyzerFirmware::Emit(AnalyzerRecord record) { Tap::Post(link_, std::move(record), plat::clock::Now()); }

bool AnalyzerFirmware::Running() const
{
    std::lock_guard<std::mutex> lock(statsMutex_);
    return runningSeen_;
}

size_t AnalyzerFirmware::Queued() const
{
    std::lock_guard<std::mutex> lock(statsMutex_);
    return queued_;
}

uint64_t AnalyzerFirmware::Placed() const
{
    std::lock_guard<std::mutex> lock(statsMutex_);
    return placed_;
}

uint64_t AnalyzerFirmware::Lost() const
{
    std::lock_guard<std::mutex> lock(statsMutex_);
    return lost_;
}

unsigned AnalyzerFirmware::Starts() const
{
    std::lock_guard<std::mutex> lock(statsMutex_);
    return starts_;
}

std::vector<AnalyzerRequest> AnalyzerFirmware::Requests() const
{
    std::lock_guard<std::mutex> lock(statsMutex_);
    return seen_;
}

void AnalyzerFirmware::Start(Controller& controller)
{
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        link_->post = controller.Owner().Poster();
        link_->channel = controller.Index();
    }
    link_->board = &controller.Owner();
    if (spec_.readyDelay <= 0) {
        Answered(controller);
        return;
    }
    controller.Schedule(spec_.readyDelay, [this](Controller& c) { Answered(c); });
}

void AnalyzerFirmware::Answered(Controller& controller)
{
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    // No events left over from an earlier run: both words agree.
    d.Write16(kControllerToggle, d.Read16(kHostToggle));
    queue_.clear();
    requests_.clear();
    recordOut_ = answerOut_ = false;
    running_ = true;
    startTime_ = plat::clock::Now();
    d.Write32(dpram::HDR_READY_ANSWER, dpram::READY_ANSWER);
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        ++starts_;
    }
    UpdateStats();
    for (const ScriptedRecord& s : spec_.script) {
        AnalyzerRecord record = s.record;
        controller.Schedule(s.at, [this, record](Controller& c) mutable {
            if (!record.word)
                record.word = TimeStamp();
            Enqueue(c, std::move(record));
        });
    }
}

void AnalyzerFirmware::Reset(Controller&)
{
    running_ = false;
    queue_.clear();
    requests_.clear();
    recordOut_ = answerOut_ = false;
    UpdateStats();
}

void AnalyzerFirmware::HostWrite(Controller& controller, size_t offset, unsigned width)
{
    if (!running_)
        return;
    if (Touches(offset, width, kRecordWord, 4))
        cleared16_ = true;
    if (Touches(offset, width, kRecordKindHigh, 2))
        cleared22_ = true;
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    uint16_t events = d.Read16(kHostToggle) ^ d.Read16(kControllerToggle);
    if (Touches(offset, width, kHostToggle, 2) && (events & kRequestBit))
        TakeRequest(controller);
    if (recordOut_ && !(events & kRecordBit) && cleared16_ && cleared22_) {
        recordOut_ = false;
        SchedulePump(controller);
    }
    if (answerOut_ && !(events & kAnswerBit)) {
        answerOut_ = false;
        if (!requests_.empty())
            ScheduleAnswer(controller);
    }
}

void AnalyzerFirmware::Command(Controller&, uint16_t)
{
    // The host does not use the command word in this mode.
}

void AnalyzerFirmware::Enqueue(Controller& controller, AnalyzerRecord record)
{
    if (!running_)
        return;
    if (queue_.size() >= spec_.queueLimit) {
        std::lock_guard<std::mutex> lock(statsMutex_);
        ++lost_;
        return;
    }
    queue_.push_back(std::move(record));
    Pump(controller);
    UpdateStats();
}

void AnalyzerFirmware::Pump(Controller& controller)
{
    if (!running_ || recordOut_ || queue_.empty())
        return;
    AnalyzerRecord record = std::move(queue_.front());
    queue_.pop_front();
    PlaceRecord(controller, record);
    UpdateStats();
}

void AnalyzerFirmware::PlaceRecord(Controller& controller, const AnalyzerRecord& record)
{
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    size_t length = std::min(record.data.size(), kAreaSize);
    d.WriteBytes(kRecordData, record.data.data(), length);
    d.Write16(kRecordHeader, record.dataOffset.value_or(length ? static_cast<uint16_t>(kRecordData) : 0));
    d.Write16(kRecordHeader + 2, record.dataLength.value_or(static_cast<uint16_t>(length)));
    d.Write32(kRecordHeader + 4, record.word.value_or(TimeStamp()));
    d.Write32(kRecordHeader + 8, record.kind);
    recordOut_ = true;
    cleared16_ = cleared22_ = false;
    Toggle(controller, kRecordBit);
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        ++placed_;
    }
    InterruptHost(controller);
}

void AnalyzerFirmware::TakeRequest(Controller& controller)
{
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    AnalyzerRequest request;
    uint16_t offset = d.Read16(kHeader);
    uint16_t length = d.Read16(kHeader + 2);
    request.word = d.Read32(kHeader + 4);
    request.command = d.Read16(kHeader + 8);
    request.passed = d.Read16(kHeader + 10);
    if (length > 0 && offset >= kMinDataOffset && size_t(offset) + length <= controller.Traits().usable) {
        request.data.resize(length);
        d.ReadBytes(offset, request.data.data(), length);
    }
    Toggle(controller, kRequestBit);
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        seen_.push_back(request);
    }
    requests_.push_back(std::move(request));
    if (!answerOut_)
        ScheduleAnswer(controller);
}

void AnalyzerFirmware::ScheduleAnswer(Controller& controller)
{
    controller.Schedule(spec_.answerDelay, [this](Controller& c) {
        if (!running_ || answerOut_ || requests_.empty())
            return;
        AnalyzerRequest request = std::move(requests_.front());
        requests_.pop_front();
        WriteAnswer(c, request);
    });
}

void AnalyzerFirmware::SchedulePump(Controller& controller)
{
    controller.Schedule(spec_.recordGap, [this](Controller& c) { Pump(c); });
}

void AnalyzerFirmware::WriteAnswer(Controller& controller, const AnalyzerRequest& request)
{
    AnalyzerAnswer answer = Respond(request);
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    size_t length = std::min(answer.data.size(), kAreaSize);
    d.WriteBytes(kAnswerData, answer.data.data(), length);
    d.Write32(kHeader, request.word);
    d.Write16(kHeader + 4, length ? static_cast<uint16_t>(kAnswerData) : 0);
    d.Write16(kHeader + 6, static_cast<uint16_t>(length));
    d.Write32(kHeader + 8, answer.kind);
    answerOut_ = true;
    Toggle(controller, kAnswerBit);
    InterruptHost(controller);
}

AnalyzerAnswer AnalyzerFirmware::Respond(const AnalyzerRequest& request) const
{
    if (spec_.responder)
        return spec_.responder(request);
    AnalyzerAnswer answer;
    switch (request.command) {
    case kCommandStatus: {
        std::lock_guard<std::mutex> lock(statsMutex_);
        answer.kind = kAnswerStatus;
        PutU32(answer.data, static_cast<uint32_t>(placed_));
        PutU32(answer.data, static_cast<uint32_t>(lost_));
        PutU32(answer.data, static_cast<uint32_t>(queued_));
        break;
    }
    case kCommandEcho:
        answer.kind = kAnswerEcho;
        answer.data = request.data;
        break;
    default:
        answer.kind = kAnswerRefused;
        break;
    }
    return answer;
}

void AnalyzerFirmware::Toggle(Controller& controller, uint16_t bits)
{
    plat::kernel::sim::MemoryWindow& d = controller.Dpram();
    d.Write16(kControllerToggle, static_cast<uint16_t>(d.Read16(kControllerToggle) ^ bits));
}

void AnalyzerFirmware::InterruptHost(Controller& controller)
{
    // The line follows once the caller's hook or scheduled work ends.
    if (controller.Traits().family == Family::PcCard)
        controller.Dpram().Write8(dpram::PCCARD_IRQ_FLAG, 1);
    else
        controller.Dpram().Write8(controller.Traits().c2h, 0xFF);
}

uint32_t AnalyzerFirmware::TimeStamp() const
{
    return static_cast<uint32_t>((plat::clock::Now() - startTime_) / plat::clock::kTicksPerMicrosecond);
}

void AnalyzerFirmware::UpdateStats()
{
    std::lock_guard<std::mutex> lock(statsMutex_);
    runningSeen_ = running_;
    queued_ = queue_.size();
}

} // namespace sim::boards
