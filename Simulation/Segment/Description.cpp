/*
 * Turns a segment description into station configurations. description::Tokenize splits the text
 * into statements that carry their line numbers. StationParser reads each statement's words: the
 * address, then the station type, then key=value tokens. ParseDescription rejects any address used
 * twice. Errors raised through Throw are caught as DescriptionError; ParseDescription adds a "line
 * N: station X: " prefix, and one outer catch means the caller gets either every station or
 * nullopt with the message. StationParser only stores the in=, out=, cfg= and obj= values while
 * reading, and resolves them in Finish before ValidateStation runs.
 */
#include "Simulation/Segment/Description.h"

#include "Simulation/Segment/DescriptionSyntax.h"
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/PaDevice.h"

#include <algorithm>
#include <set>

namespace sim::segment {
namespace {

using description::DescriptionError;
using description::Number;

// [[noreturn]] lets helpers such as Flag and MasterState end on a Throw call without a return
// statement.
[[noreturn]] void Throw(const std::string& message) { description::Fail(message); }

// Returns -1 for a non-hex character, so callers test the sign rather than a bool.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "13,23", "1323" or "0x13,0x23".
Bytes HexBytes(std::string_view text, const std::string& what)
{
    // Trace: "0x13,0x23" strips each 0x and reads the pairs, giving 0x13 0x23, and "1323" gives
    // the same two bytes. A trailing comma leaves the text empty and just ends the loop, while an
    // empty item as in "13,,23" throws the pairs message.
    Bytes bytes;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X')) {
            item.remove_prefix(2);
            // Only a 0x prefix allows a single digit ("0x5" gives 5); a bare "5" has an odd digit
            // count and throws.
            if (item.size() == 1 && HexDigit(item[0]) >= 0) {
                bytes.push_back(static_cast<uint8_t>(HexDigit(item[0])));
                continue;
            }
        }
        if (item.empty() || item.size() % 2 != 0)
            Throw(what + ": bytes are written as pairs of hex digits");
        for (size_t i = 0; i < item.size(); i += 2) {
            int hi = HexDigit(item[i]), lo = HexDigit(item[i + 1]);
            if (hi < 0 || lo < 0)
                Throw(what + ": \"" + std::string(item) + "\" is not hex");
            bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
    }
    return bytes;
}

bool Flag(std::string_view value, const std::string& what)
{
    // An empty value, which is what a bare key yields, counts as yes.
    if (value.empty() || value == "yes" || value == "on" || value == "true" || value == "1")
        return true;
    if (value == "no" || value == "off" || value == "false" || value == "0")
        return false;
    Throw(what + ": expected yes or no");
}

LinkStatus NegativeStatus(std::string_view value)
{
    // A bare negative key means rs. Any value not in the named set is read as a number up to 0xFF
    // and cast straight to LinkStatus.
    if (value.empty() || value == "rs")
        return LinkStatus::NotActivated;
    if (value == "ue")
        return LinkStatus::UserError;
    if (value == "rr")
        return LinkStatus::NoResource;
    return static_cast<LinkStatus>(Number(value, 0xFF, "negative"));
}

FdlState MasterState(std::string_view value)
{
    if (value == "inring")
        return FdlState::ActiveInRing;
    if (value == "ready")
        return FdlState::ActiveReady;
    if (value == "notready")
        return FdlState::ActiveNotReady;
    Throw("state: expected inring, ready or notready");
}

// obj=<slot>/<index>:<hex>
Dpv1Object ObjectValue(std::string_view value)
{
    size_t slash = value.find('/');
    size_t colon = value.find(':');
    // The slash must come before the colon. "1/2:" is accepted and gives an object with no data.
    if (slash == std::string_view::npos || colon == std::string_view::npos || colon < slash)
        Throw("obj: expected <slot>/<index>:<hex bytes>");
    Dpv1Object o;
    o.slot = static_cast<uint8_t>(Number(value.substr(0, slash), 255, "obj slot"));
    o.index = static_cast<uint8_t>(Number(value.substr(slash + 1, colon - slash - 1), 255, "obj index"));
    std::string_view data = value.substr(colon + 1);
    if (!data.empty())
        o.data = HexBytes(data, "obj data");
    return o;
}

// Builds one station from its tokens.
class StationParser {
public:
    explicit StationParser(const std::vector<std::string>& tokens) : tokens_(tokens) {}

