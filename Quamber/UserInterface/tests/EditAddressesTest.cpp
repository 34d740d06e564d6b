// The edit-addresses control end to end: the device DTMs below the DTM
// object's channel listed with their addresses and what is wrong with them,
// new addresses typed or dropped per row, and Apply checking, asking and
// writing them in one change sequence, then reading them back.
#include "Quamber/UserInterface/AxEditAddresses.h"

#include "Platform/Testing/TestNames.h"
#include "Quamber/UserInterface/AxDragDrop.h"
#include "Quamber/UserInterface/tests/AddressControlsHost.h"

#include <gtest/gtest.h>

namespace {

using coretest::Dtm;
using plat::com::ComPtr;
using Rows = std::vector<std::vector<std::string>>;

// A user document with the observer level, used instead of coretest::kUserDocument to show that
// Apply is refused.
const std::u16string kObserver =
    u"<FDT xmlns='x-schema:FDTUserInformationSchema.xml'><FDTUserInformation projectName='Plant' "
    u"userName='Viewer' userLevel='observer'/></FDT>";

class EditAddresses : public axtest::AddressControlsTest {
protected:
    // Children with these addresses (below 0: none), tags "Tag<n>", master 2.
    Dtm& WithChildren(const std::vector<int>& addresses, const std::u16string& user = coretest::kUserDocument)
    {
        // Child n (from 1) is "Slave_<n>" with tag "Tag<n>", and devices_ keeps the children in
        // row order, so devices_[i] is row i+1.
        for (size_t i = 0; i < addresses.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            devices_.push_back(AddDevice(plat::Utf8ToUtf16("Slave_" + n), plat::Utf8ToUtf16("Tag" + n), addresses[i]));
        }
        // The DTM is created only after its children are added. Master address 2 is why an address
        // of 2 is reported as the master's.
        Dtm& d = Create();
        EXPECT_EQ(d.persist->InitNew(), S_OK);
        Configure(d, user);
        SetMasterAddress(d, 2);
        return d;
    }
    void OpenControl(Dtm& d)
    {
        control_ = Open<CaxEditAddresses>(d, 3);
        window_ = control_ ? control_->m_hWnd : nullptr;
        ASSERT_NE(window_, nullptr);
        // Clearing the log makes the SetParameters and OnFunctionChanged counts cover only what
        // happens after the control opens.
        log_.Clear();
    }
    HWND Item(int id) const { return GetDlgItem(window_, id); }
    // Each row's cell texts, in column order.
    Rows ListRows() const { return plat::ui::testing::ReadListRows(Item(IDC_EDITADDRESSES_LIST)); }
    // The state field's lines, each ended by "\r\n" (the layer's multi-line
    // edit gives its line ends back as "\n").
    std::u16string State() const
    {
        // Drops every '\r' and turns each '\n' into "\r\n", so "a\r\nb\n" and "a\nb\n" both come
        // out as "a\r\nb\r\n".
        std::u16string lines;
        for (char16_t c : Text(Item(IDC_EDITADDRESSES_STATE)))
            if (c == u'\n')
                lines += u"\r\n";
            else if (c != u'\r')
                lines += c;
        return lines;
    }
    bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
    void Select(int row) { ASSERT_TRUE(plat::ui::testing::ClickListRow(Item(IDC_EDITADDRESSES_LIST), row)); }
    // The row is selected first so that the typed text goes to that row's new address.
    void TypeFor(int row, const char* text)
    {
        Select(row);
        ASSERT_TRUE(plat::ui::testing::Type(window_, IDC_EDITADDRESSES_ADDRESS, text));
    }
    void Apply() { ASSERT_TRUE(plat::ui::testing::Click(window_, IDC_EDITADDRESSES_APPLY)); }
    std::u16string Parameters(size_t child) const { return devices_[child]->Parameters(); }
    // For 5 this gives busAddress="5", which is looked for in a child's parameters.
    static std::u16string BusAddress(int address)
    {
        return plat::Utf8ToUtf16("busAddress=\"" + std::to_string(address) + "\"");
    }

