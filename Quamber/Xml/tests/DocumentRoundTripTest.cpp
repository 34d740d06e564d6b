// End to end through the project's schema folder: the schema set built as
// the DTM builds it, every document the DTM writes parsed back with
// validation and read through the typed accessors, the documents the
// schemas must let through for the DTM to judge, and those they refuse.
#include "Quamber/Xml/tests/XmlTestSupport.h"
#include "Platform/Testing/TestNames.h"

#include "Platform/Testing/TempSystemRoot.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Xml/Nxml.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"

#include <gmock/gmock.h>

#include <functional>

namespace {

using namespace xmltest;
using ::testing::HasSubstr;
namespace Dpv1 = NxmlFDTProfibusDPV1Communication;
namespace Types = NxmlFDTDataTypes;
namespace Parameter = NxmlDTMParameter;
namespace Message = NxmlFDTUserMessage;

// One fixed GUID, used as the communication reference and as the bus category, and compared after
// parsing back.
const CCmGuid kReference(CCmString(u"5F2D4C3B-1A09-4E8D-9C7B-6A5F4E3D2C1B"));

// The hex text may mix cases: "DEADbeef00" gives five bytes.
CCmByteBuffer Bytes(const CCmString& hex)
{
    return CxmlElement::HexStringToBytes(hex);
}

class SchemaSetTest : public plat::testing::SystemRootTest {
protected:
    // Member initialisers run in declaration order, so the folder is installed in this test's
    // system root, with nothing left out, before the set is built from it.
    const CCmString folder_ = xmltesting::InstallSchemaFolder();
    const CCmRef<CxmlSchemaSet> schemas_ = xmltesting::BuildSchemaSet(folder_);
};

TEST_F(SchemaSetTest, HoldsTheFifteenSchemasInTheDtmsOrder)
{
    // The collection holds the added schemas and reports them by index.
    const CCmComPtr<IXMLDOMSchemaCollection> collection = schemas_->GetSchemaCollection();
    LONG length = 0;
    ASSERT_EQ(S_OK, collection->get_length(&length));
    // Fifteen, one for each entry of SchemaSetFiles.
    ASSERT_EQ(15, length);
    for (LONG i = 0; i < length; ++i) {
        CCmBstr uri;
        ASSERT_EQ(S_OK, collection->get_namespaceURI(i, uri.ClearForOutput()));
        // Index i must carry x-schema: plus entry i of SchemaSetFiles, e.g. index 0 is
        // x-schema:DTMChannelFunctionsSchema.xml.
        EXPECT_EQ(Str(u"x-schema:" + xmltesting::SchemaSetFiles()[static_cast<size_t>(i)]), Str(CCmString(uri)));
    }
}

TEST(SchemaFolderTest, MissingSchemaFileFailsItsAddWithUnexpected)
{
    // This test builds its own system root instead of using the fixture. The installed folder
    // lacks FDTOperationPhaseSchema.xml.
    plat::testing::TempSystemRoot root;
    const CCmString folder = xmltesting::InstallSchemaFolder({"FDTOperationPhaseSchema.xml"});
    CxmlSchemaSet schemas;
    schemas.Create();
    // A file that is present adds without error, so the failure below comes from the absent file
    // alone.
    schemas.AddSchema(u"FDTDataTypesSchema.xml", folder + u"\\FDTDataTypesSchema.xml");
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { schemas.AddSchema(u"FDTOperationPhaseSchema.xml", folder + u"\\FDTOperationPhaseSchema.xml"); }));
}

// ---- the documents the DTM writes, read back ----

