/*
 * Builds and checks the gateway's device-protocol messages, reads them out of a TCP byte stream,
 * pulls values out of the configuration document and turns dotted address text into a
 * network-order IPv4 address. MessageWriter fills a zeroed 78-byte header and appends parameters,
 * writing each length into the header as it goes. ParseMessage and the Parameter helpers read
 * parameters back only after the lengths add up to exactly what arrived. MessageReader is a small
 * state machine driven by alternating Next and Received calls: header first, then either the
 * parameters or a skip past a message the buffer cannot hold. The configuration helpers share one
 * bounded substring search, so every scan stays within the given length even when the text holds
 * no NUL.
 */
#include "Drivers/HardwareDriver/GatewayProtocol.h"

#include <cstring>

namespace gateway {
namespace {

// A NUL-padded field holds `text`: the text, then a NUL unless the text
// fills the field.
bool FieldIs(const char* field, ULONG width, const char* text)
{
    // Example: width 10 and text "DEVICE" (n 6) match when the first six bytes agree and byte 6 is
    // NUL; a text longer than the field never matches, and one exactly as wide needs no
    // terminator.
    const size_t n = std::strlen(text);
    if (n > width || std::memcmp(field, text, n) != 0)
        return false;
    return n == width || field[n] == '\0';
}

// Writes no NUL itself; the padding comes from Begin zeroing the header before any field is put.
void PutField(char* field, ULONG width, const char* text)
{
    const size_t n = std::strlen(text);
    std::memcpy(field, text, n < width ? n : width);
}

// Bounded search of `needle` in [from, end).
const char* Find(const char* from, const char* end, const char* needle)
{
    const size_t n = std::strlen(needle);
    // An empty needle, an empty or inverted range, or a range shorter than the needle all give
    // null before the loop starts.
    if (n == 0 || from >= end || static_cast<size_t>(end - from) < n)
        return nullptr;
    // The loop stops once fewer than n bytes remain, so memcmp never reads past end; a 9-byte
    // needle in 20 bytes tries 12 start positions.
    for (const char* p = from; static_cast<size_t>(end - p) >= n; ++p) {
        if (*p == needle[0] && std::memcmp(p, needle, n) == 0)
            return p;
    }
    return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

// ---- Messages ----

void MessageWriter::Begin(const char* server, SlotHandle handle, const char* kind, const char* command,
                          USHORT version)
{
    // The slot characters go in as raw bytes, so a negative char travels as its unsigned byte
    // value.
    const UCHAR bytes[2] = {static_cast<UCHAR>(handle.first), static_cast<UCHAR>(handle.second)};
    // Zeroing first gives PutField its NUL padding and leaves all ten parameter lengths at 0.
    std::memset(buffer_, 0, kHeaderSize);
    gateway_message_header* h = Header();
    PutField(h->server, sizeof h->server, server);
    // High byte first: 256 goes out as 01 00, the order VersionAccepted reads.
    h->version[0] = static_cast<UCHAR>(version >> 8);
    h->version[1] = static_cast<UCHAR>(version & 0xFF);
    std::memcpy(h->handle, bytes, 2);
    // One byte short of the field, so the kind always keeps a terminating NUL, which KindIs
    // requires.
    PutField(h->kind, sizeof h->kind - 1, kind);
    PutField(h->command, sizeof h->command, command);
    // Restarts the writer, so it can be reused; parameters added afterwards follow the header
    // directly.
    length_ = kHeaderSize;
    count_ = 0;
}

void MessageWriter::BeginEcho(const UCHAR handle[2], const char* kind, const char* command, USHORT version)
{
    // Always addressed to the DEVICE server, with the request's handle bytes echoed unchanged.
    Begin(kServerDevice, SlotHandle{static_cast<char>(handle[0]), static_cast<char>(handle[1])}, kind, command,
          version);
}

bool MessageWriter::AddData(const void* data, ULONG length)
{
    // The room check subtracts instead of adding, so a huge length cannot wrap around; lengths
    // above 0xFFFF cannot fit the 16-bit slot.
    if (count_ >= kParameterCount || length > 0xFFFF || length > capacity_ - length_)
        return false;
    if (length)
        std::memcpy(buffer_ + length_, data, length);
    const USHORT n = static_cast<USHORT>(length);
    // memcpy because the packed header leaves the length array unaligned; the two bytes go in host
    // byte order.
    std::memcpy(&Header()->length[count_], &n, 2);
    // Length and count only change after every check passed, so a refused add leaves the message
    // as it was.
    length_ += length;
    ++count_;
    return true;
}

// Four host-order bytes, read back the same way by ParameterNumber.
bool MessageWriter::AddNumber(ULONG value) { return AddData(&value, sizeof value); }

bool MessageWriter::AddShort(USHORT value) { return AddData(&value, sizeof value); }

// The NUL is counted in the length, which ParameterText needs to find inside the parameter.
bool MessageWriter::AddText(const char* text) { return AddData(text, static_cast<ULONG>(std::strlen(text) + 1)); }

ULONG ParameterBytes(const gateway_message_header& h)
{
    // Ten 16-bit lengths total at most 655350, so the 32-bit sum cannot overflow.
    ULONG sum = 0;
    for (ULONG i = 0; i < kParameterCount; ++i) {
        USHORT n;
        std::memcpy(&n, &h.length[i], 2);
        sum += n;
    }
    return sum;
}

bool LengthsFitKind(const gateway_message_header& h)
{
    constexpr USHORT kNumber = 4;
    ULONG results = 0;
    // Responses may carry one result after flag and code, indications two; requests and unknown
    // kinds fail.
    if (KindIs(h, kKindResponse))
        results = 1;
    else if (KindIs(h, kKindIndication))
        results = 2;
    else
        return false;
    USHORT length[kParameterCount];
    // Copied out because the packed array may be unaligned.
    std::memcpy(length, h.length, sizeof length);
    if (length[0] > kNumber || length[1] > kNumber)
        return false;
    // Example: a response with lengths 4, 2, 100 and the rest 0 fits, while any nonzero length
    // from index 3 on fails it.
    for (ULONG i = 2 + results; i < kParameterCount; ++i) {
        if (length[i] != 0)
            return false;
    }
    return true;
}

bool ParseMessage(const UCHAR* message, ULONG length, MessageView* view)
{
    if (length < kHeaderSize)
        return false;
    const auto* h = reinterpret_cast<const gateway_message_header*>(message);
    // An exact match is required, so every parameter pointer computed below stays inside the
    // message.
    if (ParameterBytes(*h) != length - kHeaderSize)
        return false;
    *view = MessageView{};
    view->header = h;
    ULONG at = kHeaderSize;
    for (ULONG i = 0; i < kParameterCount; ++i) {
        std::memcpy(&view->length[i], &h->length[i], 2);
        view->parameter[i] = message + at;
        // Parameters lie back to back in header order; an empty one points where the next begins.
        at += view->length[i];
    }
    return true;
}

bool ServerIs(const gateway_message_header& h, const char* name) { return FieldIs(h.server, sizeof h.server, name); }

bool KindIs(const gateway_message_header& h, const char* kind)
{
    // NUL-terminated within its four bytes.
    return FieldIs(h.kind, sizeof h.kind - 1, kind) && h.kind[std::strlen(kind)] == '\0';
}

bool CommandIs(const gateway_message_header& h, const char* command)
{
    return FieldIs(h.command, sizeof h.command, command);
}

bool HandleIs(const gateway_message_header& h, SlotHandle handle)
{
    return h.handle[0] == static_cast<UCHAR>(handle.first) && h.handle[1] == static_cast<UCHAR>(handle.second);
}

bool VersionAccepted(const gateway_message_header& h)
{
    // Read high byte first: bytes 01 00 give 256, bytes 00 01 give 1.
    const USHORT version = static_cast<USHORT>(h.version[0] << 8 | h.version[1]);
    return version == 1 || version == kVersion;
}

bool ParameterShort(const MessageView& m, ULONG index, USHORT* value)
{
    // A parameter at least as long as the value is accepted; a longer one yields its first bytes.
    if (index >= kParameterCount || m.length[index] < sizeof *value)
        return false;
    std::memcpy(value, m.parameter[index], sizeof *value);
    return true;
}

bool ParameterNumber(const MessageView& m, ULONG index, ULONG* value)
{
    if (index >= kParameterCount || m.length[index] < sizeof *value)
        return false;
    std::memcpy(value, m.parameter[index], sizeof *value);
    return true;
}

bool ParameterText(const MessageView& m, ULONG index, const char** text)
{
    // Requiring the NUL inside the parameter keeps any read of the text within the message buffer
    // it points into.
    if (index >= kParameterCount || m.length[index] == 0 ||
        std::memchr(m.parameter[index], 0, m.length[index]) == nullptr)
        return false;
    *text = reinterpret_cast<const char*>(m.parameter[index]);
    return true;
}

// ---- Reading messages from a stream ----

UCHAR* MessageReader::Next(ULONG* room)
{
    // Skipped bytes land just past the header area and are thrown away; room is capped by both
    // what is left to skip and the space after the header.
    if (state_ == State::Skipping) {
        const ULONG space = capacity_ - kHeaderSize;
        *room = skip_ < space ? skip_ : space;
        return buffer_ + kHeaderSize;
    }
    *room = want_ - have_;
    return buffer_ + have_;
}

void MessageReader::Restart()
{
    state_ = State::Header;
    have_ = 0;
    want_ = kHeaderSize;
    skip_ = 0;
}

MessageReader::Step MessageReader::HeaderDone()
{
    const auto* h = reinterpret_cast<const gateway_message_header*>(buffer_);
    // Only these 78 bytes are dropped; the next read treats the bytes right after them as a new
    // header.
    if (!ServerIs(*h, kServerDevice) && !ServerIs(*h, kServerConfig)) {
        Restart();
        return Step::ForeignHeader;
    }
    // Only a gateway's stream is checked against its kind; a client's requests pass whatever their
    // lengths.
    if (sender_ == Sender::Gateway && !LengthsFitKind(*h)) {
        Restart();
        return Step::OutOfStep;
    }
    const ULONG parameters = ParameterBytes(*h);
    if (parameters == 0) {
        // Set before Restart, which leaves messageLength_ alone, so Message() reports the
        // header-only message.
        messageLength_ = kHeaderSize;
        Restart();
        return Step::Message;
    }
    // With a capacity of kMaxReceiveMessage (0x4400), 17330 parameter bytes fit; 17331 or more are
    // skipped instead.
    if (parameters > capacity_ - kHeaderSize) {
        state_ = State::Skipping;
        skip_ = parameters;
        return Step::More;
    }
    state_ = State::Parameters;
    want_ = kHeaderSize + parameters;
    return Step::More;
}

MessageReader::Step MessageReader::Received(ULONG count)
{
    if (state_ == State::Skipping) {
        // Clamped so a count larger than what remains cannot wrap skip_ around.
        skip_ -= count < skip_ ? count : skip_;
        if (skip_ > 0)
            return Step::More;
        Restart();
        return Step::Oversized;
    }
    const ULONG missing = want_ - have_;
    // Any count beyond the room is ignored, so have_ never exceeds want_.
    have_ += count < missing ? count : missing;
    if (have_ < want_)
        return Step::More;
    // The header just completed; HeaderDone decides whether parameters follow.
    if (state_ == State::Header)
        return HeaderDone();
    // Header and parameters are now in buffer_; they stay valid until the next bytes are received
    // into it.
    messageLength_ = want_;
    Restart();
    return Step::Message;
}

// ---- Configuration document ----

bool ConfigComplete(const char* text, ULONG length) { return Find(text, text + length, kConfigEnd) != nullptr; }

bool ConfigAccepted(const char* text, ULONG length)
{
    const char* end = text + length;
    // Each marker may appear anywhere in the text, not only at its start.
    return ConfigComplete(text, length) && Find(text, end, "HTTP/") && Find(text, end, "200 OK");
}

namespace {

// The position just after the tag, searched from `from`; null when missing.
const char* After(const char* from, const char* end, const char* tag)
{
    const char* at = Find(from, end, tag);
    return at ? at + std::strlen(tag) : nullptr;
}

bool ValueAt(const char* at, const char* end, const char* tag, char* value)
{
    // The closing tag: "</" + the tag without its "<".
    char closing[64];
    const size_t n = std::strlen(tag);
    // Example: "<name>" (6 characters) becomes "</name>" with its NUL at index 7; tags of 63 or
    // more characters fail.
    if (n < 2 || n + 1 >= sizeof closing)
        return false;
    closing[0] = '<';
    closing[1] = '/';
    std::memcpy(closing + 2, tag + 1, n - 1);
    closing[n + 1] = '\0';
    // Searched forward from where the value begins.
    const char* close = Find(at, end, closing);
    if (!close)
        return false;
    // Leading and trailing blanks, tabs, carriage returns and line feeds are trimmed from both
    // ends.
    while (at < close && IsBlank(*at))
        ++at;
    const char* last = close;
    while (last > at && IsBlank(last[-1]))
        --last;
    size_t length = static_cast<size_t>(last - at);
    // Cut to 127 characters; value must hold kConfigValueSize bytes.
    if (length > kConfigValueSize - 1)
        length = kConfigValueSize - 1;
    std::memcpy(value, at, length);
    value[length] = '\0';
    return true;
}

} // namespace

bool ConfigValue(const char* text, ULONG length, const char* const* tags, ULONG tagCount, char* value)
{
    const char* end = text + length;
    const char* at = text;
    for (ULONG i = 0; i < tagCount; ++i) {
        // Each search starts after the previous match, so the tags must appear in path order.
        at = After(at, end, tags[i]);
        if (!at)
            return false;
    }
    // An empty path fails; the value follows the last tag's match.
    return tagCount > 0 && ValueAt(at, end, tags[tagCount - 1], value);
}

bool NodeConfigValue(const char* text, ULONG length, USHORT node, NodeValue which, char* value)
{
    const char* end = text + length;
    const char* at = After(text, end, "<config>");
    if (at)
        at = After(at, end, "<fieldbus>");
    // Each "<node>" moves on; a missing one ends the search.
    for (ULONG i = 0; at && i <= node; ++i)
        at = After(at, end, "<node>");
    // Node 2 needs three "<node>" tags after "<fieldbus>"; fewer end here with false.
    if (!at)
        return false;
    const char* const firmware[] = {"<firmware version>"};
    const char* const board[] = {"<board device>", "<name>"};
    const char* const service[] = {"<service device>", "<name>"};
    const char* const data[] = {"<data device>", "<name>"};
    const char* const slaveInput[] = {"<slave input device>", "<name>"};
    const char* const slaveOutput[] = {"<slave output device>", "<name>"};
    // The firmware path is the default; the device values take the device element, then its
    // "<name>".
    const char* const* tags = firmware;
    ULONG count = 1;
    switch (which) {
    case NodeValue::FirmwareVersion: break;
    case NodeValue::BoardDevice: tags = board, count = 2; break;
    case NodeValue::ServiceDevice: tags = service, count = 2; break;
    case NodeValue::DataDevice: tags = data, count = 2; break;
    case NodeValue::SlaveInputDevice: tags = slaveInput, count = 2; break;
    case NodeValue::SlaveOutputDevice: tags = slaveOutput, count = 2; break;
    }
    // The search runs from just after the chosen node's tag to the end of the text.
    return ConfigValue(at, static_cast<ULONG>(end - at), tags, count, value);
}

PortValue DevicePort(const char* text, ULONG length, USHORT* port)
{
    const char* const path[] = {"<config>", "<network>", "<device port>"};
    char value[kConfigValueSize];
    // A value that does not begin with a digit, an empty one included, counts as missing rather
    // than out of range.
    if (!ConfigValue(text, length, path, 3, value) || value[0] < '0' || value[0] > '9')
        return PortValue::Missing;
    ULONG number = 0;
    for (const char* p = value; *p; ++p) {
        // Example: "70000" passes the loop and fails the check after it; "700000" stops at its
        // sixth digit, so no string can overflow; "80x" is out of range.
        if (*p < '0' || *p > '9' || number > 65535)
            return PortValue::OutOfRange;
        number = number * 10 + static_cast<ULONG>(*p - '0');
    }
    if (number == 0 || number > 65535)
        return PortValue::OutOfRange;
    *port = static_cast<USHORT>(number);
    return PortValue::Valid;
}

bool OperationModeOf(const char* firmwareText, ULONG* mode)
{
    const char* end = firmwareText + std::strlen(firmwareText);
    // Tested in this order, so a text holding several markers takes the first match's mode.
    if (Find(firmwareText, end, "FMS/DPV1") || Find(firmwareText, end, "DP/FMS"))
        *mode = 0;
    else if (Find(firmwareText, end, "Ristel Master"))
        *mode = 6;
    else if (Find(firmwareText, end, "DPS"))
        *mode = 2;
    else
        return false;
    return true;
}

// ---- Address text ----

ULONG ParseAddress(const WCHAR* text, ULONG maxCharacters, ULONG* stop)
{
    ULONGLONG parts[4] = {};
    ULONG count = 0;
    ULONG i = 0;
    // Positions past maxCharacters read as NUL, so the buffer end ends parsing like a terminator.
    auto at = [&](ULONG k) -> WCHAR { return k < maxCharacters ? text[k] : u'\0'; };
    bool valid = true;
    for (;;) {
        // One part: decimal, octal with a leading 0, hex with 0x or 0X.
        ULONG base = 10;
        // A lone "0" is read as octal and still yields 0; "0x" with no hex digits counts zero
        // digits and is invalid.
        if (at(i) == u'0') {
            base = 8;
            if (at(i + 1) == u'x' || at(i + 1) == u'X') {
                base = 16;
                i += 2;
            }
        }
        ULONGLONG value = 0;
        ULONG digits = 0;
        for (;; ++i, ++digits) {
            const WCHAR c = at(i);
            ULONG d;
            if (c >= u'0' && c <= u'9')
                d = static_cast<ULONG>(c - u'0');
            else if (base == 16 && c >= u'a' && c <= u'f')
                d = static_cast<ULONG>(c - u'a' + 10);
            else if (base == 16 && c >= u'A' && c <= u'F')
                d = static_cast<ULONG>(c - u'A' + 10);
            else
                break;
            // A digit too big for the base, such as 8 in "08", makes the text invalid.
            if (d >= base) {
                valid = false;
                break;
            }
            // Once a value exceeds 32 bits further digits are counted but not added, so it cannot
            // overflow and still fails the range checks.
            if (value <= 0xFFFFFFFFull)
                value = value * base + d;
        }
        if (digits == 0)
            valid = false;
        if (count == 4) {
            valid = false;   // a fifth part
            break;
        }
        parts[count++] = value;
        if (!valid || at(i) != u'.')
            break;
        ++i;
    }
    const WCHAR end = at(i);
    if (!(end == u'\0' || end == u' ' || end == u'\t' || end == u'\n' || end == u'\r' || end == u':'))
        valid = false;
    // Set even when the text is invalid.
    if (stop)
        *stop = i;
    if (!valid)
        return kInvalidAddress;
    ULONGLONG host = 0;
    switch (count) {
    case 1:
        if (parts[0] > 0xFFFFFFFFull)
            return kInvalidAddress;
        host = parts[0];
        break;
    case 2:
        if (parts[0] > 0xFF || parts[1] > 0xFFFFFF)
            return kInvalidAddress;
        host = parts[0] << 24 | parts[1];
        break;
    case 3:
        if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF)
            return kInvalidAddress;
        host = parts[0] << 24 | parts[1] << 16 | parts[2];
        break;
    // Four parts: every part must fit one byte.
    default:
        for (ULONGLONG p : parts)
            if (p > 0xFF)
                return kInvalidAddress;
        host = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
        break;
    }
    // Network byte order: the first part in the first byte.
    const UCHAR bytes[4] = {static_cast<UCHAR>(host >> 24), static_cast<UCHAR>(host >> 16),
                            static_cast<UCHAR>(host >> 8), static_cast<UCHAR>(host)};
    ULONG network;
    // The bytes are copied in address order, giving network byte order whatever the host's order.
    std::memcpy(&network, bytes, 4);
    return network;
}

} // namespace gateway
