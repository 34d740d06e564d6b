// Changes to a document's tree: creating elements, attaching nodes and
// writing attributes, with namespace declarations that libxml2 knows about
// (so lookups, the namespace axis and serialisation agree).
#include "Platform/Msxml/src/DomCore.h"
#include "Platform/Msxml/src/XmlLibrary.h"

#include "Platform/Com/ComObject.h"

#include <vector>

namespace plat::msxml::detail {

namespace {

using plat::com::ComPtr;

// A missing declaration, a missing href and an empty href all count as no namespace, so an
// undeclaration such as xmlns="" compares equal to having no default namespace.
bool IsEmptyUri(const xmlNs* ns)
{
    return !ns || !ns->href || !*ns->href;
}

bool CanHoldChildren(const xmlNode* parent)
{
    return parent->type == XML_ELEMENT_NODE || parent->type == XML_DOCUMENT_NODE;
}

// Attributes, documents, namespace declarations and every other type return false, so InsertChild
// never places them in the tree.
bool CanBeChild(const xmlNode* child)
{
    switch (child->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: return true;
    default: return false;
    }
}

// Only checks and changes nothing, so InsertChild can still fail before any pointer is touched.
HRESULT CheckPlacement(xmlNodePtr parent, xmlNodePtr child)
{
    if (!CanHoldChildren(parent) || !CanBeChild(child))
        return E_INVALIDARG;
    if (parent->type == XML_DOCUMENT_NODE) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)
            return E_INVALIDARG;
        // Reinserting the current document element is allowed (root == child), so it can move
        // among the document's other children. Any other element is refused while a root exists.
        xmlNodePtr root = xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(parent));
        if (child->type == XML_ELEMENT_NODE && root && root != child)
            return E_INVALIDARG;   // one document element only
    }
    // The walk starts at parent itself, so inserting a node into itself is caught as well as
    // inserting it below one of its descendants.
    for (xmlNodePtr ancestor = parent; ancestor; ancestor = ancestor->parent) {
        if (ancestor == child)
            return E_INVALIDARG;   // a node cannot go below itself
    }
    return S_OK;
}

// Links child into parent in front of before (or last), without the text
// merging of xmlAddChild, which would free a node an object may hold.
void Link(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr before)
{
    // Precondition: child is already detached (the caller runs Unhook first) and before, when
    // given, is a child of parent. Only parent, next and prev are set. Example: children A,B with
    // before B give A,child,B, with A->next and B->prev pointing at child.
    child->parent = parent;
    if (before) {
        child->next = before;
        child->prev = before->prev;
        if (before->prev)
            before->prev->next = child;
        else
            parent->children = child;
        before->prev = child;
    } else {
        child->next = nullptr;
        child->prev = parent->last;
        if (parent->last)
            parent->last->next = child;
        else
            parent->children = child;
        parent->last = child;
    }
}

// A node from CreateElement sits in core->orphans until it is first attached; erasing it marks it
// attached, and having no parent it needs no unlinking. Any other node is cut from its current
// parent, if it has one.
void Unhook(const CorePtr& core, xmlNodePtr child)
{
    if (core->orphans.erase(child) == 0 && child->parent)
        xmlUnlinkNode(child);
}

// Points every use of from in the subtree at to.
void Retarget(xmlNodePtr top, xmlNsPtr from, xmlNsPtr to)
{
    // An explicit stack rather than recursion, so deep subtrees cannot exhaust the call stack.
    // Order does not matter because each use is rewritten on its own.
    std::vector<xmlNodePtr> pending{top};
    while (!pending.empty()) {
        xmlNodePtr node = pending.back();
        pending.pop_back();
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (node->ns == from)
            node->ns = to;
        for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) {
            if (attribute->ns == from)
                attribute->ns = to;
        }
        for (xmlNodePtr child = node->children; child; child = child->next)
            pending.push_back(child);
    }
}

// After element is attached: drops its declarations that repeat one in
// scope at its new parent, and undeclares an inherited default namespace
// when the element has none.
void ReconcileNamespaces(xmlNodePtr element)
{
    xmlNodePtr parent = element->parent;
    if (parent && parent->type == XML_ELEMENT_NODE) {
        // link points at the slot holding the current declaration, so a removal rewrites that slot
        // without tracking a previous node.
        xmlNsPtr* link = &element->nsDef;
        while (*link) {
            xmlNsPtr declaration = *link;
            // Searching from the new parent finds exactly what the element inherits at its new
            // place.
            xmlNsPtr outer = xmlSearchNs(element->doc, parent, declaration->prefix);
            const bool sameUri = IsEmptyUri(outer) ? IsEmptyUri(declaration)
                                                   : xmlStrEqual(outer->href, declaration->href);
            // A prefixed declaration repeats only when the parent binds the prefix to the same
            // URI. A default one also repeats when both sides are empty, so xmlns="" under a
            // parent without a default namespace is dropped. Example: the parent binds a to u and
            // the element declares xmlns:a="u"; the element's copy is removed and its uses point
            // at the parent's.
            const bool repeats = declaration->prefix ? outer && sameUri : sameUri;
            if (!repeats) {
                link = &declaration->next;
                continue;
            }
            *link = declaration->next;
            declaration->next = nullptr;
            // The uses are retargeted before the free, so no node is left pointing at freed
            // memory. An empty outer maps them to no namespace.
            Retarget(element, declaration, IsEmptyUri(outer) ? nullptr : outer);
            xmlFreeNs(declaration);
        }
    }
    // An element in no namespace that now sees a non-empty default namespace gets xmlns="" on
    // itself, so lookups and serialisation keep it in no namespace.
    if (!element->ns && !IsEmptyUri(xmlSearchNs(element->doc, element, nullptr)))
        xmlNewNs(element, reinterpret_cast<const xmlChar*>(""), nullptr);
}