TEST_F(SchemaSetTest, ConnectResponseWithAddresses)
{
    CCmRef<Dpv1::CXMLDocument> written = Dpv1::CXMLDocument::NewDocument();
    CCmRef<Dpv1::CFDT> root = written->CreateRoot();
    // fdt has to be declared before the data-types children and attributes are written.
    root->DeclareNamespace(u"fdt", Types::GetNamespaceURI());
    CCmRef<Dpv1::CConnectResponse> response = root->CreateConnectResponse();
    response->SetApi(0);
    response->SetBusAddress(5);
    // The GUID is written as attribute text and compared as a GUID after parsing back.
    response->SetCommunicationReference(kReference);
    response->SetErrorCode(Bytes(u"000000"));
    response->SetMaxLenDataUnit(240);
    // Both addresses get the same api and scl, and only the MAC differs: 01 for the source, 05 for
    // the destination.
    for (const auto& [address, mac] : {std::pair{response->CreateSrcNetworkAddress()->CreateNetworkAddress(), u"01"},
                                       std::pair{response->CreateDestNetworkAddress()->CreateNetworkAddress(), u"05"}}) {
        address->SetApi(0);
        address->SetScl(1);
        address->SetNetworkMACAddress(Bytes(mac));
    }

    // Passing schemas_ validates the written text against the set. A refused document would throw
    // and fail the test here.
    CCmRef<Dpv1::CXMLDocument> read = Dpv1::CXMLDocument::ParseDocument(written->GetXml(), schemas_);
    CCmRef<Dpv1::CConnectResponse> back = read->GetRoot()->GetConnectResponse(0);
    EXPECT_EQ(5, back->GetBusAddress());
    EXPECT_EQ(240, back->GetMaxLenDataUnit());
    EXPECT_EQ(kReference, back->GetCommunicationReference());
    // Three zero bytes come back as "000000".
    EXPECT_EQ(u"000000", Str(CxmlElement::BytesToHexString(back->GetErrorCode())));
    // Reading the destination's MAC as 05 shows the two addresses kept their own values.
    EXPECT_EQ(u"05", Str(CxmlElement::BytesToHexString(back->GetDestNetworkAddress(0)->GetNetworkAddress(0)->GetNetworkMACAddress())));
    EXPECT_EQ(1, back->GetSrcNetworkAddress(0)->GetNetworkAddress(0)->GetScl());
}

TEST_F(SchemaSetTest, ReadResponseCarriesItsDataInTheDataTypesNamespace)
{
    CCmRef<Dpv1::CXMLDocument> written = Dpv1::CXMLDocument::NewDocument();
    CCmRef<Dpv1::CFDT> root = written->CreateRoot();
    root->DeclareNamespace(u"fdt", Types::GetNamespaceURI());
    CCmRef<Dpv1::CReadResponse> response = root->CreateReadResponse();
    response->SetCommunicationReference(kReference);
    response->SetSlot(1);
    response->SetIndex(17);
    // An empty byte buffer is written and reads back with length 0.
    response->SetErrorCode(CCmByteBuffer());
    response->CreateCommunicationData()->SetByteArray(Bytes(u"DEADbeef00"));

    CCmRef<Dpv1::CReadResponse> back =
        Dpv1::CXMLDocument::ParseDocument(written->GetXml(), schemas_)->GetRoot()->GetReadResponse(0);
    EXPECT_EQ(17, back->GetIndex());
    EXPECT_EQ(0u, back->GetErrorCode().GetLength());
    // Mixed-case input comes back in upper case: "DEADbeef00" gives "DEADBEEF00".
    EXPECT_EQ(u"DEADBEEF00", Str(CxmlElement::BytesToHexString(back->GetCommunicationData(0)->GetByteArray())));
}

TEST_F(SchemaSetTest, ChildParametersGetBusInformationInFrontOfTheirTopology)
{
    // InternalTopology holds an element from an unrelated namespace (urn:child), and the document
    // still validates.
    CCmRef<Parameter::CXMLDocument> child = Parameter::CXMLDocument::ParseDocument(
        u"<FDT xmlns='x-schema:DTMParameterSchema.xml' xmlns:fdt='x-schema:FDTDataTypesSchema.xml'>"
        u"<DtmDevice fdt:tag='Slave 5'><InternalTopology><Anything xmlns='urn:child'/></InternalTopology>"
        u"<fdt:ChannelReferences/></DtmDevice></FDT>",
        schemas_);
    CCmRef<Parameter::CDtmDevice> device = child->GetRoot()->GetDtmDevice(0);
    // The parsed device starts with no BusInformation.
    ASSERT_EQ(0, device->GetBusInformationCount());
    CCmRef<Parameter::CMasterSlaveBus> bus =
        device->InsertBusInformation(device->GetInternalTopology(0))->CreateMasterSlaveBus();
    bus->SetBusAddress(5);
    bus->SetBusMasterConfigurationPart(Bytes(u"0102"));

    const CCmString xml = child->GetXml();
    EXPECT_THAT(Narrow(xml), HasSubstr("</BusInformation><InternalTopology>"));
    CCmRef<Parameter::CDtmDevice> back = Parameter::CXMLDocument::ParseDocument(xml, schemas_)->GetRoot()->GetDtmDevice(0);
    EXPECT_EQ(u"Slave 5", Str(back->GetTag()));
    // The bus address survives the reparse as 5.
    EXPECT_EQ(5u, back->GetBusInformation(0)->GetMasterSlaveBus(0)->GetBusAddress());
}

