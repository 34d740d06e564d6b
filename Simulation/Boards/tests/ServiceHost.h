// A test host for the classic firmware's service engine: an interrupt
// routine on the board's line that acknowledges each interrupt and notes its
// type as the driver's routine does (controller free, confirmation waiting,
// fatal error, counts), and the driver's steps written out plainly:
// irq_to_cntrl, cmi_init, cmi_write, cmi_read, the host's part of a DP data
// cycle and the DP-slave input and output steps. Test code only, not the
// driver. Waits follow plat::clock (virtual time in tests); the interrupt
// routine hands its news to the waiter it wakes.
#pragma once

#include "Include/V5Interface.h"
#include "Simulation/Boards/RequestBlocks.h"
#include "Simulation/Boards/ServiceBlocks.h"
#include "Simulation/Boards/tests/HostProtocol.h"

#include <map>
#include <mutex>
#include <optional>

namespace sim::boards::testing {

using svc::Block;
using svc::Bytes;
using boards::Request;

class ServiceHost {
public:
    static constexpr plat::clock::Ticks kWait = plat::clock::Seconds(3);

    ServiceHost(Board& board, HostView& view) : cmi_(view)
    {
        pnp_device_configuration c = board.Configuration();
        NTSTATUS status = IoConnectInterrupt(&interrupt_, &ServiceHost::Routine, this, nullptr, c.InterruptVector,
                                             c.InterruptLevel, c.InterruptLevel,
                                             c.InterruptMode == 1 ? Latched : LevelSensitive, c.InterruptShareable,
                                             c.InterruptAffinity, FALSE);
        EXPECT_EQ(status, STATUS_SUCCESS);
    }
    ~ServiceHost()
    {
        if (interrupt_)
            IoDisconnectInterrupt(interrupt_);
    }
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    HostCmi& Cmi() { return cmi_; }
    HostView& View() { return cmi_.View(); }

    // ---- Start (first open: reset pulse and cmi_init; later: cmi_init only) ----
    bool Open(bool reset = true)
    {
        std::lock_guard<std::recursive_mutex> lock(boardLock_);
        HostView& h = View();
        if (reset)
            h.ResetPulse(0);
        for (size_t at : {26, 27, 25, 57})
            h.W8(0, at, 0);
        for (size_t at : {0, 32, 4})
            h.W32(0, at, 0);
        h.W8(0, 8, 0xA1);
        h.W8(0, 9, 0x33);
        h.W8(0, 10, 12);
        h.W8(0, 11, 0);
        h.EnableInterrupts(0);
        h.W8(0, 24, 0);
        plat::clock::Ticks deadline = plat::clock::DeadlineAfter(kWait);
        for (;;) {
            h.W32(0, 0, kReadyPattern);
            if (h.R32(0, 32) == ~kReadyPattern)
                break;
            if (plat::clock::Now() >= deadline)
                return false;
            Sleep(plat::clock::Milliseconds(10));
        }
        h.W32(0, 0, kReadyPattern);
        if (h.R8(0, 40) != 0xCA)
            return false;
        maxRequest_ = h.R16(0, 22);
        h.W8(0, 11, 5);
        deadline = plat::clock::DeadlineAfter(kWait);
        while (h.R8(0, 43) != 5) {
            if (h.R8(0, 57) != 0 || plat::clock::Now() >= deadline)
                return false;
            Sleep(plat::clock::Milliseconds(10));
        }
        h.W8(0, 25, 0);
        std::lock_guard<std::mutex> flags(mutex_);
        controllerFree_ = true;
        readAvailable_ = fatal_ = false;
        return true;
    }

    // ---- irq_to_cntrl ----
    void Command(uint8_t command)
    {
        std::lock_guard<std::recursive_mutex> lock(boardLock_);
        HostView& h = View();
        plat::clock::Ticks deadline = plat::clock::DeadlineAfter(kWait);
        while (h.R16(0, h.Cmd()) != 0 && plat::clock::Now() < deadline)
            Sleep(plat::clock::Milliseconds(10));
        if (h.R16(0, h.Cmd()) != 0)
            ++commandWaitsExpired_;
        h.SendCommand(0, command);
    }
    unsigned CommandWaitsExpired() const { return commandWaitsExpired_; }

    // ---- cmi_write: the code of the interface (0 accepted) ----
    uint8_t Write(const Block& block)
    {
        std::lock_guard<std::recursive_mutex> lock(boardLock_);
        HostView& h = View();
        uint32_t header = cmi_.Area(12);
        uint32_t data = cmi_.Area(16);
        for (size_t i = 0; i < sizeof block.header; ++i)
            h.W8(0, header + i, reinterpret_cast<const uint8_t*>(&block.header)[i]);
        h.W16(0, 20, 8);
        if (block.data.size() > maxRequest_)
            return 15;
        for (size_t i = 0; i < block.data.size(); ++i)
            h.W8(0, data + i, block.data[i]);
        h.W16(0, 22, static_cast<uint16_t>(block.data.size()));
        h.W8(0, 24, 1);
        Command(0xF0);
        uint8_t wait = 0;
        plat::clock::Ticks deadline = plat::clock::DeadlineAfter(kWait);
        while (h.R8(0, 24) != 0) {
            if (uint8_t error = h.R8(0, 57)) {
                wait = error;
                break;
            }
            if (plat::clock::Now() >= deadline) {
                wait = 10;
                break;
            }
            Sleep(plat::clock::Milliseconds(10));
        }
        h.W8(0, 24, 0);
        if (wait != 0) {
            std::lock_guard<std::mutex> flags(mutex_);
            controllerFree_ = true;
            return wait;
        }
        uint8_t result = h.R8(0, 25);
        h.W8(0, 25, 0);
        return result == 255 ? 7 : result;
    }

