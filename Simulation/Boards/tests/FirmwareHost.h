// The host's side of the bootblock's download services and of the analyzer
// firmware in tests, written out with the interface's numbers as the driver
// uses them: the bootblock check, the container read record by record, the
// classic download with its waits, the PRO flash with its chunks and CRC
// checks, and the analyzer's restart, interrupt routine, ring and requests.
// Test code only; the driver has its own.
#pragma once

#include "Platform/Base/Clock.h"
#include "Platform/Kernel/Kernel.h"
#include "Simulation/Boards/Board.h"
#include "Simulation/Boards/tests/HostView.h"
#include "Simulation/Firmware/FirmwareFiles.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim::boards::testing {

using Bytes = std::vector<uint8_t>;

// Polls `done` every `step` until it holds or `timeout` of plat::clock passed.
template <class Done>
bool PollFor(plat::clock::Ticks timeout, plat::clock::Ticks step, Done done)
{
    plat::clock::Ticks deadline = plat::clock::DeadlineAfter(timeout);
    for (;;) {
        if (done())
            return true;
        if (plat::clock::Now() >= deadline)
            return false;
        plat::clock::SleepFor(step);
    }
}

// The bootblock check: hold reset, 0 at 0, "NOBB" at 112, release, "BOOT" within 3 s.
inline bool FindBootblock(HostView& h, unsigned ch)
{
    h.HoldReset(ch);
    h.W32(ch, 0, 0);
    h.W32(ch, 112, Text4("NOBB"));
    h.ReleaseReset(ch);
    return PollFor(plat::clock::Seconds(3), plat::clock::Milliseconds(1),
                   [&] { return h.R32(ch, 112) == Text4("BOOT"); });
}

// ---- The container, as the V5 driver reads it ----
struct SbnRecord {
    uint16_t type = 0;
    uint32_t address = 0;
    Bytes data;
};

// The next record at `at`; false when fewer than 8 bytes remain, the length
// is above 1760, the record runs past the end or its sum differs.
inline bool ReadSbnRecord(const Bytes& file, size_t& at, SbnRecord& out)
{
    if (file.size() - at < 8)
        return false;
    const uint8_t* p = file.data() + at;
    uint16_t length = static_cast<uint16_t>(p[6] | p[7] << 8);
    if (length > 1760 || file.size() - at - 8 < size_t(length) + 2)
        return false;
    uint32_t sum = 0;
    for (size_t i = 0; i < 8u + length; ++i)
        sum += p[i];
    uint16_t stored = static_cast<uint16_t>(p[8 + length] | p[9 + length] << 8);
    if (static_cast<uint16_t>(sum) != stored)
        return false;
    out.type = static_cast<uint16_t>(p[0] | p[1] << 8);
    out.address = static_cast<uint32_t>(p[2] | p[3] << 8 | p[4] << 16 | uint32_t(p[5]) << 24);
    out.data.assign(p + 8, p + 8 + length);
    at += 8u + length + 2;
    return true;
}

inline bool ReadSbnHeader(const Bytes& file, size_t& at)
{
    SbnRecord header;
    static const char kText[] = "Structured Binary Format, Corvane";
    return ReadSbnRecord(file, at, header) && header.type == 0xFFFF && header.data.size() >= 33 &&
           std::memcmp(header.data.data(), kText, 33) == 0;
}

// ---- Classic download ----
enum class Outcome { Ok, BadFile, ReadBack, NoAnswer, BadAck, SumMismatch, NoStart };

inline const char* OutcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Ok: return "ok";
    case Outcome::BadFile: return "bad file";
    case Outcome::ReadBack: return "read-back difference";
    case Outcome::NoAnswer: return "no answer";
    case Outcome::BadAck: return "bad acknowledgement";
    case Outcome::SumMismatch: return "sum mismatch";
    case Outcome::NoStart: return "no start record";
    }
    return "?";
}

// A boot or update-loader image straight into DPRAM at address - base +
// window offset, read back and compared.
inline Outcome LoadImage(HostView& h, unsigned ch, const Bytes& image, uint32_t base, size_t windowOffset)
{
    size_t at = 0;
    if (!ReadSbnHeader(image, at))
        return Outcome::BadFile;
    for (SbnRecord r; ReadSbnRecord(image, at, r);) {
        if (r.type == 1)
            return Outcome::Ok;
        if (r.type != 0)
            continue;
        size_t to = size_t(r.address) - base + windowOffset;
        if (r.address < base || to + r.data.size() > h.Usable())
            return Outcome::BadFile;
        for (size_t i = 0; i < r.data.size(); ++i)
            h.W8(ch, to + i, r.data[i]);
        for (size_t i = 0; i < r.data.size(); ++i) {
            if (h.R8(ch, to + i) != r.data[i])
                return Outcome::ReadBack;
        }
    }
    return Outcome::BadFile;
}

