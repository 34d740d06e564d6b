/*
 * Writes the function tree into a DTMFunctions document and finds functions by id. A group fills
 * its element's name and help and then hands that element to each child, whose AddToCustomGroup or
 * AddToStandardGroup override decides which element it creates. The base versions throw E_FAIL, so
 * a node placed where its kind may not go aborts the whole write. Functions fill id, name, help
 * and a Status element from the virtual Query methods, evaluated against the environment passed to
 * this write. Custom, ActiveX and background functions add label, printable, HasGUI and resizable
 * in layered FillFunction overrides.
 */
#include "Quamber/Functions/FnNodes.h"

#include "Quamber/Xml/CxmlDocument.h"
#include "Quamber/Xml/NxmlFDTApplicationId.h"

using namespace NxmlDTMFunctions;

namespace {

// The stored LONG is cast into the enum without a range check; the value is whatever the group or
// function was constructed with.
NxmlFDTApplicationId::ApplicationId AsApplicationId(LONG index)
{
    return static_cast<NxmlFDTApplicationId::ApplicationId>(index);
}

// Standard groups and standard functions both carry an ApplicationId child, so one template serves
// either element type.
template <class Element>
void AddApplicationId(Element* element, LONG applicationId)
{
    CxmlRequired(element->CreateApplicationId())->SetApplicationId(AsApplicationId(applicationId));
}

} // namespace

// Both bounds are inclusive; e.g. lowest 2 and highest 3 accept roles 2 and 3 and refuse 1 and 4.
// Without a user the answer is false, not an error.
bool CfnUserLevelIn(const CfnEnvironment& environment, LONG lowest, LONG highest)
{
    CCmRef<CdtmUser> user = environment->GetUser();
    if (!user)
        return false;
    const LONG level = user->GetUserRole();
    return level >= lowest && level <= highest;
}

// ---- nodes and groups ----

void CfnNode::AddToStandardGroup(CStandardFunctions*, const CfnEnvironment&)
{
    // Only custom functions override this, which is how a standard group refuses groups and
    // standard functions below it.
    throw CCmCodeException(E_FAIL);
}

void CfnNode::AddToCustomGroup(CFunctions*, const CfnEnvironment&)
{
    // Standard and custom groups and standard and custom functions override this; an application
    // function reaches this E_FAIL.
    throw CCmCodeException(E_FAIL);
}

void CfnGroup::AddChild(CCmRef<CfnNode> child)
{
    // The order of appending is document order, and it decides which of two equal ids FindFunction
    // returns.
    m_children.Append(child);
}

CCmRef<CfnFunction> CfnGroup::FindFunction(LONG functionId)
{
    // Depth first: a child group is searched fully before its next sibling, and the first hit ends
    // the search.
    for (LONG i = 0; i < static_cast<LONG>(m_children.GetCount()); ++i) {
        CCmRef<CfnFunction> found = m_children.GetAt(i)->FindFunction(functionId);
        if (found)
            return found;
    }
    return nullptr;
}

void CfnGroup::FillStandardGroup(CStandardFunctions* element, const CfnEnvironment& environment)
{
    element->SetName(m_name);
    // Help is queried anew on each write; the base group returns an empty string.
    element->SetHelp(QueryHelp(environment));
    for (LONG i = 0; i < static_cast<LONG>(m_children.GetCount()); ++i)
        m_children.GetAt(i)->AddToStandardGroup(element, environment);
}

void CfnGroup::FillCustomGroup(CFunctions* element, const CfnEnvironment& environment)
{
    element->SetName(m_name);
    element->SetHelp(QueryHelp(environment));
    for (LONG i = 0; i < static_cast<LONG>(m_children.GetCount()); ++i)
        m_children.GetAt(i)->AddToCustomGroup(element, environment);
}

CCmString CfnGroup::QueryHelp(const CfnEnvironment&)
{
    return CCmString();
}

void CfnStandardGroup::AddToCustomGroup(CFunctions* parent, const CfnEnvironment& environment)
{
    // A standard group becomes a StandardFunctions element only below a Functions element; below
    // another StandardFunctions element it reaches the base E_FAIL.
    FillStandardGroup(CxmlRequired(parent->CreateStandardFunctions()).Get(), environment);
}

void CfnStandardGroup::FillStandardGroup(CStandardFunctions* element, const CfnEnvironment& environment)
{
    // The application id is added before the base writes name, help and children.
    AddApplicationId(element, m_applicationId);
    CfnGroup::FillStandardGroup(element, environment);
}

void CfnCustomGroup::AddToCustomGroup(CFunctions* parent, const CfnEnvironment& environment)
{
    FillCustomGroup(CxmlRequired(parent->CreateFunctions()).Get(), environment);
}

void CfnCustomGroup::AddToDocument(CFDT* root, const CfnEnvironment& environment)
{
    // The filling is the same as for a nested custom group; only the parent of the Functions
    // element differs, here the document's FDT root.
    FillCustomGroup(CxmlRequired(root->CreateFunctions()).Get(), environment);
}

void CfnCustomGroup::FillCustomGroup(CFunctions* element, const CfnEnvironment& environment)
{
    CfnGroup::FillCustomGroup(element, environment);
    // The label is queried only after the base has written name, help and every child.
    element->SetLabel(QueryLabel(environment));
}

CCmString CfnCustomGroup::QueryLabel(const CfnEnvironment&)
{
    return CCmString();
}

// The root's name is fixed; its help and label come from the environment's text keys on each
// write.
CfnRoot::CfnRoot() : CfnCustomGroup(u"root") {}

CCmString CfnRoot::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_help");
}

CCmString CfnRoot::QueryLabel(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_label");
}

