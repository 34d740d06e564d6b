// A three-page wizard shaped like the applet's board wizard: the first page
// changes the page list from OnWizardNext, a time-out page's range check
// keeps the wizard on the page with the framework's message, Finish ends
// the run; page windows live for one run, page values for the object.
#include "Platform/Ui/Afx.h"
#include "Platform/Ui/testing/UiDriver.h"

#include <gtest/gtest.h>

namespace {

using namespace plat::ui;
using namespace plat::ui::testing;

HINSTANCE WizardModule()
{
    ResourceTable table;
    auto page = [](UINT id, const char* caption, std::vector<DialogItem> items) {
        DialogTemplate t;
        t.id = id;
        t.caption = caption;
        t.style = WS_CHILD | WS_CAPTION;
        t.cx = 230;
        t.cy = 110;
        t.items = std::move(items);
        return t;
    };
    table.dialogs.push_back(page(106, "Select Interface Type",
                                 {GroupBox("Interface type", IDC_STATIC, 7, 7, 216, 50),
                                  AutoRadioButton("KOLMAboard PCI", 1024, 15, 20, 100, 10, WS_GROUP | WS_TABSTOP),
                                  AutoRadioButton("Lindar ETH / HX series", 1025, 15, 33, 100, 10)}));
    table.dialogs.push_back(page(105, "Select Node Name",
                                 {LText("Node name:", IDC_STATIC, 7, 9, 50, 8), EditText(1007, 60, 7, 120, 12)}));
    table.dialogs.push_back(page(188, "Select Timeouts",
                                 {LText("Connect time-out (ms):", IDC_STATIC, 7, 9, 90, 8), EditText(1028, 100, 7, 60, 12)}));
    table.dialogs.push_back(page(109, "Select Interface Resources", {LText("Resources", IDC_STATIC, 7, 9, 90, 8)}));
    table.strings.push_back({104, "Add PROFIBUS Interface"});
    return RegisterResourceModule(u"ui-test-wizard.cpl", table);
}

class NamePage : public CPropertyPage {
public:
    NamePage() : CPropertyPage(105) {}
    BOOL OnInitDialog() override
    {
        ++initCount;
        return CPropertyPage::OnInitDialog();
    }
    void DoDataExchange(CDataExchange* dx) override
    {
        DDX_Text(dx, 1007, name);
        DDV_MaxChars(dx, name, 32);
    }
    BOOL OnSetActive() override
    {
        GetSheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
        return CPropertyPage::OnSetActive();
    }
    CString name = "Board 0";
    int initCount = 0;
};

class TimeoutPage : public CPropertyPage {
public:
    TimeoutPage() : CPropertyPage(188) {}
    void DoDataExchange(CDataExchange* dx) override
    {
        DDX_Text(dx, 1028, connectTimeout);
        DDV_MinMaxDWord(dx, connectTimeout, 1, 7200000);
    }
    BOOL OnSetActive() override
    {
        GetSheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
        return CPropertyPage::OnSetActive();
    }
    DWORD connectTimeout = 5000;
};

class ResourcePage : public CPropertyPage {
public:
    ResourcePage() : CPropertyPage(109) {}
    BOOL OnSetActive() override
    {
        GetSheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
        return CPropertyPage::OnSetActive();
    }
};

class TypePage : public CPropertyPage {
public:
    TypePage() : CPropertyPage(106) {}
    void DoDataExchange(CDataExchange* dx) override { DDX_Radio(dx, 1024, type); }
    BOOL OnSetActive() override
    {
        GetSheet()->SetWizardButtons(PSWIZB_NEXT);
        return CPropertyPage::OnSetActive();
    }
    // Leaving the type page: the pages after the first two become the
    // family's pages, and the sheet re-selects page 0 to take the new list.
    LRESULT OnWizardNext() override
    {
        UpdateData(TRUE);
        CPropertySheet* sheet = GetSheet();
        while (sheet->GetPageCount() > 2)
            sheet->RemovePage(2);
        sheet->AddPage(type == 1 ? static_cast<CPropertyPage*>(timeouts) : static_cast<CPropertyPage*>(resources));
        sheet->SetActivePage(0);
        return 0;
    }
    int type = 0;
    CPropertyPage* timeouts = nullptr;
    CPropertyPage* resources = nullptr;
};

class WizardTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        AfxSetResourceHandle(WizardModule());
        typePage.timeouts = &timeoutPage;
        typePage.resources = &resourcePage;
        sheet.AddPage(&typePage);
        sheet.AddPage(&namePage);
        sheet.AddPage(&resourcePage);
        sheet.SetWizardMode();
    }
    TypePage typePage;
    NamePage namePage;
    TimeoutPage timeoutPage;
    ResourcePage resourcePage;
    CPropertySheet sheet{104};
};