    std::vector<ComPtr<fdtframe::FakeDeviceDtm>> devices_;
    CComObject<CaxEditAddresses>* control_ = nullptr;
    HWND window_ = nullptr;
};

// Lines expected for children {5, 5, 200}: 200 lies outside 0 to 126, and 5 is shared by two rows.
const std::u16string kRow3Invalid = u"Row 3: the device's station address is not from 0 to 126.\r\n";
const std::u16string kDuplicate5 = u"Station address 5 is used by more than one device.\r\n";

// Rows 1 and 2 are set to 5 (" 5" with its leading space is taken as 5), which raises the sharing
// question. Row 3's device ignores the write and keeps 200, which brings the summary message and a
// "did not take" line. All three writes share one change sequence.
TEST_F(EditAddresses, ListsTheChildrenAndWritesTypedAddressesAfterOneQuestion)
{
    Dtm& d = WithChildren({5, 5, 200});
    devices_[2]->SetIgnoring(true);   // keeps its old address
    ASSERT_NO_FATAL_FAILURE(OpenControl(d));

    EXPECT_EQ(plat::ui::testing::ReadListColumns(Item(IDC_EDITADDRESSES_LIST)),
              (std::vector<std::string>{"No.", "Tag", "Device", "Version", "Vendor", "Address"}));
    EXPECT_EQ(ListRows(), (Rows{{"1", "Tag1", "Fake Device", "1.0", "Corvane", "5"},
                                {"2", "Tag2", "Fake Device", "1.0", "Corvane", "5"},
                                {"3", "Tag3", "Fake Device", "1.0", "Corvane", "200"}}));
    // Invalid-address lines come before duplicate-address lines.
    EXPECT_EQ(State(), kRow3Invalid + kDuplicate5);
    EXPECT_EQ(Text(Item(IDC_EDITADDRESSES_ADDRESS)), u"5");   // row 1 is selected
    EXPECT_EQ(Text(Item(IDC_EDITADDRESSES_ADDRESS_LABEL)), u"New Address:");
    EXPECT_FALSE(Enabled(IDC_EDITADDRESSES_APPLY));
    EXPECT_TRUE(plat::ui::testing::GrabWindowPng(window_, plat::ui::testing::ScreenshotDirectory() /
                                                              "edit-addresses.png"));
    EXPECT_EQ(plat::ui::testing::LayoutFaults(window_), std::vector<std::string>{});

    // Selecting shows the row's address without marking it; typing marks it.
    Select(2);
    EXPECT_EQ(Text(Item(IDC_EDITADDRESSES_ADDRESS)), u"200");
    EXPECT_EQ(ListRows()[2][0], "3");
    ASSERT_NO_FATAL_FAILURE(TypeFor(2, "9"));
    // " *" marks a modified row, and the Address column already shows the typed value before
    // Apply.
    EXPECT_EQ(ListRows()[2][0], "3 *");
    EXPECT_EQ(ListRows()[2][5], "9");
    EXPECT_TRUE(Enabled(IDC_EDITADDRESSES_APPLY));
    ASSERT_NO_FATAL_FAILURE(TypeFor(0, "5"));
    ASSERT_NO_FATAL_FAILURE(TypeFor(1, " 5"));

    AnswerQuestions(true);
    Apply();
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].title, u"Edit Station Addresses");
    EXPECT_EQ(messages[0].text, u"Rows 1,2 would share station address 5.\r\n\r\nApply the addresses anyway?");
    EXPECT_EQ(messages[1].text, u"Not every address could be applied; the state field tells why.");
    EXPECT_EQ(log_.Count("SetParameters"), 3u);
    // One change sequence: the frame hears of changed functions once.
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 1u);
    EXPECT_NE(Parameters(0).find(BusAddress(5)), std::u16string::npos);
    EXPECT_NE(Parameters(1).find(BusAddress(5)), std::u16string::npos);
    EXPECT_NE(Parameters(2).find(BusAddress(200)), std::u16string::npos);
    // After Apply the marks are gone and the rows show the addresses read back from the children,
    // not the typed ones.
    EXPECT_EQ(ListRows(), (Rows{{"1", "Tag1", "Fake Device", "1.0", "Corvane", "5"},
                                {"2", "Tag2", "Fake Device", "1.0", "Corvane", "5"},
                                {"3", "Tag3", "Fake Device", "1.0", "Corvane", "200"}}));
    EXPECT_EQ(State(), u"Row 3: the device did not take the new address.\r\n" + kRow3Invalid + kDuplicate5);
    EXPECT_FALSE(Enabled(IDC_EDITADDRESSES_APPLY));
}