// Waits up to 25 s for byte 2032; after a data record the sum at 2034 must match.
inline Outcome WaitForAck(HostView& h, unsigned ch, std::optional<uint16_t> sum)
{
    if (!PollFor(plat::clock::Seconds(25), plat::clock::Milliseconds(10), [&] { return h.R8(ch, 2032) != 0; }))
        return Outcome::NoAnswer;
    if (h.R8(ch, 2032) != 1)
        return Outcome::BadAck;
    if (sum && h.R16(ch, 2034) != *sum)
        return Outcome::SumMismatch;
    return Outcome::Ok;
}

// The classic download of a firmware file, after the bootblock check; the
// boot and update-loader images when given.
inline Outcome HostClassicDownload(HostView& h, unsigned ch, const Bytes& firmware, const Bytes& boot = {},
                                   const Bytes& loader = {})
{
    if (!boot.empty()) {
        if (Outcome o = LoadImage(h, ch, boot, 0, 0); o != Outcome::Ok)
            return o;
    }
    if (!loader.empty()) {
        if (Outcome o = LoadImage(h, ch, loader, 0x80000, 2048); o != Outcome::Ok)
            return o;
    }
    h.W8(ch, 2016, 0);
    h.W8(ch, 2032, 0);
    plat::clock::SleepFor(plat::clock::Milliseconds(20));
    h.W32(ch, 0, Text4("PROG"));

    size_t at = 0;
    if (!ReadSbnHeader(firmware, at))
        return Outcome::BadFile;
    std::optional<uint32_t> start;
    bool wait = true;
    std::optional<uint16_t> sum;
    for (;;) {
        if (wait) {
            if (Outcome o = WaitForAck(h, ch, sum); o != Outcome::Ok)
                return o;
        }
        SbnRecord r;
        if (!ReadSbnRecord(firmware, at, r))
            return Outcome::BadFile;
        if (r.type == 1)
            break;
        if (r.type == 3) {
            if (r.address & 1)
                return Outcome::BadFile;
            start = r.address;
            wait = false;
            continue;
        }
        if (r.type != 0)
            return Outcome::BadFile;
        for (size_t i = 0; i < r.data.size(); ++i)
            h.W8(ch, 256 + i, r.data[i]);
        h.W32(ch, 2018, 0x00120100);
        h.W32(ch, 2022, r.address);
        h.W16(ch, 2026, static_cast<uint16_t>(r.data.size()));
        h.W8(ch, 2028, 1);
        h.W8(ch, 2032, 0);
        h.W8(ch, 2016, 1);
        uint32_t s = 0;
        for (uint8_t b : r.data)
            s += b;
        sum = static_cast<uint16_t>(s);
        wait = true;
    }
    if (!start)
        return Outcome::NoStart;
    h.W32(ch, 2018, *start);
    h.W8(ch, 2022, 1);
    h.W8(ch, 2032, 0);
    h.W8(ch, 2016, 3);
    return WaitForAck(h, ch, std::nullopt);
}

// ---- PRO flash ----
struct FlashOutcome {
    bool ok = false;
    std::string failure;          // the step that failed
    bool partial = false;         // the partial CRC was accepted
    std::vector<int16_t> chunkStatus;
    uint16_t bootblockSum = 0;    // 322 after the last check
};

// Writes the command and polls every 1 ms, at most 1000 times, for it to clear.
inline bool ProCommand(HostView& h, unsigned ch, uint16_t command)
{
    h.W16(ch, 30, command);
    for (int i = 0; i < 1000; ++i) {
        plat::clock::SleepFor(plat::clock::Milliseconds(1));
        if (h.R16(ch, 30) == 0)
            return true;
    }
    return false;
}

inline int16_t ProStatus(HostView& h, unsigned ch) { return static_cast<int16_t>(h.R16(ch, 320)); }

