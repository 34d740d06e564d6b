// The data set as an FDT parameter document (DTMParameter schema, path
// "FDT"): the device type, the device with its tag, channel reference and
// master address, and fourteen exported variables in the root group.
#include "Quamber/Core/DataSet.h"

#include "Quamber/Core/DtmInformation.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/Xml/NxmlDTMParameter.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace NxmlFDTDataTypes;

constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"DS";
constexpr const char16_t* kParameterPath = u"FDT";
constexpr const char16_t* kRootGroup = u"root";
constexpr ULONG kVariableBuckets = 17;

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kModule, kClass, method, format, args...);
}

void CheckPath(LPCWSTR method, const CCmString& path)
{
    if (path.Compare(kParameterPath) != 0) {
        Trace(CM_TRACE_ERROR, method, u"Parameter path is not 'FDT' but %s", path);
        throw CCmCodeException(E_INVALIDARG);
    }
}

// The first child of a kind the reader needs; none is E_POINTER.
template <class P, class T>
CCmRef<T> FirstChild(P* parent, LONG (P::*count)(), CCmRef<T> (P::*get)(LONG))
{
    if (!parent || (parent->*count)() == 0)
        throw CCmCodeException(E_POINTER);
    return CxmlRequired((parent->*get)(0));
}

void FillEnumeratorEntry(CEnumeratorEntry* entry, LONG baudRate)
{
    entry->SetIndex(baudRate);
    entry->SetName(CdsDataSet::GetBaudRateName(baudRate));
    entry->SetDescriptor(CdsDataSet::GetBaudRateText(baudRate));
}

// The bus parameters the document carries as numbers, in its order.
struct NumberVariable {
    LPCWSTR name;
    LONG TdsBusParameters::*field;
};
constexpr NumberVariable kNumbersAfterBaudRate[] = {
    {u"highaddr", &TdsBusParameters::HighestAddress},   {u"maxretries", &TdsBusParameters::MaxRetryCount},
    {u"gapupdate", &TdsBusParameters::GapUpdateRate},   {u"slottime", &TdsBusParameters::SlotTime},
    {u"quiettime", &TdsBusParameters::QuietTime},       {u"trtime", &TdsBusParameters::TargetRotationTime},
    {u"setuptime", &TdsBusParameters::SetupTime},       {u"mindelay", &TdsBusParameters::MinDelay},
    {u"maxdelay", &TdsBusParameters::MaxDelay},
};

} // namespace

// ---- writing ----

CCmString CdsDataSet::GetParameters(const CCmString& path)
{
    return CmTracedCall({kModule, kClass, u"GetParameters"}, [&] {
        CheckPath(u"GetParameters", path);
        return BuildParameterDocument();
    });
}

CCmString CdsDataSet::BuildParameterDocument()
{
    TdsStoredValues values;
    bool modified = false;
    {
        CCmScopedLock guard(m_lock);
        values = CopyStoredValues();
        modified = m_modified;
    }
    CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
    CCmRef<NxmlDTMParameter::CXMLDocument> document = NxmlDTMParameter::CXMLDocument::NewDocument();
    CCmRef<NxmlDTMParameter::CFDT> root = CxmlRequired(document->CreateRoot());
    root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
    root->SetDataSetState(modified ? DataSetState_validModified : DataSetState_default);
    root->SetStorageState(modified ? StorageState_transient : StorageState_persistent);
    FillDtmDeviceType(environment, CxmlRequired(root->CreateDtmDeviceType()).Get());
    CCmRef<NxmlDTMParameter::CDtmDevice> device = CxmlRequired(root->CreateDtmDevice());
    device->SetTag(values.deviceTag);
    CxmlRequired(CxmlRequired(device->CreateChannelReferences())->CreateChannelReference())->SetIdref(values.channelId);
    CCmRef<NxmlDTMParameter::CMasterSlaveBus> bus =
        CxmlRequired(CxmlRequired(device->CreateBusInformation())->CreateMasterSlaveBus());
    bus->SetBusAddress(static_cast<ULONG>(values.busParameters.MasterAddress));
    bus->SetBusMasterConfigurationPart(CCmByteBuffer());
    CCmRef<CDtmVariables> variables =
        CxmlRequired(CxmlRequired(device->CreateExportedVariables())->CreateDtmVariables());
    variables->SetName(kRootGroup);
    WriteVariablesXML(variables.Get(), values);
    return document->GetXml();
}

