/*
 * Routes each frame call through one tree lookup. ParseCall reads the function id from a
 * DTMFunctionCall document parsed with the environment's schema set, and asks the root for the
 * first function with that id. Each ExecuteFunction or LookupActiveXControl then casts the found
 * function to the kind that call needs. GetFunctions instead writes the whole tree into a fresh
 * FDT document. Every public entry runs inside CmTracedCall with the module and class tags, and
 * failures leave as CCmCodeException codes: E_POINTER for an empty root, E_FAIL for a wrong node
 * or function kind, E_INVALIDARG for an unknown id.
 */
#include "Quamber/Functions/FnFunctionHandler.h"

#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/Xml/CxmlDocument.h"
#include "Quamber/Xml/NxmlDTMFunctionCall.h"
#include "Quamber/Xml/NxmlFDTApplicationId.h"
#include "Quamber/Xml/NxmlFDTDataTypes.h"

namespace {

constexpr WCHAR kModule[] = u"DT";
constexpr WCHAR kClass[] = u"FH";

// Bundles the fixed module and class tags with the method name, in the form CmTracedCall takes.
CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

// Only CfnCustomGroup has AddToDocument, so the tree can be written only from a custom group; an
// empty root is E_POINTER and any other node kind is E_FAIL.
CCmRef<CfnCustomGroup> AsCustomGroup(const CCmRef<CfnNode>& root)
{
    if (!root)
        throw CCmCodeException(E_POINTER);
    auto* group = dynamic_cast<CfnCustomGroup*>(root.Get());
    if (!group)
        throw CCmCodeException(E_FAIL);
    return group;
}

// Narrows a found function to the kind an operation needs, so a mismatch is E_FAIL rather than a
// null pointer; e.g. an ActiveX function named in an invoke call is not a CfnBackgroundFunction
// and fails here.
template <class Kind>
Kind* Require(const CCmRef<CfnFunction>& function)
{
    auto* kind = dynamic_cast<Kind*>(function.Get());
    if (!kind)
        throw CCmCodeException(E_FAIL);
    return kind;
}

} // namespace

CCmString CfnFunctionHandler::GetFunctions(const CCmRef<CfnNode>& root)
{
    return CmTracedCall(Tags(u"GetFunctions"), [&] {
        using namespace NxmlDTMFunctions;
        CCmRef<CXMLDocument> document = CXMLDocument::NewDocument();
        CCmRef<CFDT> element = CxmlRequired(document->CreateRoot());
        // Both prefixes are declared on the root element before the tree is added below it.
        element->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
        element->DeclareNamespace(u"appId", NxmlFDTApplicationId::GetNamespaceURI());
        AsCustomGroup(root)->AddToDocument(element.Get(), m_environment);
        return document->GetXml();
    });
}

CCmRef<CfnFunction> CfnFunctionHandler::ParseCall(const CCmRef<CfnNode>& root, const CCmString& call)
{
    // The other operations enter through here, so each lookup gets its own ParseCall trace nested
    // inside the caller's trace.
    return CmTracedCall(Tags(u"ParseCall"), [&] { return FindCalledFunction(root, call); });
}

CCmRef<CfnFunction> CfnFunctionHandler::FindCalledFunction(const CCmRef<CfnNode>& root, const CCmString& call)
{
    using namespace NxmlDTMFunctionCall;
    CCmRef<CxmlSchemaSet> schemas = m_environment->GetSchemaSet();
    CCmRef<CXMLDocument> document = CXMLDocument::ParseDocument(call, schemas.Get());
    // Only the first FDTFunctionCall element's id is used.
    const LONG functionId = CxmlRequired(document->GetRoot())->GetFDTFunctionCall(0)->GetFunctionId();
    // FindFunction searches depth first in child order, so if two functions share an id the one
    // added first wins.
    CCmRef<CfnFunction> function = root->FindFunction(functionId);
    if (!function) {
        TracePrintf({CM_TRACE_ERROR, kModule, kClass, u"ParseCall"}, u"Failed to find function for id %ld", functionId);
        throw CCmCodeException(E_INVALIDARG);
    }
    return function;
}

CCmString CfnFunctionHandler::ExecuteFunction(const CCmRef<CfnNode>& root, const CCmString& call, CdsDataSet* dataSet)
{
    return CmTracedCall(Tags(u"ExecuteFunction"), [&] {
        // Only functions that override QueryDocumentation answer; the base version throws E_FAIL,
        // which ends the call.
        return ParseCall(root, call)->QueryDocumentation(m_environment, dataSet);
    });
}

void CfnFunctionHandler::ExecuteFunction(const CCmRef<CfnNode>& root, const CCmGuid& invokeId, const CCmString& call,
                                         CdsDataSet* dataSet)
{
    CmTracedCall(Tags(u"ExecuteFunction"), [&] {
        CCmRef<CfnFunction> function = ParseCall(root, call);
        Require<CfnBackgroundFunction>(function)->Execute(invokeId, m_environment, dataSet);
    });
}

void CfnFunctionHandler::ExecuteFunction(const CCmRef<CfnNode>& root, const CCmGuid& invokeId, const CCmString& call,
                                         CdsDataSet* dataSet, const CCmString& text)
{
    CmTracedCall(Tags(u"ExecuteFunction"), [&] {
        CCmRef<CfnFunction> function = ParseCall(root, call);
        Require<CfnApplicationFunction>(function)->Execute(invokeId, m_environment, dataSet, text);
    });
}

CCmGuid CfnFunctionHandler::LookupActiveXControl(const CCmRef<CfnNode>& root, const CCmString& call)
{
    return CmTracedCall(Tags(u"LookupActiveXControl"), [&] {
        CCmRef<CfnFunction> function = ParseCall(root, call);
        // ActiveX and standard functions each keep their own class id, with no common base that
        // holds it, so both are tried; anything else, e.g. a background function, reaches Require
        // and gives E_FAIL.
        if (auto* activeX = dynamic_cast<CfnActiveXFunction*>(function.Get()))
            return activeX->GetControlClsid();
        return Require<CfnStandardFunction>(function)->GetControlClsid();
    });
}