// The PRO flash download of an image file, after the bootblock check and "BOOT".
inline FlashOutcome HostProFlash(HostView& h, unsigned ch, const Bytes& file)
{
    FlashOutcome out;
    if (file.empty() || file.size() > 0x38000) {
        out.failure = "file size";
        return out;
    }
    sim::firmware::FlashChecksums sums = sim::firmware::FlashImageChecksums(file);
    for (size_t at = 0; at < file.size(); at += 2048) {
        size_t length = std::min<size_t>(2048, file.size() - at);
        h.W32(ch, 324, static_cast<uint32_t>(0xC08000 + at));
        h.W32(ch, 328, static_cast<uint32_t>(length));
        h.W16(ch, 322, 0);
        for (size_t i = 0; i < length; ++i)
            h.W8(ch, 332 + i, file[at + i]);
        if (!ProCommand(h, ch, 4)) {
            out.failure = "chunk not acknowledged";
            return out;
        }
        int16_t status = ProStatus(h, ch);
        out.chunkStatus.push_back(status);
        if (status <= -4 && status >= -10) {
            out.failure = "chunk status";
            return out;
        }
    }
    h.W16(ch, 322, 1);
    if (!ProCommand(h, ch, 4) || ProStatus(h, ch) != 0) {
        out.failure = "finish";
        return out;
    }
    h.W16(ch, 322, 0);
    h.W32(ch, 324, sums.full);
    if (!ProCommand(h, ch, 9)) {
        out.failure = "check not acknowledged";
        return out;
    }
    out.bootblockSum = h.R16(ch, 322);
    if (ProStatus(h, ch) == 0) {
        out.ok = true;
        return out;
    }
    h.W32(ch, 324, sums.partial);
    h.W16(ch, 322, 0);
    if (!ProCommand(h, ch, 9)) {
        out.failure = "check not acknowledged";
        return out;
    }
    out.bootblockSum = h.R16(ch, 322);
    out.ok = ProStatus(h, ch) == 0;
    out.partial = out.ok;
    if (!out.ok)
        out.failure = "checksum";
    return out;
}

// ---- Analyzer ----
struct HostRecord {
    uint16_t dataOffset = 0;
    uint16_t dataLength = 0;
    uint32_t word = 0;
    uint32_t kind = 0;
    Bytes data;
};

struct HostAnswer {
    uint32_t word = 0;
    uint16_t dataOffset = 0;
    uint16_t dataLength = 0;
    uint32_t kind = 0;
    Bytes data;
};

// The analyzer device's side: an interrupt routine that takes each record
// into a ring of `ringRecords` (then holds off, as a full ring does), reads
// that take the waiting record once there is room again, and requests.
class AnalyzerHost {
public:
    AnalyzerHost(Board& board, HostView& h, size_t ringRecords = 1000) : h_(h), capacity_(ringRecords)
    {
        pnp_device_configuration c = board.Configuration();
        usable_ = h.Usable();
        EXPECT_EQ(IoConnectInterrupt(&interrupt_, &AnalyzerHost::Isr, this, nullptr, c.InterruptVector,
                                     c.InterruptLevel, c.InterruptLevel,
                                     c.InterruptMode == 1 ? Latched : LevelSensitive, c.InterruptShareable,
                                     c.InterruptAffinity, FALSE),
                  STATUS_SUCCESS);
    }
    ~AnalyzerHost()
    {
        if (interrupt_)
            IoDisconnectInterrupt(interrupt_);
    }
    AnalyzerHost(const AnalyzerHost&) = delete;
    AnalyzerHost& operator=(const AnalyzerHost&) = delete;

    // The first open: a reset pulse only.
    void Open() { h_.ResetPulse(0); }

    // Host request 253: reset pulse, clear 32, pattern at 0 until its
    // complement shows at 32 (1 s), interrupts on.
    bool Restart()
    {
        h_.DisableInterrupts(0);
        h_.ResetPulse(0);
        h_.W32(0, 32, 0);
        bool ok = PollFor(plat::clock::Seconds(1), plat::clock::Milliseconds(1), [&] {
            h_.W32(0, 0, kReadyPattern);
            return h_.R32(0, 32) == ~kReadyPattern;
        });
        if (ok)
            h_.EnableInterrupts(0);
        return ok;
    }

