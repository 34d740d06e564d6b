// The generated binding classes: namespaces and their URIs, enumerations,
// the member kinds (create, insert, get, count, select, root) and the
// attribute accessors with their namespace rule.
#include "Quamber/Xml/tests/XmlTestSupport.h"
#include "Platform/Testing/TestNames.h"

#include "Quamber/Xml/Nxml.h"

#include <gmock/gmock.h>

#include <functional>

namespace {

using namespace xmltest;
using ::testing::HasSubstr;
namespace Dpv1 = NxmlFDTProfibusDPV1Communication;
namespace Types = NxmlFDTDataTypes;
namespace Parameter = NxmlDTMParameter;

// ---- namespaces ----

struct NamespaceCase {
    // Printed by PrintTo, so a failing case shows the namespace's name.
    const char* name;
    // Addresses of the namespace's static GetSchemaFileName and GetNamespaceURI, filled in by the
    // NS macro.
    CCmString (*fileName)();
    CCmString (*uri)();
    // The expected file name. It is empty for a namespace that has no schema file, and that
    // namespace then expects an empty URI as well.
    std::u16string file;
};
// gtest uses this overload to print the parameter, so failures show the name instead of the
// struct's raw bytes.
void PrintTo(const NamespaceCase& c, std::ostream* os) { *os << c.name; }

class NamespaceTest : public ::testing::TestWithParam<NamespaceCase> {};

TEST_P(NamespaceTest, UriIsTheSchemaFileBehindXSchema)
{
    const NamespaceCase& c = GetParam();
    EXPECT_EQ(c.file, Str(c.fileName()));
    // The URI is the file name behind "x-schema:", e.g. "DTMInitSchema.xml" gives
    // "x-schema:DTMInitSchema.xml". An empty file name expects "" and not a bare "x-schema:".
    EXPECT_EQ(c.file.empty() ? u"" : u"x-schema:" + c.file, Str(c.uri()));
}

// Stringizes the namespace for the case label and takes the addresses of its two static functions.
#define NS(name, file) NamespaceCase{#name, &name::GetSchemaFileName, &name::GetNamespaceURI, file}
// NxmlTLQLanguage is the only entry with an empty file name, so it checks that namespace's empty
// URI.
INSTANTIATE_TEST_SUITE_P(
    All, NamespaceTest,
    ::testing::Values(NS(NxmlDTMAuditTrail, u"DTMAuditTrailSchema.xml"),
                      NS(NxmlDTMChannelFunctions, u"DTMChannelFunctionsSchema.xml"),
                      NS(NxmlDTMDocumentation, u"DTMDocumentationSchema.xml"),
                      NS(NxmlDTMFunctionCall, u"DTMFunctionCallSchema.xml"),
                      NS(NxmlDTMFunctions, u"DTMFunctionsSchema.xml"),
                      NS(NxmlDTMInformation, u"DTMInformationSchema.xml"), NS(NxmlDTMInit, u"DTMInitSchema.xml"),
                      NS(NxmlDTMParameter, u"DTMParameterSchema.xml"),
                      NS(NxmlDTMProfibusDevice, u"DTMProfibusDeviceSchema.xml"),
                      NS(NxmlDTMProtocols, u"DTMProtocolsSchema.xml"),
                      NS(NxmlDTMSystemTagList, u"DTMSystemTagListSchema.xml"),
                      NS(NxmlDTMTopologyScan, u"DTMTopologyScanSchema.xml"),
                      NS(NxmlFDTApplicationId, u"FDTApplicationIdSchema.xml"),
                      NS(NxmlFDTBasicChannelParameter, u"FDTBasicChannelParameterSchema.xml"),
                      NS(NxmlFDTDataTypes, u"FDTDataTypesSchema.xml"),
                      NS(NxmlFDTProfibusDPV1Communication, u"FDTProfibusDPV1CommunicationSchema.xml"),
                      NS(NxmlFDTUserInformation, u"FDTUserInformationSchema.xml"),
                      NS(NxmlFDTUserMessage, u"FDTUserMessageSchema.xml"), NS(NxmlTLQLanguage, u""),
                      NS(NxmlTLQLogEvent, u"TLQLogEventSchema.xml")),
    plat::testing::CaseName());
#undef NS

// ---- enumerations ----

struct EnumCase {
    const char* name;
    // texts[v] must be the text of value v, so each list has to follow the enumeration's numbering
    // from zero.
    std::vector<std::u16string> texts;
    // Both conversions are reduced to LONG so that one test body can serve every enumeration.
    std::function<CCmString(LONG)> toString;
    std::function<LONG(const CCmString&)> fromString;
};
void PrintTo(const EnumCase& c, std::ostream* os) { *os << c.name; }

// Wraps a typed pair of conversion functions in LONG lambdas that capture the function pointers by
// value. The casts assume each enumeration's values run from 0 in the order of the list.
template <class E>
EnumCase Enum(const char* name, std::vector<std::u16string> texts, CCmString (*to)(E), E (*from)(const CCmString&))
{
    return EnumCase{name, std::move(texts), [to](LONG v) { return to(static_cast<E>(v)); },
                    [from](const CCmString& t) { return static_cast<LONG>(from(t)); }};
}

class EnumerationTest : public ::testing::TestWithParam<EnumCase> {};

TEST_P(EnumerationTest, EveryValueHasItsTextAndNothingElseIsAccepted)
{
    const EnumCase& c = GetParam();
    // Visits every value from 0 to size()-1; for CommunicationType that is 0 "required" and 1
    // "supported".
    for (LONG value = 0; value < static_cast<LONG>(c.texts.size()); ++value) {
        const std::u16string& text = c.texts[static_cast<size_t>(value)];
        EXPECT_EQ(text, Str(c.toString(value)));
        EXPECT_EQ(value, c.fromString(text.c_str()));
        // Only the first character's case is flipped: "abort" becomes "Abort", and an upper-case
        // first letter would become lower. Because the lookup is case-sensitive, the variant must
        // be refused.
        std::u16string other = text;
        other[0] = static_cast<char16_t>(plat::AsciiToUpper(other[0]) == other[0] ? plat::AsciiToLower(other[0])
                                                                                  : plat::AsciiToUpper(other[0]));
        // The narrowed variant is streamed with the failure, so the refused text shows in the
        // message.
        EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { c.fromString(other.c_str()); })) << Narrow(other.c_str());
        // A leading space is refused as well, because enumeration texts are not trimmed.
        EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { c.fromString((u" " + text).c_str()); }));
    }
    // The empty string matches no entry.
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { c.fromString(u""); }));
    // values outside the table are never looked up
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { c.toString(static_cast<LONG>(c.texts.size())); }));
    // Together with size() just above, this checks the values one past each end of the table.
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { c.toString(-1); }));
}

