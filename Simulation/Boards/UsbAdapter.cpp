/*
 * Simulates a USB adapter that hosts a protocol firmware. The host calls the descriptor, vendor
 * and bulk-write methods, while the firmware works on a 16 KB memory image through Dpram, Schedule
 * and RaiseInterrupt. A bulk write arrives as a header packet announcing the payload length, then
 * the payload, and after a full area a zero-length packet; the payload is copied into memory and
 * signalled to the firmware. When the firmware interrupts, its signal word becomes messages for
 * the sink, and the adapter acknowledges. All state sits under one recursive mutex, and epoch_ is
 * replaced at each start, reset and unplug so that earlier scheduled work is skipped.
 */
#include "Simulation/Boards/UsbAdapter.h"

#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/UsbLayout.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sim::boards {

namespace pm = protocolmem;
namespace um = usbmem;

namespace {

constexpr uint16_t kVendorId = 0x0A5A;

// The bytes are assembled explicitly, so the result doesn't depend on the host's byte order. The
// top byte is cast to uint32_t so that the shift by 24 is done unsigned.
uint32_t LittleEndian32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t BigEndian32(const uint8_t* p) { return p[3] | p[2] << 8 | p[1] << 16 | static_cast<uint32_t>(p[0]) << 24; }

// Text up to its first zero byte, at most `size` bytes.
std::string TextAt(const std::vector<uint8_t>& bytes, size_t at, size_t size)
{
    std::string text;
    // Stops at the end of the bytes, after `size` bytes, or at a zero byte; an `at` beyond the
    // data gives an empty string.
    for (size_t i = at; i < bytes.size() && i < at + size && bytes[i] != 0; ++i)
        text.push_back(static_cast<char>(bytes[i]));
    return text;
}

} // namespace

// The adapter's memory: words in the adapter's byte order; accesses outside
// the 16 KB read 0 and write nothing. Guarded by the adapter's lock.
class UsbAdapter::Memory16k : public plat::kernel::sim::MemoryWindow {
public:
    // The constructor below chooses big-endian words for a classic adapter and little-endian words
    // otherwise.
    explicit Memory16k(bool bigEndian) : bigEndian_(bigEndian) {}
    uint64_t PhysicalAddress() const override { return 0; }
    size_t Size() const override { return bytes_.size(); }
    uint8_t* Data() override { return bytes_.data(); }
    uint8_t Read8(size_t offset) const override { return Fits(offset, 1) ? bytes_[offset] : 0; }
    uint16_t Read16(size_t offset) const override { return static_cast<uint16_t>(Read(offset, 2)); }
    uint32_t Read32(size_t offset) const override { return Read(offset, 4); }
    void Write8(size_t offset, uint8_t value) override { Write(offset, 1, value); }
    void Write16(size_t offset, uint16_t value) override { Write(offset, 2, value); }
    void Write32(size_t offset, uint32_t value) override { Write(offset, 4, value); }
    void ReadBytes(size_t offset, void* buffer, size_t length) const override
    {
        // The buffer is zeroed first, so an access partly outside the image reads all zeros rather
        // than a partial copy.
        std::memset(buffer, 0, length);
        if (Fits(offset, length))
            std::memcpy(buffer, bytes_.data() + offset, length);
    }
    void WriteBytes(size_t offset, const void* buffer, size_t length) override
    {
        if (Fits(offset, length))
            std::memcpy(bytes_.data() + offset, buffer, length);
    }
    // Hooks are accepted and dropped; this memory never calls back on reads or writes.
    void OnWrite(size_t, size_t, WriteHook) override {}
    void OnRead(size_t, size_t, ReadHook) override {}
    void Clear() { bytes_.fill(0); }

private:
    // Offset is checked first and length is compared with size minus offset, so offset plus length
    // can't overflow. For example, in a 16384-byte image, offset 16380 fits 4 bytes but not 5.
    bool Fits(size_t offset, size_t length) const { return offset <= bytes_.size() && length <= bytes_.size() - offset; }
    uint32_t Read(size_t offset, unsigned width) const
    {
        if (!Fits(offset, width))
            return 0;
        uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            // For example, width 2 and value 0x1234 are stored as 12 34 big-endian and as 34 12
            // little-endian; Write below uses the same shifts.
            const unsigned shift = bigEndian_ ? 8 * (width - 1 - i) : 8 * i;
            value |= static_cast<uint32_t>(bytes_[offset + i]) << shift;
        }
        return value;
    }
    void Write(size_t offset, unsigned width, uint32_t value)
    {
        if (!Fits(offset, width))
            return;
        for (unsigned i = 0; i < width; ++i) {
            const unsigned shift = bigEndian_ ? 8 * (width - 1 - i) : 8 * i;
            bytes_[offset + i] = static_cast<uint8_t>(value >> shift);
        }
    }

    const bool bigEndian_;
    std::array<uint8_t, um::IMAGE_SIZE> bytes_{};
};

