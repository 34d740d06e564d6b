// The bootblock mailbox of a PCI board that carries the protocol firmware
// (operation mode 1): once the host wrote "BOOT" it takes commands at 30
// (cleared when done, result at 320), with the numbers of
// Drivers/Ristel/SharedMemoryLayout.h. Command 4 with flag 0 programs the
// `length` bytes of the data block at `address` (the data block keeps them,
// so the host can sum what was programmed); with flag 1 it ends the
// download: the first 128 bytes programmed at the lowest address become the
// board information the bootblock shows at 192 from now on (the firmware's
// code begins with its version block). Any other command: -10. The flash
// lasts as long as the board.
#pragma once

#include "Platform/Base/Clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace sim::boards {

class Controller;

namespace pciflash {
inline constexpr int16_t kOk = 0;
inline constexpr int16_t kInvalidLength = -4;
inline constexpr int16_t kInvalidProgramType = -10;
} // namespace pciflash

struct PciFlashSpec {
    plat::clock::Ticks commandDelay = 0;   // from the command to its completion (0: at once, in the host's write)
    bool silent = false;                   // commands are never taken
    // The data block of this record (0 = first) does not keep what was
    // programmed: the host's sum over it differs from the record's.
    std::optional<unsigned> corruptRecord;
    int16_t endStatus = pciflash::kOk;     // result of the end of the download
};

class PciFlash {
public:
    PciFlashSpec Settings() const;
    void Update(const std::function<void(PciFlashSpec&)>& change);
    struct Record {
        uint32_t address;
        std::vector<uint8_t> data;
    };
    // Records of the current (or last) download, in the order programmed.
    std::vector<Record> Records() const;
    // Downloads ended with flag 1 so far.
    unsigned Finished() const;

    // ---- For the controller, with the board's lock held ----
    // "BOOT" was written: a new download may begin.
    void BeginLocked(Controller& controller);
    void HostWriteLocked(Controller& controller, size_t offset, unsigned width);

private:
    void Execute(Controller& controller);
    int16_t Program(Controller& controller, const PciFlashSpec& spec);
    int16_t Finish(Controller& controller, const PciFlashSpec& spec);

    mutable std::mutex mutex_;   // everything below, for other threads
    PciFlashSpec spec_;
    std::vector<Record> records_;
    unsigned finished_ = 0;
    // Board lock.
    bool active_ = false;
    bool fresh_ = true;          // no record of this download yet
};

} // namespace sim::boards