// ResultMessage puts "nobutton" at 0, so each button sits one higher there than in MessageDefault,
// e.g. buttonAbort is 0 in MessageDefault and 1 in ResultMessage.
INSTANTIATE_TEST_SUITE_P(
    All, EnumerationTest,
    ::testing::Values(
        Enum("ApplicationId",
             {u"fdtAdjustSetValue", u"fdtAssetManagement", u"fdtAuditTrail", u"fdtConfiguration", u"fdtDiagnosis",
              u"fdtForce", u"fdtManagement", u"fdtObserve", u"fdtOfflineCompare", u"fdtOfflineParameterize",
              u"fdtOnlineCompare", u"fdtOnlineParameterize"},
             &NxmlFDTApplicationId::ApplicationIdToString, &NxmlFDTApplicationId::ApplicationIdFromString),
        Enum("CommunicationError",
             {u"abort", u"busy", u"invalidCommunicationReference", u"noConnection", u"noParallelServices",
              u"noPendingRequest", u"unknownError", u"timeout", u"dtmSpecific", u"notSupportedFeature"},
             &Types::CommunicationErrorToString, &Types::CommunicationErrorFromString),
        Enum("CommunicationType", {u"required", u"supported"}, &Types::CommunicationTypeToString,
             &Types::CommunicationTypeFromString),
        Enum("DataSetState", {u"default", u"validModified", u"invalidModified", u"allDataLoaded"},
             &Types::DataSetStateToString, &Types::DataSetStateFromString),
        Enum("DataType",
             {u"byte", u"float", u"double", u"int", u"unsigned", u"enumerator", u"bitEnumerator", u"index", u"ascii",
              u"packedAscii", u"password", u"bitString", u"hexString", u"date", u"time", u"dateAndTime", u"duration",
              u"binary", u"structured", u"dtmSpecific", u"input", u"output"},
             &Types::DataTypeToString, &Types::DataTypeFromString),
        Enum("StorageState", {u"persistent", u"transient"}, &Types::StorageStateToString, &Types::StorageStateFromString),
        Enum("MessageType", {u"messageExclamation", u"messageInformation", u"messageQuestion", u"messageStop"},
             &NxmlFDTUserMessage::MessageTypeToString, &NxmlFDTUserMessage::MessageTypeFromString),
        Enum("MessageButtons",
             {u"buttonsAbortRetryIgnore", u"buttonsOk", u"buttonsOkCancel", u"buttonsRetryCancel", u"buttonsYesNo",
              u"buttonsYesNoCancel"},
             &NxmlFDTUserMessage::MessageButtonsToString, &NxmlFDTUserMessage::MessageButtonsFromString),
        Enum("MessageDefault",
             {u"buttonAbort", u"buttonRetry", u"buttonIgnore", u"buttonOk", u"buttonCancel", u"buttonYes", u"buttonNo"},
             &NxmlFDTUserMessage::MessageDefaultToString, &NxmlFDTUserMessage::MessageDefaultFromString),
        Enum("ResultMessage",
             {u"nobutton", u"buttonAbort", u"buttonRetry", u"buttonIgnore", u"buttonOk", u"buttonCancel", u"buttonYes",
              u"buttonNo"},
             &NxmlFDTUserMessage::ResultMessageToString, &NxmlFDTUserMessage::ResultMessageFromString),
        Enum("ResultStatus", {u"notSupported", u"denied", u"systemResponse", u"ok"},
             &NxmlFDTUserMessage::ResultStatusToString, &NxmlFDTUserMessage::ResultStatusFromString),
        Enum("UserLevel", {u"observer", u"operator", u"maintenance", u"planningEngineer"},
             &NxmlFDTUserInformation::UserLevelToString, &NxmlFDTUserInformation::UserLevelFromString),
        Enum("LogEventType", {u"warning", u"error", u"information"}, &NxmlTLQLogEvent::TypeToString,
             &NxmlTLQLogEvent::TypeFromString)),
    plat::testing::CaseName());