// The firmware is built for spec.protocol but begins only on a successful start request.
UsbAdapter::UsbAdapter(const UsbAdapterSpec& spec)
    : spec_(spec), memory_(std::make_unique<Memory16k>(spec.kind == UsbAdapterKind::Classic)),
      firmware_(spec.protocol), epoch_(std::make_shared<int>(0)), boardInfo_(spec.boardInfo)
{
}

UsbAdapter::~UsbAdapter()
{
    // The thread is stopped first, so no scheduled action runs while the firmware is ended.
    thread_.Stop();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    unplugged_ = true;
    firmware_.End();
}

uint16_t UsbAdapter::ProductId() const
{
    return spec_.kind == UsbAdapterKind::Classic ? um::PRODUCT_CLASSIC : um::PRODUCT_PRO;
}

std::string UsbAdapter::SerialText() const
{
    // An empty serial text falls back to the serial number in decimal.
    return spec_.serialText.empty() ? std::to_string(spec_.serial) : spec_.serialText;
}

UsbAdapterStatus UsbAdapter::Status() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return status_;
}

std::string UsbAdapter::BoardInfo() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return boardInfo_;
}

std::vector<uint8_t> UsbAdapter::Memory(size_t offset, size_t length) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<uint8_t> bytes(length);
    memory_->ReadBytes(offset, bytes.data(), length);
    return bytes;
}

void UsbAdapter::SetSink(Sink sink)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sink_ = std::move(sink);
}

// ---- Byte order of the adapter's messages ----

void UsbAdapter::Put16(std::vector<uint8_t>& m, size_t at, uint16_t v) const
{
    // Written in the adapter's message byte order: 0x1234 gives 12 34 big-endian and 34 12
    // otherwise.
    m[at] = static_cast<uint8_t>(BigEndian() ? v >> 8 : v);
    m[at + 1] = static_cast<uint8_t>(BigEndian() ? v : v >> 8);
}

void UsbAdapter::Put32(std::vector<uint8_t>& m, size_t at, uint32_t v) const
{
    // Built from two halves, so 0x11223344 gives 11 22 33 44 big-endian and 44 33 22 11
    // little-endian.
    Put16(m, at + (BigEndian() ? 0 : 2), static_cast<uint16_t>(v >> 16));
    Put16(m, at + (BigEndian() ? 2 : 0), static_cast<uint16_t>(v));
}