// An empty or null VARIANT, or a null pointer in it, means append (reference stays nullptr).
// Anything else must be a tree node of this core that is currently a child of parent.
HRESULT ReferenceNode(const CorePtr& core, xmlNodePtr parent, const VARIANT& refChild, xmlNodePtr& reference)
{
    reference = nullptr;
    if (refChild.vt == VT_EMPTY || refChild.vt == VT_NULL)
        return S_OK;
    if (refChild.vt != VT_DISPATCH && refChild.vt != VT_UNKNOWN)
        return E_INVALIDARG;
    IUnknown* unknown = refChild.punkVal;
    if (!unknown)
        return S_OK;
    ComPtr<INodeAccess> access;
    unknown->QueryInterface(IID_PPV_ARGS(access.ReleaseAndGetAddressOf()));
    if (!access || access->Kind() != NodeKind::Tree || access->Core() != core)
        return E_INVALIDARG;
    reference = access->TreeNode();
    return reference->parent == parent ? S_OK : E_INVALIDARG;
}

} // namespace

// Declarations only set hasDeclaration, which makes Serialize write the prolog. Namespace nodes
// are refused. Tree nodes are checked, detached and linked. On success inserted gets newChild with
// an extra reference, whatever its kind.
HRESULT InsertChild(const CorePtr& core, xmlNodePtr parent, IXMLDOMNode* newChild, const VARIANT& refChild,
                    IXMLDOMNode** inserted)
{
    if (inserted)
        *inserted = nullptr;
    if (!newChild)
        return E_INVALIDARG;
    ComPtr<INodeAccess> access;
    newChild->QueryInterface(IID_PPV_ARGS(access.ReleaseAndGetAddressOf()));
    if (!access)
        return E_INVALIDARG;
    xmlNodePtr before = nullptr;
    if (const HRESULT hr = ReferenceNode(core, parent, refChild, before); FAILED(hr))
        return hr;

    switch (access->Kind()) {
    case NodeKind::Declaration:
        if (parent->type != XML_DOCUMENT_NODE)
            return E_INVALIDARG;
        core->hasDeclaration = true;
        break;
    case NodeKind::Namespace: return E_INVALIDARG;
    case NodeKind::Tree: {
        if (access->Core() != core)
            return E_INVALIDARG;   // a node of another document
        xmlNodePtr child = access->TreeNode();
        if (const HRESULT hr = CheckPlacement(parent, child); FAILED(hr))
            return hr;
        // Inserting a node in front of itself leaves it where it is; placement was already
        // checked, so this succeeds without relinking.
        if (child == before)
            break;
        Unhook(core, child);
        Link(parent, child, before);
        // Only elements hold namespace declarations and uses, so only they are reconciled against
        // their new ancestors.
        if (child->type == XML_ELEMENT_NODE)
            ReconcileNamespaces(child);
        break;
    }
    }
    if (inserted) {
        newChild->AddRef();
        *inserted = newChild;
    }
    return S_OK;
}

HRESULT CreateElement(const CorePtr& core, BSTR name, BSTR namespaceUri, xmlNodePtr& element)
{
    element = nullptr;
    std::string prefix, local;
    if (!SplitQualifiedName(ToUtf8(name), prefix, local))
        return XML_E_INVALID_NAME;
    const std::string uri = ToUtf8(namespaceUri);
    // A prefix needs a namespace URI, and the reserved prefixes xml and xmlns are refused for
    // element names.
    if ((!prefix.empty() && uri.empty()) || prefix == "xml" || prefix == "xmlns")
        return XML_E_INVALID_NAME;
    xmlNodePtr node = xmlNewDocNode(core->doc, nullptr, AsXml(local), nullptr);
    if (!node)
        return E_OUTOFMEMORY;
    if (!uri.empty()) {
        // The element declares its namespace itself until it is attached
        // where the same declaration is in scope.
        node->ns = xmlNewNs(node, AsXml(uri), prefix.empty() ? nullptr : AsXml(prefix));
        if (!node->ns) {
            xmlFreeNode(node);
            return E_OUTOFMEMORY;
        }
    }
    // Stays an orphan until InsertChild attaches it and Unhook takes it out of the set.
    core->orphans.insert(node);
    element = node;
    return S_OK;
}

