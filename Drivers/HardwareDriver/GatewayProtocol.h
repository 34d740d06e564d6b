// The Ethernet gateway's protocols as bytes: the device protocol's messages
// (78-byte header, ten parameters) with the reader that takes them from a
// byte stream, the HTTP configuration fetch and the values of its XML
// document, and the gateway's address text. Plain functions over the
// caller's buffers, shared by the driver's gateway client, the simulated
// gateway and the fuzz targets. Everything that comes from the network is
// checked here against the buffer it arrived in.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <cstddef>

namespace gateway {

// ---- Device protocol ----
inline constexpr ULONG kHeaderSize = 78;
inline constexpr ULONG kMaxSendMessage = 0x4000;
inline constexpr ULONG kMaxReceiveMessage = 0x4400;
inline constexpr ULONG kParameterCount = 10;
inline constexpr USHORT kVersion = 256;          // sent in network byte order: 01 00
inline constexpr ULONG kNoDeviceHandle = 0xFFFFFFFF;
inline constexpr USHORT kBusyCode = 0xFFFF;      // write refused: busy, or no data

#pragma pack(push, 1)
struct gateway_message_header {
    char server[10];       // "DEVICE" or "CONFIG", NUL-padded
    UCHAR version[2];      // network byte order
    UCHAR handle[2];       // the request slot's two characters, echoed by its response
    char kind[4];          // "REQ", "RES" or "IND", NUL-terminated
    char command[40];      // NUL-padded
    USHORT length[10];     // parameter lengths, little-endian
};
#pragma pack(pop)
static_assert(sizeof(gateway_message_header) == kHeaderSize);
static_assert(offsetof(gateway_message_header, version) == 10);
static_assert(offsetof(gateway_message_header, handle) == 12);
static_assert(offsetof(gateway_message_header, kind) == 14);
static_assert(offsetof(gateway_message_header, command) == 18);
static_assert(offsetof(gateway_message_header, length) == 58);

inline constexpr char kServerDevice[] = "DEVICE";
inline constexpr char kServerConfig[] = "CONFIG";
inline constexpr char kKindRequest[] = "REQ";
inline constexpr char kKindResponse[] = "RES";
inline constexpr char kKindIndication[] = "IND";
inline constexpr char kOpen[] = "open";
inline constexpr char kClose[] = "close";
inline constexpr char kRead[] = "read";
inline constexpr char kWrite[] = "write";
inline constexpr char kIoControl[] = "io_cntrl";
inline constexpr char kIdle[] = "idle";
inline constexpr char kServerException[] = "server_exception";
inline constexpr char kReadOnly[] = "rd_only";
inline constexpr char kWriteOnly[] = "wr_only";
inline constexpr char kReadWrite[] = "rd_wr";

// io_cntrl functions.
inline constexpr ULONG kSetIdleTime = 1;        // board device: MaxIdleTime
inline constexpr ULONG kSetDataIntervals = 2;   // data device: MinDataIntervall, MaxDataIntervall
inline constexpr ULONG kGetData = 4;            // board device: data id, offset, length
inline constexpr ULONG kReadDpram = 5;          // board device: offset, length
inline constexpr ULONG kSetDpsInput = 6;        // DP-slave input device: the data

// A slot's two characters as they travel in the handle field.
struct SlotHandle {
    char first;
    char second;
};

// Builds one message in the caller's buffer. A parameter that does not fit
// the buffer, or an eleventh one, is refused and the message stays as it was.
class MessageWriter {
public:
    MessageWriter(UCHAR* buffer, ULONG capacity) : buffer_(buffer), capacity_(capacity) {}
    void Begin(const char* server, SlotHandle handle, const char* kind, const char* command,
               USHORT version = kVersion);
    // Begins a response or indication with the handle bytes a request carried.
    void BeginEcho(const UCHAR handle[2], const char* kind, const char* command, USHORT version = kVersion);
    bool AddNumber(ULONG value);
    bool AddShort(USHORT value);
    bool AddText(const char* text);   // with its NUL
    bool AddData(const void* data, ULONG length);
    ULONG Length() const { return length_; }

private:
    gateway_message_header* Header() { return reinterpret_cast<gateway_message_header*>(buffer_); }

