#include "Kravel/Kravel32/tests/BoardServer.h"

#include "ControlPanel/BoardRecord.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Drivers/HardwareDriver/DriverEntry.h"
#include "Platform/Base/Status.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Win32/Registry.h"
#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/ClassicLayout.h"
#include "Simulation/Boards/ProtocolFirmware.h"
#include "Simulation/Boards/RequestBlocks.h"
#include "Simulation/Drivers/Nesbor.h"
#include "Simulation/Gateway/Gateway.h"
#include "Simulation/Machine/Machine.h"
#include "Simulation/Segment/Segment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace kravel::testing {
namespace {

namespace nesbor = sim::drivers::nesbor;

// A DP master of the segment that is not a board of this machine.
constexpr UCHAR kOtherMaster = 2;

// ---- The double ----

class DoubleBoardServer : public BoardServer {
public:
    explicit DoubleBoardServer(bool confirms) : confirms_(confirms) {}

    std::string Name() const override { return "Double"; }

    void Start() override
    {
        ASSERT_EQ(v5double::Load(), STATUS_SUCCESS);
        ASSERT_EQ(nesbor::Load(), STATUS_SUCCESS);
    }

    void Stop() override
    {
        plat::kernel::UnloadDriver(sim::drivers::kNesborService);
        v5double::Unload();
    }

    void AddBoard(UCHAR board, ULONG typeId, ULONG operationMode) override
    {
        ASSERT_TRUE(olvane::testing::DeclareBoard(board, typeId, operationMode));
        ASSERT_EQ(v5double::AddBoard(board, operationMode), STATUS_SUCCESS);
        ASSERT_EQ(nesbor::ServeBoard(board), STATUS_SUCCESS);
        v5double::SetEcho(board, confirms_, true);
    }

    Bytes LastRequest(UCHAR board) override
    {
        const std::vector<Bytes> writes = v5double::ServiceWrites(board);
        return writes.empty() ? Bytes{} : writes.back();
    }

    void Indicate(UCHAR board, const Bytes& block) override { v5double::QueueServiceBlock(board, block); }

    void SetControllerResponsive(UCHAR board, bool responsive) override
    {
        v5double::SetServiceWriteStatus(board, responsive ? STATUS_SUCCESS : IfErrorStatus(E_IF_NO_CNTRL_RES));
    }

    void SetBoardInfo(UCHAR board, const std::string& text) override { v5double::SetBoardInfo(board, text); }

    void AddDpSlave(UCHAR board, const DpSlave&, const Bytes& inputs) override
    {
        v5double::SetProcessImage(board, inputs);
    }

    Bytes SlaveOutputs(UCHAR board, UCHAR) override
    {
        const std::vector<DpDataWrite> writes = v5double::DpDataWrites(board);
        return writes.empty() ? Bytes{} : writes.back().bytes;
    }

    DpsExchange ExchangeWithDpSlave(UCHAR board, const DpSlave&, const Bytes& outputs) override
    {
        constexpr UCHAR kState = 0x38;
        v5double::SetDpsOutput(board, outputs, kState);
        const std::vector<Bytes> inputs = v5double::DpsInputWrites(board);
        return {kState, inputs.empty() ? Bytes{} : inputs.back()};
    }

private:
    const bool confirms_;
};

// ---- The real driver ----

std::string Hex(const Bytes& bytes)
{
    std::string text;
    char part[4];
    for (UCHAR b : bytes) {
        std::snprintf(part, sizeof part, "%s%02x", text.empty() ? "" : ",", b);
        text += part;
    }
    return text;
}

// Another DP master on the segment exchanges data with the board's DP slave.
BoardServer::DpsExchange ExchangeAsOtherMaster(sim::segment::Segment& bus, const DpSlave& slave, const Bytes& outputs)
{
    if (!bus.MasterParameters(kOtherMaster)) {
        EXPECT_TRUE(bus.AttachMaster({.ownAddress = kOtherMaster}));
    }
    EXPECT_EQ(bus.SetParameters(kOtherMaster, slave.station, sim::boards::Prm(slave.ident)),
              sim::segment::LinkStatus::Ok);
    EXPECT_EQ(bus.CheckConfig(kOtherMaster, slave.station, slave.config), sim::segment::LinkStatus::Ok);
    const sim::segment::DpReply reply = bus.DataExchange(kOtherMaster, slave.station, outputs);
    EXPECT_EQ(reply.status, sim::segment::LinkStatus::Ok);
    return {sim::boards::svc::dps::kFlagReadable | sim::boards::svc::dps::kFlagNew, reply.data};
}

class TavlonBoardServer : public BoardServer {
public:
    std::string Name() const override { return "Tavlon"; }

