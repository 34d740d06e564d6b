// A simulated USB adapter with the protocol firmware: the firmware of the
// shared-memory boards (ProtocolFirmware) runs on the adapter's own 16 KB
// memory, in the adapter's byte order (big-endian on the classic adapter,
// little-endian on the PRO adapter), and the adapter carries that memory to
// the host over bulk messages (Drivers/Ristel/UsbLayout.h): the host's
// messages are written into the memory and handed to the firmware as its
// doorbell, and every signal the firmware raises becomes messages to the
// host (the adapter acknowledges the firmware's interrupt itself). Beside
// that: the device information, the start answer, the vendor requests, the
// descriptors and the firmware transfer over the bulk pipe.
//
// Conventions of this adapter where the transport leaves them open: the
// device information is little-endian; an event message whose request word
// (2538) is zero is an event mask, answered with kind 0xA00; a 0x08 signal
// becomes 0x600 (slave table changed), 0x700 per station with new inputs
// and 0x900; the firmware image's version is its board information after
// the activation (classic: the 128 bytes at 16; PRO: the L bytes at 8).
//
// The USB function driver (Simulation/Drivers) owns the pipes: messages for
// the host go to the sink it sets. All calls take the adapter's lock.
#pragma once

#include "Simulation/Boards/EnginePort.h"
#include "Simulation/Boards/ProtocolFirmware.h"
#include "Simulation/Boards/SimThread.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim::boards {

enum class UsbAdapterKind { Classic, Pro };

struct UsbAdapterSpec {
    UsbAdapterKind kind = UsbAdapterKind::Classic;
    uint32_t serial = 1234567;
    // The serial text in the interface name; the decimal serial when empty.
    std::string serialText;
    uint16_t release = 0x0100;
    std::string boardInfo = "Ristel 6.00 DP/FDL";
    // The update endpoint (1) and its packet size; without it no endpoint 1.
    bool updateEndpoint = true;
    uint16_t updatePacketSize = 64;
    // The whole configuration descriptor as given (hostile descriptors); the
    // one built from the fields above when empty.
    std::vector<uint8_t> configurationDescriptor;
    ProtocolFirmwareSpec protocol;
    // Faults: the stack's start answers this result; the flash fails at the end.
    uint32_t startResult = 0;
    bool flashFails = false;
};

struct UsbAdapterStatus {
    unsigned starts = 0;               // vendor request 3 answered with 0
    uint8_t startArgument = 0;
    unsigned resets = 0;               // vendor request 2
    unsigned compatibility = 0;        // vendor request 12
    unsigned activations = 0;          // vendor request 1
    bool running = false;
    std::vector<uint16_t> sequences;   // of the host's messages, in order
    std::vector<uint32_t> selectors;   // of the host's messages, in order
    unsigned zeroLengthPackets = 0;
    unsigned protocolErrors = 0;       // writes that fit no message
    unsigned firmwareBlocks = 0;
    size_t firmwareBytes = 0;
    std::vector<std::vector<uint8_t>> slaveData;   // selector-5 payloads, in order
    std::vector<std::vector<uint8_t>> eventMessages;   // selector-3 payloads, in order
};

class UsbAdapter : private ProtocolPort {
public:
    using Sink = std::function<void(std::vector<uint8_t> message)>;

    explicit UsbAdapter(const UsbAdapterSpec& spec = {});
    ~UsbAdapter() override;
    UsbAdapter(const UsbAdapter&) = delete;
    UsbAdapter& operator=(const UsbAdapter&) = delete;

    const UsbAdapterSpec& Spec() const { return spec_; }
    bool BigEndian() const { return spec_.kind == UsbAdapterKind::Classic; }
    uint16_t ProductId() const;
    std::string SerialText() const;
    ProtocolFirmware& Firmware() { return firmware_; }
    UsbAdapterStatus Status() const;
    std::string BoardInfo() const;
    // The adapter's memory as the firmware sees it (tests).
    std::vector<uint8_t> Memory(size_t offset, size_t length) const;

    // Where messages for the host go (the function driver's read pipe).
    void SetSink(Sink sink);

    // ---- What the function driver passes on ----
    std::vector<uint8_t> DeviceDescriptor() const;
    std::vector<uint8_t> ConfigurationDescriptor() const;
    // false: the adapter refuses the request.
    bool VendorOut(uint32_t request, const std::vector<uint8_t>& data);
    std::optional<std::vector<uint8_t>> VendorIn(uint32_t request, size_t length);
    // One bulk write of the host (selector of its bulk record).
    void BulkWrite(uint32_t selector, const std::vector<uint8_t>& data);
    // The host reset or aborted the pipe: a half-received message is dropped.
    void ResetPipe();
    // Unplugged: the firmware stops, nothing more goes to the host.
    void Unplug();

    // Messages for tests: queued for the host as the firmware's would be.
    void SendRaw(std::vector<uint8_t> message);

private:
    class Memory16k;
    // ProtocolPort
    plat::kernel::sim::MemoryWindow& Dpram() override;
    void Schedule(plat::clock::Ticks delay, std::function<void()> action) override;
    void RaiseInterrupt(uint16_t type) override;
    std::recursive_mutex& Mutex() override { return mutex_; }

    void Forward();
    void ForwardBits(uint16_t bits);
    void ForwardData();
    void SendArea(uint16_t kind, size_t offset, size_t length);
    void Send(std::vector<uint8_t> message);
    std::vector<uint8_t> Header(uint16_t kind) const;
    void TakeMessage(uint32_t selector, const std::vector<uint8_t>& payload);
    void TakeFirmwareBlock(const std::vector<uint8_t>& block);
    void AnswerFirmware(bool last, bool flashed);
    void Put16(std::vector<uint8_t>& m, size_t at, uint16_t v) const;
    void Put32(std::vector<uint8_t>& m, size_t at, uint32_t v) const;
    uint16_t Get16(const uint8_t* p) const;

    UsbAdapterSpec spec_;
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<Memory16k> memory_;
    ProtocolFirmware firmware_;
    SimThread thread_;
    std::shared_ptr<int> epoch_;     // scheduled work of an ended run is dropped
    Sink sink_;
    UsbAdapterStatus status_;
    std::string boardInfo_;
    bool unplugged_ = false;
    bool forwarding_ = false;
    bool raised_ = false;
    // The host's message in flight: its header was taken, the payload or the ZLP comes next.
    std::optional<uint16_t> expectedPayload_;
    uint32_t expectedSelector_ = 0;
    bool expectZlp_ = false;
    // Firmware transfer.
    std::vector<uint8_t> image_;
    size_t imageTotal_ = 0;
    bool imageComplete_ = false;
};

} // namespace sim::boards
