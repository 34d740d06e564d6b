// The query-address dialog end to end: the frame adds a device DTM below
// the DTM object's channel, opens the dialog, and OK writes the address
// into the device's parameters; the master and duplicate questions, typed
// errors, refusals and drops.
#include "Quamber/UserInterface/AxQueryAddress.h"

#include "Platform/Testing/TestNames.h"
#include "Quamber/Communication/Channel.h"
#include "Quamber/UserInterface/AxDragDrop.h"
#include "Quamber/UserInterface/tests/AddressControlsHost.h"

#include <gtest/gtest.h>

namespace {

using coretest::Dtm;
using plat::com::ComPtr;

// System tag of the child the frame adds. The dialog must report it back from GetSystemTag.
constexpr const char16_t* kNewChild = u"Slave_New";

// Initialised must run before OpenDialog. It adds the devices, sets the master and announces the
// new child through OnAddChild; the first test shows that this sends one OpenActiveXControlRequest
// with functionId 8.
class QueryAddress : public axtest::AddressControlsTest {
protected:
    // Other children at 0 (tag "Pump") and 1 (no tag), master 2, the new
    // child at 3 (its own address does not count as used).
    Dtm& Initialised()
    {
        AddDevice(u"Slave_0", u"Pump", 0, u"Pump Device");
        AddDevice(u"Slave_1", u"", 1, u"Valve Device");
        Dtm& d = Reach(DTM_STATE_INITIALIZED);
        SetMasterAddress(d, 2);
        newChild_ = AddDevice(kNewChild, u"New", 3);
        // Announcing the child on the channel is what makes the frame request the dialog.
        EXPECT_EQ(d.gate->GetChannel()->OnAddChild(coretest::Text(kNewChild)), S_OK);
        return d;
    }
    HWND Field() const { return GetDlgItem(window_, IDC_QUERYADDRESS_ADDRESS); }
    // Uses ASSERT inside a void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop when
    // no window opened.
    void OpenDialog(Dtm& d)
    {
        dialog_ = Open<CaxQueryAddress>(d, 8);
        window_ = dialog_ ? dialog_->m_hWnd : nullptr;
        ASSERT_NE(window_, nullptr);
        // Clearing the log here means later counts of SetParameters and OnFunctionChanged see only
        // what the dialog did.
        log_.Clear();
    }
    std::u16string NewChildParameters() const { return newChild_->Parameters(); }

    // Kept so tests can make the child refuse and read back its parameters.
    ComPtr<fdtframe::FakeDeviceDtm> newChild_;
    CComObject<CaxQueryAddress>* dialog_ = nullptr;
    HWND window_ = nullptr;
};

TEST_F(QueryAddress, ANewChildIsAskedForTheLowestFreeAddressAndOkWritesIt)
{
    Dtm& d = Initialised();
    const auto requests = log_.CallsOf("OpenActiveXControlRequest");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].xml.find(u"functionId=\"8\""), std::u16string::npos);

    ASSERT_NO_FATAL_FAILURE(OpenDialog(d));
    EXPECT_EQ(std::u16string(dialog_->GetSystemTag().c_str()), kNewChild);
    // Addresses 0 and 1 belong to the other children and 2 to the master. The child's own 3 is not
    // counted as used, so 3 is proposed.
    EXPECT_EQ(Text(Field()), u"3");
    EXPECT_EQ(Text(GetDlgItem(window_, IDC_QUERYADDRESS_ADDRESS_LABEL)), u"Station Address:");
    EXPECT_EQ(Text(GetDlgItem(window_, IDC_QUERYADDRESS_DESCRIPTION)),
              u"Please enter a station address for the added child device.");
    EXPECT_TRUE(plat::ui::testing::GrabWindowPng(window_, plat::ui::testing::ScreenshotDirectory() /
                                                              "query-address.png"));
    EXPECT_EQ(plat::ui::testing::LayoutFaults(window_), std::vector<std::string>{});

    // 7 is free, so no question is asked: OK writes it once and requests one close.
    ASSERT_TRUE(plat::ui::testing::Type(window_, IDC_QUERYADDRESS_ADDRESS, "7"));
    ASSERT_TRUE(plat::ui::testing::Click(window_, IDOK));
    EXPECT_NE(NewChildParameters().find(u"busAddress=\"7\""), std::u16string::npos);
    EXPECT_EQ(log_.Count("SetParameters"), 1u);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(CloseRequests(), 1u);
}

TEST_F(QueryAddress, CancelClosesWithoutWriting)
{
    Dtm& d = Initialised();
    ASSERT_NO_FATAL_FAILURE(OpenDialog(d));
    ASSERT_TRUE(plat::ui::testing::Click(window_, IDCANCEL));
    EXPECT_EQ(CloseRequests(), 1u);
    EXPECT_EQ(log_.Count("SetParameters"), 0u);
}

TEST_F(QueryAddress, WithEveryAddressTakenTheFieldStaysEmpty)
{
    // Children fill 0 to 125 and the master takes 126, leaving nothing from 0 to 126. The new
    // child gets -1, so it has no address of its own to propose.
    for (int address = 0; address < 126; ++address) {
        const std::u16string tag = plat::Utf8ToUtf16("Slave_" + std::to_string(address));
        AddDevice(tag, tag, address);
    }
    Dtm& d = Reach(DTM_STATE_INITIALIZED);
    SetMasterAddress(d, 126);
    newChild_ = AddDevice(kNewChild, u"New", -1);
    ASSERT_EQ(d.gate->GetChannel()->OnAddChild(coretest::Text(kNewChild)), S_OK);
    ASSERT_NO_FATAL_FAILURE(OpenDialog(d));
    EXPECT_EQ(Text(Field()), u"");
}