    void Start() override
    {
        StartMachine();
        ASSERT_EQ(plat::kernel::LoadBuiltinDriver(u"Tavlon", tavlon::TavlonDriverEntry), STATUS_SUCCESS);
        loaded_ = true;
        ASSERT_TRUE(plat::kernel::WaitForIdle());
    }

    void StartMachine()
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        RegCloseKey(key);
        machine_ = std::make_unique<sim::machine::Machine>();
        ASSERT_EQ(machine_->StartOutsideDrivers(true), STATUS_SUCCESS);
    }

    void Stop() override
    {
        plat::kernel::WaitForIdle();
        if (loaded_) {
            EXPECT_EQ(plat::kernel::UnloadDriver(u"Tavlon"), plat::kernel::UnloadResult::Unloaded);
        }
        loaded_ = false;
        machine_.reset();
        boards_.clear();
    }

    // A PCI board with the classic firmware on a segment of its own; the
    // driver takes the first free key of its type, so boards are added in
    // number order.
    void AddBoard(UCHAR board, ULONG typeId, ULONG operationMode) override
    {
        ASSERT_EQ(typeId, TYPE_KOLMAPCI) << "the server places PCI boards";
        ASSERT_TRUE(olvane::testing::DeclareBoard(board, typeId, operationMode));
        const size_t before = machine_->BoardCount();
        std::string error;
        ASSERT_TRUE(machine_->Load("pci serial=" + std::to_string(100 + board) + " eeprom=0x0303", &error)) << error;
        Slot slot{before, std::make_shared<sim::segment::Segment>()};
        Firmware(slot).Update([&](sim::boards::ClassicFirmwareSpec& s) { s.segment = slot.bus; });
        boards_[board] = slot;
        ASSERT_EQ(machine_->PlugIn(slot.index), STATUS_SUCCESS);
        ASSERT_TRUE(plat::kernel::WaitForIdle());
        ASSERT_EQ(nesbor::ServeBoard(board), STATUS_SUCCESS);
    }

    // The request area keeps the last request the driver placed there.
    Bytes LastRequest(UCHAR board) override
    {
        sim::boards::Controller& controller = Controller(board);
        std::lock_guard lock(controller.Mutex());
        const auto status = Firmware(boards_.at(board)).Status();
        if (!status || status->requests == 0)
            return {};
        plat::kernel::sim::MemoryWindow& dpram = controller.Dpram();
        const size_t length = dpram.Read16(dpram::HDR_REQ_DATA_LENGTH);
        Bytes block(SERVICE_DESCR_SIZE + std::min(length, sim::boards::classic::kAreaSize));
        dpram.ReadBytes(sim::boards::classic::kRequestHeader, block.data(), SERVICE_DESCR_SIZE);
        dpram.ReadBytes(sim::boards::classic::kRequestData, block.data() + SERVICE_DESCR_SIZE,
                        block.size() - SERVICE_DESCR_SIZE);
        return block;
    }

    void Indicate(UCHAR board, const Bytes& block) override
    {
        ASSERT_GE(block.size(), SERVICE_DESCR_SIZE);
        sim::boards::svc::Block b;
        std::memcpy(&b.header, block.data(), SERVICE_DESCR_SIZE);
        b.data.assign(block.begin() + SERVICE_DESCR_SIZE, block.end());
        ASSERT_TRUE(Firmware(boards_.at(board)).InjectBlock(b));
    }