    StationConfig Parse()
    {
        // The first two words are fixed in position: the address, bounded by kMaxStationAddress,
        // and then the type.
        if (tokens_.size() < 2)
            Throw("expected an address and a station type");
        config_.address = static_cast<uint8_t>(Number(tokens_[0], kMaxStationAddress, "address"));
        ParseType(tokens_[1]);
        for (size_t i = 2; i < tokens_.size(); ++i)
            ParseKey(tokens_[i]);
        Finish();
        return config_;
    }

private:
    // The pa type presets the PA profile ident and dpv1 before any key is read, so a later ident=
    // or dpv1= on the same line overrides them.
    void ParseType(const std::string& type)
    {
        if (type == "dp") {
            config_.type = StationType::DpSlave;
        } else if (type == "pa") {
            config_.type = StationType::PaDevice;
            config_.ident = kPaProfileIdent;
            config_.dpv1 = true;
        } else if (type == "master") {
            config_.type = StationType::Master;
        } else if (type == "fdl") {
            config_.type = StationType::PassiveFdl;
        } else {
            Throw("unknown station type \"" + type + "\" (dp, pa, master, fdl)");
        }
    }

    void ParseKey(const std::string& token)
    {
        const description::KeyValue kv = description::SplitKey(token);
        const std::string& key = kv.key;
        const std::string& value = kv.value;
        // Only obj= may repeat. The duplicate check runs before the key is recognised, so an
        // unknown key given twice reports "given twice".
        if (key != "obj" && !seen_.insert(key).second)
            Throw(key + " given twice");
        if (key == "silent") {
            config_.answer = Flag(value, key) ? AnswerMode::Silent : AnswerMode::Normal;
            return;
        }
        if (key == "negative") {
            config_.answer = AnswerMode::Negative;
            config_.negativeStatus = NegativeStatus(value);
            return;
        }
        // state= is only a key for masters; on any other type it falls through to the unknown-key
        // error.
        if (config_.type == StationType::Master && key == "state") {
            config_.fdlState = MasterState(value);
            return;
        }
        // DP keys are tried before PA keys, so a pa station also accepts every DP key.
        if (IsDpType(config_.type) && ParseDpKey(key, value))
            return;
        if (config_.type == StationType::PaDevice && ParsePaKey(key, value))
            return;
        Throw("unknown key \"" + key + "\" for this station type");
    }

    bool ParseDpKey(const std::string& key, const std::string& value)
    {
        if (key == "ident") {
            config_.ident = static_cast<uint16_t>(Number(value, 0xFFFF, key));
            // This flag only lets Finish require ident= on dp slaves; a pa station already has a
            // default ident.
            identGiven_ = true;
        } else if (key == "in") {
            // in= and out= are held back until FinishConfig so they can be checked against cfg=.
            in_ = Number(value, kMaxDpLength, key);
        } else if (key == "out") {
            out_ = Number(value, kMaxDpLength, key);
        } else if (key == "cfg") {
            cfg_ = HexBytes(value, key);
        } else if (key == "inputs") {
            config_.inputs = HexBytes(value, key);
        } else if (key == "diag") {
            config_.extDiag = HexBytes(value, key);
        } else if (key == "dpv1") {
            config_.dpv1 = Flag(value, key);
        } else if (key == "maxlen") {
            config_.maxLenDataUnit = static_cast<uint8_t>(Number(value, kMaxDpv1Length, key));
        } else if (key == "c2") {
            config_.c2Connections = static_cast<uint8_t>(Number(value, 255, key));
        } else if (key == "ssa") {
            config_.ssaSupported = Flag(value, key);
        } else if (key == "ssadelay") {
            // The delay is given in milliseconds, up to 3,600,000 (one hour).
            config_.ssaDelay = plat::clock::Milliseconds(static_cast<int64_t>(Number(value, 3'600'000, key)));
        } else if (key == "obj") {
            objects_.push_back(ObjectValue(value));
        } else {
            return false;
        }
        return true;
    }

