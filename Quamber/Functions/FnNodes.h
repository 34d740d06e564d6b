// The DTM's function tree: groups that hold nodes and functions that the
// frame calls. The tree is built once by the DTM object and never changed;
// every label, help text and status flag is evaluated anew each time the
// function list is written, from the environment passed in.
//
// Writing the list: a node adds itself below its parent's element, with
// AddToCustomGroup below a "Functions" element or AddToStandardGroup below
// a "StandardFunctions" element. A standard group holds only custom
// functions: anything else fails with E_FAIL while the list is written.
#pragma once

#include "Quamber/Core/DataSet.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmGuid.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"
#include "Quamber/Xml/NxmlDTMFunctions.h"

class CfnFunction;

using CfnEnvironment = CCmRef<CdtmEnvironment>;

class CfnNode : public CCmObject {
public:
    virtual void AddToStandardGroup(NxmlDTMFunctions::CStandardFunctions* parent, const CfnEnvironment& environment);
    virtual void AddToCustomGroup(NxmlDTMFunctions::CFunctions* parent, const CfnEnvironment& environment);
    // The first function in document order with that id; empty when none.
    virtual CCmRef<CfnFunction> FindFunction(LONG functionId) = 0;

protected:
    CfnNode() = default;
};

class CfnGroup : public CfnNode {
public:
    // Appends the node at the end of the children.
    void AddChild(CCmRef<CfnNode> child);
    const CCmString& GetName() const { return m_name; }
    const CCmArray<CCmRef<CfnNode>>& GetChildren() const { return m_children; }

    CCmRef<CfnFunction> FindFunction(LONG functionId) override;
    virtual void FillStandardGroup(NxmlDTMFunctions::CStandardFunctions* element, const CfnEnvironment& environment);
    virtual void FillCustomGroup(NxmlDTMFunctions::CFunctions* element, const CfnEnvironment& environment);
    virtual CCmString QueryHelp(const CfnEnvironment& environment);

protected:
    explicit CfnGroup(const CCmString& name) : m_name(name) {}

private:
    CCmString m_name;
    CCmArray<CCmRef<CfnNode>> m_children;
};

class CfnStandardGroup : public CfnGroup {
public:
    LONG GetApplicationId() const { return m_applicationId; }
    void AddToCustomGroup(NxmlDTMFunctions::CFunctions* parent, const CfnEnvironment& environment) override;
    void FillStandardGroup(NxmlDTMFunctions::CStandardFunctions* element, const CfnEnvironment& environment) override;

protected:
    CfnStandardGroup(const CCmString& name, LONG applicationId) : CfnGroup(name), m_applicationId(applicationId) {}

private:
    LONG m_applicationId;
};

class CfnCustomGroup : public CfnGroup {
public:
    void AddToCustomGroup(NxmlDTMFunctions::CFunctions* parent, const CfnEnvironment& environment) override;
    void FillCustomGroup(NxmlDTMFunctions::CFunctions* element, const CfnEnvironment& environment) override;
    // Writes the group as the document's top "Functions" element.
    virtual void AddToDocument(NxmlDTMFunctions::CFDT* root, const CfnEnvironment& environment);
    virtual CCmString QueryLabel(const CfnEnvironment& environment);

protected:
    explicit CfnCustomGroup(const CCmString& name) : CfnGroup(name) {}
};

class CfnRoot : public CfnCustomGroup {
public:
    CfnRoot();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    CCmString QueryLabel(const CfnEnvironment& environment) override;
};

class CfnAuditTrailGroup : public CfnStandardGroup {
public:
    CfnAuditTrailGroup();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
};

class CfnDebugGroup : public CfnCustomGroup {
public:
    CfnDebugGroup();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    CCmString QueryLabel(const CfnEnvironment& environment) override;
};

class CfnFunction : public CfnNode {
public:
    LONG GetFunctionId() const { return m_functionId; }
    const CCmString& GetName() const { return m_name; }