    UCHAR* buffer_;
    ULONG capacity_;
    ULONG length_ = 0;
    ULONG count_ = 0;
};

// A received message with its parameters located; only built for a message
// whose lengths add up to what arrived.
struct MessageView {
    const gateway_message_header* header = nullptr;
    const UCHAR* parameter[kParameterCount] = {};
    USHORT length[kParameterCount] = {};
};
bool ParseMessage(const UCHAR* message, ULONG length, MessageView* view);

// Field compares over the fixed widths (a field need not hold a NUL).
bool ServerIs(const gateway_message_header& h, const char* name);
bool KindIs(const gateway_message_header& h, const char* kind);
bool CommandIs(const gateway_message_header& h, const char* command);
bool HandleIs(const gateway_message_header& h, SlotHandle handle);
// The version read in network byte order is 1 or 256.
bool VersionAccepted(const gateway_message_header& h);
// The sum of the ten parameter lengths.
ULONG ParameterBytes(const gateway_message_header& h);
// The lengths fit the kind: the gateway sends responses (flag, code, the
// result) and indications (flag, code and up to two results: the images),
// flag and code each a number of at most 4 bytes, every other parameter
// empty. A header of another kind, or with lengths its kind never has,
// means the stream is out of step.
bool LengthsFitKind(const gateway_message_header& h);

// Parameter values; false when the parameter is too short.
bool ParameterShort(const MessageView& m, ULONG index, USHORT* value);
bool ParameterNumber(const MessageView& m, ULONG index, ULONG* value);
// A text parameter: its NUL within the parameter; false otherwise.
bool ParameterText(const MessageView& m, ULONG index, const char** text);

// Reads messages from a byte stream into one buffer: the 78-byte header,
// then its parameters. A header naming a server other than "DEVICE" or
// "CONFIG" is dropped and the next 78 bytes are read as a header; a
// message longer than the buffer is read past by its length and dropped,
// so the stream stays in step. Reading what a gateway sends, a header
// whose lengths do not fit its kind cannot be read past (its lengths are
// not to be believed): the reader reports the stream out of step and
// starts over at a header.
class MessageReader {
public:
    enum class Step {
        More,           // a part is still missing
        Message,        // Message() holds a complete message
        ForeignHeader,  // a header of an unknown server was dropped
        Oversized,      // a message too long for the buffer was read past
        OutOfStep,      // a gateway's header with lengths its kind never has
    };
    // Whose messages the stream carries: the gateway's answers and
    // indications, or a client's requests (the simulated gateway's side).
    enum class Sender { Gateway, Client };

    MessageReader(UCHAR* buffer, ULONG capacity, Sender sender = Sender::Gateway)
        : buffer_(buffer), capacity_(capacity), sender_(sender)
    {
    }
    // Where the next receive goes and how many bytes it may take (never 0).
    UCHAR* Next(ULONG* room);
    // `count` bytes (at most the room) arrived at Next().
    Step Received(ULONG count);
    // Starts over at a header (after a failed receive).
    void Restart();
    const UCHAR* Message() const { return buffer_; }
    ULONG MessageLength() const { return messageLength_; }

private:
    enum class State { Header, Parameters, Skipping };
    Step HeaderDone();

    UCHAR* buffer_;
    ULONG capacity_;
    Sender sender_;
    State state_ = State::Header;
    ULONG have_ = 0;        // bytes of the current header or message
    ULONG want_ = kHeaderSize;
    ULONG skip_ = 0;        // bytes of an oversized message still to read past
    ULONG messageLength_ = 0;
};

// ---- Configuration fetch (HTTP/1.0 on port 80) ----
inline constexpr USHORT kConfigPort = 80;
inline constexpr char kConfigRequest[] = "GET /bin/config HTTP/1.0\r\n\n\n";
inline constexpr ULONG kConfigRequestLength = sizeof(kConfigRequest) - 1;   // 28, no NUL sent
inline constexpr ULONG kConfigBufferSize = 8192;                          // at most 8191 bytes of text
inline constexpr ULONG kConfigValueSize = 128;                            // at most 127 characters
inline constexpr char kConfigEnd[] = "</config>";

// The answer so far holds the end of the document.
bool ConfigComplete(const char* text, ULONG length);
// A complete answer that also holds "HTTP/" and "200 OK".
bool ConfigAccepted(const char* text, ULONG length);

enum class NodeValue { FirmwareVersion, BoardDevice, ServiceDevice, DataDevice, SlaveInputDevice, SlaveOutputDevice };

// The value of an element path: each tag is searched forward from where the
// previous one matched; the value is the text up to "</" + the last tag's
// name + ">", blanks, tabs, carriage returns and line feeds trimmed, cut to
// 127 characters and NUL-terminated. False when a tag or the closing tag is
// missing.
bool ConfigValue(const char* text, ULONG length, const char* const* tags, ULONG tagCount, char* value);
// A value of node n of "<config><fieldbus>" ("<node>" given n + 1 times).
bool NodeConfigValue(const char* text, ULONG length, USHORT node, NodeValue which, char* value);

enum class PortValue { Missing, Valid, OutOfRange };
// "<config><network><device port>": decimal, taken only when it begins with
// a digit; valid from 1 to 65535.
PortValue DevicePort(const char* text, ULONG length, USHORT* port);

// The operation mode a node's firmware text stands for: "FMS/DPV1" or
// "DP/FMS" 0, "Ristel Master" 6, "DPS" 2; false for any other text.
bool OperationModeOf(const char* firmwareText, ULONG* mode);

// ---- Address text ----
inline constexpr ULONG kInvalidAddress = 0xFFFFFFFF;
// Dotted IPv4 text of one to four parts (decimal, octal "0...", hex "0x...";
// one part 32 bits, two 8.24, three 8.8.16, four 8.8.8.8), ended by NUL,
// blank, tab, line feed, carriage return or ':' (or the end of the buffer).
// Returns the address in network byte order, or kInvalidAddress; `stop`
// (when given) gets the index where parsing stopped.
ULONG ParseAddress(const WCHAR* text, ULONG maxCharacters, ULONG* stop = nullptr);

} // namespace gateway
