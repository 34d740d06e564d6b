#include "Tools/Demo/DpMaster.h"

#include "Include/BusParameters.h"
#include "Kravel/Kravel32/Dremic.h"
#include "Kravel/Kravel32/Kravel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

namespace demo {
namespace {

// The classic firmware's process image (object 128): inputs from 0, outputs from 1024.
constexpr USHORT kInputArea = 0;
constexpr USHORT kOutputArea = 1024;

// DP master states of DP_ACT_PARAM_LOC.
constexpr UCHAR kOffline = 0x00;
constexpr UCHAR kStop = 0x40;
constexpr UCHAR kOperate = 0xC0;
constexpr UCHAR kMasterArea = 0x80;

// Parameter download: begin, piece, end; station 127 carries the master's own record.
constexpr UCHAR kDownloadPiece = 225;
constexpr UCHAR kDownloadBegin = 227;
constexpr UCHAR kDownloadEnd = 228;
constexpr UCHAR kMasterRecordStation = 127;
constexpr size_t kMaxPiece = 240;

// Diagnosis byte 0: not existent, not ready, configuration fault, parameter
// fault, locked by another master; byte 1: parameters requested.
constexpr UCHAR kDiagFaults = 0x01 | 0x02 | 0x04 | 0x40 | 0x80;
constexpr UCHAR kDiagPrmRequest = 0x01;

// The communication reference of the DPV1 connection.
constexpr UCHAR kDpv1Ref = 1;

// Service time-outs of the board, in milliseconds.
constexpr ULONG kReadTimeout = 1000;
constexpr ULONG kWriteTimeout = 1000;
constexpr auto kConfirmationWait = std::chrono::seconds(10);
// Slaves reach data exchange within a few bus cycles; the margin is for a busy machine.
constexpr auto kDataExchangeWait = std::chrono::seconds(10);

USHORT Get16(const std::vector<UCHAR>& d, size_t at)
{
    return d.size() >= at + 2 ? static_cast<USHORT>(d[at] | d[at + 1] << 8) : 0;
}

void PutBig16(std::vector<UCHAR>& d, USHORT value)
{
    d.push_back(static_cast<UCHAR>(value >> 8));
    d.push_back(static_cast<UCHAR>(value));
}

// Kravel turns the board information's line ends into blanks: the last one goes.
std::string TrimmedEnd(const char* text)
{
    std::string t(text);
    t.erase(t.find_last_not_of(' ') + 1);
    return t;
}

std::string HexBytes(const UCHAR* bytes, size_t n)
{
    std::string text;
    char part[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(part, sizeof part, "%02X", bytes[i]);
        text += (i ? " " : "") + std::string(part);
    }
    return text;
}

// A slave's parameter set as the master firmware takes it: big-endian lengths
// that count themselves, the parameter telegram (lock for this master, no
// watchdog, min TSDR 11, the ident), the configuration, no address table, no
// user data.
std::vector<UCHAR> SlaveParameterSet(const PlantStation& s)
{
    std::vector<UCHAR> b(16, 0);
    b[2] = 0x80;   // active
    auto part = [&b](const std::vector<UCHAR>& p) {
        PutBig16(b, static_cast<USHORT>(p.size() + 2));
        b.insert(b.end(), p.begin(), p.end());
    };
    part({0x80, 1, 1, 11, static_cast<UCHAR>(s.ident >> 8), static_cast<UCHAR>(s.ident), 0});
    part(s.config);
    part({});
    part({});
    b[0] = static_cast<UCHAR>(b.size() >> 8);
    b[1] = static_cast<UCHAR>(b.size());
    return b;
}

std::string FormatInputs(const PlantStation& s, const UCHAR* in)
{
    std::string text = HexBytes(in, s.inputs);
    if (s.pa) {
        uint32_t bits = uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        char extra[48];
        std::snprintf(extra, sizeof extra, "  (%.2f degC, status %02X)", static_cast<double>(value), in[4]);
        text += extra;
    }
    return text;
}

} // namespace

bool DpMasterSession::Fail(const std::string& step, const std::string& detail)
{
    if (error_.empty())
        error_ = step + " failed: " + detail;
    return false;
}

bool DpMasterSession::FailCode(const std::string& step, USHORT code)
{
    char text[64];
    std::snprintf(text, sizeof text, "code %u (last error 0x%08X)", code, static_cast<unsigned>(kravel_get_last_error()));
    return Fail(step, text);
}

bool DpMasterSession::Run()
{
    bool ok = true;
    for (bool (DpMasterSession::*step)() : {&DpMasterSession::Open, &DpMasterSession::StartMaster,
                                            &DpMasterSession::Scan, &DpMasterSession::Download,
                                            &DpMasterSession::Exchange, &DpMasterSession::ReadDpv1}) {
        if (StopRequested() || !(this->*step)()) {
            ok = false;
            break;
        }
    }
    if (open_) {
        // Leave the bus in order even after a failed step.
        ok = StopMaster() && ok;
        USHORT result = kravel_end(o_.board);
        open_ = false;
        if (result != API_OK)
            ok = FailCode("kravel_end", result) && ok;
        else
            std::fprintf(o_.out, "board %u closed (kravel_end)\n", o_.board);
    }
    return ok;
}

bool DpMasterSession::StopRequested()
{
    if (!interrupted_ && o_.stopRequested && o_.stopRequested())
        interrupted_ = true;
    return interrupted_;
}

bool DpMasterSession::Open()
{
    USHORT result = kravel_init(o_.board, kReadTimeout, kWriteTimeout);
    if (result != API_OK)
        return FailCode("kravel_init", result);
    open_ = true;
    char api[KRAVEL_TEXT_SIZE] = {}, controller[KRAVEL_TEXT_SIZE] = {};
    result = kravel_get_versions(o_.board, api, controller);
    if (result != API_OK)
        return FailCode("kravel_get_versions", result);
    ULONG serial = 0;
    result = kravel_get_serial_device_number(o_.board, &serial);
    if (result != API_OK)
        return FailCode("kravel_get_serial_device_number", result);
    std::string serialText = serial ? std::to_string(serial) : "none";
    if (o_.boardDataSource)
        serialText += std::string(" (reported by ") + o_.boardDataSource + ")";
    std::fprintf(o_.out, "board %u opened (kravel_init)\n  API:        %s\n  controller: %s\n  serial:     %s\n",
                 o_.board, api, TrimmedEnd(controller).c_str(), serialText.c_str());
    return true;
}

bool DpMasterSession::Send(const char* step, UCHAR layer, UCHAR service, std::vector<UCHAR> data, UCHAR commRef)
{
    service_descr h{};
    h.comm_ref = commRef;
    h.layer = layer;
    h.service = service;
    h.primitive = PRIMITIVE_REQ;
    // The send rules may read past the caller's data for fields they check.
    data.resize(std::max<size_t>(data.size(), 64) + 256, 0);
    USHORT result = kravel_snd_req_res(o_.board, &h, data.data());
    return result == API_OK || FailCode(step, result);
}

bool DpMasterSession::Receive(const char* step, UCHAR layer, UCHAR service, Block* confirmation)
{
    const UCHAR want = layer == LAYER_FMB ? LAYER_FMB_USR : LAYER_DP_USR;
    const auto deadline = std::chrono::steady_clock::now() + kConfirmationWait;
    std::vector<UCHAR> data(1024);
    while (std::chrono::steady_clock::now() < deadline) {
        service_descr h{};
        USHORT length = static_cast<USHORT>(data.size());
        USHORT result = kravel_rcv_con_ind(o_.board, &h, data.data(), &length);
        if (result == KRAVEL_NO_BLOCK)
            continue;
        if (result != KRAVEL_BLOCK)
            return FailCode(step, result);
        if (h.primitive == PRIMITIVE_CON && h.layer == want && h.service == service) {
            confirmation->header = h;
            confirmation->data.assign(data.begin(), data.begin() + length);
            return true;
        }
        // Indications (master state changes, bus events) are not what this step waits for.
    }
    return Fail(step, "no confirmation within 10 s");
}

bool DpMasterSession::Call(const char* step, UCHAR layer, UCHAR service, std::vector<UCHAR> data, Block* confirmation,
                           UCHAR commRef, bool acceptNegative)
{
    Block local;
    Block& con = confirmation ? *confirmation : local;
    if (!Send(step, layer, service, std::move(data), commRef) || !Receive(step, layer, service, &con))
        return false;
    if (con.header.result != 0 && !acceptNegative) {
        char text[64];
        std::snprintf(text, sizeof text, "negative confirmation, status %u", Get16(con.data, 0));
        return Fail(step, text);
    }
    return true;
}

bool DpMasterSession::StartMaster()
{
    // The controller's configuration for a DP master (fixed data).
    std::vector<UCHAR> config(46, 0);
    config[1] = 0xFF;
    config[4] = 0x08;
    config[6] = 0xFF;
    config[33] = 0x06;
    config[36] = 0x42;
    config[38] = 0x20;
    if (!Call("FMB_SET_CONFIGURATION", LAYER_FMB, FMB_SET_CONFIGURATION, config))
        return false;

    fdl_bus_param fdl{};
    if (dmtl_get_fmb_def_bus_param(o_.baudCode, kMasterAddress, 0xFF, 1, &fdl) != 0xFF)
        return Fail("dmtl_get_fmb_def_bus_param", "no defaults for baud code " + std::to_string(o_.baudCode));
    std::vector<UCHAR> fdlBytes(sizeof fdl);
    std::memcpy(fdlBytes.data(), &fdl, sizeof fdl);
    if (!Call("FMB_SET_BUSPARAMETER", LAYER_FMB, FMB_SET_BUSPARAMETER, fdlBytes))
        return false;

    std::vector<UCHAR> init(DP_INIT_MASTER_DATA_LENGTH, 0);
    init[0] = kMasterAddress;
    init[1] = 0xFF;
    std::memcpy(init.data() + 2, "CORVANE                         ", 32);
    init[DP_INIT_MASTER_MODE_BYTE] = 0x03;
    if (!Call("DP_INIT_MASTER", LAYER_DP, DP_INIT_MASTER, init))
        return false;

    dp_bus_param dp{};
    if (dmtl_get_dp_def_bus_param(o_.baudCode, kMasterAddress, 1, &dp) != 0xFF)
        return Fail("dmtl_get_dp_def_bus_param", "no defaults for baud code " + std::to_string(o_.baudCode));
    std::vector<UCHAR> record(sizeof dp);
    std::memcpy(record.data(), &dp, sizeof dp);
    if (!DownloadBlock(kMasterRecordStation, record))
        return false;
    std::fprintf(o_.out,
                 "DP master started at address %u (Dremic defaults: baud code %u, TSL %u, min TSDR %u, "
                 "max TSDR %u, TTR %u, HSA %u)\n",
                 kMasterAddress, dp.baud_rate, dp.tsl, dp.min_tsdr, dp.max_tsdr, static_cast<unsigned>(dp.ttr), dp.hsa);
    return true;
}

bool DpMasterSession::DownloadBlock(UCHAR station, const std::vector<UCHAR>& block)
{
    const std::string what = "parameter download to station " + std::to_string(station);
    Block con;
    if (!Call(what.c_str(), LAYER_DP, kDownloadBegin, {0, station, 0, 0}, &con))
        return false;
    for (size_t at = 0; at < block.size(); at += kMaxPiece) {
        const size_t n = std::min(kMaxPiece, block.size() - at);
        std::vector<UCHAR> piece = {static_cast<UCHAR>(n), static_cast<UCHAR>(n >> 8), 0, station,
                                    static_cast<UCHAR>(at), static_cast<UCHAR>(at >> 8)};
        piece.insert(piece.end(), block.begin() + at, block.begin() + at + n);
        if (!Call(what.c_str(), LAYER_DP, kDownloadPiece, piece))
            return false;
    }
    return Call(what.c_str(), LAYER_DP, kDownloadEnd, {0, station});
}

bool DpMasterSession::Scan()
{
    std::fprintf(o_.out, "scanning the bus with slave diagnosis (addresses 0-125)...\n");
    for (UCHAR station = 0; station <= 125; ++station) {
        if (StopRequested())
            return false;
        if (station == kMasterAddress)
            continue;
        Block con;
        if (!Call("DP_SLAVE_DIAG", LAYER_DP, DP_SLAVE_DIAG, {station, 0}, &con, 0, true))
            return false;
        if (con.header.result != 0 || con.data.size() < 12)
            continue;
        const UCHAR* d = con.data.data() + 6;
        const USHORT ident = static_cast<USHORT>(d[4] << 8 | d[5]);
        found_.push_back(station);
        const char* name = "not in the project";
        for (const PlantStation& s : Plant()) {
            if (s.address == station)
                name = s.name;
        }
        std::fprintf(o_.out, "  station %3u  ident 0x%04X  diagnosis %s  (%s)\n", station, ident, HexBytes(d, 6).c_str(),
                     name);
    }
    for (const PlantStation& s : Plant()) {
        if (std::find(found_.begin(), found_.end(), s.address) == found_.end())
            return Fail("bus scan", "station " + std::to_string(s.address) + " of the project did not answer");
    }
    std::fprintf(o_.out, "%zu stations found\n", found_.size());
    return true;
}

bool DpMasterSession::Download()
{
    for (const PlantStation& s : Plant()) {
        if (StopRequested() || !DownloadBlock(s.address, SlaveParameterSet(s)))
            return false;
    }
    if (!Call("DP_ACT_PARAM_LOC (STOP)", LAYER_DP, DP_ACT_PARAM_LOC, {0, kMasterArea, kStop, 0}) ||
        !Call("DP_ACT_PARAM_LOC (OPERATE)", LAYER_DP, DP_ACT_PARAM_LOC, {0, kMasterArea, kOperate, 0}))
        return false;
    std::fprintf(o_.out, "parameter sets of %zu slaves downloaded; master in OPERATE\n", Plant().size());
    return WaitForDataExchange();
}

// A slave is in data exchange once its diagnosis shows it parameterised by
// this master with no fault and no parameter request.
bool DpMasterSession::WaitForDataExchange()
{
    const auto deadline = std::chrono::steady_clock::now() + kDataExchangeWait;
    for (const PlantStation& s : Plant()) {
        while (true) {
            Block con;
            if (!Call("DP_SLAVE_DIAG", LAYER_DP, DP_SLAVE_DIAG, {s.address, 0}, &con))
                return false;
            if (con.data.size() >= 12) {
                const UCHAR* d = con.data.data() + 6;
                if ((d[0] & kDiagFaults) == 0 && (d[1] & kDiagPrmRequest) == 0 && d[3] == kMasterAddress)
                    break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                // A short confirmation has no diagnosis bytes behind its 6-byte head.
                const size_t shown = con.data.size() > 6 ? std::min<size_t>(6, con.data.size() - 6) : 0;
                const UCHAR* diag = shown != 0 ? con.data.data() + 6 : nullptr;
                return Fail("waiting for data exchange",
                            "station " + std::to_string(s.address) + " diagnosis " + HexBytes(diag, shown));
            }
            if (StopRequested())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::fprintf(o_.out, "all %zu slaves in data exchange\n", Plant().size());
    return true;
}

bool DpMasterSession::ReadImage(std::vector<UCHAR>& inputs)
{
    USHORT length = static_cast<USHORT>(inputs.size());
    USHORT result = kravel_get_data(o_.board, ID_DP_PROCESS_IMAGE, kInputArea, &length, inputs.data());
    if (result != API_OK)
        return FailCode("reading the process image", result);
    if (length != inputs.size())
        return Fail("reading the process image", std::to_string(length) + " of " + std::to_string(inputs.size()) +
                                                     " input bytes");
    return true;
}

bool DpMasterSession::Exchange()
{
    size_t inputBytes = 0, outputBytes = 0;
    for (const PlantStation& s : Plant()) {
        inputBytes += s.inputs;
        outputBytes += s.outputs;
    }
    std::vector<UCHAR> first(inputBytes), now(inputBytes);
    std::vector<bool> changed(Plant().size(), false);
    // Slaves come into data exchange within a few bus cycles.
    const auto settle = std::chrono::steady_clock::now() + kDataExchangeWait;
    while (true) {
        USHORT length = static_cast<USHORT>(first.size());
        USHORT result = kravel_get_data(o_.board, ID_DP_PROCESS_IMAGE, kInputArea, &length, first.data());
        if (result == API_OK && length == first.size())
            break;
        if (std::chrono::steady_clock::now() > settle)
            return FailCode("waiting for data exchange", result);
        if (StopRequested())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::fprintf(o_.out, "cyclic data exchange for %u s:\n", o_.seconds);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(o_.seconds);
    auto nextShow = start;
    for (unsigned tick = 0;; ++tick) {
        // Outputs: a running byte pattern for every slave that has outputs.
        std::vector<UCHAR> outputs(outputBytes);
        for (size_t i = 0; i < outputs.size(); ++i)
            outputs[i] = static_cast<UCHAR>(tick + i);
        if (!outputs.empty()) {
            USHORT result = kravel_set_data(o_.board, 0, kOutputArea, static_cast<USHORT>(outputs.size()), outputs.data());
            if (result != API_OK)
                return FailCode("writing the outputs", result);
        }
        if (!ReadImage(now))
            return false;
        size_t at = 0;
        for (size_t i = 0; i < Plant().size(); ++i) {
            const PlantStation& s = Plant()[i];
            if (!std::equal(now.begin() + at, now.begin() + at + s.inputs, first.begin() + at))
                changed[i] = true;
            at += s.inputs;
        }
        const auto t = std::chrono::steady_clock::now();
        if (t >= nextShow || t >= end) {
            // Each table is labelled with the time it was due, so a late pass on a busy
            // machine still shows the run's own seconds.
            const auto due = t >= end ? end : nextShow;
            const double seconds = std::chrono::duration<double>(due - start).count();
            std::fprintf(o_.out, "  t=%4.1f s\n", seconds);
            at = 0;
            for (const PlantStation& s : Plant()) {
                std::fprintf(o_.out, "    station %3u  %-15s in: %s\n", s.address, s.name,
                             FormatInputs(s, now.data() + at).c_str());
                at += s.inputs;
            }
            std::fflush(o_.out);
            nextShow += std::chrono::seconds(1);
        }
        if (t >= end)
            break;
        // An interrupted exchange ends after its last table; whether inputs changed is not judged.
        if (StopRequested())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (size_t i = 0; i < Plant().size(); ++i) {
        if (!changed[i])
            return Fail("cyclic data exchange",
                        "the inputs of station " + std::to_string(Plant()[i].address) + " never changed");
    }
    std::fprintf(o_.out, "inputs of all %zu stations changed during the exchange\n", Plant().size());
    return true;
}

bool DpMasterSession::ReadDpv1()
{
    const PlantStation* pa = nullptr;
    for (const PlantStation& s : Plant()) {
        if (s.pa)
            pa = &s;
    }
    if (!pa)
        return true;
    // A class-2 connection: no MAC addresses (S_Len and D_Len 2), APIs and SCLs 0.
    std::vector<UCHAR> initiate(20, 0);
    initiate[0] = pa->address;
    initiate[4] = static_cast<UCHAR>(4000 & 0xFF);
    initiate[5] = static_cast<UCHAR>(4000 >> 8);
    initiate[6] = 1;
    initiate[13] = 2;
    initiate[15] = 2;
    Block con;
    if (!Call("DP_INITIATE", LAYER_DP, DP_INITIATE, initiate, &con, kDpv1Ref))
        return false;
    const UCHAR maxLength = con.data.size() > 3 ? con.data[3] : 0;
    const UCHAR length = std::min<UCHAR>(kPaTagLength, maxLength);
    const bool read = Call("DP_READ", LAYER_DP, DP_READ, {0, kPaTagSlot, kPaTagIndex, length}, &con, kDpv1Ref);
    // The connection is closed whether or not the read worked; an abort has no confirmation.
    const bool aborted = Send("DP_ABORT", LAYER_DP, DP_ABORT, {0, 0}, kDpv1Ref);
    if (!read || !aborted)
        return false;
    if (con.data.size() < 6 || con.data.size() < 6u + con.data[5])
        return Fail("DP_READ", "confirmation of " + std::to_string(con.data.size()) + " bytes is too short");
    std::string text(con.data.begin() + 6, con.data.begin() + 6 + con.data[5]);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    std::fprintf(o_.out, "DPV1 read from station %u, slot %u index %u (%u bytes): tag \"%s\"\n", pa->address, kPaTagSlot,
                 kPaTagIndex, con.data[5], text.c_str());
    return true;
}

bool DpMasterSession::StopMaster()
{
    // STOP, OFFLINE, then the master leaves the DP layer.
    bool ok = Call("DP_ACT_PARAM_LOC (STOP)", LAYER_DP, DP_ACT_PARAM_LOC, {0, kMasterArea, kStop, 0}) &&
              Call("DP_ACT_PARAM_LOC (OFFLINE)", LAYER_DP, DP_ACT_PARAM_LOC, {0, kMasterArea, kOffline, 0}) &&
              Call("DP_EXIT_MASTER", LAYER_DP, DP_EXIT_MASTER, {});
    if (ok)
        std::fprintf(o_.out, "DP master stopped\n");
    return ok;
}

} // namespace demo
