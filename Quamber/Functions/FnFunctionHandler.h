// CfnFunctionHandler: how the DTM object answers the frame's function
// calls. It holds only the DTM object's environment; the DTM object keeps
// the tree's root and passes it (and its data set) to every operation.
//
//   IDtm::GetFunctions                         GetFunctions
//   IDtm::InvokeFunctionRequest                ExecuteFunction (invoke id, call)
//   IDtmDocumentation::GetDocumentation        ExecuteFunction (call) -> text
//   IDtmApplication::StartApplication          ExecuteFunction (invoke id, call, text)
//   IDtmActiveXInformation::GetActiveXGuid/... LookupActiveXControl
//
// Every operation traces its entry and exit (module "DT", class "FH");
// failures are thrown with their code and leave nothing behind.
#pragma once

#include "Quamber/Functions/FnNodes.h"

class CfnFunctionHandler : public CCmObject {
public:
    explicit CfnFunctionHandler(CfnEnvironment environment) : m_environment(std::move(environment)) {}

    // The DTMFunctions document of the tree, with every text and flag as
    // they are now.
    CCmString GetFunctions(const CCmRef<CfnNode>& root);
    // The function a DTMFunctionCall document names; an id the tree does
    // not hold is E_INVALIDARG.
    CCmRef<CfnFunction> ParseCall(const CCmRef<CfnNode>& root, const CCmString& call);
    // Documentation call: the function's DTMDocumentation text.
    CCmString ExecuteFunction(const CCmRef<CfnNode>& root, const CCmString& call, CdsDataSet* dataSet);
    // Invoke call: runs a background function (any other is E_FAIL).
    void ExecuteFunction(const CCmRef<CfnNode>& root, const CCmGuid& invokeId, const CCmString& call,
                         CdsDataSet* dataSet);
    // Application call: runs an application function (any other is E_FAIL).
    void ExecuteFunction(const CCmRef<CfnNode>& root, const CCmGuid& invokeId, const CCmString& call,
                         CdsDataSet* dataSet, const CCmString& text);
    // The class of the control behind an ActiveX or standard function; any
    // other function is E_FAIL.
    CCmGuid LookupActiveXControl(const CCmRef<CfnNode>& root, const CCmString& call);

    const CfnEnvironment& GetEnvironment() const { return m_environment; }

private:
    CCmRef<CfnFunction> FindCalledFunction(const CCmRef<CfnNode>& root, const CCmString& call);

    CfnEnvironment m_environment;
};
