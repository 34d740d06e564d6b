// The I/O manager's reading of the boards' registry keys, its process-wide
// instance and its automation properties. No driver: the channels are only
// made, not run.
#include "Quamber/Communication/IoManager.h"

#include "Include/BoardRegistry.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/Registry.h"
#include "Quamber/Framework/CmBstr.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// One board key's values; absent ones are not written.
struct BoardKey {
    // Subkey name that the manager reads as the board number: "0" gives board 0, while "first" and
    // "256" give no channel.
    std::u16string name;
    std::optional<DWORD> operationMode;
    std::optional<DWORD> isDpMaster;
    std::optional<std::u16string> symbolicLinkName;
    // Type and type id default to a PCI board so that a key is accepted. The cases that reset
    // either one expect the board to be skipped.
    std::optional<std::u16string> type = u"PCI";
    std::optional<DWORD> typeId = TYPE_KOLMAPCI;
    std::optional<std::u16string> gatewayName;
};

// Tests the manager against board keys written into a temporary system root. Each test writes its
// keys first and only then starts a manager.
class IoManagerTest : public plat::testing::SystemRootTest {
protected:
    void TearDown() override
    {
        // Tests that never start a manager leave it null. Shutdown clears the process-wide
        // instance, which the next test expects to find empty.
        if (manager_)
            manager_->Shutdown();
        manager_ = nullptr;
        SystemRootTest::TearDown();
    }

    // Writes HKLM\root\name and only the values that are set. ASSERT_EQ in a void helper only
    // returns from it on failure, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
    // typeIdName lets the Windows 9x case store the type id under "BoardType" instead.
    static void Write(const BoardKey& board, const char16_t* root = IO_BOARDS_KEY,
                      const char16_t* typeIdName = BoardValue::TypeId)
    {
        HKEY key = nullptr;
        const std::u16string path = std::u16string(root) + u"\\" + board.name;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  0);
        auto dword = [&](const char16_t* name, const std::optional<DWORD>& value) {
            if (value)
                RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value), sizeof *value);
        };
        auto text = [&](const char16_t* name, const std::optional<std::u16string>& value) {
            // The size counts the terminating null: "PCI" is (3 + 1) * 2 = 8 bytes.
            if (value)
                RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                               DWORD((value->size() + 1) * sizeof(char16_t)));
        };
        dword(BoardValue::OperationMode, board.operationMode);
        dword(u"IsDPMaster", board.isDpMaster);
        text(BoardValue::SymbolicLinkName, board.symbolicLinkName);
        text(BoardValue::Type, board.type);
        dword(typeIdName, board.typeId);
        text(BoardValue::KolmaGateName, board.gatewayName);
        RegCloseKey(key);
    }

    // Startup reads the boards and publishes the process-wide instance. Keys must be written
    // before this call.
    void Start()
    {
        manager_ = new CioManager;
        manager_->Startup();
    }

    // "number name typeid gateway" per channel.
    std::vector<std::string> Channels()
    {
        std::vector<std::string> out;
        const CioManager::ChannelArray channels = manager_->GetChannels();
        for (ULONG i = 0; i < channels.GetCount(); ++i) {
            CioChannel& c = *channels.GetAt(LONG(i));
            const CCmString name = c.GetBoardName();
            const CCmString gateway = c.GetGatewayName();
            // An empty gateway name leaves a trailing space, as in "0 Node0 64 ".
            out.push_back(std::to_string(c.GetBoardNumber()) + " " +
                          std::string(name.c_str(), name.c_str() + name.GetLength()) + " " +
                          std::to_string(c.GetBoardTypeId()) + " " +
                          std::string(gateway.c_str(), gateway.c_str() + gateway.GetLength()));
        }
        return out;
    }

    CCmRef<CioManager> manager_;
};

