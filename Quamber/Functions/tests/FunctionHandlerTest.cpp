// Finding and running a called function: the control lookups, the calls a
// function does not answer, malformed calls, and the bus configuration's
// documentation.
#include "Quamber/Functions/tests/FunctionTestSupport.h"

#include "Platform/Testing/TestNames.h"
#include "Quamber/Xml/CxmlParseException.h"

namespace {

using namespace fntest;

// One function id with the code expected from each handler entry point: the control lookup, the
// documentation call without an invoke id, and the invoke through Invoke.
struct CallCase {
    const char* name;
    LONG functionId;
    HRESULT lookup;        // S_OK: the control below
    CLSID control;
    // Expected from ExecuteFunction without an invoke id; among the cases only the bus
    // configuration, id 1, answers S_OK.
    HRESULT documentation;
    HRESULT invoke;        // for the functions without a background body
};
// gtest prints the parameter through this overload, so failure messages show the case's name
// instead of the struct's bytes.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class CallsById : public FunctionTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(CallsById, AnswerLookupDocumentationInvokeAndApplicationCalls)
{
    const CallCase& c = GetParam();
    const CCmRef<CfnNode> root(root_);
    CCmGuid control;
    EXPECT_EQ(CodeOf([&] { control = handler_->LookupActiveXControl(root, CallOf(c.functionId)); }), c.lookup);
    // The control is compared only when the case expects S_OK, since a failing lookup leaves it at
    // its default value.
    if (c.lookup == S_OK) {
        EXPECT_TRUE(control == CCmGuid(c.control));
    }
    EXPECT_EQ(CodeOf([&] { handler_->ExecuteFunction(root, CallOf(c.functionId), dataSet_.Get()); }),
              c.documentation);
    // The call with an invoke id and a title is the application call: ids outside the tree give
    // E_INVALIDARG and ids inside it E_FAIL, e.g. id 3 expects E_FAIL and id 11 E_INVALIDARG.
    const HRESULT unknownOrFail = c.lookup == E_INVALIDARG ? E_INVALIDARG : E_FAIL;
    EXPECT_EQ(CodeOf([&] {
                  handler_->ExecuteFunction(root, CCmGuid(true), CallOf(c.functionId), dataSet_.Get(), u"title");
              }),
              unknownOrFail)
        << "no function of the tree is an application function";
    // Cases expecting S_OK are skipped, so this test never runs a background function's body.
    if (c.invoke != S_OK) {
        EXPECT_EQ(CodeOf([&] { Invoke(c.functionId); }), c.invoke);
    }
    // None of the calls above may report a finished invocation to the frame.
    EXPECT_EQ(log_.Count("OnInvokedFunctionFinished"), 0u);
}

// The control for cases whose lookup fails; it is never compared, because the control check runs
// only on S_OK.
constexpr CLSID kNone{};

// Ids 1 to 13 except 11 are the tree's functions; 11, 0, 14 and -1 are not, and they fail every
// entry point with E_INVALIDARG.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallsById,
    ::testing::Values(
        CallCase{"BusConfiguration", 1, S_OK, CLSID_QuamberBusConfiguration, S_OK, E_FAIL},
        CallCase{"SetAddress", 2, S_OK, CLSID_QuamberSetAddress, E_FAIL, E_FAIL},
        CallCase{"EditAddresses", 3, S_OK, CLSID_QuamberEditAddresses, E_FAIL, E_FAIL},
        CallCase{"StartAuditTrail", 4, E_FAIL, kNone, E_FAIL, S_OK},
        CallCase{"StopAuditTrail", 5, E_FAIL, kNone, E_FAIL, S_OK},
        CallCase{"Manual", 6, E_FAIL, kNone, E_FAIL, S_OK},
        CallCase{"AboutBox", 7, S_OK, CLSID_QuamberAboutBox, E_FAIL, E_FAIL},
        CallCase{"QueryAddress", 8, S_OK, CLSID_QuamberQueryAddress, E_FAIL, E_FAIL},
        CallCase{"ControlPanelApplet", 9, E_FAIL, kNone, E_FAIL, S_OK},
        CallCase{"LiveList", 10, S_OK, CLSID_QuamberLiveList, E_FAIL, E_FAIL},
        CallCase{"Id11IsNotInTheTree", 11, E_INVALIDARG, kNone, E_INVALIDARG, E_INVALIDARG},
        CallCase{"StartTrace", 12, E_FAIL, kNone, E_FAIL, S_OK},
        CallCase{"StopTrace", 13, E_FAIL, kNone, E_FAIL, S_OK},
        CallCase{"Id0", 0, E_INVALIDARG, kNone, E_INVALIDARG, E_INVALIDARG},
        CallCase{"Id14", 14, E_INVALIDARG, kNone, E_INVALIDARG, E_INVALIDARG},
        CallCase{"NegativeId", -1, E_INVALIDARG, kNone, E_INVALIDARG, E_INVALIDARG}),
    plat::testing::CaseName());