    // Waits for the request area (interrupt 0x0F or the start), then writes.
    uint8_t Send(const Block& block, plat::clock::Ticks timeout = kWait)
    {
        if (!TakeFlag(controllerFree_, timeout))
            return 10;
        return Write(block);
    }

    // ---- cmi_read ----
    struct ReadResult {
        uint8_t code = 0;   // 0 nothing waited, 1 a block, else the interface code
        Block block;
        size_t length = 0;
    };
    ReadResult Read(size_t room = 1024, bool takeAnyway = false)
    {
        std::lock_guard<std::recursive_mutex> lock(boardLock_);
        HostView& h = View();
        ReadResult r;
        if (h.R8(0, 56) == 0)
            return r;
        uint32_t header = cmi_.Area(44);
        uint32_t data = cmi_.Area(48);
        uint8_t e = h.R8(0, 57);
        if (e == 0 || takeAnyway) {
            for (size_t i = 0; i < sizeof r.block.header; ++i)
                reinterpret_cast<uint8_t*>(&r.block.header)[i] = h.R8(0, header + i);
            size_t n = h.R16(0, 54);
            if (room < n + 8) {
                r.length = n;
                r.code = 15;
            } else {
                for (size_t i = 0; i < n; ++i)
                    r.block.data.push_back(h.R8(0, data + i));
                r.length = n + 8;
                r.code = e != 0 ? 7 : 1;
            }
            r.block.error = e;
        } else {
            r.code = e == 255 ? 7 : e;
        }
        h.W8(0, 57, 0);
        h.W8(0, 56, 0);
        Command(0x0F);
        return r;
    }

    // Waits for interrupt 0xF0, then reads.
    ReadResult Receive(plat::clock::Ticks timeout = kWait, size_t room = 1024)
    {
        if (!TakeFlag(readAvailable_, timeout))
            return {};
        return Read(room);
    }
    // A block of this layer, service and primitive (fails the test otherwise).
    Block Expect(uint8_t layer, uint8_t service, uint8_t primitive = PRIMITIVE_CON)
    {
        ReadResult r = Receive();
        EXPECT_EQ(r.code, 1) << "no block for layer " << int(layer) << " service " << int(service);
        EXPECT_EQ(r.block.header.layer, layer);
        EXPECT_EQ(r.block.header.service, service);
        EXPECT_EQ(r.block.header.primitive, primitive);
        return r.block;
    }
    // Sends a request and returns the block that answers it.
    Block Call(const Block& request, uint8_t primitive = PRIMITIVE_CON)
    {
        EXPECT_EQ(Send(request), 0) << "request refused, service " << int(request.header.service);
        uint8_t layer = request.header.layer == LAYER_FMB ? LAYER_FMB_USR
                        : request.header.layer == LAYER_DPS ? LAYER_DPS_USR
                                                            : LAYER_DP_USR;
        return Expect(layer, request.header.service, primitive);
    }