TEST_F(SchemaSetTest, OwnParametersWithExportedVariables)
{
    CCmRef<Parameter::CXMLDocument> written = Parameter::CXMLDocument::NewDocument();
    CCmRef<Parameter::CFDT> root = written->CreateRoot();
    root->DeclareNamespace(u"fdt", Types::GetNamespaceURI());
    // The data set and storage states are written on the root, and the reparse validates them
    // along with the rest.
    root->SetDataSetState(Types::DataSetState_validModified);
    root->SetStorageState(Types::StorageState_persistent);
    CCmRef<Parameter::CDtmDevice> device = root->CreateDtmDevice();
    device->SetTag(u"Channel");
    CCmRef<Types::CDtmVariables> group = device->CreateExportedVariables()->CreateDtmVariables();
    group->SetName(u"root");
    CCmRef<Types::CDtmVariable> variable = group->CreateDtmVariable();
    variable->SetName(u"slottime");
    CCmRef<Types::CVariant> variant = variable->CreateValue()->CreateVariant();
    variant->SetDataType(Types::DataType_unsigned);
    // 300.5 under dataType unsigned still validates, and it reads back unchanged.
    variant->CreateNumberData()->SetNumber(300.5);

    CCmRef<Types::CDtmVariables> back = Parameter::CXMLDocument::ParseDocument(written->GetXml(), schemas_)
                                            ->GetRoot()
                                            ->GetDtmDevice(0)
                                            ->GetExportedVariables(0)
                                            ->GetDtmVariables(0);
    EXPECT_EQ(u"root", Str(back->GetName()));
    // Exactly one variable is expected, the one created under the group.
    ASSERT_EQ(1, back->GetDtmVariableCount());
    EXPECT_EQ(300.5, back->GetDtmVariable(0)->GetValue(0)->GetVariant(0)->GetNumberData(0)->GetNumber());
}

TEST_F(SchemaSetTest, FunctionCallWithItsFunctionIdInTheFunctionListNamespace)
{
    CCmRef<NxmlDTMFunctionCall::CXMLDocument> written = NxmlDTMFunctionCall::CXMLDocument::NewDocument();
    CCmRef<NxmlDTMFunctionCall::CFDT> root = written->CreateRoot();
    // functionId belongs to the function-list namespace, so it needs its own prefix func and is
    // written as func:functionId.
    root->DeclareNamespace(u"func", NxmlDTMFunctions::GetNamespaceURI());
    root->CreateFDTFunctionCall()->SetFunctionId(8);
    EXPECT_THAT(Narrow(written->GetXml()), HasSubstr("<FDTFunctionCall func:functionId=\"8\"/>"));

    CCmRef<NxmlDTMFunctionCall::CXMLDocument> read = NxmlDTMFunctionCall::CXMLDocument::ParseDocument(written->GetXml(), schemas_);
    // The validating reparse reads the prefixed attribute back as 8.
    EXPECT_EQ(8, read->GetRoot()->GetFDTFunctionCall(0)->GetFunctionId());
}