    void SetControllerResponsive(UCHAR board, bool responsive) override
    {
        Firmware(boards_.at(board)).UpdateFaults([responsive](sim::boards::EngineFaults& f) { f.silent = !responsive; });
    }

    void SetBoardInfo(UCHAR board, const std::string& text) override
    {
        Firmware(boards_.at(board)).Update([&text](sim::boards::ClassicFirmwareSpec& s) { s.boardInfo = text; });
    }

    void AddDpSlave(UCHAR board, const DpSlave& slave, const Bytes& inputs) override
    {
        char ident[8];
        std::snprintf(ident, sizeof ident, "0x%04x", slave.ident);
        const std::string line =
            std::to_string(slave.station) + " dp ident=" + ident + " cfg=" + Hex(slave.config);
        sim::segment::Segment& bus = *boards_.at(board).bus;
        std::string why;
        ASSERT_TRUE(bus.Load(line, &why)) << why;
        ASSERT_TRUE(bus.SetInputs(slave.station, inputs));
    }

    Bytes SlaveOutputs(UCHAR board, UCHAR station) override
    {
        const auto snapshot = boards_.at(board).bus->Snapshot(station);
        return snapshot ? snapshot->outputs : Bytes{};
    }

    DpsExchange ExchangeWithDpSlave(UCHAR board, const DpSlave& slave, const Bytes& outputs) override
    {
        return ExchangeAsOtherMaster(*boards_.at(board).bus, slave, outputs);
    }

protected:
    struct Slot {
        size_t index = 0;
        std::shared_ptr<sim::segment::Segment> bus;
    };

    sim::boards::ClassicFirmware& Firmware(const Slot& slot)
    {
        return *machine_->Board(slot.index).Channel(0).Classic();
    }
    sim::boards::Controller& Controller(UCHAR board) { return machine_->Board(boards_.at(board).index).Channel(0); }

    std::unique_ptr<sim::machine::Machine> machine_;
    std::map<UCHAR, Slot> boards_;
    bool loaded_ = false;
};

// ---- The real drivers with DP-master boards run by the V6 driver ----

// DP-master boards are PCI boards in operation mode 1 with the protocol
// firmware: the V6 driver runs them and the V5 driver forwards the
// application's requests to it. Boards of other modes are classic boards as
// in TavlonBoardServer. What only a classic controller shows (its request
// area, its silence, its information text, injected blocks) is not offered
// for a forwarded board.
class ForwardedBoardServer : public TavlonBoardServer {
public:
    explicit ForwardedBoardServer(std::string ristelModule) : ristelModule_(std::move(ristelModule)) {}
    std::string Name() const override { return "Forwarded"; }

    void Start() override
    {
        StartMachine();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Ristel\\Parameters", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        RegCloseKey(key);
        ASSERT_EQ(plat::kernel::LoadDriver(ristelModule_, u"Ristel"), STATUS_SUCCESS);
        ristelLoaded_ = true;
        ASSERT_EQ(plat::kernel::LoadBuiltinDriver(u"Tavlon", tavlon::TavlonDriverEntry), STATUS_SUCCESS);
        loaded_ = true;
        ASSERT_TRUE(plat::kernel::WaitForIdle());
    }

    // Tavlon goes first (it holds the V6 devices), then Ristel, then the machine.
    void Stop() override
    {
        plat::kernel::WaitForIdle();
        if (loaded_) {
            EXPECT_EQ(plat::kernel::UnloadDriver(u"Tavlon"), plat::kernel::UnloadResult::Unloaded);
        }
        loaded_ = false;
        if (ristelLoaded_) {
            EXPECT_EQ(plat::kernel::UnloadDriver(u"Ristel"), plat::kernel::UnloadResult::Unloaded);
        }
        ristelLoaded_ = false;
        TavlonBoardServer::Stop();
    }

