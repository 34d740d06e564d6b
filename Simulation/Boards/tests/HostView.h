// The host's side of a simulated board in tests: the board's windows mapped
// with MmMapIoSpace and touched with the register calls, as the driver does,
// and the family's reset, interrupt-enable and doorbell steps written out
// with the numbers of the interface (not the simulation's own constants), so
// the tests pin what the driver relies on.
#pragma once

#include "Platform/Base/Clock.h"
#include "Platform/Kernel/Kernel.h"
#include "Simulation/Boards/Board.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace sim::boards::testing {

inline constexpr uint32_t kReadyPattern = 0x5AA5C33Cu;

inline uint32_t Text4(const char (&text)[5])
{
    uint32_t v;
    std::memcpy(&v, text, 4);
    return v;
}

class HostView {
public:
    explicit HostView(Board& board) : family_(board.Spec().family)
    {
        const pnp_device_configuration c = board.Configuration();
        if (family_ != Family::PcCard) {
            registers_ = Map(c.CfgRegAddress, c.CfgRegLength);
            registerLength_ = c.CfgRegLength;
        }
        dpram_[0] = Map(c.DprAddress0, c.DprLength0);
        dpramLength_ = c.DprLength0;
        if (c.DprAddress1 != 0)
            dpram_[1] = Map(c.DprAddress1, c.DprLength1);
    }
    ~HostView()
    {
        if (registers_)
            MmUnmapIoSpace(registers_, registerLength_);
        for (PUCHAR d : dpram_) {
            if (d)
                MmUnmapIoSpace(d, dpramLength_);
        }
    }
    HostView(const HostView&) = delete;
    HostView& operator=(const HostView&) = delete;

    Family family() const { return family_; }
    bool Mapped(unsigned ch) const { return dpram_[ch] != nullptr; }