TEST_F(SchemaSetTest, UserMessageAndTheFramesAnswer)
{
    CCmRef<Message::CXMLDocument> written = Message::CXMLDocument::NewDocument();
    CCmRef<Message::CFDT> root = written->CreateRoot();
    root->DeclareNamespace(u"fdt", Types::GetNamespaceURI());
    CCmRef<Message::CFDTUserMessage> message = root->CreateFDTUserMessage();
    message->SetTitle(u"Quamber PROFIBUS DTM");
    message->SetMessageType(Message::MessageType_messageQuestion);
    message->SetMessageButtons(Message::MessageButtons_buttonsYesNo);
    message->SetMessageDefault(Message::MessageDefault_buttonNo);
    message->CreateTextLine()->SetString(u"Apply the new addresses?");

    // the frame answers with the same document and its result
    CCmRef<Message::CXMLDocument> answer = Message::CXMLDocument::ParseDocument(written->GetXml(), schemas_);
    CCmRef<Message::CFDTUserMessage> back = answer->GetRoot()->GetFDTUserMessage(0);
    EXPECT_EQ(Message::MessageType_messageQuestion, back->GetMessageType());
    EXPECT_EQ(u"Apply the new addresses?", Str(back->GetTextLine(0)->GetString()));
    Message::ResultMessage button = Message::ResultMessage_nobutton;
    // Before the answer there is no resultMessage, so TryGet returns false and button stays
    // nobutton.
    EXPECT_FALSE(back->TryGetResultMessage(button));
    back->SetResultMessage(Message::ResultMessage_buttonYes);
    // resultStatus is set alongside resultMessage before the answer is reparsed with validation.
    back->SetResultStatus(Message::ResultStatus_ok);
    CCmRef<Message::CFDTUserMessage> result =
        Message::CXMLDocument::ParseDocument(answer->GetXml(), schemas_)->GetRoot()->GetFDTUserMessage(0);
    // After the second reparse the result is present and reads back as buttonYes.
    EXPECT_TRUE(result->TryGetResultMessage(button));
    EXPECT_EQ(Message::ResultMessage_buttonYes, button);
}

// ---- every document kind the DTM writes satisfies its schema ----

struct WrittenKind {
    const char* name;
    // Builds a fresh document on each call and returns its XML, so cases share no state.
    std::function<CCmString()> write;
};
void PrintTo(const WrittenKind& c, std::ostream* os) { *os << c.name; }

template <class Document, class Fill>
WrittenKind Written(const char* name, Fill fill)
{
    // Each call creates a new document and root and declares fdt before fill runs, so a fill can
    // create data-types elements at once.
    return WrittenKind{name, [fill] {
                           CCmRef<Document> document = Document::NewDocument();
                           auto root = document->CreateRoot();
                           root->DeclareNamespace(u"fdt", Types::GetNamespaceURI());
                           // fill gets the typed root, and its auto parameter lets one template
                           // fit every document's root type.
                           fill(root);
                           return document->GetXml();
                       }};
}

class WrittenKindTest : public SchemaSetTest, public ::testing::WithParamInterface<WrittenKind> {
protected:
    // The DTM's set plus the schemas of the documents it only writes, as the
    // test frame validates what it receives.
    void SetUp() override
    {
        // SchemaSetTest's members are initialised before SetUp runs, so these five are added after
        // the fifteen, in list order.
        for (const char* file : {"DTMAuditTrailSchema.xml", "DTMDocumentationSchema.xml", "DTMTopologyScanSchema.xml",
                                 "DTMProfibusDeviceSchema.xml", "TLQLogEventSchema.xml"}) {
            // AddSchema takes the wide name, so the UTF-8 literal is converted first.
            const CCmString name = plat::Utf8ToUtf16(file).c_str();
            schemas_->AddSchema(name, folder_ + u"\\" + name);
        }
    }
};

TEST_P(WrittenKindTest, IsValidAgainstItsSchema)
{
    const CCmString xml = GetParam().write();
    CxmlDocument document;
    // A validation failure is thrown and caught by CodeOf, and the XML is streamed so the refused
    // document shows.
    EXPECT_EQ(S_OK, CodeOf([&] { document.CreateFromString(xml, schemas_); })) << Narrow(xml);
}

