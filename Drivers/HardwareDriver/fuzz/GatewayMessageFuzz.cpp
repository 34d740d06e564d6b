// Arbitrary bytes from a gateway through the message reader, in receives
// of arbitrary sizes (the first byte picks them): every message it hands
// out parses, its lengths add up, and its parameters stay inside it.
#include "Drivers/HardwareDriver/GatewayProtocol.h"
#include "Platform/Testing/FuzzTarget.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// What the client does with a message: every check and value it reads.
void Inspect(const UCHAR* message, ULONG length)
{
    gateway::MessageView m;
    Check(gateway::ParseMessage(message, length, &m));
    const gateway::gateway_message_header& h = *m.header;
    gateway::ServerIs(h, gateway::kServerDevice);
    gateway::KindIs(h, gateway::kKindResponse);
    gateway::CommandIs(h, gateway::kServerException);
    gateway::VersionAccepted(h);
    for (ULONG i = 0; i < gateway::kParameterCount; ++i) {
        Check(m.parameter[i] >= message + gateway::kHeaderSize);
        Check(m.parameter[i] + m.length[i] <= message + length);
        USHORT s;
        ULONG n;
        const char* text;
        gateway::ParameterShort(m, i, &s);
        gateway::ParameterNumber(m, i, &n);
        if (gateway::ParameterText(m, i, &text))
            Check(std::memchr(text, 0, m.length[i]) != nullptr);
    }
}

// A seed: the receive size, then messages built as the gateway builds them.
class SeedStream {
public:
    explicit SeedStream(uint8_t chunk) : bytes_{chunk} {}
    gateway::MessageWriter& Begin(const char* server, const char* handle, const char* kind, const char* command,
                                  USHORT version = gateway::kVersion)
    {
        Flush();
        writer_.Begin(server, {handle[0], handle[1]}, kind, command, version);
        return writer_;
    }
    std::vector<uint8_t> Bytes()
    {
        Flush();
        return bytes_;
    }

private:
    void Flush()
    {
        bytes_.insert(bytes_.end(), message_.begin(), message_.begin() + writer_.Length());
        writer_ = gateway::MessageWriter(message_.data(), static_cast<ULONG>(message_.size()));
    }
    std::vector<uint8_t> bytes_;
    std::vector<UCHAR> message_ = std::vector<UCHAR>(0x8000);
    gateway::MessageWriter writer_{message_.data(), static_cast<ULONG>(message_.size())};
};

} // namespace

// The answers of a session in small receives, and messages the reader must
// drop or read past between them.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    const UCHAR block[12] = {0x0C, 0x1B, 0x01, 0x5A};
    const std::vector<UCHAR> image(16, 0xA5);
    const std::vector<UCHAR> big(gateway::kMaxReceiveMessage, 0xAB);   // past any receive buffer

    SeedStream answers(7);
    answers.Begin(gateway::kServerDevice, "RB", gateway::kKindResponse, gateway::kOpen).AddShort(0);
    answers.Begin(gateway::kServerDevice, "RS", gateway::kKindResponse, gateway::kRead);
    gateway::MessageWriter& read = answers.Begin(gateway::kServerDevice, "RS", gateway::kKindResponse, gateway::kRead);
    read.AddShort(1);
    read.AddShort(0);
    read.AddData(block, sizeof block);
    gateway::MessageWriter& images = answers.Begin(gateway::kServerDevice, "RD", gateway::kKindIndication,
                                                   gateway::kIoControl, 1);
    images.AddShort(0);
    images.AddShort(0);
    images.AddData(image.data(), static_cast<ULONG>(image.size()));
    images.AddData(image.data(), 8);
    answers.Begin(gateway::kServerDevice, "\0\0", gateway::kKindIndication, gateway::kServerException);

    SeedStream stray(0);
    stray.Begin(gateway::kServerConfig, "RB", gateway::kKindResponse, gateway::kRead);
    stray.Begin("FOREIGN", "RB", gateway::kKindResponse, gateway::kRead);
    gateway::MessageWriter& oversized = stray.Begin(gateway::kServerDevice, "RB", gateway::kKindResponse, gateway::kRead);
    oversized.AddData(big.data(), static_cast<ULONG>(big.size()));
    gateway::MessageWriter& after = stray.Begin(gateway::kServerDevice, "WS", gateway::kKindResponse, gateway::kWrite);
    after.AddShort(1);
    after.AddShort(gateway::kBusyCode);

    return {{"answers", answers.Bytes()}, {"stray", stray.Bytes()}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t chunk = data[0] ? data[0] : 4096;
    ++data;
    --size;
    // A small buffer too, so oversized messages are read past.
    for (ULONG capacity : {gateway::kMaxReceiveMessage, gateway::kHeaderSize + 64}) {
        std::vector<UCHAR> buffer(capacity);
        gateway::MessageReader reader(buffer.data(), capacity);
        size_t at = 0;
        while (at < size) {
            ULONG room = 0;
            UCHAR* to = reader.Next(&room);
            Check(room > 0 && to >= buffer.data() && to + room <= buffer.data() + capacity);
            const size_t n = std::min({static_cast<size_t>(room), chunk, size - at});
            std::memcpy(to, data + at, n);
            at += n;
            if (reader.Received(static_cast<ULONG>(n)) == gateway::MessageReader::Step::Message) {
                Check(reader.MessageLength() >= gateway::kHeaderSize && reader.MessageLength() <= capacity);
                Inspect(reader.Message(), reader.MessageLength());
            }
        }
    }
    return 0;
}
