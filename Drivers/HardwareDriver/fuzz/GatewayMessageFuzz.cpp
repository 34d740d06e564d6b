// Bytes from a gateway through the message reader, in receives of
// arbitrary sizes (the first byte picks them), two ways:
// - the bytes as they are: every message the reader hands out parses, its
//   lengths add up, its parameters stay inside it, and a header it finds out
//   of step has lengths its kind never has (the client then drops the link
//   and reads the next connection from a header: so does the reader here);
// - the bytes as a script of messages (a pair of bytes each: what, size):
//   answers, indications and "CONFIG" messages the reader must hand out
//   whole and in order, between foreign headers and answers too long for its
//   buffer that it must drop while the stream stays in step.
#include "Drivers/HardwareDriver/GatewayProtocol.h"
#include "Platform/Testing/FuzzTarget.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Step = gateway::MessageReader::Step;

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

// Feeds a stream through a reader in receives of at most `chunk` bytes;
// `step` sees each step other than More.
template <class OnStep>
void Feed(gateway::MessageReader& reader, const UCHAR* buffer, ULONG capacity, const uint8_t* data, size_t size,
          size_t chunk, OnStep step)
{
    size_t at = 0;
    while (at < size) {
        ULONG room = 0;
        UCHAR* to = reader.Next(&room);
        Check(room > 0 && to >= buffer && to + room <= buffer + capacity);
        const size_t n = std::min({static_cast<size_t>(room), chunk, size - at});
        std::memcpy(to, data + at, n);
        at += n;
        const Step s = reader.Received(static_cast<ULONG>(n));
        if (s != Step::More)
            step(s);
    }
}

void ReadAsItIs(const uint8_t* data, size_t size, size_t chunk)
{
    // A small buffer too, so oversized messages are read past.
    for (ULONG capacity : {gateway::kMaxReceiveMessage, gateway::kHeaderSize + 64}) {
        std::vector<UCHAR> buffer(capacity);
        gateway::MessageReader reader(buffer.data(), capacity);
        Feed(reader, buffer.data(), capacity, data, size, chunk, [&](Step s) {
            const auto& header = *reinterpret_cast<const gateway::gateway_message_header*>(buffer.data());
            if (s == Step::Message) {
                Check(reader.MessageLength() >= gateway::kHeaderSize && reader.MessageLength() <= capacity);
                Inspect(reader.Message(), reader.MessageLength());
            } else if (s == Step::ForeignHeader) {
                Check(!gateway::ServerIs(header, gateway::kServerDevice) &&
                      !gateway::ServerIs(header, gateway::kServerConfig));
            } else if (s == Step::OutOfStep) {
                Check(!gateway::LengthsFitKind(header));
            }
        });
    }
}

// The message kinds of a script.
enum class Part { Answer, Images, Config, Foreign, Oversized, Count };

// Builds a stream from the script and what the reader must make of it.
struct Script {
    std::vector<uint8_t> stream;
    std::vector<Step> steps;
    std::vector<std::vector<UCHAR>> messages;

    void Add(Part part, uint8_t size)
    {
        std::vector<UCHAR> m(0x8000);
        gateway::MessageWriter w(m.data(), static_cast<ULONG>(m.size()));
        const std::vector<UCHAR> data(size * 5u, size);
        const std::vector<UCHAR> big(gateway::kMaxReceiveMessage, size);
        switch (part) {
        case Part::Answer:
        case Part::Config:
            w.Begin(part == Part::Config ? gateway::kServerConfig : gateway::kServerDevice, {'R', 'B'},
                    gateway::kKindResponse, gateway::kRead);
            w.AddShort(size & 1);
            w.AddShort(0);
            w.AddData(data.data(), static_cast<ULONG>(data.size()));
            break;
        case Part::Images:
            w.Begin(gateway::kServerDevice, {'R', 'D'}, gateway::kKindIndication, gateway::kIoControl);
            w.AddShort(0);
            w.AddShort(0);
            w.AddData(data.data(), static_cast<ULONG>(data.size()));
            w.AddData(data.data(), size % 17u);
            break;
        case Part::Foreign:
            // Whole 78 bytes: the next header follows it.
            w.Begin("FOREIGN", {'R', 'B'}, gateway::kKindResponse, gateway::kRead);
            std::memset(m.data() + 58, size, 20);
            stream.insert(stream.end(), m.begin(), m.begin() + gateway::kHeaderSize);
            steps.push_back(Step::ForeignHeader);
            return;
        case Part::Oversized:
            w.Begin(gateway::kServerDevice, {'R', 'B'}, gateway::kKindResponse, gateway::kRead);
            w.AddShort(0);
            w.AddShort(0);
            w.AddData(big.data(), static_cast<ULONG>(big.size()));
            stream.insert(stream.end(), m.begin(), m.begin() + w.Length());
            steps.push_back(Step::Oversized);
            return;
        case Part::Count: return;
        }
        messages.emplace_back(m.begin(), m.begin() + w.Length());
        stream.insert(stream.end(), m.begin(), m.begin() + w.Length());
        steps.push_back(Step::Message);
    }
};