INSTANTIATE_TEST_SUITE_P(
    All, WrittenKindTest,
    ::testing::Values(
        Written<NxmlDTMAuditTrail::CXMLDocument>("audit_trail",
                                                 [](auto root) {
                                                     auto event = root->CreateAuditTrailEvent();
                                                     // One event holds a function event and a variable
                                                     // event with both the old and the new value.
                                                     event->CreateAuditTrailFunctionEvent()->SetDisplay(u"Go online");
                                                     auto change = event->CreateAuditTrailVariableEvent();
                                                     change->SetName(u"baudrate");
                                                     change->CreateChangedFrom()->CreateAuditTrailVariable()->SetDisplay(u"1.5 MBit/s");
                                                     change->CreateChangedTo()->CreateAuditTrailVariable()->SetDisplay(u"12 MBit/s");
                                                 }),
        Written<NxmlDTMChannelFunctions::CXMLDocument>("channel_functions",
                                                       [](auto root) {
                                                           auto functions = root->CreateFunctions();
                                                           functions->SetName(u"channel");
                                                           functions->SetLabel(u"Channel");
                                                           // An empty help text still validates.
                                                           functions->SetHelp(u"");
                                                       }),
        Written<NxmlDTMDocumentation::CXMLDocument>("documentation",
                                                    [](auto root) {
                                                        root->SetTitle(u"Bus configuration");
                                                        root->CreateVersionInformation()->SetName(u"Quamber");
                                                        auto variables = root->CreateDocumentVariables();
                                                        variables->SetName(u"bus");
                                                        auto variable = variables->CreateDocumentVariable();
                                                        variable->SetName(u"baudrate");
                                                        variable->SetDescriptor(u"Baud rate");
                                                        variable->SetDisplay(u"1.5 MBit/s");
                                                    }),
        Written<NxmlDTMFunctions::CXMLDocument>(
            "functions",
            [](auto root) {
                // appId is bound to the application-id namespace for the ApplicationId children
                // below.
                root->DeclareNamespace(u"appId", NxmlFDTApplicationId::GetNamespaceURI());
                auto group = root->CreateFunctions();
                group->SetName(u"root");
                auto function = group->CreateFunction();
                function->SetFunctionId(10);
                function->SetHasGUI(true);
                function->SetName(u"livelist");
                auto status = function->CreateStatus();
                status->SetEnabled(true);
                status->SetHidden(false);
                auto standard = group->CreateStandardFunctions();
                // A standard function list carries an application id at group level and one per
                // function.
                standard->CreateApplicationId()->SetApplicationId(NxmlFDTApplicationId::ApplicationId_fdtAuditTrail);
                auto busconfig = standard->CreateStandardFunction();
                busconfig->SetFunctionId(1);
                busconfig->CreateStatus()->SetChecked(false);
                busconfig->CreateApplicationId()->SetApplicationId(NxmlFDTApplicationId::ApplicationId_fdtConfiguration);
            }),
        Written<NxmlDTMInformation::CXMLDocument>(
            "information",
            [](auto root) {
                auto info = root->CreateDtmInfo();
                auto version = info->CreateFDTVersion();
                version->SetMajor(1);
                version->SetMinor(2);
                info->CreateVersionInformation()->SetVendor(u"Corvane");
                auto type = info->CreateDtmDeviceTypes()->CreateDtmDeviceType();
                type->SetDeviceTypeId(1);
                type->CreateVersionInformation()->SetVersion(u"2.1");
                type->CreateSupportedLanguages()->CreateLanguageId()->SetLanguageId(1033);
                auto category = type->CreateBusCategories()->CreateBusCategory();
                category->SetBusCategory(kReference);
                // The category is identified by the shared GUID and carries one communication-type
                // entry.
                category->CreateCommunicationTypeEntry()->SetCommunicationType(Types::CommunicationType_required);
                type->CreateDeviceIcon()->SetPath(u"Corvane.ico");
            }),
        Written<NxmlDTMProtocols::CXMLDocument>("protocols",
                                                [](auto root) {
                                                    auto category = root->CreateBusCategories()->CreateBusCategory();
                                                    category->SetBusCategory(kReference);
                                                    category->SetBusCategoryName(u"Profibus DP/V1");
                                                }),
        Written<NxmlDTMTopologyScan::CXMLDocument>("topology_scan",
                                                   [](auto root) {
                                                       root->DeclareNamespace(u"pd", NxmlDTMProfibusDevice::GetNamespaceURI());
                                                       auto device = root->CreateProfibusDevice();
                                                       device->SetBusAddress(3);
                                                       // Written as 32924, since 0x809C = 8*4096 + 9*16 +
                                                       // 12.
                                                       device->SetDeviceTypeId(0x809Cu);
                                                   }),
        Written<NxmlTLQLogEvent::CXMLDocument>("log_event",
                                               [](auto root) {
                                                   auto event = root->CreateLogEvent();
                                                   // The log event uses the error type, with a message
                                                   // id and a category.
                                                   event->SetType(NxmlTLQLogEvent::Type_error);
                                                   event->SetMessageId(7);
                                                   event->SetCategory(u"Scan");
                                               }),
        Written<NxmlFDTBasicChannelParameter::CXMLDocument>("channel_parameters",
                                                            [](auto root) {
                                                                auto channel = root->CreateFDTBasicChannel();
                                                                channel->SetId(u"Channel");
                                                                channel->SetTag(u"Channel");
                                                                // An empty VersionInformation is enough for the
                                                                // channel type to validate.
                                                                root->CreateFDTChannelType()->CreateVersionInformation();
                                                            })),
    plat::testing::CaseName());