    bool ParsePaKey(const std::string& key, const std::string& value)
    {
        if (key == "manufacturer")
            info_.manufacturerId = static_cast<uint16_t>(Number(value, 0xFFFF, key));
        else if (key == "device")
            info_.deviceId = value;
        else if (key == "serial")
            info_.serialNumber = value;
        else if (key == "sw")
            info_.softwareRevision = value;
        else if (key == "hw")
            info_.hardwareRevision = value;
        else if (key == "tag")
            info_.tag = value;
        else if (key == "descriptor")
            info_.descriptor = value;
        else if (key == "message")
            info_.message = value;
        else if (key == "date")
            info_.installationDate = value;
        else if (key == "dirsplit")
            info_.directoryObjectSize = Number(value, 240, key);
        else
            return false;
        return true;
    }

    void Finish()
    {
        // master and fdl stations skip the configuration, the objects and ValidateStation
        // entirely.
        if (!IsDpType(config_.type))
            return;
        if (config_.type == StationType::DpSlave && !identGiven_)
            Throw("ident missing");
        FinishConfig();
        if (config_.type == StationType::PaDevice)
            config_.objects = BuildPaObjects(info_);
        for (const Dpv1Object& o : objects_) {
            auto same = [&o](const Dpv1Object& x) { return x.slot == o.slot && x.index == o.index; };
            std::erase_if(config_.objects, same);
            config_.objects.push_back(o);
        }
        std::string why;
        // The validation message is thrown without a prefix; ParseDescription adds the line and
        // the station.
        if (!ValidateStation(config_, &why))
            Throw(why);
    }

    // The configuration comes from cfg=, else from in=/out=; both given must agree.
    void FinishConfig()
    {
        if (cfg_) {
            // ConfigLengths yields nullopt when an identifier claims more bytes than the cfg
            // holds.
            std::optional<IoLengths> io = ConfigLengths(*cfg_);
            if (!io)
                Throw("cfg: identifiers run past their end");
            if (in_ && *in_ != io->inputs)
                Throw("in=" + std::to_string(*in_) + " but cfg has " + std::to_string(io->inputs) + " input bytes");
            if (out_ && *out_ != io->outputs)
                Throw("out=" + std::to_string(*out_) + " but cfg has " + std::to_string(io->outputs) +
                      " output bytes");
            config_.config = *cfg_;
        } else if (in_ || out_ || config_.type == StationType::DpSlave) {
            // A dp slave with neither in= nor out= gets MakeConfig(0, 0). A pa station that names
            // either key also gets a generated configuration instead of the default.
            config_.config = MakeConfig(in_.value_or(0), out_.value_or(0));
        } else {
            config_.config = {0x94};   // PA default: value and status
        }
    }

    // This is held by reference: the parser must not outlive the words it was built from.
    const std::vector<std::string>& tokens_;
    StationConfig config_;
    PaDeviceInfo info_;
    std::set<std::string> seen_;
    bool identGiven_ = false;
    // Optional, so that "not given" can be told apart from a given 0.
    std::optional<uint64_t> in_, out_;
    std::optional<Bytes> cfg_;
    std::vector<Dpv1Object> objects_;
};

} // namespace

std::optional<std::vector<StationConfig>> ParseDescription(std::string_view text, std::string* error)
{
    std::vector<StationConfig> stations;
    try {
        std::set<uint8_t> addresses;
        for (const description::Statement& st : description::Tokenize(text)) {
            // The prefix quotes the first word as written, not the parsed address.
            std::string where = "line " + std::to_string(st.line) + ": station " + st.words[0] + ": ";
            try {
                // The inner catch throws a new, prefixed error, which the outer catch receives;
                // errors thrown outside it, such as from Tokenize, arrive without a station
                // prefix.
                stations.push_back(StationParser(st.words).Parse());
            } catch (const DescriptionError& e) {
                Throw(where + e.what());
            }
            // Parsed values are compared, not texts. The check runs after the station is built, so
            // a station error on the same line is reported first.
            if (!addresses.insert(stations.back().address).second)
                Throw(where + "address given twice");
        }
    } catch (const DescriptionError& e) {
        // On any error the stations already parsed are discarded; error may be null when only
        // success matters.
        if (error)
            *error = e.what();
        return std::nullopt;
    }
    return stations;
}

} // namespace sim::segment
