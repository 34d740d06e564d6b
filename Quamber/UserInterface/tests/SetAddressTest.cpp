// The set-address control on the test frame: its GUI parameters, the
// checks of its two edits, the rule of who may set an address, the result
// in the state box and the drop rules of its edits. Its business logic is
// the DTM object's channel behind the fake gate (not running here: the
// board tests set real addresses).
#include "Quamber/UserInterface/AxSetAddress.h"

#include "Platform/Ui/Ole.h"
#include "Quamber/Communication/Channel.h"
#include "Quamber/Core/tests/DataSetSupport.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/UserInterface/tests/ControlHost.h"

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

namespace {

using namespace coretest;
using Host = axtest::ControlHost<CaxSetAddress>;

// Each test gets a new data set, a CcChannel initialised on that data set's gate, and the
// set-address control hosted on the test frame with that channel as its business logic.
class SetAddress : public DataSetTest {
protected:
    void SetUp() override
    {
        // Runs before the base SetUp so that every window made afterwards uses the offscreen
        // platform.
        plat::ui::testing::UseOffscreenPlatform();
        DataSetTest::SetUp();
        NewDataSet();
        channel_ = CcChannel::Create();
        channel_->Initialize(Gate());
        // The channel reaches the control through IQuamberChannel4.
        host_ = std::make_unique<Host>(QuamberGUISetAddress, frame_.Get(), environment_,
                                       static_cast<IQuamberChannel4*>(channel_.Get()));
    }
    void TearDown() override
    {
        // The host goes first, while the channel it was given is still referenced; then the
        // channel; then the data set.
        host_.reset();
        channel_ = nullptr;
        DataSetTest::TearDown();
    }
    // The multi-line state box reads its line breaks back as line feeds.
    std::u16string State() { return host_->Text(IDC_SETADDRESS_STATE); }