    // ---- Interrupts as the routine saw them ----
    unsigned Count(uint8_t type)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[type];
    }
    bool WaitCount(uint8_t type, unsigned count, plat::clock::Ticks timeout = kWait)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.WaitUntil(lock, plat::clock::DeadlineAfter(timeout), [&] { return counts_[type] >= count; });
    }
    void Sleep(plat::clock::Ticks duration) { plat::clock::SleepFor(duration); }
    bool TakeFatal(plat::clock::Ticks timeout = kWait) { return TakeFlag(fatal_, timeout); }
    bool ControllerFree()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return controllerFree_;
    }

    // ---- DP data: the host's part of one data cycle ----
    struct Layout {
        uint16_t inputOffset = 0, outputOffset = 0, inputLength = 0, outputLength = 0;
    };
    Layout ReadLayout()
    {
        Bytes b = cmi_.Object(ID_DP_SLAVE_IO_CONFIG_IMAGE);
        Layout l;
        if (b.size() == 8) {
            l.inputOffset = svc::Get16(b, 0);
            l.outputOffset = svc::Get16(b, 2);
            l.inputLength = svc::Get16(b, 4);
            l.outputLength = svc::Get16(b, 6);
        }
        return l;
    }
    // 0x0E, inputs and station flags read, outputs written, 0xE0. False when
    // an object was busy (the host then skips it, as the driver does).
    bool ServeCycle(const Layout& layout, const Bytes& outputs, Bytes& inputs, Bytes& flags)
    {
        std::lock_guard<std::recursive_mutex> lock(boardLock_);
        Command(0x0E);
        bool ok = cmi_.GetData(ID_DP_PROCESS_IMAGE, layout.inputOffset, layout.inputLength, inputs) == 0;
        ok = cmi_.GetData(ID_DP_SLAVE_FLAGS, 0, 127, flags) == 0 && ok;
        if (!outputs.empty())
            ok = cmi_.SetData(ID_DP_PROCESS_IMAGE, layout.outputOffset, outputs) == 0 && ok;
        Command(0xE0);
        return ok;
    }

    // ---- DP slave: IOCTL_KOLMA_SET_DPS_INPUT_DATA's steps; the state byte, or an interface code ----
    int SetDpsInput(const Bytes& data)
    {
        std::lock_guard<std::recursive_mutex> lock(boardLock_);
        HostView& h = View();
        std::optional<size_t> entry = cmi_.FindObject(ID_DPS_INPUT_DATA);
        if (!entry)
            return -24;
        size_t at = cmi_.ObjectAt(*entry);
        if (h.R8(0, at) != data.size())
            return -15;
        h.W8(0, *entry + 1, 15);
        for (size_t i = 0; i < data.size(); ++i)
            h.W8(0, at + 2 + i, data[i]);
        Command(0xA0);
        plat::clock::Ticks deadline = plat::clock::DeadlineAfter(kWait);
        while (h.R8(0, *entry + 1) != 0) {
            if (plat::clock::Now() >= deadline)
                return -10;
            Sleep(plat::clock::Milliseconds(10));
        }
        uint8_t state = h.R8(0, at + 1);
        h.W8(0, at + 1, state & ~0x02);
        return state;
    }

    // The DP-slave output rings (object 146): the host's walk takes the
    // entries from the read index up to the write index and clears each
    // flags byte; the read index is left to the firmware. Then 0x09.
    struct Ring {
        uint16_t first, last, read, write;
        uint32_t entries;   // DPRAM offset, not translated
    };
    Ring DpsRing(unsigned ring)
    {
        std::lock_guard<std::recursive_mutex> lock(boardLock_);
        HostView& h = View();
        size_t table = cmi_.ObjectAt(*cmi_.FindObject(ID_DPS_BUFFER_TABLE)) + 4 + 12 * ring;
        return {h.R16(0, table), h.R16(0, table + 2), h.R16(0, table + 4), h.R16(0, table + 6), h.R32(0, table + 8)};
    }
    std::vector<Bytes> TakeDpsRing()
    {
        std::lock_guard<std::recursive_mutex> lock(boardLock_);
        HostView& h = View();
        Ring r = DpsRing(0);
        std::vector<Bytes> out;
        unsigned guard = 0;
        for (uint16_t i = r.read; i != r.write && guard <= r.last; i = i == r.last ? r.first : i + 1, ++guard) {
            size_t at = r.entries + i * 250;
            EXPECT_EQ(h.R8(0, at + 1), 0x38) << "readable, not delivered";
            Bytes data;
            for (size_t k = 0; k < h.R8(0, at); ++k)
                data.push_back(h.R8(0, at + 2 + k));
            out.push_back(data);
            h.W8(0, at + 1, 0);
        }
        Command(0x09);
        return out;
    }

private:
    bool TakeFlag(bool& flag, plat::clock::Ticks timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        bool done = cv_.WaitUntil(lock, plat::clock::DeadlineAfter(timeout), [&] { return flag; });
        if (done)
            flag = false;
        return done;
    }

    static BOOLEAN Routine(PKINTERRUPT, PVOID context)
    {
        auto* self = static_cast<ServiceHost*>(context);
        HostView& h = self->View();
        uint16_t word = h.R16(0, h.C2h());
        if (word == 0)
            return FALSE;
        if (h.family() == Family::PcCard)
            h.W8(0, 0x3E02, 0);
        h.W16(0, h.C2h(), 0);
        h.W16(0, h.HostAck(), static_cast<uint16_t>(h.R16(0, h.HostAck()) + 1));
        uint8_t type = static_cast<uint8_t>(word);
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->counts_[type];
        if (type == 0x0F)
            self->controllerFree_ = true;
        else if (type == 0xF0)
            self->readAvailable_ = true;
        else if (type == 0xB0)
            self->fatal_ = true;
        self->cv_.NotifyAll();
        return TRUE;
    }

    HostCmi cmi_;
    PKINTERRUPT interrupt_ = nullptr;
    std::recursive_mutex boardLock_;   // the driver's board lock: one host step at a time
    uint16_t maxRequest_ = 0;
    unsigned commandWaitsExpired_ = 0;
    std::mutex mutex_;
    plat::clock::Condition cv_;
    std::map<uint8_t, unsigned> counts_;
    bool controllerFree_ = false;
    bool readAvailable_ = false;
    bool fatal_ = false;
};

} // namespace sim::boards::testing