CfnAuditTrailGroup::CfnAuditTrailGroup()
    : CfnStandardGroup(u"audittrail", NxmlFDTApplicationId::ApplicationId_fdtAuditTrail)
{
}

CCmString CfnAuditTrailGroup::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_audittrail_help");
}

CfnDebugGroup::CfnDebugGroup() : CfnCustomGroup(u"debug") {}

CCmString CfnDebugGroup::QueryHelp(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_debug_help");
}

CCmString CfnDebugGroup::QueryLabel(const CfnEnvironment& environment)
{
    return environment->ResolveTextKey(u"dtmfunctions_debug_label");
}

// ---- functions ----

CCmRef<CfnFunction> CfnFunction::FindFunction(LONG functionId)
{
    // A function is a leaf: it matches only its own id, and the returned reference wraps this same
    // object.
    return functionId == m_functionId ? CCmRef<CfnFunction>(this) : nullptr;
}

CCmString CfnFunction::QueryDocumentation(const CfnEnvironment&, CdsDataSet*)
{
    // The default for every function without documentation; the documentation call of the handler
    // passes it on as E_FAIL.
    throw CCmCodeException(E_FAIL);
}

template <class Element>
void CfnFunction::FillCommon(Element* element, const CfnEnvironment& environment)
{
    element->SetFunctionId(m_functionId);
    element->SetName(m_name);
    element->SetHelp(QueryHelp(environment));
    // The status flags are recomputed on every write, so e.g. enabled can change between two
    // function lists without rebuilding the tree.
    FillStatus(CxmlRequired(element->CreateStatus()).Get(), environment);
}

void CfnFunction::FillStatus(CStatus* status, const CfnEnvironment& environment)
{
    status->SetToggle(QueryToggle(environment));
    status->SetChecked(QueryChecked(environment));
    status->SetEnabled(QueryEnabled(environment));
    status->SetHidden(QueryHidden(environment));
    status->SetSeparator(QuerySeparator(environment));
}

void CfnFunction::FillStandardFunction(CStandardFunction* element, const CfnEnvironment& environment)
{
    FillCommon(element, environment);
}

void CfnFunction::FillFunction(CFunction* element, const CfnEnvironment& environment)
{
    FillCommon(element, environment);
}

CCmString CfnFunction::QueryHelp(const CfnEnvironment&)
{
    return CCmString();
}

bool CfnFunction::QueryToggle(const CfnEnvironment&) { return false; }
bool CfnFunction::QueryChecked(const CfnEnvironment&) { return false; }
bool CfnFunction::QueryEnabled(const CfnEnvironment&) { return true; }
bool CfnFunction::QueryHidden(const CfnEnvironment&) { return false; }
bool CfnFunction::QuerySeparator(const CfnEnvironment&) { return false; }

void CfnStandardFunction::AddToCustomGroup(CFunctions* parent, const CfnEnvironment& environment)
{
    // A standard function is always written as a StandardFunction element below a Functions
    // element; below a StandardFunctions element it reaches the base E_FAIL.
    FillStandardFunction(CxmlRequired(parent->CreateStandardFunction()).Get(), environment);
}

void CfnStandardFunction::FillStandardFunction(CStandardFunction* element, const CfnEnvironment& environment)
{
    CfnFunction::FillStandardFunction(element, environment);
    // Unlike the standard group, the application id follows the common id, name, help and status.
    AddApplicationId(element, m_applicationId);
}

template <class Parent>
void CfnCustomFunction::AddFunctionElement(Parent* parent, const CfnEnvironment& environment)
{
    // CreateFunction exists on both parent element types, so standard and custom groups both
    // accept a custom function.
    FillFunction(CxmlRequired(parent->CreateFunction()).Get(), environment);
}

void CfnCustomFunction::AddToStandardGroup(CStandardFunctions* parent, const CfnEnvironment& environment)
{
    AddFunctionElement(parent, environment);
}

void CfnCustomFunction::AddToCustomGroup(CFunctions* parent, const CfnEnvironment& environment)
{
    AddFunctionElement(parent, environment);
}

void CfnCustomFunction::FillFunction(CFunction* element, const CfnEnvironment& environment)
{
    CfnFunction::FillFunction(element, environment);
    // Label and printable follow the common part and default to empty and false.
    element->SetLabel(QueryLabel(environment));
    element->SetPrintable(QueryPrintable(environment));
}

CCmString CfnCustomFunction::QueryLabel(const CfnEnvironment&)
{
    return CCmString();
}

bool CfnCustomFunction::QueryPrintable(const CfnEnvironment&) { return false; }

void CfnActiveXFunction::FillFunction(CFunction* element, const CfnEnvironment& environment)
{
    CfnCustomFunction::FillFunction(element, environment);
    // HasGUI is fixed by the kind, true here and false for background functions; only resizable is
    // queried.
    element->SetHasGUI(true);
    element->SetResizable(QueryResizable(environment));
}

bool CfnActiveXFunction::QueryResizable(const CfnEnvironment&) { return false; }

void CfnBackgroundFunction::FillFunction(CFunction* element, const CfnEnvironment& environment)
{
    CfnCustomFunction::FillFunction(element, environment);
    element->SetHasGUI(false);
}

void CfnBackgroundFunction::NotifyFinished(const CCmGuid& invokeId, const CfnEnvironment& environment, bool success)
{
    // The container is fetched from the environment on each report, not kept by the function.
    CCmRef<CdtmContainer> container = environment->GetContainer();
    container->NotifyInvokedFunctionFinished(invokeId, success);
}

void CfnBackgroundFunction::NotifyChanged(const CfnEnvironment& environment)
{
    CCmRef<CdtmContainer> container = environment->GetContainer();
    container->NotifyFunctionChanged();
}