    CcChannelPtr channel_;
    std::unique_ptr<Host> host_;
};

TEST_F(SetAddress, TheLiveListsParametersFillTheOldAddressAndFocusTheNew)
{
    // Open takes the GUI parameters as name=value lines: old fills the old edit, and focus names
    // the item to focus.
    ASSERT_NO_FATAL_FAILURE(host_->Open(u"old=5\nfocus=new"));
    EXPECT_EQ(host_->Text(IDC_SETADDRESS_OLD), u"5");
    EXPECT_EQ(host_->Text(IDC_SETADDRESS_NEW), u"");
    EXPECT_TRUE(host_->Focused(IDC_SETADDRESS_NEW));
    EXPECT_EQ(host_->Text(IDC_SETADDRESS_OLD_LABEL), u"Old Address:");
    EXPECT_EQ(host_->Text(IDC_SETADDRESS_SET), u"Set");
    EXPECT_TRUE(host_->Enabled(IDC_SETADDRESS_SET));
}

TEST_F(SetAddress, AFocusNameIsComparedWithoutCaseAndBlanks)
{
    // The values come with blanks around them: new shows 12 once trimmed, and " SET " still finds
    // the Set button.
    ASSERT_NO_FATAL_FAILURE(host_->Open(u"old=5\nnew= 12 \nfocus= SET "));
    EXPECT_EQ(host_->Text(IDC_SETADDRESS_NEW), u"12");
    EXPECT_TRUE(host_->Focused(IDC_SETADDRESS_SET));
}

// One invalid input: the two edit texts, the message expected in both the message box and the
// state box, and the ID expected to have focus.
struct InputCase {
    const char* name;
    const char* oldText;
    const char* newText;
    const char16_t* message;
    int focus;
};
// Lets gtest print only the case name when a case fails.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class SetAddressInput : public SetAddress, public ::testing::WithParamInterface<InputCase> {};

// The first bad field is reported: a message box, the field focused, and
// the state box shows the failure text with the same error text.
TEST_P(SetAddressInput, ShowsTheFieldsErrorAndFocusesIt)
{
    const InputCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(host_->Open());
    host_->Type(IDC_SETADDRESS_OLD, c.oldText);
    host_->Type(IDC_SETADDRESS_NEW, c.newText);
    ASSERT_TRUE(host_->Click(IDC_SETADDRESS_SET));

    // Exactly one message box per click, shown through the gate.
    ASSERT_EQ(host_->gate->messages.size(), 1u);
    EXPECT_EQ(host_->gate->messages[0].title, u"Set Station Address");
    EXPECT_EQ(host_->gate->messages[0].message, c.message);
    EXPECT_TRUE(host_->Focused(c.focus));
    // The state box holds the fixed failure line, a line feed, then the same text as the message
    // box.
    EXPECT_EQ(State(), std::u16string(u"The station address could not be set.\n") + c.message);
}

// The range is 0 to 126, so 127 and -1 fail the range check, while empty and 5a fail as
// non-numbers; with both edits empty only the old edit is reported, so it is checked first.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetAddressInput,
    ::testing::Values(
        InputCase{"EmptyOld", "", "7", u"Old Address: please enter a decimal number.", IDC_SETADDRESS_OLD},
        InputCase{"Old127", "127", "7", u"Old Address: please enter a number from 0 to 126.", IDC_SETADDRESS_OLD},
        InputCase{"OldMinusOneIsOutOfRange", "-1", "7", u"Old Address: please enter a number from 0 to 126.",
                  IDC_SETADDRESS_OLD},
        InputCase{"OldWithLetters", "5a", "7", u"Old Address: please enter a decimal number.", IDC_SETADDRESS_OLD},
        InputCase{"OldCheckedFirst", "", "", u"Old Address: please enter a decimal number.", IDC_SETADDRESS_OLD},
        InputCase{"EmptyNew", "5", "", u"New Address: please enter a decimal number.", IDC_SETADDRESS_NEW},
        InputCase{"New200", "5", "200", u"New Address: please enter a number from 0 to 126.", IDC_SETADDRESS_NEW}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

// Gate state and user role to script, with nullopt for one left unset; reason is the line expected
// after the failure line.
struct RefusalCase {
    const char* name;
    std::optional<LONG> state;
    std::optional<LONG> role;
    const char16_t* reason;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SetAddressRefusal : public SetAddress, public ::testing::WithParamInterface<RefusalCase> {};

// Only an online DTM and a user whose role may change addresses reach the
// channel; the reason shows in the state box, no message box.
TEST_P(SetAddressRefusal, RefusesWithoutAskingTheChannel)
{
    const RefusalCase& c = GetParam();
    // Scripted before Open, so the control sees these values from the start.
    host_->gate->state = c.state;
    host_->gate->userRole = c.role;
    ASSERT_NO_FATAL_FAILURE(host_->Open(u"old=5\nnew=7"));
    ASSERT_TRUE(host_->Click(IDC_SETADDRESS_SET));
    // Refusals use the state box only.
    EXPECT_TRUE(host_->gate->messages.empty());
    EXPECT_EQ(State(), std::u16string(u"The station address could not be set.\n") + c.reason);
}

// Two cases refuse for the role and two for the state, each pair including the value left unset;
// the numbers go to the gate as they stand.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetAddressRefusal,
    ::testing::Values(RefusalCase{"Observer", 8, 1, u"Your user role does not permit setting station addresses."},
                      RefusalCase{"RoleUnknown", 8, std::nullopt,
                                  u"Your user role does not permit setting station addresses."},
                      RefusalCase{"Offline", 4, 2, u"The DTM is not online."},
                      RefusalCase{"StateUnknown", std::nullopt, 3, u"The DTM is not online."}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(SetAddress, AChannelThatRefusesShowsItsTextInTheStateBoxOnly)
{
    ASSERT_NO_FATAL_FAILURE(host_->Open(u"old=5\nnew=7"));
    ASSERT_TRUE(host_->Click(IDC_SETADDRESS_SET));   // the channel is not running
    EXPECT_TRUE(host_->gate->messages.empty());
    // Only the prefix is checked, since the channel's own text follows it; on failure, the whole
    // state is streamed as UTF-8.
    EXPECT_EQ(State().rfind(u"The station address could not be set.", 0), 0u) << plat::Utf16ToUtf8(State());
}

TEST_F(SetAddress, CompleteShowsSuccessAloneOrFailureWithTheDescription)
{
    ASSERT_NO_FATAL_FAILURE(host_->Open());
    EXPECT_EQ(host_->control->Complete(nullptr, S_OK, nullptr), S_OK);
    // Settle lets the control's update reach the state box before it is read.
    host_->Settle();
    EXPECT_EQ(State(), u"The station address was set.");

    const CCmComPtr<IErrorInfo> info =
        FCreateErrorInfo(u"Quamber", IQuamberChannel::Iid, new CCmError(E_FAIL, u"No answer."));
    // From the event thread, as the channel answers.
    Host::FromEventThread([&] { EXPECT_EQ(host_->control->Complete(nullptr, E_FAIL, info), S_OK); });
    host_->Settle();
    // The error info's description becomes the second line.
    EXPECT_EQ(State(), u"The station address could not be set.\nNo answer.");
}

// The edit to drop on, the dropped text, and whether that edit should take it.
struct DropCase {
    const char* name;
    int edit;
    const char16_t* text;
    bool accepted;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class SetAddressDrop : public SetAddress, public ::testing::WithParamInterface<DropCase> {};

TEST_P(SetAddressDrop, EachEditTakesItsOwnKey)
{
    const DropCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(host_->Open());
    const HWND edit = host_->Item(c.edit);
    // An offer of copy or move is answered with copy alone when the text is accepted.
    EXPECT_EQ(host_->control->DoQueryDrop(edit, 0, 0, 0, c.text, DROPEFFECT_COPY | DROPEFFECT_MOVE),
              c.accepted ? DROPEFFECT_COPY : DROPEFFECT_NONE);
    // An offer of move alone is refused even for an accepted key.
    EXPECT_EQ(host_->control->DoQueryDrop(edit, 0, 0, 0, c.text, DROPEFFECT_MOVE), DROPEFFECT_NONE);
    if (c.accepted) {
        // The value after the equals sign lands in the edit.
        host_->control->DoDrop(edit, 0, 0, 0, c.text);
        EXPECT_EQ(host_->Text(c.edit), u"9");
    } else {
        // Forcing a refused drop throws and leaves the edit empty.
        EXPECT_THROW(host_->control->DoDrop(edit, 0, 0, 0, c.text), CCmException);
        EXPECT_EQ(host_->Text(c.edit), u"");
    }
}

// The old edit takes only the live list's key and the new edit only the edit addresses' key; each
// key is tried on both edits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetAddressDrop,
    ::testing::Values(DropCase{"LiveListOnOld", IDC_SETADDRESS_OLD, u"Quamber.LiveList.Device.Address=9", true},
                      DropCase{"LiveListOnNew", IDC_SETADDRESS_NEW, u"Quamber.LiveList.Device.Address=9", false},
                      DropCase{"EditAddressesOnNew", IDC_SETADDRESS_NEW, u"Quamber.EditAddresses.Device.Address=9",
                               true},
                      DropCase{"EditAddressesOnOld", IDC_SETADDRESS_OLD, u"Quamber.EditAddresses.Device.Address=9",
                               false}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST_F(SetAddress, Screenshot)
{
    ASSERT_NO_FATAL_FAILURE(host_->Open(u"old=5\nnew=7"));
    // A failure result fills the state box, so the screenshot shows it.
    host_->control->ShowResult(E_FAIL, u"A station already answers at the new address.");
    EXPECT_TRUE(host_->Grab("set-address.png"));
    // An empty list means the layout check found nothing wrong.
    EXPECT_EQ(plat::ui::testing::LayoutFaults(host_->window), std::vector<std::string>{});
}

} // namespace