// ---- documents and elements ----

// A communication document as the response events write it.
class CommunicationDocumentTest : public ::testing::Test {
protected:
    // Every test starts with a new communication document whose root binds the data types
    // namespace to the prefix fdt.
    CommunicationDocumentTest()
    {
        // CreateRoot has to run before the root can be used. The fdt declaration is what lets
        // data-types children be written with a prefix.
        root_ = document_->CreateRoot();
        root_->DeclareNamespace(u"fdt", Types::GetNamespaceURI());
    }
    // Members initialise in declaration order, so document_ exists before the constructor body
    // calls CreateRoot on it.
    CCmRef<Dpv1::CXMLDocument> document_ = Dpv1::CXMLDocument::NewDocument();
    CCmRef<Dpv1::CFDT> root_;
};

TEST_F(CommunicationDocumentTest, ChildOfTheDataTypesNamespaceTakesTheDeclaredPrefix)
{
    CCmRef<Dpv1::CReadResponse> response = root_->CreateReadResponse();
    // "0a1f" becomes the bytes 0x0A 0x1F, and the writer emits them in upper case as "0A1F".
    response->CreateCommunicationData()->SetByteArray(CxmlElement::HexStringToBytes(u"0a1f"));
    // Created directly under FDT, CommunicationError still takes the fdt prefix because the
    // element belongs to the data types namespace.
    root_->CreateCommunicationError()->SetCommunicationError(Types::CommunicationError_timeout);
    // The serialisation is checked exactly: the declaration, a newline, the root carrying the
    // default and the fdt declarations, and a trailing newline.
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:FDTProfibusDPV1CommunicationSchema.xml\" "
              "xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><ReadResponse><fdt:CommunicationData byteArray=\"0A1F\"/>"
              "</ReadResponse><fdt:CommunicationError communicationError=\"timeout\"/></FDT>\n",
              Narrow(document_->GetXml()));
}