    CCmRef<CfnFunction> FindFunction(LONG functionId) override;
    // The function's DTMDocumentation text; only the bus configuration has one.
    virtual CCmString QueryDocumentation(const CfnEnvironment& environment, CdsDataSet* dataSet);
    virtual void FillStandardFunction(NxmlDTMFunctions::CStandardFunction* element, const CfnEnvironment& environment);
    virtual void FillFunction(NxmlDTMFunctions::CFunction* element, const CfnEnvironment& environment);
    virtual CCmString QueryHelp(const CfnEnvironment& environment);
    virtual bool QueryToggle(const CfnEnvironment& environment);
    virtual bool QueryChecked(const CfnEnvironment& environment);
    virtual bool QueryEnabled(const CfnEnvironment& environment);
    virtual bool QueryHidden(const CfnEnvironment& environment);
    virtual bool QuerySeparator(const CfnEnvironment& environment);

protected:
    CfnFunction(LONG functionId, const CCmString& name) : m_functionId(functionId), m_name(name) {}
    // functionId, fdt:name and help.
    template <class Element>
    void FillCommon(Element* element, const CfnEnvironment& environment);
    void FillStatus(NxmlDTMFunctions::CStatus* status, const CfnEnvironment& environment);

private:
    LONG m_functionId;
    CCmString m_name;
};

class CfnStandardFunction : public CfnFunction {
public:
    LONG GetApplicationId() const { return m_applicationId; }
    const CCmGuid& GetControlClsid() const { return m_controlClsid; }
    void AddToCustomGroup(NxmlDTMFunctions::CFunctions* parent, const CfnEnvironment& environment) override;
    void FillStandardFunction(NxmlDTMFunctions::CStandardFunction* element, const CfnEnvironment& environment) override;

protected:
    CfnStandardFunction(LONG functionId, const CCmString& name, LONG applicationId, const CCmGuid& controlClsid)
        : CfnFunction(functionId, name), m_applicationId(applicationId), m_controlClsid(controlClsid)
    {
    }

private:
    LONG m_applicationId;
    CCmGuid m_controlClsid;
};

class CfnCustomFunction : public CfnFunction {
public:
    void AddToStandardGroup(NxmlDTMFunctions::CStandardFunctions* parent, const CfnEnvironment& environment) override;
    void AddToCustomGroup(NxmlDTMFunctions::CFunctions* parent, const CfnEnvironment& environment) override;
    void FillFunction(NxmlDTMFunctions::CFunction* element, const CfnEnvironment& environment) override;
    virtual CCmString QueryLabel(const CfnEnvironment& environment);
    virtual bool QueryPrintable(const CfnEnvironment& environment);

protected:
    CfnCustomFunction(LONG functionId, const CCmString& name) : CfnFunction(functionId, name) {}

private:
    template <class Parent>
    void AddFunctionElement(Parent* parent, const CfnEnvironment& environment);
};

class CfnActiveXFunction : public CfnCustomFunction {
public:
    const CCmGuid& GetControlClsid() const { return m_controlClsid; }
    void FillFunction(NxmlDTMFunctions::CFunction* element, const CfnEnvironment& environment) override;
    virtual bool QueryResizable(const CfnEnvironment& environment);

protected:
    CfnActiveXFunction(LONG functionId, const CCmString& name, const CCmGuid& controlClsid)
        : CfnCustomFunction(functionId, name), m_controlClsid(controlClsid)
    {
    }

private:
    CCmGuid m_controlClsid;
};

class CfnBackgroundFunction : public CfnCustomFunction {
public:
    void FillFunction(NxmlDTMFunctions::CFunction* element, const CfnEnvironment& environment) override;
    // Runs the function; it tells the frame itself when it has finished.
    virtual void Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet* dataSet) = 0;

    // The frame's end report: OnInvokedFunctionFinished with the flag.
    // Without an environment or its container E_POINTER.
    static void NotifyFinished(const CCmGuid& invokeId, const CfnEnvironment& environment, bool success);
    // The frame is told that the function list changed (E_POINTER as above).
    static void NotifyChanged(const CfnEnvironment& environment);

protected:
    CfnBackgroundFunction(LONG functionId, const CCmString& name) : CfnCustomFunction(functionId, name) {}
};

// A function that the frame starts with StartApplication; the tree holds none.
class CfnApplicationFunction : public CfnFunction {
public:
    virtual void Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet* dataSet,
                         const CCmString& text) = 0;

protected:
    CfnApplicationFunction(LONG functionId, const CCmString& name) : CfnFunction(functionId, name) {}
};

// The user level of the environment's user; false without a user.
bool CfnUserLevelIn(const CfnEnvironment& environment, LONG lowest, LONG highest);
