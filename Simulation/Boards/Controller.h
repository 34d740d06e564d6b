// One channel's controller on a DPRAM board: its DPRAM window, reset and
// interrupt-enable state as the family's registers set them, the bootblock
// that runs after every release from reset, the firmware it hands over to,
// and the controller-to-host interrupt handshake. The board's family code
// drives it; tests and firmware use the public part.
#pragma once

#include "Platform/Base/Clock.h"
#include "Platform/Kernel/Simulation.h"
#include "Simulation/Boards/Family.h"
#include "Simulation/Boards/Firmware.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::boards {

class Board;
class AnalyzerFirmware;
class ClassicDownload;
class ClassicFirmware;
class PciFlash;
class ProFlash;
class ProtocolFirmware;

// What the bootblock writes after a release from reset.
struct BootblockSpec {
    bool present = true;               // false: the marker stays as the host left it
    bool garbage = false;              // writes garbageMarker in place of "BOOT"
    uint32_t garbageMarker = 0xFFFFFFFF;
    std::string version = "260";       // three decimal digits
    std::string firmwareText = "PROFIBUS FIRMWARE FMS/DPV1 V5.21";  // classic, at 192
    std::string proVersionBlock = "PROFIBUS PRO FIRMWARE DP/FDL V2.10";  // PRO, 128 bytes at 192
    std::string bootblockText = "BOOTBLOCK V2.60";   // PRO, at 120
    // Protocol firmware (every family): the board information, 128 bytes at
    // 192; it begins with the firmware's version "Ristel <major>.<minor>".
    std::string boardInfo = "Ristel 6.00 DP/FDL";
    uint32_t serialNumber = 0;         // PRO, at 104
    uint16_t deviceId = 0;             // PRO, at 108
    uint16_t hardwareRevision = 0x0100;  // PRO, at 110
    plat::clock::Ticks bootDelay = 0;  // from the release to the marker
};

enum class Stage {
    Reset,            // held in reset
    Booting,          // released, bootblock not yet up
    Bootblock,        // bootblock runs and waits for the host word
    Firmware,         // the firmware runs (protocol firmware: from the host's start marker)
    ClassicDownload,  // "PROG" written: the classic download block is served
    ProFlash,         // "BOOT" written to a PRO board: flash commands are served
    PciFlash,         // "BOOT" written to a PCI board with the protocol firmware: SBN records are programmed
    Dead,             // the bootblock did not come up
};
const char* StageName(Stage stage);

class Controller {
public:
    Controller(Board& board, unsigned index, std::shared_ptr<plat::kernel::sim::MemoryWindow> dpram,
               const BootblockSpec& bootblock);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    unsigned Index() const { return index_; }
    const FamilyTraits& Traits() const;
    plat::kernel::sim::MemoryWindow& Dpram() const { return *dpram_; }
    std::shared_ptr<plat::kernel::sim::MemoryWindow> DpramWindow() const { return dpram_; }

    // The board's lock, under which firmware runs (recursive).
    std::recursive_mutex& Mutex() const;
    Board& Owner() const { return board_; }

    Stage GetStage() const;
    bool InReset() const { return GetStage() == Stage::Reset; }
    bool InterruptsEnabled() const;
    // Releases from reset so far (each runs the bootblock).
    unsigned Boots() const;
    // Command words found at the host's interrupts to the controller.
    std::vector<uint16_t> Commands() const;
    // Doorbells the host rang so far, in any stage.
    unsigned Doorbells() const;
    // Whether the board carries the protocol firmware (operation mode 1).
    bool RunsProtocolFirmware() const;

    // Raises an interrupt to the host: writes the type to the
    // controller-to-host word (PC Card: also the flag byte) at once when the
    // word is 0, else when the host acknowledges the one before; the line is
    // asserted while interrupts are enabled. A reset drops interrupts not yet
    // raised.
    void RaiseInterrupt(uint16_t type);
    // Interrupts raised and not yet written to the controller-to-host word.
    size_t PendingInterrupts() const;

    BootblockSpec Bootblock() const;
    void UpdateBootblock(const std::function<void(BootblockSpec&)>& change);
    // The running firmware; the classic one unless replaced.
    void SetFirmware(std::unique_ptr<Firmware> firmware);
    ClassicFirmware* Classic() const;
    AnalyzerFirmware* Analyzer() const;
    // The protocol firmware of a board in operation mode 1 (else null).
    ProtocolFirmware* Protocol() const;
    // Puts `firmware` in place and hands back the one that ran (board lock held).
    std::unique_ptr<Firmware> ExchangeFirmware(std::unique_ptr<Firmware> firmware);
    // The bootblock's download services: classic boards have the record
    // download, PRO boards the flash, PCI boards with the protocol firmware
    // the record programming of their mailbox (the others are null).
    ClassicDownload* Download() const { return download_.get(); }
    ProFlash* Flash() const { return flash_.get(); }
    PciFlash* PciFlashService() const { return pciFlash_.get(); }
    // Freshly downloaded firmware took over from the bootblock: it waits for
    // the host's ready pattern as after a boot (board lock held).
    void FirmwareLoadedLocked();

    // Runs `action` after `delay` under the board's lock, unless the
    // controller was reset meanwhile: on the sim thread, or when due at once
    // inside a host write or another step, before that step ends.
    void Schedule(plat::clock::Ticks delay, std::function<void(Controller&)> action);

    // ---- For the board's family code, with the board's lock held ----
    void HostWriteLocked(size_t offset, unsigned width);
    void SetResetLocked(bool held);
    void SetInterruptsEnabledLocked(bool enabled);
    void DoorbellLocked();
    void DeliverPendingLocked();
    // Whether this channel drives the interrupt line now.
    bool InterruptConditionLocked() const;

private:
    void BootLocked();
    void WriteBootblockLocked(const BootblockSpec& spec);
    void HostWordLocked();
    void WriteText(size_t offset, const std::string& text, size_t size);

    Board& board_;
    const unsigned index_;
    std::shared_ptr<plat::kernel::sim::MemoryWindow> dpram_;
    BootblockSpec bootblock_;
    std::unique_ptr<Firmware> firmware_;
    std::unique_ptr<ClassicDownload> download_;
    std::unique_ptr<ProFlash> flash_;
    std::unique_ptr<PciFlash> pciFlash_;
    Stage stage_ = Stage::Reset;
    bool interruptsEnabled_ = false;
    unsigned epoch_ = 0;   // moves on at every reset and release
    unsigned boots_ = 0;
    unsigned doorbells_ = 0;
    std::deque<uint16_t> pending_;
    std::vector<uint16_t> commands_;
};

} // namespace sim::boards
