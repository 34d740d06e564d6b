// The document object: creating nodes, loading (parse, drop white space,
// validate) and its properties, and the parse error of the last load.
#include "Platform/Msxml/src/DomNodeBase.h"
#include "Platform/Msxml/src/XdrSchema.h"
#include "Platform/Msxml/src/XmlParser.h"

#include <mutex>
#include <new>

namespace plat::msxml::detail {

namespace {

using plat::com::ComPtr;

// Copies one load's failure record when get_parseError is called, so a later load never changes an
// error object already handed out.
class ParseErrorObject final : public plat::com::ComObject<IXMLDOMParseError> {
public:
    explicit ParseErrorObject(ParseFailure failure) : failure_(std::move(failure)) {}

    HRESULT get_errorCode(LONG* code) override { return Give(failure_.code, code); }
    HRESULT get_url(BSTR* url) override { return ReturnBstr(std::u16string_view(failure_.url), url); }
    HRESULT get_reason(BSTR* reason) override { return ReturnBstr(std::u16string_view(failure_.reason), reason); }
    HRESULT get_srcText(BSTR* text) override { return ReturnBstr(std::u16string_view(failure_.sourceText), text); }
    HRESULT get_line(LONG* line) override { return Give(failure_.line, line); }
    HRESULT get_linepos(LONG* position) override { return Give(failure_.linePosition, position); }
    HRESULT get_filepos(LONG* position) override { return Give(failure_.filePosition, position); }

private:
    static HRESULT Give(LONG value, LONG* out)
    {
        if (!out)
            return E_POINTER;
        *out = value;
        return S_OK;
    }

    const ParseFailure failure_;
};

// Accepts only version 1.0 with either quote, after trimming XML white space: " version='1.0' "
// passes, while data that also names an encoding fails.
bool IsDeclarationData(std::string_view data)
{
    data = TrimXmlSpace(data);
    return data == "version=\"1.0\"" || data == "version='1.0'";
}

// Keeps the current core under state_, which is separate from the core's own lock; load and
// loadXML swap in a new core, and every inherited node member reaches the tree through Locked.
class Document final : public TreeNodeBase<IXMLDOMDocument2> {
public:
    explicit Document(CorePtr core) : core_(std::move(core)) {}

    CorePtr Core() override
    {
        // A concurrent load may replace core_; the shared_ptr copy keeps the returned core alive
        // after that.
        std::lock_guard lock(state_);
        return core_;
    }
    // libxml2 gives xmlDoc the same leading fields as xmlNode, so the document itself stands as
    // the root node of its tree.
    xmlNodePtr TreeNode() override { return reinterpret_cast<xmlNodePtr>(Core()->doc); }

    HRESULT get_documentElement(IXMLDOMElement** element) override
    {
        if (!element)
            return E_POINTER;
        *element = nullptr;
        return Locked([&](const CorePtr& core, xmlNodePtr) {
            xmlNodePtr root = xmlDocGetRootElement(core->doc);
            // The empty document left by a failed load has no root element, which gives S_FALSE
            // with a null element.
            return root ? NewElementObject(core, root, element) : S_FALSE;
        });
    }

    HRESULT createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) override
    {
        if (!node)
            return E_POINTER;
        *node = nullptr;
        VARIANT kind;
        VariantInit(&kind);
        // Coercing to VT_I4 lets the type arrive as any number or numeric string; every type but
        // element is E_NOTIMPL.
        if (FAILED(VariantChangeType(&kind, &type, 0, VT_I4)))
            return E_INVALIDARG;
        if (kind.lVal != NODE_ELEMENT)
            return E_NOTIMPL;
        return Locked([&](const CorePtr& core, xmlNodePtr) {
            xmlNodePtr element = nullptr;
            const HRESULT hr = CreateElement(core, name, namespaceURI, element);
            return FAILED(hr) ? hr : NewNodeObject(core, element, node);
        });
    }

    HRESULT createProcessingInstruction(BSTR target, BSTR data, IXMLDOMProcessingInstruction** pi) override
    {
        if (!pi)
            return E_POINTER;
        *pi = nullptr;
        const std::string name = ToUtf8(target);
        const std::string text = ToUtf8(data);
        // The target "xml" never enters the tree: matching data yields a detached declaration
        // node, and any other data is E_INVALIDARG.
        if (name == "xml")
            return IsDeclarationData(text) ? NewDeclarationNode(pi) : E_INVALIDARG;
        // Data containing "?>" would end the instruction early once serialised, so it is refused
        // along with an invalid target.
        if (xmlValidateName(AsXml(name), 0) != 0 || text.find("?>") != std::string::npos)
            return XML_E_INVALID_NAME;
        return Locked([&](const CorePtr& core, xmlNodePtr) {
            xmlNodePtr instruction = xmlNewDocPI(core->doc, AsXml(name), AsXml(text));
            if (!instruction)
                return E_OUTOFMEMORY;
            // Registered as an orphan so the core frees the instruction if it is never attached.
            core->orphans.insert(instruction);
            ComPtr<IXMLDOMNode> node;
            const HRESULT hr = NewNodeObject(core, instruction, node.ReleaseAndGetAddressOf());
            // NewNodeObject builds a ProcessingInstructionNode for a PI, so this query yields the
            // narrower interface.
            return FAILED(hr) ? hr : node->QueryInterface(IID_PPV_ARGS(pi));
        });
    }