TEST_F(FunctionTest, AnUnknownIdIsTracedWithTheId)
{
    // Held for the test's scope so that ParseCall's failure reaches the trace text read below.
    cmtest::EnabledTrace trace;
    EXPECT_EQ(CodeOf([&] { handler_->ParseCall(CCmRef<CfnNode>(root_), CallOf(11)); }), E_INVALIDARG);
    const std::string text = cmtest::TraceText();
    EXPECT_NE(text.find("Failed to find function for id 11"), std::string::npos);
    EXPECT_NE(text.find("ParseCall"), std::string::npos);
}

struct BadCallCase {
    const char* name;
    std::u16string call;
    HRESULT code;   // S_FALSE: the parser's own failure code
};
void PrintTo(const BadCallCase& c, std::ostream* os) { *os << c.name; }

class BadCalls : public FunctionTest, public ::testing::WithParamInterface<BadCallCase> {};

TEST_P(BadCalls, FailWithTheXmlLayersCodeAndRunNothing)
{
    const BadCallCase& c = GetParam();
    // Records every process start while it lives, so an empty record proves the bad call launched
    // nothing.
    RecordingLauncher launcher;
    // No case expects S_OK, so a call that throws nothing fails the expectation below.
    HRESULT code = S_OK;
    try {
        handler_->ExecuteFunction(CCmRef<CfnNode>(root_), CCmGuid(true), Cm(c.call), dataSet_.Get());
    } catch (const CxmlParseException& e) {
        // For S_FALSE cases any parse exception matches, whatever code the parser chose; otherwise
        // the parse exception's own code must equal the case's.
        code = c.code == S_FALSE ? S_FALSE : e.GetCode();
    } catch (const CCmException& e) {
        // Exceptions of neither type propagate and fail the test.
        code = e.GetCode();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(launcher.Lines().empty());
    EXPECT_EQ(log_.Count("OnInvokedFunctionFinished"), 0u);
}

// The first four fail inside the XML layer; a root without FDTFunctionCall gives E_INVALIDARG, and
// a call without a func-qualified functionId gives E_UNEXPECTED.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCalls,
    ::testing::Values(
        BadCallCase{"NotWellFormed", u"<FDT", S_FALSE},
        BadCallCase{"Empty", u"", S_FALSE},
        BadCallCase{"NotANumber",
                    u"<FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\" xmlns:func=\"x-schema:DTMFunctionsSchema.xml\">"
                    u"<FDTFunctionCall func:functionId=\"nine\"/></FDT>",
                    S_FALSE},
        BadCallCase{"ForeignElementInTheClosedRoot",
                    u"<FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\"><Other/></FDT>", S_FALSE},
        BadCallCase{"WithoutFunctionCall", u"<FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\"/>", E_INVALIDARG},
        BadCallCase{"WithoutFunctionId",
                    u"<FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\"><FDTFunctionCall/></FDT>", E_UNEXPECTED},
        BadCallCase{"FunctionIdWithoutItsNamespace",
                    u"<FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\"><FDTFunctionCall functionId=\"9\"/></FDT>",
                    E_UNEXPECTED}),
    plat::testing::CaseName());

// The documentation's variables as (name, display, descriptor).
std::vector<Attributes> DocumentVariables(const std::string& xml)
{
    std::vector<Attributes> out;
    // One attribute map per self-closing DocumentVariable element, in document order; the first
    // group is the text between the element name and the closing slash.
    static const std::regex variable("<DocumentVariable ([^>]*)/>");
    for (std::sregex_iterator it(xml.begin(), xml.end(), variable), end; it != end; ++it)
        out.push_back(AttributesOf((*it)[1]));
    return out;
}