uint16_t UsbAdapter::Get16(const uint8_t* p) const
{
    return static_cast<uint16_t>(BigEndian() ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
}

// ---- Descriptors and vendor requests ----

std::vector<uint8_t> UsbAdapter::DeviceDescriptor() const
{
    const uint16_t product = ProductId();
    // A standard 18-byte USB device descriptor: USB 2.0, vendor-specific class, 64-byte control
    // packets, vendor id, product id and release in little-endian, string indices 1 to 3, and one
    // configuration.
    return {18,
            1,
            0x00,
            0x02,
            0xFF,
            0,
            0,
            64,
            static_cast<uint8_t>(kVendorId),
            static_cast<uint8_t>(kVendorId >> 8),
            static_cast<uint8_t>(product),
            static_cast<uint8_t>(product >> 8),
            static_cast<uint8_t>(spec_.release),
            static_cast<uint8_t>(spec_.release >> 8),
            1,
            2,
            3,
            1};
}

std::vector<uint8_t> UsbAdapter::ConfigurationDescriptor() const
{
    // A descriptor given in the spec is returned as it is, instead of the one built here.
    if (!spec_.configurationDescriptor.empty())
        return spec_.configurationDescriptor;
    std::vector<std::array<uint8_t, 7>> endpoints;
    // The update endpoint, when present, is a bulk endpoint with the spec's packet size, listed
    // before bulk IN endpoint 0x82 with 64-byte packets.
    if (spec_.updateEndpoint)
        endpoints.push_back({7, um::DESCRIPTOR_ENDPOINT, um::UPDATE_ENDPOINT, 2,
                             static_cast<uint8_t>(spec_.updatePacketSize), static_cast<uint8_t>(spec_.updatePacketSize >> 8),
                             0});
    endpoints.push_back({7, um::DESCRIPTOR_ENDPOINT, 0x82, 2, 64, 0, 0});
    // The configuration and interface headers take 9 bytes each, and each endpoint 7: 25 bytes
    // with one endpoint, 32 with two.
    const auto total = static_cast<uint16_t>(9 + 9 + 7 * endpoints.size());
    // One interface, configuration value 1, bus-powered (0x80), and 50 units of 2 mA, that is 100
    // mA.
    std::vector<uint8_t> d{9, um::DESCRIPTOR_CONFIGURATION, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                           1, 1, 0, 0x80, 50};
    const std::vector<uint8_t> itf{9, um::DESCRIPTOR_INTERFACE, 0, 0, static_cast<uint8_t>(endpoints.size()), 0xFF, 0, 0, 0};
    d.insert(d.end(), itf.begin(), itf.end());
    for (const auto& e : endpoints)
        d.insert(d.end(), e.begin(), e.end());
    return d;
}

bool UsbAdapter::VendorOut(uint32_t request, const std::vector<uint8_t>& data)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (unplugged_)
        return false;
    switch (request) {
    case um::VENDOR_START_STACK:
        // Only the first byte is kept; an empty payload records 0.
        status_.startArgument = data.empty() ? 0 : data[0];
        return true;
    case um::VENDOR_APPLICATION_RESET:
        ++status_.resets;
        status_.running = false;
        // A new epoch_ expires the old weak pointers, so actions the firmware scheduled before the
        // reset are skipped.
        epoch_ = std::make_shared<int>(0);
        firmware_.End();
        return true;
    case um::VENDOR_V5_COMPATIBILITY:
        ++status_.compatibility;
        return true;
    case um::VENDOR_ACTIVATE_FIRMWARE:
        ++status_.activations;
        // Board info is taken from the image only after a completed transfer that isn't set to
        // fail flashing. Without at least 8 image bytes, the Pro text length is 0 and the text is
        // empty. In every case the image must be sent again before the next activation.
        if (imageComplete_ && !spec_.flashFails) {
            boardInfo_ = spec_.kind == UsbAdapterKind::Classic
                             ? TextAt(image_, um::CLASSIC_LENGTH_FIELD + 4, 128)
                             : TextAt(image_, um::PRO_VERSION_TEXT,
                                      image_.size() >= 8 ? LittleEndian32(image_.data() + um::PRO_VERSION_LENGTH) : 0);
        }
        imageComplete_ = false;
        return true;
    default: return false;
    }
}

std::optional<std::vector<uint8_t>> UsbAdapter::VendorIn(uint32_t request, size_t length)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (unplugged_)
        return std::nullopt;
    std::vector<uint8_t> answer;
    if (request == um::VENDOR_DEVICE_INFO) {
        answer.assign(um::DEVICE_INFO_SIZE, 0);
        const uint32_t serial = spec_.serial;
        // The serial and the product id are stored little-endian whatever the adapter's byte
        // order.
        for (unsigned i = 0; i < 4; ++i)
            answer[um::DEVICE_INFO_SERIAL + i] = static_cast<uint8_t>(serial >> (8 * i));
        answer[um::DEVICE_INFO_PRODUCT] = static_cast<uint8_t>(ProductId());
        answer[um::DEVICE_INFO_PRODUCT + 1] = static_cast<uint8_t>(ProductId() >> 8);
        // At most 128 bytes of board info are copied; the rest of the answer stays zero.
        std::memcpy(answer.data() + um::DEVICE_INFO_BOARD_INFO, boardInfo_.data(), std::min<size_t>(boardInfo_.size(), 128));
    } else if (request == um::VENDOR_START_STACK) {
        answer.assign(um::START_ANSWER_SIZE, 0);
        for (unsigned i = 0; i < 4; ++i)
            answer[um::START_ANSWER_RESULT + i] = static_cast<uint8_t>(spec_.startResult >> (8 * i));
        // Only a start result of 0 starts anything: memory is cleared, the firmware begins, and
        // its image header is returned. A nonzero result is reported with nothing started.
        if (spec_.startResult == 0) {
            epoch_ = std::make_shared<int>(0);
            memory_->Clear();
            firmware_.Begin(*this);
            memory_->ReadBytes(0, answer.data() + um::START_ANSWER_HEADER, um::IMAGE_HEADER_SIZE);
            ++status_.starts;
            status_.running = true;
        }
    } else {
        return std::nullopt;
    }
    // The answer is cut to the length the host asked for and never padded.
    answer.resize(std::min(answer.size(), length));
    return answer;
}