void CdsDataSet::WriteVariablesXML(CDtmVariables* root, const TdsStoredValues& values)
{
    const TdsBusParameters& bus = values.busParameters;
    WriteStringVariableXML(root, u"boardname", values.boardName);
    WriteNumberVariableXML(root, u"address", bus.MasterAddress);
    WriteBaudRateVariableXML(root, bus.BaudRate);
    for (const NumberVariable& number : kNumbersAfterBaudRate)
        WriteNumberVariableXML(root, number.name, bus.*number.field);
    WriteNumberVariableXML(root, u"scanstart", values.scanStart);
    WriteNumberVariableXML(root, u"scanend", values.scanEnd);
}

CCmRef<CVariant> CdsDataSet::CreateVariableXML(CDtmVariables* root, LPCWSTR name)
{
    CCmRef<CDtmVariable> variable = CxmlRequired(root->CreateDtmVariable());
    variable->SetName(name);
    CCmRef<CValue> value = CxmlRequired(variable->CreateValue());
    value->SetReadAccess(true);
    value->SetWriteAccess(true);
    return CxmlRequired(value->CreateVariant());
}

void CdsDataSet::WriteStringVariableXML(CDtmVariables* root, LPCWSTR name, const CCmString& text)
{
    CCmRef<CVariant> variant = CreateVariableXML(root, name);
    variant->SetDataType(DataType_ascii);
    CxmlRequired(variant->CreateStringData())->SetString(text);
}

void CdsDataSet::WriteNumberVariableXML(CDtmVariables* root, LPCWSTR name, LONG number)
{
    CCmRef<CVariant> variant = CreateVariableXML(root, name);
    variant->SetDataType(DataType_int);
    CxmlRequired(variant->CreateNumberData())->SetNumber(static_cast<double>(number));
}

void CdsDataSet::WriteBaudRateVariableXML(CDtmVariables* root, LONG baudRate)
{
    CCmRef<CVariant> variant = CreateVariableXML(root, u"baudrate");
    variant->SetDataType(DataType_enumerator);
    CCmRef<CEnumeratorVariable> enumerator = CxmlRequired(variant->CreateEnumeratorVariable());
    FillEnumeratorEntry(CxmlRequired(CxmlRequired(enumerator->CreateVariable())->CreateEnumeratorEntry()).Get(),
                        baudRate);
    CCmRef<CEnumeratorEntries> entries = CxmlRequired(enumerator->CreateEnumeratorEntries());
    for (LONG rate = ioBaudRate9k6; rate <= ioBaudRate12m; ++rate)
        FillEnumeratorEntry(CxmlRequired(entries->CreateEnumeratorEntry()).Get(), rate);
}

void CdsDataSet::NotifyParameterChanged()
{
    if (CCmRef<CdtmContainer> container = ContainerOrNull())
        container->NotifyParameterChanged(BuildParameterDocument());
}

// ---- reading ----

void CdsDataSet::SetParameters(const CCmString& path, const CCmString& xml, bool lock)
{
    CmTracedCall({kModule, kClass, u"SetParameters"}, [&] {
        CheckPath(u"SetParameters", path);
        const ULONG context = BeginChanges(lock);
        try {
            ReadDocument(xml);
        } catch (...) {
            try {
                EndChanges(context, lock);
            } catch (...) {
                // The document's failure is the one reported.
            }
            throw;
        }
        EndChanges(context, lock);
    });
}

void CdsDataSet::SetParameterChanges(const CCmString& xml)
{
    CmTracedCall({kModule, kClass, u"SetParameterChanges"}, [&] { SetParameters(kParameterPath, xml, false); });
}