// Declining the question writes nothing: only the question is shown, and the rows stay marked with
// Apply still enabled.
TEST_F(EditAddresses, AnsweringNoWritesNothingAndKeepsTheRowsModified)
{
    Dtm& d = WithChildren({5, 5, 200});
    ASSERT_NO_FATAL_FAILURE(OpenControl(d));
    ASSERT_NO_FATAL_FAILURE(TypeFor(0, "5"));
    ASSERT_NO_FATAL_FAILURE(TypeFor(1, "5"));
    AnswerQuestions(false);
    Apply();
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(log_.Count("SetParameters"), 0u);
    EXPECT_EQ(ListRows()[0][0], "1 *");
    EXPECT_EQ(ListRows()[1][0], "2 *");
    EXPECT_TRUE(Enabled(IDC_EDITADDRESSES_APPLY));
}

// The observer's Apply is refused with one message before any write, and the row keeps its mark.
TEST_F(EditAddresses, AnObserverMayNotApply)
{
    Dtm& d = WithChildren({5, 6}, kObserver);
    ASSERT_NO_FATAL_FAILURE(OpenControl(d));
    ASSERT_NO_FATAL_FAILURE(TypeFor(0, "7"));
    Apply();
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, u"Your user role may not change station addresses.");
    EXPECT_EQ(log_.Count("SetParameters"), 0u);
    EXPECT_EQ(ListRows()[0][0], "1 *");
}

// ---- the state field ----

struct StateCase {
    const char* name;
    std::vector<int> addresses;   // below 0: no address
    // The child at this index gets SetFailure(E_ACCESSDENIED) before the control opens.
    int unreadable;               // child whose information fails, or -1
    std::u16string state;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class EditAddressesState : public EditAddresses, public ::testing::WithParamInterface<StateCase> {};

// The state field is filled from the children's current addresses when the control opens.
TEST_P(EditAddressesState, TellsWhatIsWrongWithTheCurrentAddresses)
{
    const StateCase& c = GetParam();
    Dtm& d = WithChildren(c.addresses);
    if (c.unreadable >= 0)
        devices_[static_cast<size_t>(c.unreadable)]->SetFailure(E_ACCESSDENIED);
    ASSERT_NO_FATAL_FAILURE(OpenControl(d));
    EXPECT_EQ(State(), c.state);
}

// In MasterAddress, row 2's address equals the master address 2 set by WithChildren; with no
// children the state field stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditAddressesState,
    ::testing::Values(
        StateCase{"NoChildren", {}, -1, u""},
        StateCase{"AllValid", {5, 6, 7}, -1, u"All station addresses are valid.\r\n"},
        StateCase{"InvalidDuplicateAndWithoutAddress", {5, 5, 200, -1}, -1,
                  kRow3Invalid + kDuplicate5 + u"Devices without a station address: 1.\r\n"},
        StateCase{"MasterAddress", {5, 2}, -1, u"Row 2: the device has the master's station address.\r\n"},
        StateCase{"Unreadable", {5, 6}, 1, u"Row 2: the device's information could not be read.\r\n"}),
    plat::testing::CaseName());

// With no rows the address field is disabled and empty, and Apply stays disabled.
TEST_F(EditAddresses, WithoutChildrenNothingCanBeEdited)
{
    Dtm& d = WithChildren({});
    ASSERT_NO_FATAL_FAILURE(OpenControl(d));
    EXPECT_TRUE(ListRows().empty());
    EXPECT_FALSE(Enabled(IDC_EDITADDRESSES_ADDRESS));
    EXPECT_EQ(Text(Item(IDC_EDITADDRESSES_ADDRESS)), u"");
    EXPECT_FALSE(Enabled(IDC_EDITADDRESSES_APPLY));
    EXPECT_EQ(plat::ui::testing::LayoutFaults(window_), std::vector<std::string>{});   // all columns shown
}