    void AddBoard(UCHAR board, ULONG typeId, ULONG operationMode) override
    {
        if (operationMode != OPERATION_MODE_DP_MASTER) {
            TavlonBoardServer::AddBoard(board, typeId, operationMode);
            return;
        }
        ASSERT_EQ(typeId, TYPE_KOLMAPCI) << "the server places PCI boards";
        ASSERT_TRUE(olvane::testing::DeclareBoard(board, typeId, OPERATION_MODE_RISTEL_MASTER));
        const size_t before = machine_->BoardCount();
        std::string error;
        ASSERT_TRUE(machine_->Load("pci mode=1 serial=" + std::to_string(100 + board), &error)) << error;
        Slot slot{before, std::make_shared<sim::segment::Segment>()};
        machine_->Board(slot.index).Channel(0).Protocol()->Update(
            [&](sim::boards::ProtocolFirmwareSpec& s) { s.segment = slot.bus; });
        boards_[board] = slot;
        forwarded_.insert(board);
        ASSERT_EQ(machine_->PlugIn(slot.index), STATUS_SUCCESS);
        ASSERT_TRUE(plat::kernel::WaitForIdle());
        ASSERT_EQ(nesbor::ServeBoard(board), STATUS_SUCCESS);
    }

    Bytes LastRequest(UCHAR board) override
    {
        ClassicOnly(board);
        return TavlonBoardServer::LastRequest(board);
    }
    void Indicate(UCHAR board, const Bytes& block) override
    {
        ClassicOnly(board);
        TavlonBoardServer::Indicate(board, block);
    }
    void SetControllerResponsive(UCHAR board, bool responsive) override
    {
        ClassicOnly(board);
        TavlonBoardServer::SetControllerResponsive(board, responsive);
    }
    void SetBoardInfo(UCHAR board, const std::string& text) override
    {
        ClassicOnly(board);
        TavlonBoardServer::SetBoardInfo(board, text);
    }

private:
    void ClassicOnly(UCHAR board) const
    {
        ASSERT_FALSE(forwarded_.count(board)) << "board " << int{board} << " is run by the V6 driver";
    }

    std::string ristelModule_;
    std::set<UCHAR> forwarded_;
    bool ristelLoaded_ = false;
};

// ---- The real driver with gateway boards ----

class GatewayBoardServer : public BoardServer {
public:
    std::string Name() const override { return "Gateway"; }

