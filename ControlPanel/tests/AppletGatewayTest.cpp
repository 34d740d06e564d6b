// The applet with gateways: a gateway board probed through the V5 driver's
// gateway client and the simulated gateway, and a scan that declares the
// gateways of the gateway list and keeps those that answer.
#include "ControlPanel/GatewayNodes.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "ControlPanel/testing/RefreshResponder.h"
#include "ControlPanel/tests/AppletMachine.h"

#include "Platform/Base/Clock.h"
#include "Platform/Base/Format.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Gateway/Gateway.h"

#include <chrono>
#include <memory>

namespace {

using namespace olvane;
namespace fixture = olvane::testing;
namespace rawreg = plat::testing::rawreg;

constexpr uint32_t kLoopback = 0x7F000001;   // 127.0.0.1
constexpr WCHAR kGatewayList[] = u"SOFTWARE\\Corvane\\Profibus\\Olvane";

class AppletGatewayTest : public olvane::testing::AppletMachineTest {
protected:
    void TearDown() override
    {
        AppletMachineTest::TearDown();
        gateway_.reset();
    }
    // A gateway of `nodes` nodes at 127.0.0.1.
    void StartGateway(size_t nodes)
    {
        sim::gateway::GatewaySpec spec;
        spec.nodes.assign(nodes, sim::gateway::NodeSpec{});
        gateway_ = std::make_unique<sim::gateway::Gateway>(std::move(spec));
        gateway_->Remap(kLoopback);
    }
    static std::u16string Row(CKolmaNode& node, std::u16string_view name)
    {
        PropertyList rows;
        std::u16string status, title;
        node.Describe(rows, status, title);
        for (const PropertyRow& row : rows)
            if (row.name == name)
                return row.value;
        return u"<no row>";
    }

    std::unique_ptr<sim::gateway::Gateway> gateway_;
};

struct ProbeCase {
    const char* name;
    size_t gatewayNodes;
    DWORD remoteBoardNumber;
    DWORD state;
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class GatewayProbeTest : public AppletGatewayTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(GatewayProbeTest, AGatewayBoardIsProbedThroughItsNode)
{
    const ProbeCase& c = GetParam();
    StartGateway(c.gatewayNodes);
    ASSERT_TRUE(fixture::DeclareBoard(
        MakeGatewayRecord(0, SUBTYPE_KOLMAGATE_ETH, OPERATION_MODE_DP_FMS_MASTER, u"127.0.0.1", c.remoteBoardNumber)));
    StartDrivers();
    App().LoadAllNodes();
    ASSERT_NE(App().Node(0), nullptr);
    App().ProbeAllNodes();
    CKolmaNode& node = *App().Node(0);
    EXPECT_EQ(node.GetState(), c.state);
    EXPECT_EQ(Row(node, u"IP-Address"), u"127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(Cases, GatewayProbeTest,
                         ::testing::Values(ProbeCase{"FirstNode", 1, 0, NODE_STATE_CHECKED},
                                           ProbeCase{"SecondNode", 2, 1, NODE_STATE_CHECKED},
                                           ProbeCase{"NodeTheGatewayLacks", 1, 3, NODE_STATE_FAILED}),
                         plat::testing::CaseName());

TEST_F(AppletGatewayTest, AScanDeclaresTheListedGatewaysAndKeepsThoseThatAnswer)
{
    StartGateway(2);
    // Two buses of the gateway, and a product the applet does not know,
    // which ends the list.
    rawreg::SetDword(kGatewayList, u"Entries", 3);
    const std::pair<DWORD, DWORD> entries[] = {{0x1101, 0}, {0x1101, 1}, {0x4711, 0}};
    for (DWORD i = 0; i < 3; ++i) {
        const std::u16string key = std::u16string(kGatewayList) + u"\\" + plat::Format(u"%u", i).text;
        rawreg::CreateKey(key);
        rawreg::SetDword(key, u"Type", entries[i].first);
        rawreg::SetString(key, u"IpAddr", u"127.0.0.1");
        rawreg::SetDword(key, u"Bus", entries[i].second);
    }
    StartDrivers();

    ProgressText status;
    fixture::RefreshResponder(App()).RunUntilEnded(App().StartScan(status));
    EXPECT_EQ(App().WorkerResult(), 1);
    const auto table = fixture::TableOf(App());
    ASSERT_EQ(table.size(), 2u);
    for (const auto& entry : table) {
        EXPECT_EQ(entry.typeId, TYPE_KOLMAGATE);
        EXPECT_EQ(entry.state, NODE_STATE_CHECKED) << entry.slot;
    }
    auto* second = dynamic_cast<CKolmaGate*>(App().Node(table[1].slot));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Record().remoteBoardNumber, 1u);
    EXPECT_EQ(second->Record().ipAddress, u"127.0.0.1");
}

} // namespace
