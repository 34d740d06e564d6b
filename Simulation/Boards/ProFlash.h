// The PRO bootblock's flash service: once the host wrote "BOOT" it takes
// commands at DPRAM 30 (cleared when done, status at 320). Command 4 writes a
// chunk into the 0x38000-byte flash image at 0xC08000 (the first chunk of a
// download erases the image to zeros) or, with flag 1, finishes the
// download; the flash's bytes 512..639 are then the version block the
// bootblock shows at 192. Command 9 checks the CRC-16 at 324 against the
// flash, in its full form and in the partial one that leaves out
// 0x7000..0x7FFF; the bootblock's own sum comes back at 322. The flash lasts
// as long as the board.
#pragma once

#include "Platform/Base/Clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace sim::boards {

class Controller;

namespace proflash {
inline constexpr size_t kCommand = 30;           // u16
inline constexpr size_t kStatus = 320;           // i16
inline constexpr size_t kFlag = 322;             // u16: 0 chunk, 1 finish; checksum out
inline constexpr size_t kAddress = 324;          // u32: flash address; CRC to compare
inline constexpr size_t kLength = 328;           // u32
inline constexpr size_t kData = 332;
inline constexpr size_t kMaxChunk = 2048;
inline constexpr uint16_t kCommandWrite = 4;
inline constexpr uint16_t kCommandCheck = 9;
inline constexpr uint16_t kFlagChunk = 0;
inline constexpr uint16_t kFlagFinish = 1;
inline constexpr uint32_t kFlashBase = 0xC08000;
inline constexpr size_t kFlashSize = 0x38000;
inline constexpr size_t kVersionBlock = 512;     // in the image
inline constexpr size_t kVersionBlockSize = 128;
inline constexpr size_t kParameterSector = 0x7000;   // kept by some bootblocks, up to 0x8000
inline constexpr size_t kParameterSectorEnd = 0x8000;

inline constexpr int16_t kOk = 0;
inline constexpr int16_t kInvalidLength = -4;
inline constexpr int16_t kInvalidOffset = -5;
inline constexpr int16_t kEraseError = -6;
inline constexpr int16_t kWriteError = -7;
inline constexpr int16_t kReadError = -8;
inline constexpr int16_t kChecksumError = -9;
inline constexpr int16_t kInvalidProgramType = -10;
} // namespace proflash

struct ProFlashSpec {
    plat::clock::Ticks commandDelay = 0;  // from the command to its completion (0: at once, in the host's write)
    bool silent = false;                  // commands are never taken
    // The bootblock keeps its own data in the image's 0x7000..0x7FFF: chunks
    // leave it alone, so only the partial CRC can match.
    bool parameterSector = false;
    bool eraseFails = false;              // the first chunk answers -6
    std::optional<unsigned> failChunk;    // chunk (0 = first) answered with chunkStatus, not written
    int16_t chunkStatus = proflash::kWriteError;
    bool readFails = false;               // checks answer -8
    std::optional<size_t> badCell;        // image offset whose byte is stored inverted
};

class ProFlash {
public:
    ProFlash();

    ProFlashSpec Settings() const;
    void Update(const std::function<void(ProFlashSpec&)>& change);
    // The flash image (0x38000 bytes).
    std::vector<uint8_t> Image() const;
    struct Chunk {
        uint32_t address;
        uint32_t length;
        int16_t status;
    };
    // Chunks of the current (or last) download, as asked and answered.
    std::vector<Chunk> Chunks() const;
    // Every command taken so far with its flag and the status it got.
    struct Done {
        uint16_t command;
        uint16_t flag;
        int16_t status;
    };
    std::vector<Done> History() const;

    // ---- For the controller, with the board's lock held ----
    // "BOOT" was written: a new download may begin.
    void BeginLocked(Controller& controller);
    void HostWriteLocked(Controller& controller, size_t offset, unsigned width);

private:
    void Execute(Controller& controller);
    int16_t WriteChunk(Controller& controller, const ProFlashSpec& spec);
    int16_t Finish(Controller& controller);
    int16_t Check(Controller& controller, const ProFlashSpec& spec);
    void Erase(const ProFlashSpec& spec);

    mutable std::mutex mutex_;            // everything below, for other threads
    ProFlashSpec spec_;
    std::vector<uint8_t> image_;
    std::vector<Chunk> chunks_;
    std::vector<Done> history_;
    // Board lock.
    bool active_ = false;
    bool erased_ = false;                 // this download erased the image already
    bool written_ = false;                // this download wrote a chunk
    unsigned chunkIndex_ = 0;
};

} // namespace sim::boards