    void Start() override
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        RegCloseKey(key);
        machine_ = std::make_unique<sim::machine::Machine>();
        ASSERT_EQ(machine_->StartOutsideDrivers(true), STATUS_SUCCESS);
    }

    void Stop() override
    {
        Unload();
        gateways_.clear();
        machine_.reset();
    }

    // A gateway of its own at 10.0.0.<board + 1>, its one node in the mode's
    // firmware. The driver creates gateway boards when it loads, so it
    // loads again with each board.
    void AddBoard(UCHAR board, ULONG typeId, ULONG operationMode) override
    {
        ASSERT_EQ(typeId, TYPE_KOLMAPCI) << "the server places a gateway board where a PCI board is asked for";
        const std::string address = "10.0.0." + std::to_string(board + 1);
        olvane::BoardRecord record = olvane::MakeGatewayRecord(board, SUBTYPE_KOLMAGATE_ETH, operationMode,
                                                               std::u16string(address.begin(), address.end()), 0);
        ASSERT_TRUE(olvane::testing::DeclareBoard(record));
        sim::gateway::NodeSpec node;
        node.firmwareText = operationMode == OPERATION_MODE_DP_SLAVE ? "PROFIBUS FIRMWARE DPS V5.10"
                                                                      : "PROFIBUS FIRMWARE DP/FMS V5.21";
        node.segment = std::make_shared<sim::segment::Segment>();
        auto gateway = std::make_unique<sim::gateway::Gateway>(sim::gateway::GatewaySpec{.nodes = {node}});
        gateway->Remap(0x0A000000u + board + 1);
        gateways_[board] = std::move(gateway);
        Unload();
        ASSERT_EQ(plat::kernel::LoadBuiltinDriver(u"Tavlon", tavlon::TavlonDriverEntry), STATUS_SUCCESS);
        loaded_ = true;
        ASSERT_TRUE(plat::kernel::WaitForIdle());
        ASSERT_EQ(nesbor::ServeBoard(board), STATUS_SUCCESS);
    }

    // The last block the gateway passed on to its node.
    Bytes LastRequest(UCHAR board) override
    {
        const std::vector<sim::gateway::RequestRecord> requests = gateways_.at(board)->Requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->handle == "WS" && it->command == "write" && it->parameters.size() >= 3)
                return it->parameters[2];
        return {};
    }

    void Indicate(UCHAR board, const Bytes& block) override
    {
        ASSERT_GE(block.size(), SERVICE_DESCR_SIZE);
        sim::boards::svc::Block b;
        std::memcpy(&b.header, block.data(), SERVICE_DESCR_SIZE);
        b.data.assign(block.begin() + SERVICE_DESCR_SIZE, block.end());
        sim::gateway::Gateway& g = *gateways_.at(board);
        std::lock_guard lock(g.Lock());
        g.Node(0).Engine().InjectBlock(b);
    }

    void SetControllerResponsive(UCHAR board, bool responsive) override
    {
        sim::gateway::Gateway& g = *gateways_.at(board);
        std::lock_guard lock(g.Lock());
        g.Node(0).Faults().Update([responsive](sim::boards::EngineFaults& f) { f.silent = !responsive; });
    }

    void SetBoardInfo(UCHAR board, const std::string& text) override
    {
        sim::gateway::Gateway& g = *gateways_.at(board);
        std::lock_guard lock(g.Lock());
        g.Node(0).SetBoardInfo(text);
    }

    void AddDpSlave(UCHAR board, const DpSlave& slave, const Bytes& inputs) override
    {
        char ident[8];
        std::snprintf(ident, sizeof ident, "0x%04x", slave.ident);
        const std::string line = std::to_string(slave.station) + " dp ident=" + ident + " cfg=" + Hex(slave.config);
        std::string why;
        ASSERT_TRUE(Bus(board).Load(line, &why)) << why;
        ASSERT_TRUE(Bus(board).SetInputs(slave.station, inputs));
    }

    Bytes SlaveOutputs(UCHAR board, UCHAR station) override
    {
        const auto snapshot = Bus(board).Snapshot(station);
        return snapshot ? snapshot->outputs : Bytes{};
    }

    DpsExchange ExchangeWithDpSlave(UCHAR board, const DpSlave& slave, const Bytes& outputs) override
    {
        return ExchangeAsOtherMaster(Bus(board), slave, outputs);
    }

private:
    sim::segment::Segment& Bus(UCHAR board)
    {
        sim::gateway::Gateway& g = *gateways_.at(board);
        std::lock_guard lock(g.Lock());
        return g.Node(0).Bus();
    }
    void Unload()
    {
        plat::kernel::WaitForIdle();
        if (loaded_) {
            EXPECT_EQ(plat::kernel::UnloadDriver(u"Tavlon"), plat::kernel::UnloadResult::Unloaded);
        }
        loaded_ = false;
    }

    std::unique_ptr<sim::machine::Machine> machine_;
    std::map<UCHAR, std::unique_ptr<sim::gateway::Gateway>> gateways_;
    bool loaded_ = false;
};

} // namespace

std::shared_ptr<BoardServer> GatewayServer() { return std::make_shared<GatewayBoardServer>(); }

std::shared_ptr<BoardServer> DoubleServer() { return std::make_shared<DoubleBoardServer>(false); }

std::shared_ptr<BoardServer> TavlonServer() { return std::make_shared<TavlonBoardServer>(); }

std::shared_ptr<BoardServer> ForwardedServer(const std::string& ristelModule)
{
    return std::make_shared<ForwardedBoardServer>(ristelModule);
}

// The double confirms every service here, as a board does; the gateway
// server runs the same scenarios on gateway boards.
std::vector<std::shared_ptr<BoardServer>> BoardServers()
{
    return {std::make_shared<DoubleBoardServer>(true), TavlonServer(), GatewayServer()};
}

} // namespace kravel::testing