    HRESULT get_parseError(IXMLDOMParseError** error) override
    {
        if (!error)
            return E_POINTER;
        std::lock_guard lock(state_);
        *error = new (std::nothrow) ParseErrorObject(lastError_);
        return *error ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT load(VARIANT source, VARIANT_BOOL* success) override
    {
        if (source.vt != VT_BSTR)
            return E_INVALIDARG;
        const std::u16string location(source.bstrVal ? source.bstrVal : u"", SysStringLen(source.bstrVal));
        std::string bytes;
        const HRESULT hr = ReadDocumentFile(location, bytes, nullptr);
        // Built even when reading failed, because Fail needs the input to fill in the failure
        // record.
        ParseInput input(std::move(bytes), false);
        if (FAILED(hr)) {
            ParseFailure failure;
            // A refused or unreadable file becomes a parse error with no source position, and the
            // document is left empty.
            input.Fail(failure, hr, ReasonOfRefusal(hr), {});
            return Finish(nullptr, std::move(failure), location, success);
        }
        return Load(input, location, success);
    }

    HRESULT loadXML(BSTR text, VARIANT_BOOL* success) override
    {
        if (SysStringLen(text) > kMaxDocumentBytes) {
            // Its UTF-8 form is at least as long: refused before converting.
            ParseFailure failure;
            ParseInput(std::string(), true)
                .Fail(failure, XML_E_DOCUMENT_TOO_LARGE, ReasonOfRefusal(XML_E_DOCUMENT_TOO_LARGE), {});
            return Finish(nullptr, std::move(failure), u"", success);
        }
        const ParseInput input(ToUtf8(text), true);
        return Load(input, u"", success);
    }

    HRESULT get_preserveWhiteSpace(VARIANT_BOOL* preserve) override
    {
        if (!preserve)
            return E_POINTER;
        std::lock_guard lock(state_);
        *preserve = preserveWhiteSpace_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT put_preserveWhiteSpace(VARIANT_BOOL preserve) override
    {
        std::lock_guard lock(state_);
        preserveWhiteSpace_ = preserve != VARIANT_FALSE;
        return S_OK;
    }

    HRESULT get_schemas(VARIANT* schemas) override
    {
        if (!schemas)
            return E_POINTER;
        VariantInit(schemas);
        std::lock_guard lock(state_);
        if (!schemas_) {
            schemas->vt = VT_NULL;
            return S_FALSE;
        }
        schemas->vt = VT_DISPATCH;
        schemas->pdispVal = ComPtr<IXMLDOMSchemaCollection>(schemas_).Detach();
        return S_OK;
    }

    HRESULT putref_schemas(VARIANT schemas) override
    {
        ComPtr<IXMLDOMSchemaCollection> collection;
        if (schemas.vt == VT_DISPATCH || schemas.vt == VT_UNKNOWN) {
            if (schemas.punkVal) {
                ComPtr<ISchemaSetAccess> access;
                schemas.punkVal->QueryInterface(IID_PPV_ARGS(access.ReleaseAndGetAddressOf()));
                if (!access)
                    return E_INVALIDARG;   // not a schema cache of this layer
                collection = access.As<IXMLDOMSchemaCollection>();
            }
        } else if (schemas.vt != VT_EMPTY && schemas.vt != VT_NULL) {
            return E_INVALIDARG;
        }
        std::lock_guard lock(state_);
        schemas_ = collection;
        return S_OK;
    }

    HRESULT setProperty(BSTR name, VARIANT value) override
    {
        // XPath is the only selection language, so setting it is accepted and stored nowhere; any
        // other name or value is E_INVALIDARG.
        if (ToUtf8(name) != "SelectionLanguage" || value.vt != VT_BSTR || ToUtf8(value.bstrVal) != "XPath")
            return E_INVALIDARG;
        return S_OK;
    }

    HRESULT getProperty(BSTR name, VARIANT* value) override
    {
        if (!value)
            return E_POINTER;
        VariantInit(value);
        if (ToUtf8(name) != "SelectionLanguage")
            return E_INVALIDARG;
        value->vt = VT_BSTR;
        return ReturnBstr(std::u16string_view(u"XPath"), &value->bstrVal);
    }

protected:
    // Uses the core Locked already holds instead of calling Core() again, so node and core come
    // from the same load even if another load swaps core_ in between.
    xmlNodePtr NodeIn(const CorePtr& core) override { return reinterpret_cast<xmlNodePtr>(core->doc); }

private:
    static std::u16string_view ReasonOfRefusal(HRESULT hr)
    {
        if (hr == XML_E_URL_REFUSED)
            return u"Only files can be loaded, not URLs.";
        if (hr == XML_E_DOCUMENT_TOO_LARGE)
            return u"The document is larger than the layer accepts.";
        return u"The file cannot be read.";
    }

    HRESULT Load(const ParseInput& input, std::u16string_view url, VARIANT_BOOL* success)
    {
        // Copied under state_, which is then released so parsing and validation run without it.
        std::shared_ptr<const XdrSchemaSet> schemas;
        bool preserve = false;
        {
            std::lock_guard lock(state_);
            if (schemas_)
                schemas = schemas_.As<ISchemaSetAccess>()->Snapshot();
            preserve = preserveWhiteSpace_;
        }
        // Source positions are recorded only when validation will run, to place a validation error
        // in the source; a node without one gets a default position.
        PositionMap positions;
        ParseFailure failure;
        xmlDocPtr doc = ParseDocument(input, schemas ? &positions : nullptr, failure);
        // Dropped before validation, so schemas never see text that is only white space.
        if (doc && !preserve)
            DropWhiteSpaceText(reinterpret_cast<xmlNodePtr>(doc));
        ValidationError invalid;
        if (doc && schemas && !Validate(doc, *schemas, invalid)) {
            const auto at = positions.find(invalid.node);
            const SourcePosition where = at != positions.end() ? at->second : SourcePosition();
            input.Fail(failure, invalid.code, ToUtf16(invalid.reason), where);
            // A tree that fails validation is discarded, so the load ends exactly like a parse
            // failure.
            xmlFreeDoc(doc);
            doc = nullptr;
        }
        return Finish(doc, std::move(failure), url, success);
    }

    // Installs the loaded tree, or an empty document after a failure.
    HRESULT Finish(xmlDocPtr doc, ParseFailure failure, std::u16string_view url, VARIANT_BOOL* success)
    {
        CorePtr core;
        // make_shared can throw before DocumentCore owns doc, so doc is freed here; NewEmptyCore
        // reports failure as null instead.
        try {
            core = doc ? std::make_shared<DocumentCore>(doc) : NewEmptyCore();
        } catch (const std::bad_alloc&) {
            xmlFreeDoc(doc);
        }
        if (!core)
            return E_OUTOFMEMORY;
        // Only a loaded tree serialises with the XML declaration; the empty document after a
        // failure has none.
        core->hasDeclaration = doc != nullptr;
        failure.url = url;
        {
            std::lock_guard lock(state_);
            // Nodes of the previous tree hold their own CorePtr, so they stay usable while new
            // calls see the new tree.
            core_ = core;
            lastError_ = std::move(failure);
        }
        if (success)
            *success = doc ? VARIANT_TRUE : VARIANT_FALSE;
        // A failed load gives S_FALSE and VARIANT_FALSE, not a failing code, yet still replaces
        // the tree and the parse error.
        return doc ? S_OK : S_FALSE;
    }

    // Guards core_, lastError_, schemas_ and preserveWhiteSpace_; no method here takes a core's
    // lock while holding it.
    std::mutex state_;
    CorePtr core_;
    ParseFailure lastError_;
    ComPtr<IXMLDOMSchemaCollection> schemas_;
    // While false, text that is only white space is dropped on every load.
    bool preserveWhiteSpace_ = false;
};

} // namespace

// A further document object over the same core; a load through it replaces only its own core.
HRESULT NewDocumentView(const CorePtr& core, IXMLDOMDocument** result)
{
    if (!result)
        return E_POINTER;
    *result = new (std::nothrow) Document(core);
    return *result ? S_OK : E_OUTOFMEMORY;
}

} // namespace plat::msxml::detail

namespace plat::msxml {

HRESULT CreateDocument(IXMLDOMDocument2** document)
{
    if (!document)
        return E_POINTER;
    *document = nullptr;
    // Starting from an empty core means Core() never yields null for a new document.
    detail::CorePtr core = detail::NewEmptyCore();
    if (!core)
        return E_OUTOFMEMORY;
    *document = new (std::nothrow) detail::Document(std::move(core));
    return *document ? S_OK : E_OUTOFMEMORY;
}

} // namespace plat::msxml