// ---- The host's bulk writes ----

void UsbAdapter::BulkWrite(uint32_t selector, const std::vector<uint8_t>& data)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (unplugged_)
        return;
    // Only a zero-length packet may follow a full-area payload. Anything else in its place counts
    // as a protocol error and is then handled as a new packet.
    if (expectZlp_) {
        expectZlp_ = false;
        if (data.empty()) {
            ++status_.zeroLengthPackets;
            return;
        }
        ++status_.protocolErrors;
    }
    if (expectedPayload_) {
        const size_t length = *expectedPayload_;
        expectedPayload_.reset();
        // A payload of the wrong size, or on another selector, is dropped and the header is
        // forgotten, so the next packet is read as a new header.
        if (data.size() != length || selector != expectedSelector_) {
            ++status_.protocolErrors;
            return;
        }
        expectZlp_ = length == um::SERVICE_AREA_SIZE || length == um::EVENT_AREA_SIZE || length == um::SLAVE_DATA_SIZE;
        TakeMessage(selector, data);
        return;
    }
    if (data.empty()) {
        ++status_.zeroLengthPackets;
        return;
    }
    // A packet of header size announces the next payload. Its first word is the payload length,
    // and its second is a sequence number recorded in status_ together with the selector.
    if (data.size() == um::MESSAGE_HEADER_SIZE) {
        expectedPayload_ = Get16(data.data());
        expectedSelector_ = selector;
        status_.sequences.push_back(Get16(data.data() + 2));
        status_.selectors.push_back(selector);
        return;
    }
    // Outside a header and payload pair, only a firmware start request on the service selector is
    // taken directly; every other non-empty packet is a protocol error.
    if (selector == um::SELECT_SERVICE && data.size() >= um::FIRMWARE_BLOCK_HEADER &&
        data[2] == um::FIRMWARE_SERVICE && data[3] == um::FIRMWARE_SERVICE_START &&
        data[4] == um::FIRMWARE_PRIMITIVE_REQUEST) {
        TakeFirmwareBlock(data);
        return;
    }
    ++status_.protocolErrors;
}