TEST_F(EditAddresses, AnUnreadableChildShowsQuestionMarksAndTypingForItEnablesNothing)
{
    Dtm& d = WithChildren({5, 6});
    devices_[1]->SetFailure(E_ACCESSDENIED);
    ASSERT_NO_FATAL_FAILURE(OpenControl(d));
    EXPECT_EQ(ListRows()[1], (std::vector<std::string>{"2", "???", "???", "???", "???", "???"}));
    ASSERT_NO_FATAL_FAILURE(TypeFor(1, "9"));
    EXPECT_EQ(ListRows()[1][0], "2");
    EXPECT_FALSE(Enabled(IDC_EDITADDRESSES_APPLY));
}

// ---- Apply ----

struct ApplyCase {
    const char* name;
    std::vector<int> addresses;
    // Rows are 0-based and are typed in order, so a later entry for the same row replaces the
    // earlier text.
    std::vector<std::pair<int, const char*>> typed;   // row, text
    std::u16string question;                          // empty: none asked
    std::vector<int> after;                           // the children's addresses afterwards
    std::u16string stateText{};                       // a row's state line expected, or empty
    bool summary = false;                             // the errors message shown
};
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class EditAddressesApply : public EditAddresses, public ::testing::WithParamInterface<ApplyCase> {};

// Expected messages come in a fixed order, the question first and then the summary, and no other
// message may appear; each child's address afterwards is looked for in its parameters.
TEST_P(EditAddressesApply, ChecksAsksAndWrites)
{
    const ApplyCase& c = GetParam();
    Dtm& d = WithChildren(c.addresses);
    ASSERT_NO_FATAL_FAILURE(OpenControl(d));
    for (const auto& [row, text] : c.typed)
        ASSERT_NO_FATAL_FAILURE(TypeFor(row, text));
    AnswerQuestions(true);
    Apply();

    const auto messages = Messages();
    size_t next = 0;
    if (!c.question.empty()) {
        ASSERT_GT(messages.size(), next);
        EXPECT_EQ(messages[next++].text, c.question + u"\r\n\r\nApply the addresses anyway?");
    }
    if (c.summary) {
        ASSERT_GT(messages.size(), next);
        EXPECT_EQ(messages[next++].text, u"Not every address could be applied; the state field tells why.");
    }
    EXPECT_EQ(messages.size(), next);
    for (size_t i = 0; i < c.after.size(); ++i)
        EXPECT_NE(Parameters(i).find(BusAddress(c.after[i])), std::u16string::npos) << "child " << i + 1;
    if (!c.stateText.empty()) {
        EXPECT_NE(State().find(c.stateText), std::u16string::npos) << plat::Utf16ToUtf8(State());
    }
    // Every write in one change sequence, ended.
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 1u);
}

// A question is asked only when a changed row collides: it names every row involved, unchanged
// ones included, while rows that share an address but are unchanged ask nothing. An invalid or
// non-numeric row is skipped, the other rows are still written, and the summary is shown.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditAddressesApply,
    ::testing::Values(
        ApplyCase{"NoCollision", {5, 6}, {{0, "7"}}, u"", {7, 6}, u"All station addresses are valid."},
        ApplyCase{"MasterAddress", {5, 6}, {{0, "2"}}, u"Station address 2 is the master's (rows 1).", {2, 6}},
        ApplyCase{"AddressOfAnUnchangedRow", {5, 6}, {{0, "6"}}, u"Rows 1,2 would share station address 6.",
                  {6, 6}},
        ApplyCase{"UnchangedRowsSharingAskNothing", {5, 5, 9}, {{2, "7"}}, u"", {5, 5, 7}},
        ApplyCase{"BroadcastIsNotWrittenTheOthersAre",
                  {5, 6},
                  {{0, "127"}, {1, "8"}},
                  u"",
                  {5, 8},
                  u"Row 1: the address cannot be applied. The address must be from 0 to 126.",
                  true},
        ApplyCase{"NotANumber", {5}, {{0, "x"}}, u"", {5},
                  u"Row 1: the address cannot be applied. The address is not a decimal number.", true},
        ApplyCase{"ClearedFieldDropsTheChange", {5, 6}, {{0, "9"}, {0, ""}}, u"", {5, 6},
                  u"All station addresses are valid."}),
    plat::testing::CaseName());