TEST_F(FunctionTest, TheBusConfigurationDocumentsTheBoardAndTheElevenBusParameters)
{
    dataSet_->SetBoardName(u"Board7");
    // Eleven bus parameters; the second, 6, is the only one shown as a rate text ("1.5 MBit/s"),
    // every other value as its decimal number.
    dataSet_->SetConfiguration({2, 6, 126, 1, 50, 300, 0, 100000, 1, 11, 150});
    const std::string xml = Narrow(handler_->ExecuteFunction(CCmRef<CfnNode>(root_), CallOf(1), dataSet_.Get()));
    // The document must pass checker_ with an empty report before its contents are inspected.
    EXPECT_EQ(checker_->Check(plat::Utf8ToUtf16(xml)), u"");
    EXPECT_NE(xml.find("title=\"PROFIBUS DTM Bus Configuration\""), std::string::npos);
    EXPECT_NE(xml.find("xmlns:dtminfo=\"x-schema:DTMInformationSchema.xml\""), std::string::npos);
    EXPECT_NE(xml.find("<DocumentVariables fdt:name=\"Channel\">"), std::string::npos);
    EXPECT_NE(xml.find("<fdt:VersionInformation"), std::string::npos);
    const auto variables = DocumentVariables(xml);
    // Twelve variables: the board name first, then the eleven parameters in the order they were
    // set.
    ASSERT_EQ(variables.size(), 12u);
    const std::vector<std::string> displays = {"Board7", "2",  "1.5 MBit/s", "126", "1", "50",
                                               "300",    "0",  "100000",     "1",   "11", "150"};
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(variables[i].at("fdt:display"), displays[i]) << i;
    EXPECT_EQ(variables[0].at("fdt:name"), "Board name");
    EXPECT_EQ(variables[0].at("fdt:descriptor"), "The board the channel runs on");
    EXPECT_EQ(variables[11].at("fdt:name"), "Max station delay");
}

TEST_F(FunctionTest, AnUnknownBaudRateIsDocumentedEmptyAndNegativeValuesWithTheirSign)
{
    dataSet_->SetBoardName(u"");
    // The second value, 10, is past the ten named rates, so its display is empty, while -5 keeps
    // its sign.
    dataSet_->SetConfiguration({-5, 10, 126, 1, 10, 4000, 0, 85000, 250, 450, 1000});
    const auto variables =
        DocumentVariables(Narrow(handler_->ExecuteFunction(CCmRef<CfnNode>(root_), CallOf(1), dataSet_.Get())));
    ASSERT_EQ(variables.size(), 12u);
    // An empty board name still yields the attribute, with an empty value, since at() would throw
    // if it were missing.
    EXPECT_EQ(variables[0].at("fdt:display"), "");
    EXPECT_EQ(variables[1].at("fdt:display"), "-5");
    EXPECT_EQ(variables[2].at("fdt:display"), "");
    EXPECT_EQ(variables[3].at("fdt:display"), "126");
}

TEST_F(FunctionTest, DocumentationWithoutADataSetIsAPointerFailure)
{
    EXPECT_EQ(CodeOf([&] { handler_->ExecuteFunction(CCmRef<CfnNode>(root_), CallOf(1), nullptr); }), E_POINTER);
}

TEST(BaudRateDisplay, NamesTheTenRatesAndNothingElse)
{
    // Rates are indexed 0 to 9; the checks sample both ends and one rate between, then both
    // neighbours just outside.
    EXPECT_EQ(std::u16string(CfnBaudRateDisplay(0)), u"9.6 kBit/s");
    EXPECT_EQ(std::u16string(CfnBaudRateDisplay(2)), u"45.45 kBit/s");
    EXPECT_EQ(std::u16string(CfnBaudRateDisplay(9)), u"12 MBit/s");
    EXPECT_EQ(std::u16string(CfnBaudRateDisplay(-1)), u"");
    EXPECT_EQ(std::u16string(CfnBaudRateDisplay(10)), u"");
}

} // namespace