namespace {

// The namespace a use of ns at node means, given what is now in scope: the
// declaration in scope with ns's prefix when it has ns's URI, else a new
// declaration of ns on node itself.
xmlNsPtr InScopeMeaning(xmlNodePtr node, xmlNsPtr ns)
{
    xmlNsPtr found = xmlSearchNs(node->doc, node, ns->prefix);
    if (found && xmlStrEqual(found->href, ns->href))
        return found;
    return xmlNewNs(node, ns->href, ns->prefix);
}

// After a declaration of prefix was added on element: nodes below that
// used an outer declaration of the same prefix keep their namespace.
void KeepMeanings(xmlNodePtr element, const xmlChar* prefix)
{
    std::vector<xmlNodePtr> pending;
    // Children are pushed last first so that popping visits them in document order. The element
    // itself is skipped because DeclareNamespace already checked its name and attributes.
    for (xmlNodePtr child = element->last; child; child = child->prev)
        pending.push_back(child);
    while (!pending.empty()) {
        xmlNodePtr node = pending.back();
        pending.pop_back();
        if (node->type != XML_ELEMENT_NODE)
            continue;
        // Only uses of the same prefix can be captured by the new declaration; two null prefixes
        // compare equal, which covers the default namespace. Example: the element gains
        // xmlns:p="new" while a child uses p bound to old; the child then gets its own
        // xmlns:p="old".
        if (node->ns && xmlStrEqual(node->ns->prefix, prefix))
            node->ns = InScopeMeaning(node, node->ns);
        for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) {
            if (attribute->ns && xmlStrEqual(attribute->ns->prefix, prefix))
                attribute->ns = InScopeMeaning(node, attribute->ns);
        }
        for (xmlNodePtr child = node->last; child; child = child->prev)
            pending.push_back(child);
    }
}

// Redeclaring a prefix with the same URI is a no-op. A different URI, or one that would change the
// element's own name or attributes, gives XML_E_PREFIX_REBOUND.
HRESULT DeclareNamespace(xmlNodePtr element, const std::string& prefix, const std::string& uri)
{
    const xmlChar* prefixText = prefix.empty() ? nullptr : AsXml(prefix);
    for (xmlNsPtr declared = element->nsDef; declared; declared = declared->next) {
        if (xmlStrEqual(declared->prefix, prefixText))
            return View(declared->href) == uri ? S_OK : XML_E_PREFIX_REBOUND;
    }
    // The element's own name and attributes keep their namespaces.
    const bool ownPrefix = element->ns ? xmlStrEqual(element->ns->prefix, prefixText) : prefix.empty();
    const std::string_view ownUri = element->ns ? View(element->ns->href) : std::string_view();
    if (ownPrefix && ownUri != uri)
        return XML_E_PREFIX_REBOUND;
    for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next) {
        // Unprefixed attributes are never in the default namespace, so only prefixed declarations
        // are checked against attributes.
        const bool samePrefix = attribute->ns && prefixText && xmlStrEqual(attribute->ns->prefix, prefixText);
        if (samePrefix && View(attribute->ns->href) != uri)
            return XML_E_PREFIX_REBOUND;
    }
    if (!xmlNewNs(element, AsXml(uri), prefixText))
        return E_OUTOFMEMORY;
    KeepMeanings(element, prefixText);
    return S_OK;
}

} // namespace

HRESULT SetAttribute(const CorePtr& core, xmlNodePtr element, BSTR name, const VARIANT& value)
{
    std::string text;
    if (const HRESULT hr = VariantToText(value, text); FAILED(hr))
        return hr;
    const std::string qualified = ToUtf8(name);
    std::string prefix, local;
    if (!SplitQualifiedName(qualified, prefix, local))
        return XML_E_INVALID_NAME;

    // xmlns and xmlns:prefix are not stored as attributes; they become namespace declarations on
    // the element.
    if (qualified == "xmlns")
        return DeclareNamespace(element, "", text);
    if (prefix == "xmlns") {
        // xml and xmlns cannot be rebound, and an empty value would undeclare a prefix, which is
        // refused.
        if (local == "xml" || local == "xmlns" || text.empty())
            return XML_E_INVALID_NAME;
        return DeclareNamespace(element, local, text);
    }
    xmlNsPtr ns = nullptr;
    // The prefix must already be in scope at the element. An unprefixed attribute is in no
    // namespace.
    if (!prefix.empty()) {
        ns = xmlSearchNs(core->doc, element, AsXml(prefix));
        if (!ns)
            return XML_E_UNDECLARED_PREFIX;
    }
    return xmlSetNsProp(element, ns, AsXml(local), AsXml(text)) ? S_OK : E_OUTOFMEMORY;
}

} // namespace plat::msxml::detail