// OK with a typed text: the questions asked, whether the address was
// written, and whether the dialog stayed open.
struct OkCase {
    const char* name;
    const char* typed;
    bool answerYes;
    std::vector<std::u16string> messages;   // texts shown, in order
    const char16_t* written;                 // busAddress written; null: nothing
    // Makes the child refuse the write. The refusal message is shown and the dialog stays open
    // even though written names the address tried.
    bool refusingChild = false;
};
void PrintTo(const OkCase& c, std::ostream* os) { *os << c.name; }

class QueryAddressOk : public QueryAddress, public ::testing::WithParamInterface<OkCase> {};

TEST_P(QueryAddressOk, AsksChecksAndWrites)
{
    const OkCase& c = GetParam();
    Dtm& d = Initialised();
    ASSERT_NO_FATAL_FAILURE(OpenDialog(d));
    newChild_->SetRefusing(c.refusingChild);
    AnswerQuestions(c.answerYes);
    ASSERT_TRUE(plat::ui::testing::Type(window_, IDC_QUERYADDRESS_ADDRESS, c.typed));
    ASSERT_TRUE(plat::ui::testing::Click(window_, IDOK));

    std::vector<std::u16string> texts;
    for (const axtest::FrameMessage& m : Messages()) {
        EXPECT_EQ(m.title, u"Station Address");
        texts.push_back(m.text);
    }
    EXPECT_EQ(texts, c.messages);
    // When nothing was written, or the child refused, the child must still hold the address 3 it
    // was added with.
    if (c.written && !c.refusingChild)
        EXPECT_NE(NewChildParameters().find(std::u16string(u"busAddress=\"") + c.written + u"\""),
                  std::u16string::npos);
    else
        EXPECT_NE(NewChildParameters().find(u"busAddress=\"3\""), std::u16string::npos);
    // The dialog requests a close only after a write that the child accepted.
    const bool closes = c.written && !c.refusingChild;
    EXPECT_EQ(CloseRequests(), closes ? 1u : 0u);
    // A change sequence that was opened was ended (the frame hears of it).
    EXPECT_EQ(log_.Count("OnFunctionChanged"), log_.Count("SetParameters"));
    if (!closes) {
        // A dialog left open keeps the typed text, so it can be corrected.
        EXPECT_EQ(Text(Field()), plat::Utf8ToUtf16(c.typed));
    }
}

const std::u16string kMasterQuestion = u"The master uses this station address. Use it all the same?";

// "2" is the master's address, and "0" and "1" belong to the other children. The duplicate
// question names the device and, when it has one, its tag in parentheses. 127 falls outside 0 to
// 126, and "" and "4a" are not decimal numbers. A No answer writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryAddressOk,
    ::testing::Values(
        OkCase{"MasterAnsweredNo", "2", false, {kMasterQuestion}, nullptr},
        OkCase{"MasterAnsweredYes", "2", true, {kMasterQuestion}, u"2"},
        OkCase{"DuplicateNamedWithItsTag", "0", false,
               {u"Pump Device (Pump) already has this station address. Use it all the same?"}, nullptr},
        OkCase{"DuplicateWithoutTagByNameAlone", "1", true,
               {u"Valve Device already has this station address. Use it all the same?"}, u"1"},
        OkCase{"OwnAddressIsNoDuplicate", "3", true, {}, u"3"},
        OkCase{"Broadcast", "127", true, {u"The station address must be from 0 to 126."}, nullptr},
        OkCase{"Empty", "", true, {u"Please enter the station address as a decimal number."}, nullptr},
        OkCase{"NotANumber", "4a", true, {u"Please enter the station address as a decimal number."}, nullptr},
        OkCase{"RefusedByTheChild", "9", true, {u"The device refused the station address."}, u"9", true}),
    plat::testing::CaseName());

TEST_F(QueryAddress, ALiveListAddressDropsIntoTheFieldAndNothingElseDoes)
{
    Dtm& d = Initialised();
    ASSERT_NO_FATAL_FAILURE(OpenDialog(d));
    // Turns a thrown CCmException into its code, so acceptance (the effect returned) and refusal
    // (E_FAIL) both compare as one DWORD.
    auto drop = [&](const char16_t* text, DWORD effect) {
        auto data = ComPtr<IDataObject>::Adopt(new CaxDataObject(text));
        try {
            return dialog_->Drop(Field(), data.Get(), 0, 0, 0, effect);
        } catch (const CCmException& e) {
            return static_cast<DWORD>(e.GetCode());
        }
    };
    EXPECT_EQ(drop(u"Quamber.LiveList.Device.Address=12", DROPEFFECT_COPY), DROPEFFECT_COPY);
    EXPECT_EQ(Text(Field()), u"12");
    // Text from another source, or the move effect, is refused, and the field keeps the 12 from
    // the accepted drop.
    EXPECT_EQ(drop(u"Quamber.EditAddresses.Device.Address=5", DROPEFFECT_COPY), static_cast<DWORD>(E_FAIL));
    EXPECT_EQ(drop(u"Quamber.LiveList.Device.Address=5", DROPEFFECT_MOVE), static_cast<DWORD>(E_FAIL));
    EXPECT_EQ(Text(Field()), u"12");
}

} // namespace