TEST_F(WizardTest, PageListChangesFromNextAndARangeFailureKeepsThePage)
{
    MessageBoxAnswers boxes;
    ModalScript script;
    script.Then([&](HWND wizard) {
        EXPECT_EQ(WindowTextOf(wizard), "Add PROFIBUS Interface");
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(wizard, ID_WIZBACK)));
        Click(typePage.m_hWnd, 1025);   // the gateway family
        EXPECT_TRUE(GrabWindowPng(wizard, ScreenshotDirectory() / "wizard-type-page.png"));
        EXPECT_TRUE(sheet.PressButton(ID_WIZNEXT));
        EXPECT_EQ(sheet.GetActivePage(), &namePage);
        EXPECT_EQ(sheet.GetPageCount(), 3);
        EXPECT_EQ(sheet.GetPage(2), &timeoutPage);
        Type(namePage.m_hWnd, 1007, "Gateway A");
        EXPECT_TRUE(sheet.PressButton(ID_WIZNEXT));
        EXPECT_EQ(sheet.GetActivePage(), &timeoutPage);
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(wizard, ID_WIZNEXT)));
        EXPECT_TRUE(IsWindowVisible(GetDlgItem(wizard, ID_WIZFINISH)));

        // 0 is out of range: the standard message, focus on the field, same page.
        Type(timeoutPage.m_hWnd, 1028, "0");
        EXPECT_TRUE(sheet.PressButton(ID_WIZFINISH));
        EXPECT_EQ(sheet.GetActivePage(), &timeoutPage);
        EXPECT_EQ(GetFocus(), GetDlgItem(timeoutPage.m_hWnd, 1028));
        // Not a number: the framework's own message.
        Type(timeoutPage.m_hWnd, 1028, "12x");
        EXPECT_TRUE(sheet.PressButton(ID_WIZFINISH));
        EXPECT_TRUE(GrabWindowPng(wizard, ScreenshotDirectory() / "wizard-timeout-page.png"));
        Type(timeoutPage.m_hWnd, 1028, "1");
        EXPECT_TRUE(sheet.PressButton(ID_WIZFINISH));
    });
    EXPECT_EQ(sheet.DoModal(), ID_WIZFINISH);
    EXPECT_FALSE(script.TimedOut());
    const auto calls = boxes.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, "Please enter an integer between 1 and 7200000.");
    EXPECT_EQ(calls[1].text, "Please enter a positive integer.");
    EXPECT_EQ(namePage.name, "Gateway A");
    EXPECT_EQ(timeoutPage.connectTimeout, 1u);
    EXPECT_EQ(typePage.type, 1);
}

TEST_F(WizardTest, PageWindowsLiveForOneRunAndTheirValuesForTheObject)
{
    for (int run = 1; run <= 2; ++run) {
        ModalScript script;
        script.Then([&](HWND) {
            sheet.PressButton(ID_WIZNEXT);
            ASSERT_EQ(sheet.GetActivePage(), &namePage);
            // The value of the last run is shown again.
            EXPECT_EQ(WindowTextOf(GetDlgItem(namePage.m_hWnd, 1007)), run == 1 ? "Board 0" : "Second");
            // Back and forth within a run makes no second window.
            sheet.PressButton(ID_WIZBACK);
            sheet.PressButton(ID_WIZNEXT);
            Type(namePage.m_hWnd, 1007, "Second");
            sheet.PressButton(ID_WIZNEXT);
            sheet.PressButton(ID_WIZFINISH);
        });
        sheet.SetActivePage(0);
        EXPECT_EQ(sheet.DoModal(), ID_WIZFINISH);
        EXPECT_EQ(namePage.initCount, run);
        EXPECT_EQ(namePage.m_hWnd, nullptr);
    }
    EXPECT_EQ(namePage.name, "Second");
}

TEST_F(WizardTest, CancelEndsTheRunWithoutTakingValues)
{
    ModalScript script;
    script.Then([&](HWND wizard) {
        sheet.PressButton(ID_WIZNEXT);
        Type(namePage.m_hWnd, 1007, "Not taken");
        PressKey(GetDlgItem(namePage.m_hWnd, 1007), VK_ESCAPE);
    });
    EXPECT_EQ(sheet.DoModal(), IDCANCEL);
    EXPECT_EQ(namePage.name, "Board 0");
}

} // namespace