void CdsDataSet::ReadDocument(const CCmString& xml)
{
    // Parsed before the data-set lock is taken: the schema set is the
    // environment's.
    CCmRef<CxmlSchemaSet> schemas = RequiredEnvironment()->GetSchemaSet();
    CCmRef<NxmlDTMParameter::CXMLDocument> document = NxmlDTMParameter::CXMLDocument::ParseDocument(xml, schemas.Get());
    CCmRef<NxmlDTMParameter::CFDT> root = CxmlRequired(document->GetRoot());
    CCmRef<NxmlDTMParameter::CDtmDevice> device =
        FirstChild(root.Get(), &NxmlDTMParameter::CFDT::GetDtmDeviceCount, &NxmlDTMParameter::CFDT::GetDtmDevice);
    const CCmString tag = device->GetTag();
    CheckDocumentText(u"SetParameters", tag);
    {
        CCmScopedLock guard(m_lock);
        m_deviceTag = tag;
    }
    if (device->GetExportedVariablesCount() == 0)
        return;
    // From here the tag is stored: a document that fails half-way marks the
    // data set modified for what it stored, so that a save is asked for.
    try {
        CCmRef<NxmlDTMParameter::CExportedVariables> exported = CxmlRequired(device->GetExportedVariables(0));
        CCmRef<CDtmVariables> group =
            FirstChild(exported.Get(), &NxmlDTMParameter::CExportedVariables::GetDtmVariablesCount,
                       &NxmlDTMParameter::CExportedVariables::GetDtmVariables);
        const CCmString name = group->GetName();
        if (name.Compare(kRootGroup) != 0) {
            Trace(CM_TRACE_ERROR, u"SetParameters", u"Invalid root group name '%s'", name);
            Throw(DS_E_ROOT_GROUP, name);
        }
        const LONG subGroups = group->GetDtmVariablesCount();
        if (subGroups != 0) {
            Trace(CM_TRACE_ERROR, u"SetParameters", u"%ld sub groups", subGroups);
            Throw(DS_E_SUB_GROUPS);
        }
        ReadParametersXML(group.Get());
    } catch (...) {
        MarkModified();
        throw;
    }
    MarkModified();
}

namespace {

// The fourteen names ReadParametersXML reads.
bool IsReadName(const CCmString& name)
{
    for (LPCWSTR read : {u"boardname", u"address", u"baudrate", u"scanstart", u"scanend"}) {
        if (name.Compare(read) == 0)
            return true;
    }
    for (const NumberVariable& number : kNumbersAfterBaudRate) {
        if (name.Compare(number.name) == 0)
            return true;
    }
    return false;
}

// Fills the (empty) name map from the group's variables in one pass over
// them and returns how many distinct names besides the fourteen read ones
// the group holds.
//
// What the reading needs of a map of every variable by name (a later
// variable of a name replacing the earlier): the variable of each of the
// fourteen names, the number of the other names, and the first of them in
// the map's order (buckets ascending, each bucket in the order its names
// first came). With its 17 fixed buckets, n distinct names would cost about
// n * n / 34 comparisons to put in. So the map takes the fourteen names and,
// per bucket, only the first other name that falls into it: the first name
// left after the fourteen reads is the same one, and no bucket holds more
// than fifteen names. The other names are counted apart.
LONG FillVariableMap(CDtmVariables* root, CCmMap<CCmString, CCmRef<CDtmVariable>>& variables)
{
    const ULONG buckets = variables.GetBucketCount();
    std::vector<bool> taken(buckets, false);
    std::vector<CCmString> firstOther(buckets);
    std::vector<std::u16string> others;
    const CCmArray<CCmRef<CDtmVariable>> list = root->GetDtmVariableList();
    for (LONG i = 0, n = static_cast<LONG>(list.GetCount()); i < n; ++i) {
        const CCmRef<CDtmVariable>& variable = list.GetAt(i);
        const CCmString name = variable->GetName();
        if (IsReadName(name)) {
            variables.SetAt(name, variable);
            continue;
        }
        const ULONG bucket = CCmMapKeyTraits<CCmString>::Hash(name) % buckets;
        if (!taken[bucket]) {
            taken[bucket] = true;
            firstOther[bucket] = name;
        }
        if (firstOther[bucket].Compare(name.c_str()) == 0)
            variables.SetAt(name, variable);
        others.emplace_back(name.c_str());   // to the first NUL, as the map compares
    }
    std::sort(others.begin(), others.end());
    return static_cast<LONG>(std::unique(others.begin(), others.end()) - others.begin());
}

} // namespace