void UsbAdapter::TakeMessage(uint32_t selector, const std::vector<uint8_t>& payload)
{
    switch (selector) {
    case um::SELECT_SERVICE:
        memory_->WriteBytes(um::SERVICE_AREA, payload.data(), payload.size());
        // The host signal word is written before the firmware is signalled, so the firmware finds
        // the same value in memory.
        memory_->Write16(pm::HOST_SIGNAL, pm::SIGNAL_SERVICE_REQ_RES);
        firmware_.Signal(pm::SIGNAL_SERVICE_REQ_RES);
        break;
    case um::SELECT_EVENT: {
        status_.eventMessages.push_back(payload);
        memory_->WriteBytes(um::EVENT_AREA, payload.data(), payload.size());
        // A message without request bits carries the event mask.
        const uint16_t signal = memory_->Read32(pm::EVENT_REQUEST) != 0 ? pm::SIGNAL_EVENT_REQ_RES : pm::SIGNAL_EVENT_MASK;
        memory_->Write16(pm::HOST_SIGNAL, signal);
        firmware_.Signal(signal);
        break;
    }
    case um::SELECT_SIGNAL: {
        const uint16_t word = Get16(payload.data());
        memory_->Write16(pm::HOST_SIGNAL, word);
        firmware_.Signal(word);
        break;
    }
    case um::SELECT_SLAVE_DATA: {
        status_.slaveData.push_back(payload);
        // The station byte picks a record in the station table; a station at or above um::STATIONS
        // counts as a protocol error, and nothing is written.
        const uint8_t station = payload[0];
        if (station >= um::STATIONS) {
            ++status_.protocolErrors;
            break;
        }
        const size_t record = um::STATION_RECORDS + size_t{station} * um::STATION_RECORD_SIZE;
        // The bytes written are the least of the announced length, SLAVE_DATA_MAX and the record's
        // output length. For example, announced 20 with a record length of 8 writes 8 bytes at
        // DATA_AREA plus the record's output offset.
        const size_t length = std::min<size_t>({Get16(payload.data() + 2), um::SLAVE_DATA_MAX,
                                                memory_->Read8(record + um::RECORD_OUTPUT_LENGTH)});
        memory_->WriteBytes(um::DATA_AREA + memory_->Read16(record + um::RECORD_OUTPUT_OFFSET),
                            payload.data() + um::SLAVE_DATA_HEADER, length);
        break;
    }
    default: ++status_.protocolErrors;
    }
}

// ---- Firmware transfer ----

void UsbAdapter::TakeFirmwareBlock(const std::vector<uint8_t>& block)
{
    const uint16_t length = Get16(block.data());
    // Byte 5 equal to 0 marks a first block, which starts a new image and forgets any earlier one.
    const bool first = block[5] == 0;
    ++status_.firmwareBlocks;
    if (first) {
        image_.clear();
        imageTotal_ = 0;
        imageComplete_ = false;
    }
    // A first Pro block carries only the total image size and is answered at once, without adding
    // data.
    if (first && spec_.kind == UsbAdapterKind::Pro) {
        if (block.size() >= um::PRO_FIRST_BLOCK)
            imageTotal_ = LittleEndian32(block.data() + um::FIRMWARE_BLOCK_HEADER);
        AnswerFirmware(false, false);
        return;
    }
    // Image bytes are the length word minus 4, capped by what the block carries. For example, a
    // word of 260 in a long enough block adds 256 bytes, and a word below 4 adds none.
    const size_t bytes = length >= 4 ? std::min<size_t>(length - 4u, block.size() - um::FIRMWARE_BLOCK_HEADER) : 0;
    image_.insert(image_.end(), block.begin() + um::FIRMWARE_BLOCK_HEADER,
                  block.begin() + static_cast<std::ptrdiff_t>(um::FIRMWARE_BLOCK_HEADER + bytes));
    status_.firmwareBytes += bytes;
    // A classic image holds its size in a big-endian field; once that field has arrived, the total
    // is derived from it.
    if (spec_.kind == UsbAdapterKind::Classic && imageTotal_ == 0 && image_.size() >= um::CLASSIC_LENGTH_FIELD + 4)
        imageTotal_ = BigEndian32(image_.data() + um::CLASSIC_LENGTH_FIELD) + um::CLASSIC_LENGTH_EXTRA - um::FIRMWARE_BLOCK_HEADER;
    // The transfer is complete when the known total is reached; while the total is still 0, no
    // block is the last.
    const bool last = imageTotal_ != 0 && image_.size() >= imageTotal_;
    imageComplete_ = last && !spec_.flashFails;
    AnswerFirmware(last, imageComplete_);
}

void UsbAdapter::AnswerFirmware(bool last, bool flashed)
{
    std::vector<uint8_t> answer{4, 0, um::FIRMWARE_SERVICE, um::FIRMWARE_SERVICE_START, um::FIRMWARE_PRIMITIVE_ANSWER,
                                static_cast<uint8_t>(last && flashed ? um::FIRMWARE_FLASHED : 0)};
    if (sink_ && !unplugged_)
        sink_(std::move(answer));
}

void UsbAdapter::ResetPipe()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Forgets an announced payload and an expected zero-length packet, so the next packet is read
    // as a header.
    expectedPayload_.reset();
    expectZlp_ = false;
}

