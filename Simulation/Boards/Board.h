// A simulated DPRAM board: its configuration registers (PCI family), one
// DPRAM window and controller per channel, its interrupt line and the sim
// thread for its time-driven work. One subclass per family turns host writes
// of the family's control locations into reset, interrupt-enable and
// doorbell changes of the controllers; they run synchronously in the writing
// thread through the kernel's write hooks, and so do the firmware steps they
// cause that are due at once. Interrupts to the host go through the kernel's
// simulated line, which the board drives once its lock is released, so a
// service routine woken by it never waits for that lock.
#pragma once

#include "Include/OutsideDrivers.h"
#include "Platform/Kernel/Simulation.h"
#include "Simulation/Boards/AnalyzerFirmware.h"
#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/Controller.h"
#include "Simulation/Boards/Family.h"
#include "Simulation/Boards/InterruptLine.h"
#include "Simulation/Boards/ProtocolFirmware.h"
#include "Simulation/Boards/SimThread.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sim::boards {

struct ChannelSpec {
    BootblockSpec bootblock;
    ClassicFirmwareSpec firmware;
    // Used when the firmware text names the analyzer (at the start, or after
    // a download of analyzer firmware).
    AnalyzerSpec analyzer;
    // The protocol firmware of a board in operation mode 1.
    ProtocolFirmwareSpec protocol;

    // The protocol firmware's settings; it is wired to the classic
    // firmware's segment unless given one of its own.
    ProtocolFirmwareSpec ProtocolSettings() const
    {
        ProtocolFirmwareSpec spec = protocol;
        if (!spec.segment)
            spec.segment = firmware.segment;
        return spec;
    }

    // The analyzer's settings; it listens to the classic firmware's segment
    // unless given one of its own.
    AnalyzerSpec AnalyzerSettings() const
    {
        AnalyzerSpec spec = analyzer;
        if (!spec.segment)
            spec.segment = firmware.segment;
        return spec;
    }
};

// The firmware a board carries: the classic firmware behind the DPRAM
// controller interface (the V5 driver runs it), or the protocol firmware
// behind the shared-memory handshake (operation mode 1, the V6 driver runs
// it; PCI, PRO-PCI and PRO-PC/104 boards).
enum class FirmwareStack { Classic, Protocol };

struct BoardSpec {
    Family family = Family::Pci;
    FirmwareStack stack = FirmwareStack::Classic;
    uint32_t serial = 0;
    unsigned channels = 1;
    uint16_t eeprom = 0x0303;         // PCI: capability word, low byte hardware channel 0
    std::optional<USHORT> subType;    // reported sub type; the type code when not given
    std::array<ChannelSpec, 2> channel;  // by hardware channel
};

// The families that can carry the protocol firmware.
bool CarriesProtocolFirmware(Family family);

// Where the board answers: physical addresses, interrupt and PCI location.
struct BoardResources {
    uint64_t registerAddress = 0;     // configuration registers (not PC Card)
    std::array<uint64_t, 2> dpramAddress{};
    ULONG vector = 0;
    UCHAR level = 0;
    ULONG pciBus = 0;
    ULONG pciDevice = 0;
};

class Board {
public:
    // Registers the board's memory windows; throws std::runtime_error when
    // the spec or the resources do not fit (bad channel count, overlap).
    static std::unique_ptr<Board> Create(const BoardSpec& spec, const BoardResources& resources);
    virtual ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const BoardSpec& Spec() const { return spec_; }
    const FamilyTraits& Traits() const { return traits_; }
    const BoardResources& Resources() const { return resources_; }
    unsigned ChannelCount() const { return static_cast<unsigned>(controllers_.size()); }
    // By hardware channel (0: the DPRAM at the record's channel-0 address).
    Controller& Channel(unsigned hardwareChannel) { return *controllers_.at(hardwareChannel); }
    std::shared_ptr<plat::kernel::sim::MemoryWindow> Registers() const { return registers_; }
    // What the PnP hardware driver reports for the board.
    pnp_device_configuration Configuration() const;
    // Whether the board drives its interrupt line now.
    bool LineAsserted() const;

    // ---- For the controllers and firmware ----
    struct Core;
    // The board's lock for work that may change what the board does next:
    // steps due at once that the work schedules (Later) run before the
    // outermost Lock lets go, and the interrupt line follows the board's
    // state once it has let go. Holders of a plain lock of Mutex() get the
    // same, only later (on the sim thread) or with the lock still held.
    class Lock {
    public:
        explicit Lock(Board& board);
        explicit Lock(Core& core);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Core& core_;
    };

    std::recursive_mutex& Mutex() const;
    bool Alive() const;
    // With the board's lock held: runs `action` after `delay` with the lock
    // held; when due at once and inside a Lock, in this thread before the
    // outermost Lock lets go, else on the sim thread. Nothing runs once the
    // board shut down.
    void Later(plat::clock::Ticks delay, std::function<void()> action);
    // Runs an action on the sim thread after a delay with the board's lock
    // held. Callable from any thread, also one holding another board's lock
    // (it takes no board lock itself), and a no-op once the board shut down.
    using Post = std::function<void(plat::clock::Ticks delay, std::function<void(Board&)> action)>;
    Post Poster();
    // With the board's lock held: the line's condition may have changed; the
    // line follows when the outermost Lock lets go.
    void UpdateLineLocked();
    // With the board's lock held: a channel's controller runs other firmware.
    void FirmwareChanged(unsigned channel, const Firmware* firmware);

protected:
    Board(const BoardSpec& spec, const BoardResources& resources);
    // Creates the windows, controllers and hooks; called by Create.
    void Start();
    // Stops hooks and the sim thread; subclasses call it first in their destructor.
    void Shutdown();

    // A host write to the configuration registers.
    virtual void RegisterWriteLocked(size_t offset, unsigned width) {}
    // A host write to a channel's DPRAM, before its controller sees it.
    virtual void DpramWriteLocked(Controller& controller, size_t offset, unsigned width) {}
    // DPRAM words (offset, length) whose host writes the family acts on,
    // beyond those every family's controller and firmware act on.
    using Words = std::vector<std::pair<size_t, size_t>>;
    virtual Words FamilyDpramWords() const { return {}; }
    uint32_t Register(size_t offset) const { return registers_->Read32(offset); }

private:
    static void DriveLine(Core& core);
    // Every DPRAM word whose host writes act; writes elsewhere are plain memory.
    Words ActingDpramWords() const;

    const BoardSpec spec_;
    const FamilyTraits& traits_;
    const BoardResources resources_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<plat::kernel::sim::MemoryWindow> registers_;
    std::vector<std::shared_ptr<plat::kernel::sim::MemoryWindow>> dprams_;
    std::vector<std::unique_ptr<Controller>> controllers_;
    SimThread thread_;
    bool shutDown_ = false;
};

} // namespace sim::boards