TEST_F(CommunicationDocumentTest, EnumerationSetterRefusesAValueOutsideItsTable)
{
    CCmRef<Types::CCommunicationError> error = root_->CreateCommunicationError();
    // 10 is one past the ten CommunicationError texts, so the setter throws E_UNEXPECTED. The
    // getter afterwards also reports E_UNEXPECTED.
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { error->SetCommunicationError(static_cast<Types::CommunicationError>(10)); }));
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { error->GetCommunicationError(); }));
}

TEST_F(CommunicationDocumentTest, AbsentRequestsCountZeroAndAMissingOneIsInvalidArgument)
{
    // Counting an absent child gives 0 instead of failing, while indexing one, even at 0, throws
    // E_INVALIDARG.
    EXPECT_EQ(0, root_->GetReadRequestCount());
    EXPECT_EQ(0, root_->GetWriteRequestCount());
    EXPECT_EQ(E_INVALIDARG, CodeOf([&] { root_->GetConnectRequest(0); }));
}

TEST(BindingTest, ChildBelowAPrefixedParentTakesTheParentsPrefix)
{
    // p is bound to the DPV1 namespace and there is no default namespace, so an unprefixed child
    // would land outside it.
    CCmRef<Dpv1::CXMLDocument> document = Dpv1::CXMLDocument::ParseDocument(
        u"<p:FDT xmlns:p='x-schema:FDTProfibusDPV1CommunicationSchema.xml'/>", nullptr);
    document->GetRoot()->CreateWriteResponse();
    // The new child reuses the parent's prefix p instead of adding a default declaration.
    EXPECT_THAT(Narrow(document->GetXml()), HasSubstr("<p:WriteResponse/>"));
}

TEST(BindingTest, AddressElementsMatchByTheirExactCase)
{
    // The source element is spelled with a capital S and the destination with a lower-case d. Only
    // the destination matches the binding's name, so the source count is 0.
    CCmRef<Dpv1::CXMLDocument> document = Dpv1::CXMLDocument::ParseDocument(
        u"<FDT xmlns='x-schema:FDTProfibusDPV1CommunicationSchema.xml'><ConnectRequest>"
        u"<SrcNetworkAddress/><destNetworkAddress><NetworkAddress api='3' scl='1' networkMACAddress='0102'/>"
        u"</destNetworkAddress></ConnectRequest></FDT>",
        nullptr);
    CCmRef<Dpv1::CConnectRequest> request = document->GetRoot()->GetConnectRequest(0);
    EXPECT_EQ(0, request->GetSrcNetworkAddressCount());
    CCmRef<Dpv1::CNetworkAddress> address = request->GetDestNetworkAddress(0)->GetNetworkAddress(0);
    // The attribute text '3' is read as the number 3.
    EXPECT_EQ(3, address->GetApi());
    // The networkMACAddress bytes come back as "0102".
    EXPECT_EQ(u"0102", Str(CxmlElement::BytesToHexString(address->GetNetworkMACAddress())));
}

class ParameterDocumentTest : public ::testing::Test {
protected:
    CCmRef<Parameter::CXMLDocument> Load(const CCmString& body)
    {
        // Wraps body in an FDT root with the parameter schema as default namespace and fdt bound
        // to data types. There is no schema set (nullptr), so nothing is validated.
        return Parameter::CXMLDocument::ParseDocument(
            u"<FDT xmlns='x-schema:DTMParameterSchema.xml' xmlns:fdt='x-schema:FDTDataTypesSchema.xml'>" + body +
                u"</FDT>",
            nullptr);
    }
};