void UsbAdapter::Unplug()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    unplugged_ = true;
    status_.running = false;
    // Together with unplugged_, the new epoch makes every pending action skip, and later host
    // calls fail or do nothing.
    epoch_ = std::make_shared<int>(0);
    firmware_.End();
}

// ---- The firmware's port ----

plat::kernel::sim::MemoryWindow& UsbAdapter::Dpram() { return *memory_; }

void UsbAdapter::Schedule(plat::clock::Ticks delay, std::function<void()> action)
{
    std::weak_ptr<int> epoch = epoch_;
    // The action runs on the sim thread under the adapter's mutex, and only if no start, reset or
    // unplug has replaced the epoch since it was scheduled.
    thread_.After(delay, [this, epoch, action = std::move(action)] {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (epoch.lock() && !unplugged_)
            action();
    });
}

// The firmware interrupts: its signal word becomes messages, then the adapter
// acknowledges as a host would (the firmware may raise the next at once).
void UsbAdapter::RaiseInterrupt(uint16_t)
{
    // The interrupt type is not used; the signal word decides. An interrupt raised during Forward,
    // for example by the acknowledgement, sets raised_ and causes another pass of the loop instead
    // of recursion.
    raised_ = true;
    if (forwarding_)
        return;
    forwarding_ = true;
    while (raised_ && !unplugged_) {
        raised_ = false;
        Forward();
    }
    forwarding_ = false;
}

void UsbAdapter::Forward()
{
    // The signal word is read once, and all its bits are forwarded before the acknowledgement.
    const uint16_t bits = memory_->Read16(pm::FIRMWARE_SIGNAL);
    ForwardBits(bits);
    if (bits & pm::SIGNAL_FATAL)
        return;   // the firmware is silent from now on
    memory_->Write16(pm::HOST_SIGNAL, pm::SIGNAL_ACKNOWLEDGE);
    firmware_.Signal(pm::SIGNAL_ACKNOWLEDGE);
}

void UsbAdapter::ForwardBits(uint16_t bits)
{
    // A fatal signal sends only the exception message; other bits of the same word are not
    // forwarded.
    if (bits & pm::SIGNAL_FATAL) {
        std::vector<uint8_t> m = Header(um::KIND_EXCEPTION);
        m.resize(um::EXCEPTION_SIZE, 0);
        Put32(m, um::EXCEPTION_SOURCE, 0);
        // Module, file and error are 16-bit values placed in the high half of their 32-bit fields.
        Put32(m, um::EXCEPTION_MODULE, static_cast<uint32_t>(memory_->Read16(pm::FATAL_MODULE)) << 16);
        Put32(m, um::EXCEPTION_FILE, static_cast<uint32_t>(memory_->Read16(pm::FATAL_FILE)) << 16);
        Put32(m, um::EXCEPTION_ERROR, static_cast<uint32_t>(memory_->Read16(pm::FATAL_ERROR)) << 16);
        Put32(m, um::EXCEPTION_USER, memory_->Read32(pm::FATAL_USER));
        memory_->ReadBytes(pm::FATAL_TEXT, m.data() + um::EXCEPTION_DATA, um::EXCEPTION_DATA_SIZE);
        memory_->ReadBytes(104, m.data() + um::EXCEPTION_VALUE32, 4);
        memory_->ReadBytes(108, m.data() + um::EXCEPTION_VALUE16, 2);
        Send(std::move(m));
        return;
    }
    if (bits & pm::SIGNAL_SERVICE_REQ_RES)
        SendArea(um::KIND_SERVICE_ACK, um::SERVICE_ACK_AREA, um::SERVICE_ACK_SIZE);
    if (bits & pm::SIGNAL_EVENT_REQ_RES)
        Send(Header(um::KIND_EVENT_TAKEN));
    if (bits & pm::SIGNAL_EVENT_MASK)
        Send(Header(um::KIND_EVENT_MASK_TAKEN));
    if (bits & pm::SIGNAL_SERVICE_CON)
        SendArea(um::KIND_CONFIRMATIONS, um::CONFIRMATION_AREA, um::CONFIRMATION_SIZE);
    if (bits & pm::SIGNAL_SERVICE_IND)
        SendArea(um::KIND_INDICATIONS, um::INDICATION_AREA, um::INDICATION_SIZE);
    if (bits & pm::SIGNAL_EVENT_CON_IND) {
        SendArea(um::KIND_EVENTS, um::EVENT_IND_AREA, um::EVENT_IND_SIZE);
        // The host keeps what it was sent; the next report starts afresh.
        std::vector<uint8_t> zeros(um::EVENT_IND_SIZE, 0);
        memory_->WriteBytes(um::EVENT_IND_AREA, zeros.data(), zeros.size());
    }
    if (bits & pm::SIGNAL_DATA_IND)
        ForwardData();
}