// ---- what the schemas refuse, and what they leave to the DTM ----

struct IncomingCase {
    const char* name;
    std::u16string text;
    // For any other value, the exact HRESULT that CreateFromString throws.
    HRESULT code;   // S_OK: parses
};
void PrintTo(const IncomingCase& c, std::ostream* os) { *os << c.name; }

class IncomingDocumentTest : public SchemaSetTest, public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(IncomingDocumentTest, ParsesOrFailsWithTheParseError)
{
    const IncomingCase& c = GetParam();
    CxmlDocument document;
    EXPECT_EQ(c.code, CodeOf([&] { document.CreateFromString(c.text.c_str(), schemas_); }));
    // A failed parse leaves the document empty, and a successful one fills it.
    EXPECT_EQ(c.code != S_OK, document.HoldsNothing());
}

// Root openings shared by the cases, which append their body and the closing tag.
const std::u16string kDpv1 = u"<FDT xmlns='x-schema:FDTProfibusDPV1CommunicationSchema.xml'>";
const std::u16string kParameters =
    u"<FDT xmlns='x-schema:DTMParameterSchema.xml' xmlns:fdt='x-schema:FDTDataTypesSchema.xml'>";

// The first twelve cases pass the schemas although the DTM must judge them, e.g. no request, a
// read and a write together, or arbitrary names. The last four are refused. DTMAuditTrailSchema is
// not in the fifteen, so its unknown child is not checked.
INSTANTIATE_TEST_SUITE_P(
    Table, IncomingDocumentTest,
    ::testing::Values(
        IncomingCase{"request_without_read_or_write", kDpv1 + u"</FDT>", S_OK},
        IncomingCase{"read_and_write_together",
                     kDpv1 + u"<ReadRequest slot='1' index='2'/><WriteRequest slot='1' index='2'/></FDT>", S_OK},
        IncomingCase{"connect_without_addresses", kDpv1 + u"<ConnectRequest busAddress='5'/></FDT>", S_OK},
        IncomingCase{"system_tags_without_lists", u"<FDT xmlns='x-schema:DTMSystemTagListSchema.xml'/>", S_OK},
        IncomingCase{"parameters_without_variables_or_bus", kParameters + u"<DtmDevice/></FDT>", S_OK},
        IncomingCase{"nested_variable_groups_and_any_names",
                     kParameters + u"<DtmDevice><ExportedVariables><fdt:DtmVariables fdt:name='other'>"
                                   u"<fdt:DtmVariables/><fdt:DtmVariable fdt:name='nonsense'/></fdt:DtmVariables>"
                                   u"</ExportedVariables></DtmDevice></FDT>",
                     S_OK},
        IncomingCase{"fractional_number_and_high_scan_address",
                     kParameters + u"<DtmDevice><ExportedVariables><fdt:DtmVariables><fdt:DtmVariable name='scanstart'>"
                                   u"<fdt:Value><fdt:Variant><fdt:NumberData number='127'/></fdt:Variant></fdt:Value>"
                                   u"</fdt:DtmVariable><fdt:DtmVariable><fdt:Value><fdt:Variant><fdt:NumberData "
                                   u"number='300.5'/></fdt:Variant></fdt:Value></fdt:DtmVariable></fdt:DtmVariables>"
                                   u"</ExportedVariables></DtmDevice></FDT>",
                     S_OK},
        IncomingCase{"init_with_any_version_name",
                     u"<FDT xmlns='x-schema:DTMInitSchema.xml' xmlns:fdt='x-schema:FDTDataTypesSchema.xml'>"
                     u"<fdt:DtmDeviceType><fdt:VersionInformation name='quamber dpv1'/></fdt:DtmDeviceType></FDT>",
                     S_OK},
        IncomingCase{"channel_with_any_id",
                     u"<FDT xmlns='x-schema:FDTBasicChannelParameterSchema.xml' xmlns:fdt='x-schema:FDTDataTypesSchema.xml'>"
                     u"<FDTBasicChannel fdt:id='no such channel'/></FDT>",
                     S_OK},
        IncomingCase{"answer_without_result", u"<FDT xmlns='x-schema:FDTUserMessageSchema.xml'><FDTUserMessage/></FDT>", S_OK},
        IncomingCase{"user_information_without_user",
                     u"<FDT xmlns='x-schema:FDTUserInformationSchema.xml'><FDTUserInformation projectName='p'/></FDT>", S_OK},
        IncomingCase{"namespace_outside_the_set_is_not_checked",
                     u"<FDT xmlns='x-schema:DTMAuditTrailSchema.xml'><NotInThatSchema/></FDT>", S_OK},
        IncomingCase{"wrong_root", u"<ReadRequests xmlns='x-schema:FDTProfibusDPV1CommunicationSchema.xml'/>",
                     XML_E_UNDECLARED_ELEMENT},
        IncomingCase{"undeclared_element_in_a_closed_model",
                     u"<FDT xmlns='x-schema:DTMFunctionCallSchema.xml'><FDTFunctionCall/><Extra/></FDT>",
                     XML_E_ELEMENT_NOT_ALLOWED},
        IncomingCase{"not_a_guid_as_communication_reference",
                     kDpv1 + u"<ReadRequest communicationReference='42' slot='1' index='2'/></FDT>",
                     XML_E_INVALID_ATTRIBUTE_VALUE},
        IncomingCase{"not_well_formed", kDpv1 + u"<ReadRequest></FDT>", XML_E_WELLFORMED_FIRST + 76}),
    plat::testing::CaseName());