    // ---- DPRAM of a hardware channel ----
    uint8_t R8(unsigned ch, size_t off) { return READ_REGISTER_UCHAR(dpram_[ch] + off); }
    uint16_t R16(unsigned ch, size_t off) { return READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(dpram_[ch] + off)); }
    uint32_t R32(unsigned ch, size_t off) { return READ_REGISTER_ULONG(reinterpret_cast<PULONG>(dpram_[ch] + off)); }
    void W8(unsigned ch, size_t off, uint8_t v) { WRITE_REGISTER_UCHAR(dpram_[ch] + off, v); }
    void W16(unsigned ch, size_t off, uint16_t v)
    {
        WRITE_REGISTER_USHORT(reinterpret_cast<PUSHORT>(dpram_[ch] + off), v);
    }
    void W32(unsigned ch, size_t off, uint32_t v) { WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(dpram_[ch] + off), v); }
    std::string Text(unsigned ch, size_t off, size_t max)
    {
        std::string s;
        for (size_t i = 0; i < max; ++i) {
            char c = static_cast<char>(R8(ch, off + i));
            if (c == 0)
                break;
            s.push_back(c);
        }
        return s;
    }

    // ---- Configuration registers ----
    uint32_t Reg(size_t off) { return READ_REGISTER_ULONG(reinterpret_cast<PULONG>(registers_ + off)); }
    void SetReg(size_t off, uint32_t v) { WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(registers_ + off), v); }

    // ---- Handshake words (interface numbers per family) ----
    size_t C2h() const { return Usable() - (Pro() ? 2 : 4); }
    size_t Cmd() const { return Usable() - (Pro() ? 4 : 2); }
    size_t HostCounter() const { return Usable() - (family_ == Family::Pci || family_ == Family::ProPci ||
                                                             family_ == Family::ProPc104 ? 8 : 12); }
    size_t HostAck() const { return Usable() - (family_ == Family::Pci || family_ == Family::ProPci ||
                                                         family_ == Family::ProPc104 ? 6 : 10); }
    size_t Usable() const
    {
        switch (family_) {
        case Family::PcCard: return 0x3E00;
        case Family::Pci: return 0x4000;
        case Family::ProPci:
        case Family::ProPc104: return 0x20000;
        case Family::ProPcie: return 0x80000;
        }
        return 0;
    }

    // ---- Reset, interrupt enable and interrupt to the controller ----
    void HoldReset(unsigned ch)
    {
        switch (family_) {
        case Family::PcCard: W8(0, 0x3E00, R8(0, 0x3E00) & ~0x01); break;
        case Family::Pci: SetReg(0x50, Reg(0x50) & ~RunBit(ch)); break;
        case Family::ProPci:
        case Family::ProPc104:
            SetReg(0x50, Reg(0x50) | 0x80054000);
            SetReg(0x54, Reg(0x54) & ~RunBit(ch));
            break;
        case Family::ProPcie: W16(ch, 0x7FFF8, 1); break;
        }
    }
    void ReleaseReset(unsigned ch)
    {
        switch (family_) {
        case Family::PcCard: W8(0, 0x3E00, R8(0, 0x3E00) | 0x01); break;
        case Family::Pci: SetReg(0x50, Reg(0x50) | RunBit(ch)); break;
        case Family::ProPci:
        case Family::ProPc104:
            SetReg(0x50, Reg(0x50) | 0x80054000);
            SetReg(0x54, Reg(0x54) | RunBit(ch));
            break;
        case Family::ProPcie: W16(ch, 0x7FFFA, 1); break;
        }
    }
    void ResetPulse(unsigned ch)
    {
        HoldReset(ch);
        KeStallExecutionProcessor(35);
        ReleaseReset(ch);
    }
    void EnableInterrupts(unsigned ch)
    {
        switch (family_) {
        case Family::PcCard: W8(0, 0x3E00, R8(0, 0x3E00) | 0x04); break;
        case Family::Pci:
        case Family::ProPci:
        case Family::ProPc104: SetReg(0x4C, Reg(0x4C) | (ch == 0 ? 1u << 0 : 1u << 3)); break;
        case Family::ProPcie:
            SetReg(0x68, Reg(0x68) & ~((1u << 8) | (1u << 11)));
            SetReg(0x68, Reg(0x68) | (1u << 8) | (1u << 11));
            break;
        }
    }
    void DisableInterrupts(unsigned ch)
    {
        switch (family_) {
        case Family::PcCard: W8(0, 0x3E00, R8(0, 0x3E00) & ~0x04); break;
        case Family::Pci:
        case Family::ProPci:
        case Family::ProPc104: SetReg(0x4C, Reg(0x4C) & ~(ch == 0 ? 1u << 0 : 1u << 3)); break;
        case Family::ProPcie: SetReg(0x68, Reg(0x68) & ~(1u << 11)); break;
        }
    }
    // The host's irq_to_cntrl without its waits.
    void SendCommand(unsigned ch, uint16_t command)
    {
        W16(ch, Cmd(), command);
        W16(ch, HostCounter(), static_cast<uint16_t>(R16(ch, HostCounter()) + 1));
        switch (family_) {
        case Family::PcCard: W8(0, 0x3E01, 1); break;
        case Family::Pci: Pulse(0x50, ch == 0 ? 1u << 2 : 1u << 8); break;
        case Family::ProPci:
        case Family::ProPc104: Pulse(0x54, ch == 0 ? 1u << 2 : 1u << 8); break;
        case Family::ProPcie: break;
        }
    }

    // ---- The host's start-up of the classic firmware (cmi_init) ----
    // Steps 1 to 4; true when the ready answer came within 3 s of plat::clock.
    bool ReadyHandshake(unsigned ch)
    {
        W8(ch, 26, 0);
        W8(ch, 27, 0);
        W32(ch, 0, 0);
        W32(ch, 32, 0);
        W32(ch, 4, 0);
        W8(ch, 25, 0);
        W8(ch, 57, 0);
        W8(ch, 8, 0xA1);
        W8(ch, 9, 0x33);
        W8(ch, 10, 12);
        W8(ch, 11, 0);
        EnableInterrupts(ch);
        W8(ch, 24, 0);
        plat::clock::Ticks deadline = plat::clock::DeadlineAfter(plat::clock::Seconds(3));
        for (;;) {
            W32(ch, 0, kReadyPattern);
            if (R32(ch, 32) == ~kReadyPattern)
                break;
            if (plat::clock::Now() >= deadline)
                return false;
            plat::clock::SleepFor(plat::clock::Milliseconds(10));
        }
        W32(ch, 0, kReadyPattern);
        return true;
    }
    // Step 6: 5 at byte 11, wait for byte 43 == 5; returns byte 57 when it
    // turns non-zero, 10 on expiry, 0 in configuration mode.
    uint8_t EnterConfigurationMode(unsigned ch)
    {
        W8(ch, 11, 5);
        plat::clock::Ticks deadline = plat::clock::DeadlineAfter(plat::clock::Seconds(3));
        for (;;) {
            if (R8(ch, 43) == 5)
                return 0;
            if (R8(ch, 57) != 0)
                return R8(ch, 57);
            if (plat::clock::Now() >= deadline)
                return 10;
            plat::clock::SleepFor(plat::clock::Milliseconds(10));
        }
    }

private:
    PUCHAR Map(uint64_t address, ULONG length)
    {
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = static_cast<LONGLONG>(address);
        auto p = static_cast<PUCHAR>(MmMapIoSpace(pa, length, MmNonCached));
        EXPECT_NE(p, nullptr) << "nothing answers at 0x" << std::hex << address;
        return p;
    }
    bool Pro() const { return family_ == Family::ProPci || family_ == Family::ProPc104 || family_ == Family::ProPcie; }
    static uint32_t RunBit(unsigned ch) { return ch == 0 ? 1u << 5 : 1u << 11; }
    void Pulse(size_t reg, uint32_t bit)
    {
        SetReg(reg, Reg(reg) & ~bit);
        KeStallExecutionProcessor(1);
        SetReg(reg, Reg(reg) | bit);
    }

    Family family_;
    PUCHAR registers_ = nullptr;
    ULONG registerLength_ = 0;
    std::array<PUCHAR, 2> dpram_{};
    ULONG dpramLength_ = 0;
};

} // namespace sim::boards::testing