TEST_F(ParameterDocumentTest, InsertPutsTheNewElementInFrontAndCreateAppends)
{
    CCmRef<Parameter::CXMLDocument> document = Load(u"<DtmDevice><InternalTopology/></DtmDevice>");
    CCmRef<Parameter::CDtmDevice> device = document->GetRoot()->GetDtmDevice(0);
    CCmRef<Parameter::CInternalTopology> topology = device->GetInternalTopology(0);
    // Insert places the new element in front of the reference child, and with nullptr it appends,
    // just as Create does. The expected order is inserted, InternalTopology, then the two appended
    // elements.
    device->InsertBusInformation(topology)->CreateMasterSlaveBus()->SetBusAddress(2);
    device->InsertBusInformation(nullptr);
    device->CreateBusInformation();
    EXPECT_THAT(Narrow(device->GetXml()),
                HasSubstr("<BusInformation><MasterSlaveBus busAddress=\"2\"/></BusInformation><InternalTopology/>"
                          "<BusInformation/><BusInformation/>"));
    // The count covers children on both sides of InternalTopology, giving 3, and index 0 is the
    // one inserted in front.
    EXPECT_EQ(3, device->GetBusInformationCount());
    EXPECT_EQ(2u, device->GetBusInformation(0)->GetMasterSlaveBus(0)->GetBusAddress());
}

TEST_F(ParameterDocumentTest, IndexCountsOnlyTheNamedChildrenOfTheNamespace)
{
    // Four children: a DtmDevice in the data types namespace, two in the default namespace, and x.
    // Only the two default-namespace DtmDevice elements are indexed, so index 1 is "second" and 2
    // is out of range.
    CCmRef<Parameter::CFDT> root = Load(u"<fdt:DtmDevice/><DtmDevice fdt:tag='first'/><x/><DtmDevice fdt:tag='second'/>")->GetRoot();
    EXPECT_EQ(u"second", Str(root->GetDtmDevice(1)->GetTag()));
    EXPECT_EQ(E_INVALIDARG, CodeOf([&] { root->GetDtmDevice(2); }));
}

TEST_F(ParameterDocumentTest, ListGivesEveryNamedChildOfTheNamespaceInOrderAsNewWrappers)
{
    // The group holds 'a', a DtmVariable in the parameter namespace, a nested DtmVariables, 'b'
    // and 'a' again. Only the three fdt:DtmVariable children count, and the duplicate name is
    // kept.
    CCmRef<Parameter::CFDT> root =
        Load(u"<DtmDevice><ExportedVariables><fdt:DtmVariables name='root'><fdt:DtmVariable name='a'/>"
             u"<DtmVariable name='foreign'/><fdt:DtmVariables/><fdt:DtmVariable name='b'/><fdt:DtmVariable name='a'/>"
             u"</fdt:DtmVariables></ExportedVariables></DtmDevice>")
            ->GetRoot();
    CCmRef<Types::CDtmVariables> group = root->GetDtmDevice(0)->GetExportedVariables(0)->GetDtmVariables(0);
    const CCmArray<CCmRef<Types::CDtmVariable>> variables = group->GetDtmVariableList();
    ASSERT_EQ(3u, variables.GetCount());
    EXPECT_EQ(u"a", Str(variables.GetAt(0)->GetName()));
    EXPECT_EQ(u"b", Str(variables.GetAt(1)->GetName()));
    EXPECT_EQ(u"a", Str(variables.GetAt(2)->GetName()));
    EXPECT_EQ(group->GetDtmVariableCount(), static_cast<LONG>(variables.GetCount()));
    // Views of the elements, new ones per call.
    const CCmArray<CCmRef<Types::CDtmVariable>> again = group->GetDtmVariableList();
    // Each List call builds new wrapper objects, so the pointers differ, yet both wrap one
    // element, and a rename through the first list is seen through the second.
    EXPECT_NE(variables.GetAt(1).Get(), again.GetAt(1).Get());
    variables.GetAt(1)->SetName(u"renamed");
    EXPECT_EQ(u"renamed", Str(again.GetAt(1)->GetName()));
    CCmRef<Parameter::CFDT> empty =
        Load(u"<DtmDevice><ExportedVariables><fdt:DtmVariables/></ExportedVariables></DtmDevice>")->GetRoot();
    // An empty group gives an empty array instead of an error.
    EXPECT_EQ(0u, empty->GetDtmDevice(0)->GetExportedVariables(0)->GetDtmVariables(0)->GetDtmVariableList().GetCount());
}