TEST_F(SchemaSetTest, ValidButWrongDocumentReportsWhereAndLeavesTheDocumentEmpty)
{
    Dpv1::CXMLDocument document;
    // CreateNew runs first, so the E_UNEXPECTED from GetRoot at the end shows that the failed
    // parse emptied a document CreateNew had set up.
    document.CreateNew();
    // The exception is kept so that its fields can be checked one by one.
    const CxmlParseException e = ParseFailure([&] {
        document.CreateFromString(u"<FDT xmlns='x-schema:FDTProfibusDPV1CommunicationSchema.xml'>\n"
                                  u"  <Abort communicationReference='{not-a-guid}'/>\n</FDT>",
                                  schemas_);
    });
    EXPECT_EQ(XML_E_INVALID_ATTRIBUTE_VALUE, e.GetCode());
    // The reason names the offending attribute.
    EXPECT_THAT(Narrow(e.GetReason()), HasSubstr("communicationReference"));
    // The source text is the whole second line of the input, leading spaces included.
    EXPECT_EQ(u"  <Abort communicationReference='{not-a-guid}'/>", Str(e.GetSourceText()));
    EXPECT_EQ(2, e.GetLine());
    EXPECT_EQ(47, e.GetLinePosition());
    EXPECT_TRUE(document.HoldsNothing());
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { document.GetRoot(); }));
}

} // namespace
