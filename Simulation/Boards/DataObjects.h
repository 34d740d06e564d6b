// The classic firmware's data objects: the descriptor table the host walks
// (10-byte entries, ended by id 0), the objects' places in the DPRAM, and
// the controller's side of the object lock. Every build of the classic
// firmware keeps its objects here; their content belongs to the parts of the
// firmware that fill them (board information, DP master, DP slave).
//
// Lock protocol, controller side: set the own lock, then look at the host
// lock; when the host asks for or holds the object, clear the own lock again
// and leave the object alone. The host does the mirror image, so at most one
// side holds an object. Called with the board's lock held.
#pragma once

#include "Platform/Kernel/Simulation.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::boards {

struct DataObjectPlace {
    uint8_t id;
    size_t offset;     // DPRAM offset of the object
    uint16_t size;
};

// The objects of the classic firmware and where it keeps them (ClassicLayout.h).
const std::vector<DataObjectPlace>& ClassicDataObjects();

// Fields of a descriptor entry.
namespace descriptor {
inline constexpr size_t kId = 0;
inline constexpr size_t kHostFlag = 1;        // 15 while host data waits for the controller
inline constexpr size_t kControllerLock = 2;
inline constexpr size_t kHostLock = 3;        // 0xF0 asking, 0x0F holding, 0 free
inline constexpr size_t kSize = 4;            // u16
inline constexpr size_t kAddress = 6;         // u32, controller address
inline constexpr uint8_t kHostDataWaiting = 15;
} // namespace descriptor

// The board information text (object 241): the firmware's name, the board,
// and on the third line the version "major.minor" taken from the last word
// of the firmware text that reads "V<digits>.<digits>..." ("0.0" without one).
std::string BoardInfoText(std::string_view firmwareText, std::string_view boardName);

class DataObjects {
public:
    // `address` turns a DPRAM offset into the controller's address form.
    using AddressForm = std::function<uint32_t(size_t offset)>;

    DataObjects(plat::kernel::sim::MemoryWindow& dpram, std::vector<DataObjectPlace> places);

    // Writes the table at `table` (entries, then the end mark), every lock
    // and host flag clear, and zeroes the objects.
    void Publish(size_t table, const AddressForm& address);

    const DataObjectPlace* Find(uint8_t id) const;
    size_t Size(uint8_t id) const;

    // The controller's lock; false (and nothing held) while the host asks
    // for or holds the object.
    bool Lock(uint8_t id);
    void Unlock(uint8_t id);
    // Copies under the lock; false when the host has the object. Ranges are
    // clipped to the object.
    bool Write(uint8_t id, size_t offset, const void* data, size_t length);
    bool Read(uint8_t id, size_t offset, void* data, size_t length);

    // Without the lock: objects the host reaches through the host flag, and
    // content the firmware sets before the host can ask for it.
    void WriteRaw(uint8_t id, size_t offset, const void* data, size_t length);
    void ReadRaw(uint8_t id, size_t offset, void* data, size_t length) const;
    uint8_t ReadRaw8(uint8_t id, size_t offset) const;
    void WriteRaw8(uint8_t id, size_t offset, uint8_t value);
    uint8_t HostFlag(uint8_t id) const;
    void ClearHostFlag(uint8_t id);
    // The host lock as the host left it (tests).
    uint8_t HostLock(uint8_t id) const;
    uint8_t ControllerLock(uint8_t id) const;

    // The fixed objects.
    void SetBoardInfo(std::string_view text);
    void SetSerialNumber(uint32_t serial);
    void SetExceptionInfo(uint32_t info1, uint16_t info2);

private:
    size_t Entry(uint8_t id) const;   // DPRAM offset of the descriptor entry; 0 when unknown
    bool Clip(uint8_t id, size_t offset, size_t& length, size_t& at) const;

    plat::kernel::sim::MemoryWindow& dpram_;
    std::vector<DataObjectPlace> places_;
    size_t table_ = 0;
};

} // namespace sim::boards