TEST_F(ParameterDocumentTest, WrappersAreViewsOfTheSameElement)
{
    CCmRef<Parameter::CFDT> root = Load(u"<DtmDevice/>")->GetRoot();
    // tag belongs to the data types namespace and can only be written once fdt is declared; see
    // the E_FAIL case below.
    root->DeclareNamespace(u"fdt", Types::GetNamespaceURI());
    CCmRef<Parameter::CDtmDevice> one = root->GetDtmDevice(0);
    CCmRef<Parameter::CDtmDevice> two = root->GetDtmDevice(0);
    // Two Gets of index 0 return distinct wrappers over the same element.
    EXPECT_NE(one.Get(), two.Get());
    one->SetTag(u"changed");
    EXPECT_EQ(u"changed", Str(two->GetTag()));
}

TEST_F(ParameterDocumentTest, ForeignAttributeNeedsItsPrefixDeclaredAndIsReadOnlyInItsNamespace)
{
    CCmRef<Parameter::CXMLDocument> document = Parameter::CXMLDocument::NewDocument();
    CCmRef<Parameter::CDtmDevice> device = document->CreateRoot()->CreateDtmDevice();
    // With no prefix declared for the data types namespace, writing its attribute fails with
    // E_FAIL.
    EXPECT_EQ(E_FAIL, CodeOf([&] { device->SetTag(u"Channel"); }));
    // A declaration on the root also serves the descendant device, which can then write fdt:tag.
    document->GetRoot()->DeclareNamespace(u"fdt", Types::GetNamespaceURI());
    device->SetTag(u"Channel");
    EXPECT_THAT(Narrow(device->GetXml()), HasSubstr("fdt:tag=\"Channel\""));
    EXPECT_EQ(u"Channel", Str(device->GetTag()));

    CCmRef<Parameter::CDtmDevice> plain = Load(u"<DtmDevice tag='unprefixed'/>")->GetRoot()->GetDtmDevice(0);
    // An unprefixed tag is in no namespace, so the getter for the data-types tag does not find it
    // and throws E_UNEXPECTED.
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { plain->GetTag(); }));
}

TEST(BindingTest, OwnNamespaceAttributeIsWrittenWithoutPrefix)
{
    CCmRef<Parameter::CXMLDocument> document = Parameter::CXMLDocument::NewDocument();
    CCmRef<Parameter::CFDT> root = document->CreateRoot();
    root->DeclareNamespace(u"fdt", Types::GetNamespaceURI());
    CCmRef<Types::CCommunicationTypeEntry> entry =
        root->CreateDtmDeviceType()->CreateBusCategories()->CreateBusCategory()->CreateCommunicationTypeEntry();
    entry->SetCommunicationType(Types::CommunicationType_supported);
    EXPECT_EQ(Types::CommunicationType_supported, entry->GetCommunicationType());
    // The element takes fdt because it belongs to the data types namespace, but its own attribute
    // is written without a prefix, unlike tag on a parameter element.
    EXPECT_THAT(Narrow(document->GetXml()), HasSubstr("<fdt:CommunicationTypeEntry communicationType=\"supported\"/>"));
}