void CdsDataSet::ReadParametersXML(CDtmVariables* root)
{
    CCmMap<CCmString, CCmRef<CDtmVariable>> variables(kVariableBuckets);
    const LONG others = FillVariableMap(root, variables);
    // Each value is stored as soon as it is read; a later failure keeps the
    // values already stored and marks the data set modified for them.
    bool stored = false;
    auto store = [&](auto assign) {
        {
            CCmScopedLock guard(m_lock);
            assign();
        }
        stored = true;
    };
    auto number = [&](LPCWSTR name, LONG TdsBusParameters::*field) {
        if (CCmRef<CValue> value = FindVariableXML(variables, name)) {
            bool exact = true;
            const LONG read = ReadNumberVariableXML(value.Get(), exact);
            store([&] { m_busParameters.*field = read; });
            if (!exact)
                throw CCmCodeException(E_FAIL);
        }
    };
    auto address = [&](LPCWSTR name, BYTE& field) {
        if (CCmRef<CValue> value = FindVariableXML(variables, name)) {
            bool exact = true;
            const BYTE read = ReadAddressParameterXML(value.Get(), exact);
            store([&] { field = read; });
            if (!exact)
                throw CCmCodeException(E_FAIL);
        }
    };
    try {
        if (CCmRef<CValue> value = FindVariableXML(variables, u"boardname")) {
            const CCmString boardName = ReadStringVariableXML(value.Get());
            store([&] { m_boardName = boardName; });
        }
        number(u"address", &TdsBusParameters::MasterAddress);
        if (CCmRef<CValue> value = FindVariableXML(variables, u"baudrate")) {
            const LONG baudRate = ReadBaudRateVariableXML(value.Get());
            store([&] { m_busParameters.BaudRate = baudRate; });
        }
        for (const NumberVariable& variable : kNumbersAfterBaudRate)
            number(variable.name, variable.field);
        address(u"scanstart", m_scanStart);
        address(u"scanend", m_scanEnd);
        if (!variables.IsEmpty()) {
            Trace(CM_TRACE_ERROR, u"ReadParametersXML", u"%d invalid parameters", others);
            CCmMapIterator<CCmString, CCmRef<CDtmVariable>> first(variables);
            Throw(DS_E_UNKNOWN_VARIABLE, first.GetKey());
        }
    } catch (...) {
        if (stored)
            MarkModified();
        throw;
    }
}

CCmRef<CValue> CdsDataSet::FindVariableXML(CCmMap<CCmString, CCmRef<CDtmVariable>>& variables, LPCWSTR name)
{
    CCmRef<CDtmVariable> variable;
    if (!variables.Lookup(name, variable))
        return nullptr;
    variables.RemoveKey(name);
    return FirstChild(variable.Get(), &CDtmVariable::GetValueCount, &CDtmVariable::GetValue);
}

CCmString CdsDataSet::ReadStringVariableXML(CValue* value)
{
    CCmRef<CVariant> variant = FirstChild(value, &CValue::GetVariantCount, &CValue::GetVariant);
    const CCmString text =
        FirstChild(variant.Get(), &CVariant::GetStringDataCount, &CVariant::GetStringData)->GetString();
    CheckDocumentText(u"ReadParametersXML", text);
    return text;
}

LONG CdsDataSet::ReadNumberVariableXML(CValue* value, bool& exact)
{
    CCmRef<CVariant> variant = FirstChild(value, &CValue::GetVariantCount, &CValue::GetVariant);
    const double number =
        FirstChild(variant.Get(), &CVariant::GetNumberDataCount, &CVariant::GetNumberData)->GetNumber();
    // Checked before the conversion: a number outside the 32-bit range (or
    // not a number) stores nothing.
    if (!(number > -2147483649.0 && number < 2147483648.0))
        throw CCmCodeException(E_FAIL);
    const LONG truncated = static_cast<LONG>(number);
    exact = static_cast<double>(truncated) == number;
    return truncated;
}

LONG CdsDataSet::ReadBaudRateVariableXML(CValue* value)
{
    CCmRef<CVariant> variant = FirstChild(value, &CValue::GetVariantCount, &CValue::GetVariant);
    CCmRef<CEnumeratorVariable> enumerator =
        FirstChild(variant.Get(), &CVariant::GetEnumeratorVariableCount, &CVariant::GetEnumeratorVariable);
    CCmRef<CVariable> current =
        FirstChild(enumerator.Get(), &CEnumeratorVariable::GetVariableCount, &CEnumeratorVariable::GetVariable);
    return FirstChild(current.Get(), &CVariable::GetEnumeratorEntryCount, &CVariable::GetEnumeratorEntry)->GetIndex();
}

BYTE CdsDataSet::ReadAddressParameterXML(CValue* value, bool& exact)
{
    const LONG address = ReadNumberVariableXML(value, exact);
    if (static_cast<ULONG>(address) > 126) {
        Trace(CM_TRACE_ERROR, u"ReadAddressParameterXML", u"Invalid address %d", address);
        Throw(DS_E_SCAN_ADDRESS, address);
    }
    return static_cast<BYTE>(address);
}