void UsbAdapter::ForwardData()
{
    const uint16_t flags = memory_->Read16(pm::DATA_REGISTER);
    // The register is cleared once it is read, so each flag is forwarded only once.
    memory_->Write16(pm::DATA_REGISTER, 0);
    if (flags & pm::DATA_TABLE_CHANGED)
        SendArea(um::KIND_SLAVE_TABLE, um::STATION_RECORDS, um::STATIONS * um::STATION_RECORD_SIZE);
    if (flags & pm::DATA_INDICATION) {
        // One message is sent per station whose bit is set in the new-data bitmap, 8 stations per
        // byte with the lowest bit first; station 10 is bit 2 of byte 1.
        for (uint8_t station = 0; station < um::STATIONS; ++station) {
            const size_t bit = um::NEW_DATA_BITMAP + station / 8;
            if (!(memory_->Read8(bit) & (1u << (station % 8))))
                continue;
            const size_t record = um::STATION_RECORDS + size_t{station} * um::STATION_RECORD_SIZE;
            const uint8_t length = memory_->Read8(record + um::RECORD_INPUT_LENGTH);
            std::vector<uint8_t> m = Header(um::KIND_SLAVE_DATA);
            // The message holds exactly the station's input length after its fixed part.
            m.resize(um::SLAVE_DATA_BYTES + length, 0);
            m[um::SLAVE_DATA_STATION] = station;
            Put16(m, um::SLAVE_DATA_LENGTH, length);
            memory_->ReadBytes(um::DATA_AREA + memory_->Read16(record + um::RECORD_INPUT_OFFSET),
                               m.data() + um::SLAVE_DATA_BYTES, length);
            Send(std::move(m));
        }
        // The bitmap is cleared only after all stations are sent, so the next indication reports
        // only data that is new since then.
        std::vector<uint8_t> zeros(um::NEW_DATA_BITMAP_SIZE, 0);
        memory_->WriteBytes(um::NEW_DATA_BITMAP, zeros.data(), zeros.size());
    }
    // A data indication message follows an output cycle as well as a data indication, after any
    // station data.
    if (flags & (pm::DATA_OUTPUT_CYCLE | pm::DATA_INDICATION))
        Send(Header(um::KIND_DATA_INDICATION));
}

void UsbAdapter::SendArea(uint16_t kind, size_t offset, size_t length)
{
    std::vector<uint8_t> m = Header(kind);
    // The area's bytes follow the zeroed header; parts of the area outside the image read as
    // zeros.
    m.resize(um::MESSAGE_PAYLOAD + length);
    memory_->ReadBytes(offset, m.data() + um::MESSAGE_PAYLOAD, length);
    Send(std::move(m));
}

std::vector<uint8_t> UsbAdapter::Header(uint16_t kind) const
{
    // The header is MESSAGE_PAYLOAD zero bytes plus the kind; Send fills in the length.
    std::vector<uint8_t> m(um::MESSAGE_PAYLOAD, 0);
    Put16(m, um::MESSAGE_KIND, kind);
    return m;
}

void UsbAdapter::Send(std::vector<uint8_t> message)
{
    // Without a sink, or after an unplug, the message is dropped.
    if (!sink_ || unplugged_)
        return;
    // Bytes 0-3: the message length and 0.
    message[0] = static_cast<uint8_t>(message.size());
    message[1] = static_cast<uint8_t>(message.size() >> 8);
    sink_(std::move(message));
}

// Passes the message on as it is, without setting its length, and takes the lock itself.
void UsbAdapter::SendRaw(std::vector<uint8_t> message)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (sink_ && !unplugged_)
        sink_(std::move(message));
}

} // namespace sim::boards