TEST(BindingTest, TryGetLeavesTheOutputAloneWhenAbsentAndFailsOnBadText)
{
    CCmRef<Types::CVersionInformation> element =
        RootAs<Types::CVersionInformation>(u"<VersionInformation xmlns='x-schema:FDTDataTypesSchema.xml' version='1.2'/>");
    // vendor is absent, so TryGet returns false and leaves the preset "kept" untouched.
    CCmString vendor = u"kept";
    EXPECT_FALSE(element->TryGetVendor(vendor));
    EXPECT_EQ(u"kept", Str(vendor));
    CCmString text;
    EXPECT_TRUE(element->TryGetVersion(text));
    EXPECT_EQ(u"1.2", Str(text));

    // 'ButtonOk' differs only in case from the table's 'buttonOk'.
    CCmRef<NxmlFDTUserMessage::CXMLDocument> answer = NxmlFDTUserMessage::CXMLDocument::ParseDocument(
        u"<FDT xmlns='x-schema:FDTUserMessageSchema.xml'><FDTUserMessage resultMessage='ButtonOk' resultStatus='ok'/></FDT>",
        nullptr);
    CCmRef<NxmlFDTUserMessage::CFDTUserMessage> message = answer->GetRoot()->GetFDTUserMessage(0);
    NxmlFDTUserMessage::ResultMessage button = NxmlFDTUserMessage::ResultMessage_nobutton;
    // Unknown text is not treated as absent: TryGet throws E_UNEXPECTED instead of returning
    // false, and button keeps nobutton.
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { message->TryGetResultMessage(button); }));
    EXPECT_EQ(NxmlFDTUserMessage::ResultMessage_nobutton, button);
    // Starting from denied means a successful read shows up as the change to ok.
    NxmlFDTUserMessage::ResultStatus status = NxmlFDTUserMessage::ResultStatus_denied;
    EXPECT_TRUE(message->TryGetResultStatus(status));
    EXPECT_EQ(NxmlFDTUserMessage::ResultStatus_ok, status);
}

TEST(BindingTest, NumberReadsWithWhiteSpaceAroundIt)
{
    // Spaces around a number are accepted, unlike a leading space before an enumeration text.
    EXPECT_EQ(300.5,
              RootAs<Types::CNumberData>(u"<NumberData xmlns='x-schema:FDTDataTypesSchema.xml' number=' 300.5 '/>")->GetNumber());
}

TEST(BindingTest, NewDocumentSerialisesAsDeclarationAndRootInItsNamespace)
{
    CCmRef<NxmlTLQLogEvent::CXMLDocument> document = NxmlTLQLogEvent::CXMLDocument::NewDocument();
    // NewDocument already provides the declaration, and CreateRoot names the root TLQ in the log
    // event namespace.
    document->CreateRoot()->CreateLogEvent()->SetType(NxmlTLQLogEvent::Type_information);
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<TLQ xmlns=\"x-schema:TLQLogEventSchema.xml\"><LogEvent type=\"information\"/>"
              "</TLQ>\n",
              Narrow(document->GetXml()));
}

TEST(BindingTest, RootOfANewDocumentBeforeCreateRootIsBoundToNothing)
{
    CCmRef<Parameter::CXMLDocument> document = Parameter::CXMLDocument::NewDocument();
    // Before CreateRoot, GetRoot still returns a wrapper, but no element stands behind it.
    CCmRef<Parameter::CFDT> root = document->GetRoot();
    ASSERT_NE(nullptr, root.Get());
    EXPECT_TRUE(root->HoldsNothing());
    // Any attribute access through such a wrapper throws E_UNEXPECTED.
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { root->SetStorageState(Types::StorageState_transient); }));
    // A wrapper built over nullptr fails reads and counts with E_UNEXPECTED, while creating a
    // child reports E_POINTER.
    CCmRef<Parameter::CDtmDevice> device = new Parameter::CDtmDevice(nullptr);
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { device->GetTag(); }));
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { device->GetBusInformationCount(); }));
    EXPECT_EQ(E_POINTER, CodeOf([&] { device->CreateBusInformation(); }));

    // A document built without NewDocument or CreateNew has nothing to take a root from, so
    // GetRoot itself throws instead of returning an empty wrapper.
    Parameter::CXMLDocument empty;
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { empty.GetRoot(); }));
}

TEST(BindingTest, RootOfAParsedDocumentIsNotCheckedAgainstTheNamespace)
{
    CCmRef<NxmlDTMSystemTagList::CXMLDocument> document =
        NxmlDTMSystemTagList::CXMLDocument::ParseDocument(u"<Other xmlns='x-schema:Else.xml'/>", nullptr);
    CCmRef<NxmlDTMSystemTagList::CFDT> root = document->GetRoot();
    // The foreign root has none of the expected children, so the count is 0 and index 0 throws
    // E_INVALIDARG.
    EXPECT_EQ(0, root->GetDtmChildListCount());
    EXPECT_EQ(E_INVALIDARG, CodeOf([&] { root->GetDtmChildList(0); }));
}

