// Arbitrary bytes from a gateway through the message reader, in receives
// of arbitrary sizes (the first byte picks them): every message it hands
// out parses, its lengths add up, and its parameters stay inside it.
#include "Drivers/HardwareDriver/GatewayProtocol.h"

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

} // namespace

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