struct BoardCase {
    const char* name;
    BoardKey key;
    std::vector<std::string> channels;
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class IoManagerBoardTest : public IoManagerTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(IoManagerBoardTest, ReadsTheBoardKey)
{
    ASSERT_NO_FATAL_FAILURE(Write(GetParam().key));
    Start();
    EXPECT_EQ(Channels(), GetParam().channels);
}

// The link name is "Node" plus the key name, e.g. "4" gives "Node4". The DefaultName case removes
// this value and still expects "Node4" from the manager.
BoardKey Mode(std::u16string name, DWORD mode)
{
    BoardKey k;
    k.name = std::move(name);
    k.operationMode = mode;
    k.symbolicLinkName = u"Node" + k.name;
    return k;
}

// Takes the key by value, applies one change to the copy and returns it, so each case edits its
// own key.
template <class F>
BoardKey With(BoardKey k, F change)
{
    change(k);
    return k;
}

// Modes 0, 1, 5 and 6 give a channel; modes 2, 3, 4 and 7 do not. A present IsDPMaster decides
// either way, and without a mode or that flag there is no channel. A gateway type id carries the
// gateway name into the channel.
INSTANTIATE_TEST_SUITE_P(
    Boards, IoManagerBoardTest,
    ::testing::Values(
        BoardCase{"DpFmsMaster", Mode(u"0", 0), {"0 Node0 64 "}},
        BoardCase{"MasterOfTheV6Driver", Mode(u"1", 1), {"1 Node1 64 "}},
        BoardCase{"DpSlave", Mode(u"2", 2), {}},
        BoardCase{"Analyzer", Mode(u"3", 3), {}},
        BoardCase{"FmsMaster", Mode(u"4", 4), {}},
        BoardCase{"DpMaster", Mode(u"5", 5), {"5 Node5 64 "}},
        BoardCase{"PaMaster", Mode(u"6", 6), {"6 Node6 64 "}},
        BoardCase{"UnknownMode", Mode(u"7", 7), {}},
        BoardCase{"NoModeNoFlag", With(Mode(u"1", 0), [](BoardKey& k) { k.operationMode.reset(); }), {}},
        BoardCase{"IsDpMasterZeroOverridesTheMode", With(Mode(u"1", 0), [](BoardKey& k) { k.isDpMaster = 0; }), {}},
        BoardCase{"IsDpMasterOverridesAnAnalyzer", With(Mode(u"1", 3), [](BoardKey& k) { k.isDpMaster = 1; }),
                  {"1 Node1 64 "}},
        BoardCase{"DefaultName", With(Mode(u"4", 5), [](BoardKey& k) { k.symbolicLinkName.reset(); }),
                  {"4 Node4 64 "}},
        BoardCase{"NoTypeSkipsTheBoard", With(Mode(u"1", 5), [](BoardKey& k) { k.type.reset(); }), {}},
        BoardCase{"NoTypeIdSkipsTheBoard", With(Mode(u"1", 5), [](BoardKey& k) { k.typeId.reset(); }), {}},
        BoardCase{"Gateway",
                  With(Mode(u"2", 5),
                       [](BoardKey& k) {
                           k.typeId = TYPE_KOLMAGATE;
                           k.gatewayName = u"gate-7";
                       }),
                  {"2 Node2 128 gate-7"}},
        BoardCase{"NameThatIsNoNumber", Mode(u"first", 5), {}},
        BoardCase{"NumberBeyondTheBoards", Mode(u"256", 5), {}}),
    plat::testing::CaseName());

// The analyzer in mode 3 is skipped, so board 2 becomes the second channel at index 1.
TEST_F(IoManagerTest, ThreeBoardsGiveTwoChannelsInEnumerationOrder)
{
    ASSERT_NO_FATAL_FAILURE(Write(Mode(u"0", 0)));
    ASSERT_NO_FATAL_FAILURE(Write(Mode(u"1", 3)));
    ASSERT_NO_FATAL_FAILURE(Write(Mode(u"2", 6)));
    Start();
    EXPECT_EQ(Channels(), (std::vector<std::string>{"0 Node0 64 ", "2 Node2 64 "}));
    // The data set's default board comes from these names, in this order.
    const CCmArray<CCmString> names = manager_->GetBoardNames();
    ASSERT_EQ(names.GetCount(), 2u);
    EXPECT_EQ(std::u16string(names.GetAt(0).c_str()), u"Node0");
    EXPECT_EQ(std::u16string(names.GetAt(1).c_str()), u"Node2");
    // FDT channels find their board's I/O channel among these.
    const CCmArray<CCmRef<IdtmIoChannel>> channels = manager_->GetIoChannels();
    ASSERT_EQ(channels.GetCount(), 2u);
    EXPECT_EQ(std::u16string(channels.GetAt(1)->GetBoardName().c_str()), u"Node2");

    // Through the automation interface, index 1 is the same channel that GetChannels gives.
    ULONG count = 0;
    ASSERT_EQ(manager_->get_IOChannelCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
    IQuamberIOChannel* channel = nullptr;
    ASSERT_EQ(manager_->get_IOChannel(1, &channel), S_OK);
    LONG number = -1;
    EXPECT_EQ(channel->get_BoardNumber(&number), S_OK);
    EXPECT_EQ(number, 2);
    BSTR name = nullptr;
    EXPECT_EQ(channel->get_BoardName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), u"Node2");
    SysFreeString(name);
    ULONG typeId = 0;
    EXPECT_EQ(channel->get_BoardTypeId(&typeId), S_OK);
    EXPECT_EQ(typeId, TYPE_KOLMAPCI);
    BSTR gateway = nullptr;
    EXPECT_EQ(channel->get_KolmagateAddress(&gateway), S_OK);
    ASSERT_NE(gateway, nullptr);
    EXPECT_EQ(std::u16string(gateway), u"");
    SysFreeString(gateway);
    // A null out-pointer is refused with E_POINTER instead of being written.
    EXPECT_EQ(channel->get_BoardNumber(nullptr), E_POINTER);
    channel->Release();

    // The out-pointer starts out non-null, so the check after the call shows that a failing call
    // clears it. Index 2 is past the two channels.
    channel = reinterpret_cast<IQuamberIOChannel*>(1);
    EXPECT_EQ(manager_->get_IOChannel(2, &channel), E_INVALIDARG);
    EXPECT_EQ(channel, nullptr);
    EXPECT_EQ(manager_->get_IOChannelCount(nullptr), E_POINTER);
}

TEST_F(IoManagerTest, WithoutTheDriverKeyThereAreNoChannels)
{
    Start();
    // The count starts at 7, so 0 shows the call really wrote it.
    ULONG count = 7;
    ASSERT_EQ(manager_->get_IOChannelCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

// With isDpMaster set to 1, a board in mode 0 is accepted through the flag.
TEST_F(IoManagerTest, TheWindows9xKeyNamesTheTypeBoardType)
{
    BoardKey board = Mode(u"3", 0);
    board.isDpMaster = 1;
    ASSERT_NO_FATAL_FAILURE(Write(board, IO_BOARDS_KEY_9X, u"BoardType"));
    manager_ = new CioManager;
    // Reads the boards directly without Startup. With true, the keys are found under
    // IO_BOARDS_KEY_9X with the type id value named "BoardType".
    manager_->ReadBoards(true);
    EXPECT_EQ(Channels(), (std::vector<std::string>{"3 Node3 64 "}));
}

TEST_F(IoManagerTest, TheInstanceLivesFromStartupToShutdown)
{
    EXPECT_FALSE(CioManager::GetInstance());
    ASSERT_NO_FATAL_FAILURE(Write(Mode(u"0", 5)));
    Start();
    EXPECT_EQ(CioManager::GetInstance().Get(), manager_.Get());
    // A copy taken before Shutdown keeps its channels; Shutdown empties only the manager's own
    // array.
    const CioManager::ChannelArray kept = manager_->GetChannels();
    manager_->Shutdown();
    EXPECT_FALSE(CioManager::GetInstance());
    EXPECT_EQ(manager_->GetChannels().GetCount(), 0u);
    EXPECT_EQ(kept.GetCount(), 1u) << "a copy taken before keeps its channels";
    // A second start reads the boards afresh.
    manager_->Startup();
    EXPECT_EQ(manager_->GetChannels().GetCount(), 1u);
}

TEST_F(IoManagerTest, AnswersItsAutomationInterfaces)
{
    Start();
    IUnknown* unknown = nullptr;
    // The manager answers IQuamberIOManager and error info for it, but not the channel interface.
    ASSERT_EQ(manager_->QueryInterface(IQuamberIOManager::Iid, reinterpret_cast<void**>(&unknown)), S_OK);
    unknown->Release();
    ISupportErrorInfo* info = nullptr;
    ASSERT_EQ(manager_->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IQuamberIOManager::Iid), S_OK);
    info->Release();
    EXPECT_EQ(manager_->QueryInterface(IQuamberIOChannel::Iid, reinterpret_cast<void**>(&unknown)), E_NOINTERFACE);
}

} // namespace