TEST(BindingTest, SameNamedElementsOfTwoSchemasAreCreatedInTheirOwnNamespaces)
{
    CCmRef<NxmlDTMFunctions::CXMLDocument> functions = NxmlDTMFunctions::CXMLDocument::NewDocument();
    // Both schemas have a Functions element, and each is created in its own document's default
    // namespace. In the function list a Functions group can hold another Functions group.
    functions->CreateRoot()->CreateFunctions()->CreateFunctions();
    CCmRef<NxmlDTMChannelFunctions::CXMLDocument> channel = NxmlDTMChannelFunctions::CXMLDocument::NewDocument();
    channel->CreateRoot()->CreateFunctions();
    EXPECT_THAT(Narrow(functions->GetXml()), HasSubstr("<FDT xmlns=\"x-schema:DTMFunctionsSchema.xml\"><Functions><Functions/>"));
    EXPECT_THAT(Narrow(channel->GetXml()), HasSubstr("<FDT xmlns=\"x-schema:DTMChannelFunctionsSchema.xml\"><Functions/>"));

    CCmRef<NxmlDTMInformation::CXMLDocument> information = NxmlDTMInformation::CXMLDocument::NewDocument();
    CCmRef<NxmlDTMInformation::CFDT> root = information->CreateRoot();
    root->DeclareNamespace(u"fdt", Types::GetNamespaceURI());
    CCmRef<NxmlDTMInformation::CDtmInfo> info = root->CreateDtmInfo();
    info->CreateFDTVersion();
    // FDTVersion stays in the information namespace, while VersionInformation belongs to data
    // types and takes fdt.
    info->CreateVersionInformation();
    EXPECT_THAT(Narrow(information->GetXml()), HasSubstr("<DtmInfo><FDTVersion/><fdt:VersionInformation/></DtmInfo>"));
}

TEST(BindingTest, ProfibusDeviceTakesThePrefixTheScanWriterDeclared)
{
    CCmRef<NxmlDTMTopologyScan::CXMLDocument> scan = NxmlDTMTopologyScan::CXMLDocument::NewDocument();
    CCmRef<NxmlDTMTopologyScan::CTopologyScan> root = scan->CreateRoot();
    root->DeclareNamespace(u"fdt", Types::GetNamespaceURI());
    // The pd declaration gives ProfibusDevice its prefix. busAddress stays unprefixed, while
    // deviceTypeId belongs to data types and takes fdt.
    root->DeclareNamespace(u"pd", NxmlDTMProfibusDevice::GetNamespaceURI());
    CCmRef<NxmlDTMProfibusDevice::CProfibusDevice> device = root->CreateProfibusDevice();
    device->SetBusAddress(5);
    // Written in decimal: 0x80A1 = 8*4096 + 10*16 + 1 = 32929.
    device->SetDeviceTypeId(0x80A1);
    EXPECT_THAT(Narrow(scan->GetXml()), HasSubstr("<pd:ProfibusDevice busAddress=\"5\" fdt:deviceTypeId=\"32929\"/>"));
}

TEST(BindingTest, LanguageDocumentHasNoNamespace)
{
    CCmRef<NxmlTLQLanguage::CXMLDocument> document = new NxmlTLQLanguage::CXMLDocument();
    // Built with new followed by CreateNew instead of NewDocument. The root localization carries
    // no xmlns at all.
    document->CreateNew();
    document->CreateRoot();
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<localization/>\n", Narrow(document->GetXml()));

    // Parsing replaces the document's content. descriptions declares another namespace, so it is
    // not seen as the binding's child, and GetDescriptions(0) throws while the metadata path
    // without a namespace works.
    document->CreateFromString(u"<localization><metadata><languages/></metadata>"
                               u"<descriptions xmlns='urn:elsewhere'/></localization>",
                               nullptr);
    CCmRef<NxmlTLQLanguage::Clocalization> root = document->GetRoot();
    EXPECT_EQ(0, root->GetMetadata(0)->GetLanguages(0)->GetLanguageCount());
    EXPECT_EQ(E_INVALIDARG, CodeOf([&] { root->GetDescriptions(0); }));
}

} // namespace