void ReadAsScript(const uint8_t* data, size_t size, size_t chunk)
{
    Script script;
    constexpr size_t kParts = 12;
    for (size_t i = 0; i + 1 < size && i < 2 * kParts; i += 2)
        script.Add(static_cast<Part>(data[i] % static_cast<uint8_t>(Part::Count)), data[i + 1]);
    std::vector<UCHAR> buffer(gateway::kMaxReceiveMessage);
    gateway::MessageReader reader(buffer.data(), gateway::kMaxReceiveMessage);
    std::vector<Step> steps;
    std::vector<std::vector<UCHAR>> messages;
    Feed(reader, buffer.data(), gateway::kMaxReceiveMessage, script.stream.data(), script.stream.size(), chunk,
         [&](Step s) {
             steps.push_back(s);
             if (s == Step::Message)
                 messages.emplace_back(reader.Message(), reader.Message() + reader.MessageLength());
         });
    Check(steps == script.steps);
    Check(messages == script.messages);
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
    void Raw(const std::vector<uint8_t>& bytes)
    {
        Flush();
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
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

// The answers of a session in small receives, messages the reader must drop
// or read past between them, a header whose lengths are never sent, bytes
// that are no whole header, and a script of several messages with foreign
// headers and an oversized answer between them.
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
    oversized.AddShort(0);
    oversized.AddShort(0);
    oversized.AddData(big.data(), static_cast<ULONG>(big.size()));
    gateway::MessageWriter& after = stray.Begin(gateway::kServerDevice, "WS", gateway::kKindResponse, gateway::kWrite);
    after.AddShort(1);
    after.AddShort(gateway::kBusyCode);

    // Ten lengths of 0xFFFF and no parameters, then an answer.
    std::vector<uint8_t> header(gateway::kHeaderSize);
    gateway::MessageWriter(header.data(), gateway::kHeaderSize)
        .Begin(gateway::kServerDevice, {'R', 'B'}, gateway::kKindResponse, gateway::kRead);
    std::fill(header.begin() + 58, header.end(), 0xFF);
    SeedStream lying(13);
    lying.Raw(header);
    lying.Begin(gateway::kServerDevice, "RB", gateway::kKindResponse, gateway::kRead).AddShort(0);

    // A hundred bytes that are no header, then answers out of step.
    SeedStream garbage(0);
    garbage.Raw(std::vector<uint8_t>(100, 0x55));
    for (int i = 0; i < 3; ++i) {
        gateway::MessageWriter& w = garbage.Begin(gateway::kServerDevice, "RB", gateway::kKindResponse, gateway::kRead);
        w.AddShort(0);
        w.AddShort(0);
        w.AddData(block, sizeof block);
    }

    // Script: answer, foreign, images, oversized, config, foreign, answer.
    const std::vector<uint8_t> script{5, 0, 9, 3, 1, 1, 14, 4, 200, 2, 3, 3, 7, 0, 40};

    return {{"answers", answers.Bytes()},
            {"stray", stray.Bytes()},
            {"lengths-never-sent", lying.Bytes()},
            {"garbage", garbage.Bytes()},
            {"script", script}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t chunk = data[0] ? data[0] : 4096;
    ReadAsItIs(data + 1, size - 1, chunk);
    ReadAsScript(data + 1, size - 1, chunk);
    return 0;
}