// The refusing child's row keeps its mark and gets the reason in the state field, while row 2's 8
// is still written.
TEST_F(EditAddresses, AChildThatRefusesTheWriteStaysModifiedWithTheReason)
{
    Dtm& d = WithChildren({5, 6});
    devices_[0]->SetRefusing(true);
    ASSERT_NO_FATAL_FAILURE(OpenControl(d));
    ASSERT_NO_FATAL_FAILURE(TypeFor(0, "7"));
    ASSERT_NO_FATAL_FAILURE(TypeFor(1, "8"));
    Apply();
    EXPECT_NE(State().find(u"Row 1: the address cannot be applied. The device refused the address."),
              std::u16string::npos);
    EXPECT_EQ(ListRows()[0][0], "1 *");
    EXPECT_NE(Parameters(1).find(BusAddress(8)), std::u16string::npos);
    EXPECT_EQ(Messages().size(), 1u);
}

// ---- drops on the list ----

TEST_F(EditAddresses, ALiveListAddressDroppedOnARowBecomesItsNewAddress)
{
    Dtm& d = WithChildren({5, 6, 7});
    ASSERT_NO_FATAL_FAILURE(OpenControl(d));
    const HWND list = Item(IDC_EDITADDRESSES_LIST);
    // A point on row 2, in screen coordinates.
    auto pointOn = [&](int wanted) {
        // Scans the list's client area at x=20 from y=0 to 399 until LVM_HITTEST reports the
        // wanted item, then returns that point in screen coordinates; {-1,-1} means no such row
        // was hit.
        for (LONG y = 0; y < 400; ++y) {
            LVHITTESTINFO hit{};
            hit.pt = POINT{20, y};
            if (static_cast<int>(SendMessageW(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit))) == wanted) {
                POINT at = hit.pt;
                ClientToScreen(list, &at);
                return at;
            }
        }
        return POINT{-1, -1};
    };
    const POINT row2 = pointOn(1);
    ASSERT_GE(row2.y, 0);
    // Enters and drops with the same data, point and effect. A CCmException from either call is
    // returned as its code cast to DWORD, so a refusal compares with E_FAIL.
    auto drop = [&](const char16_t* text, POINT at, DWORD effect) {
        auto data = ComPtr<IDataObject>::Adopt(new CaxDataObject(text));
        try {
            control_->DragEnter(list, data.Get(), 0, at.x, at.y, effect);
            return control_->Drop(list, data.Get(), 0, at.x, at.y, effect);
        } catch (const CCmException& e) {
            return static_cast<DWORD>(e.GetCode());
        }
    };

    // Dropping on row 2 selects it, puts 9 in the address field and marks the row as modified.
    EXPECT_EQ(drop(u"Quamber.LiveList.Device.Address=9", row2, DROPEFFECT_COPY), DROPEFFECT_COPY);
    EXPECT_EQ(Text(Item(IDC_EDITADDRESSES_ADDRESS)), u"9");
    EXPECT_EQ(ListRows()[1][0], "2 *");
    EXPECT_EQ(ListRows()[1][5], "9");

    Select(0);
    // Refused in turn: a point 300 pixels below row 2, a move effect, and a text with a different
    // prefix; each fails with E_FAIL.
    EXPECT_EQ(drop(u"Quamber.LiveList.Device.Address=9", POINT{row2.x, row2.y + 300}, DROPEFFECT_COPY),
              static_cast<DWORD>(E_FAIL));
    EXPECT_EQ(drop(u"Quamber.LiveList.Device.Address=9", row2, DROPEFFECT_MOVE), static_cast<DWORD>(E_FAIL));
    EXPECT_EQ(drop(u"Quamber.EditAddresses.Device.Address=9", row2, DROPEFFECT_COPY), static_cast<DWORD>(E_FAIL));
    // Each refusal brings the selection back.
    EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 0);
    EXPECT_EQ(ListRows()[0][0], "1");
}

TEST_F(EditAddresses, ARowWithoutAddressCannotBeDragged)
{
    // A single child with no address.
    Dtm& d = WithChildren({-1});
    ASSERT_NO_FATAL_FAILURE(OpenControl(d));
    try {
        // A row without an address cannot start a drag: BeginDragDevice throws E_FAIL.
        control_->BeginDragDevice(0, false);
        ADD_FAILURE() << "dragged";
    } catch (const CCmException& e) {
        EXPECT_EQ(e.GetCode(), E_FAIL);
    }
}

} // namespace