    // The next record from the ring within `timeout`; when the ring was
    // full, the record waiting in DPRAM is taken in (synchronised with the
    // interrupt) as the interrupt routine would have.
    std::optional<HostRecord> Read(plat::clock::Ticks timeout = plat::clock::Seconds(3))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!WaitFor(lock, timeout, [&] { return !ring_.empty(); }))
            return std::nullopt;
        HostRecord record = std::move(ring_.front());
        ring_.pop_front();
        if (ringFull_) {
            lock.unlock();
            KeSynchronizeExecution(interrupt_, &AnalyzerHost::RetryAfterFull, this);
        }
        return record;
    }

    // A request: header at 0, data at `dataOffset`, toggle bit 0; then the
    // answer within `timeout`.
    std::optional<HostAnswer> Send(uint16_t command, uint32_t word, const Bytes& data, uint16_t dataOffset = 0x100,
                                   plat::clock::Ticks timeout = plat::clock::Seconds(3))
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answerWaiting_ = false;
        }
        h_.W16(0, 0, dataOffset);
        h_.W16(0, 2, static_cast<uint16_t>(data.size()));
        h_.W32(0, 4, word);
        h_.W16(0, 8, command);
        h_.W16(0, 10, 0);
        for (size_t i = 0; i < data.size(); ++i)
            h_.W8(0, dataOffset + i, data[i]);
        KeSynchronizeExecution(interrupt_, &AnalyzerHost::ToggleRequest, this);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!WaitFor(lock, timeout, [&] { return answerWaiting_; }))
            return std::nullopt;
        answerWaiting_ = false;
        HostAnswer a;
        a.word = h_.R32(0, 0);
        a.dataOffset = h_.R16(0, 4);
        a.dataLength = h_.R16(0, 6);
        a.kind = h_.R32(0, 8);
        if (a.kind >= 50 && a.kind <= 52 && size_t(a.dataOffset) + a.dataLength <= usable_) {
            for (size_t i = 0; i < a.dataLength; ++i)
                a.data.push_back(h_.R8(0, a.dataOffset + i));
        }
        return a;
    }

    bool RingFull()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ringFull_;
    }
    size_t Interrupts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return interrupts_;
    }
    size_t InRing()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ring_.size();
    }

private:
    template <class Pred>
    bool WaitFor(std::unique_lock<std::mutex>& lock, plat::clock::Ticks timeout, Pred pred)
    {
        return cv_.WaitUntil(lock, plat::clock::DeadlineAfter(timeout), pred);
    }

    static BOOLEAN Isr(PKINTERRUPT, PVOID context)
    {
        auto* self = static_cast<AnalyzerHost*>(context);
        HostView& h = self->h_;
        if (h.family() == Family::PcCard) {
            h.W8(0, 0x3E02, 0);
        } else {
            if (h.R8(0, h.C2h()) != 0xFF)
                return FALSE;
            h.W8(0, h.C2h(), 0);
        }
        uint16_t events = h.R16(0, 24) ^ h.R16(0, 26);
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->interrupts_;
        if ((events & 0x100) && !self->ringFull_)
            self->TakeRecordLocked();
        if (events & 0x200) {
            h.W16(0, 24, static_cast<uint16_t>(h.R16(0, 24) ^ 0x200));
            self->answerWaiting_ = true;
        }
        self->cv_.NotifyAll();
        return TRUE;
    }

    static BOOLEAN RetryAfterFull(PVOID context)
    {
        auto* self = static_cast<AnalyzerHost*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->ringFull_ = false;
        if ((self->h_.R16(0, 24) ^ self->h_.R16(0, 26)) & 0x100)
            self->TakeRecordLocked();
        self->cv_.NotifyAll();
        return TRUE;
    }

    static BOOLEAN ToggleRequest(PVOID context)
    {
        HostView& h = static_cast<AnalyzerHost*>(context)->h_;
        h.W16(0, 24, static_cast<uint16_t>(h.R16(0, 24) ^ 0x001));
        return TRUE;
    }

    void TakeRecordLocked()
    {
        if (ring_.size() >= capacity_) {
            ringFull_ = true;
            return;
        }
        HostRecord r;
        r.dataOffset = h_.R16(0, 12);
        r.dataLength = h_.R16(0, 14);
        r.word = h_.R32(0, 16);
        r.kind = h_.R32(0, 20);
        if (r.kind >= 110 && r.kind <= 113 && size_t(r.dataOffset) + r.dataLength <= usable_) {
            for (size_t i = 0; i < r.dataLength; ++i)
                r.data.push_back(h_.R8(0, r.dataOffset + i));
        }
        ring_.push_back(std::move(r));
        h_.W16(0, 24, static_cast<uint16_t>(h_.R16(0, 24) ^ 0x102));
        h_.W16(0, 22, 0);
        h_.W32(0, 16, 0);
    }

    HostView& h_;
    const size_t capacity_;
    size_t usable_ = 0;
    PKINTERRUPT interrupt_ = nullptr;
    std::mutex mutex_;
    plat::clock::Condition cv_;
    std::deque<HostRecord> ring_;
    bool ringFull_ = false;
    bool answerWaiting_ = false;
    size_t interrupts_ = 0;
};

} // namespace sim::boards::testing
