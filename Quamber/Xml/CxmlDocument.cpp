/*
 * Implements CxmlNode, which holds one DOM node pointer, and CxmlDocument, which creates, loads
 * and inspects an MSXML DOM document. Every create or load first detaches what is held and builds
 * a fresh DOM document with XPath as its selection language. It passes that document to Hold only
 * after each step has succeeded. Guarded detaches again if a CCmException escapes, so a failed
 * load leaves nothing held. Parsing that reports failure becomes a CxmlParseException built from
 * the parser's error object. Reaching or creating the root element needs a held document and
 * otherwise throws E_POINTER.
 */
#include "Quamber/Xml/CxmlDocument.h"

#include "Quamber/Framework/CmVariant.h"
#include "Quamber/Xml/CxmlElement.h"
#include "Quamber/Xml/CxmlParseException.h"
#include "Quamber/Xml/CxmlSchemaSet.h"
#include "Quamber/Xml/CxmlSupport.h"

using cxml::Bstr;
using cxml::Trace;

// ---- CxmlNode ----

CCmComPtr<IXMLDOMNode> CxmlNode::GetDOMNode() const
{
    // Gives the caller its own pointer to the node, which is null when nothing is held.
    return CCmComPtr<IXMLDOMNode>(m_node.Get());
}

CCmString CxmlNode::GetXml() const
{
    if (!m_node)
        throw CCmCodeException(E_POINTER);
    CCmBstr xml;
    // get_xml serializes the node together with all of its descendants.
    cxml::ThrowIfFailed(m_node->get_xml(xml.ClearForOutput()));
    return CCmString(xml);
}

CCmComPtr<IXMLDOMNode> CxmlNode::Detach()
{
    // The pointer is copied out before the member is cleared, so the reference passes to the
    // caller instead of being released; afterwards the object holds nothing.
    CCmComPtr<IXMLDOMNode> held = m_node;
    m_node = nullptr;
    return held;
}

// ---- CxmlDocument ----

namespace {

// Drops what the document holds when a create or load fails part way.
template <class F>
void Guarded(CxmlDocument& document, F&& step)
{
    // Only CCmException is caught; any other exception passes through without the detach.
    try {
        step();
    } catch (const CCmException&) {
        // Drops what is held, then the same exception object is rethrown.
        document.Detach();
        throw;
    }
}

} // namespace

CCmRef<CxmlElement> CxmlDocument::GetRootElement()
{
    if (HoldsNothing())
        throw CCmCodeException(E_POINTER);
    CCmComPtr<IXMLDOMElement> root;
    // A call that succeeds with no element yields a null root, which is answered with null rather
    // than an exception.
    const HRESULT hr = Document()->get_documentElement(&root);
    if (FAILED(hr))
        cxml::ThrowTraced(Trace(u"GetRootElement"), hr, u"No document element available (hr=0x%08lx)", hr);
    if (!root)
        return nullptr;
    return new CxmlElement(root.Get());
}

void CxmlDocument::Attach(IXMLDOMDocument2* document)
{
    // Any previous document is dropped before the new one is held.
    Detach();
    Hold(document);
}

CCmComPtr<IXMLDOMDocument2> CxmlDocument::NewDomDocument(LPCWSTR method)
{
    CCmComPtr<IXMLDOMDocument2> document;
    HRESULT hr = plat::msxml::CreateDocument(&document);
    if (FAILED(hr))
        cxml::ThrowTraced(Trace(method), hr, u"Failed to create DOM Document (hr=0x%08lx)", hr);
    const CCmVariant xpath(CCmString(u"XPath"));
    // Makes selection calls on this document take XPath expressions.
    hr = document->setProperty(Bstr(u"SelectionLanguage"), *xpath.GetVariant());
    if (FAILED(hr))
        cxml::ThrowTraced(Trace(method), hr, u"Failed to set selection language (hr=0x%08lx)", hr);
    return document;
}

void CxmlDocument::CreateNew()
{
    // Detaching outside Guarded means the old document is gone even when the new one cannot be
    // built.
    Detach();
    Guarded(*this, [&] {
        CCmComPtr<IXMLDOMDocument2> document = NewDomDocument(u"CreateNew");
        CCmComPtr<IXMLDOMProcessingInstruction> declaration;
        // The declaration is appended first, so it precedes the root that CreateRootDOMElement
        // adds later.
        HRESULT hr = document->createProcessingInstruction(Bstr(u"xml"), Bstr(u"version=\"1.0\""), &declaration);
        if (FAILED(hr))
            cxml::ThrowTraced(Trace(u"CreateNew"), hr, u"Failed to create version element (hr=0x%08lx)", hr);
        hr = document->appendChild(declaration.Get(), nullptr);
        if (FAILED(hr))
            cxml::ThrowTraced(Trace(u"CreateNew"), hr, u"Failed to add version element (hr=0x%08lx)", hr);
        // Held only after both DOM calls succeeded.
        Hold(document.Get());
    });
}

void CxmlDocument::CreateFromString(const CCmString& text, CxmlSchemaSet* schemas)
{
    Load(Source::Text, text, schemas);
}

void CxmlDocument::CreateFromFile(const CCmString& path, CxmlSchemaSet* schemas)
{
    Load(Source::File, path, schemas);
}

void CxmlDocument::Load(Source source, const CCmString& input, CxmlSchemaSet* schemas)
{
    // The method name labels every trace and error raised below.
    const LPCWSTR method = source == Source::File ? u"CreateFromFile" : u"CreateFromString";
    Detach();
    Guarded(*this, [&] {
        CCmComPtr<IXMLDOMDocument2> document = NewDomDocument(method);
        if (source == Source::File)
            TracePrintf(Trace(method, CM_TRACE_INFO), u"expected=%u, found=%u", VT_BSTR, VT_BSTR);
        // Schemas are optional; when given, the cache is attached before loading so the parse can
        // use it.
        if (schemas) {
            const CCmComPtr<IXMLDOMSchemaCollection> collection = schemas->GetSchemaCollection();
            const CCmVariant cache(CCmComPtr<IDispatch>(collection.Get()));
            const HRESULT hr = document->putref_schemas(*cache.GetVariant());
            if (FAILED(hr))
                cxml::ThrowTraced(Trace(method), hr, u"Failed to assign schema cache (hr=0x%08lx)", hr);
        }
        VARIANT_BOOL loaded = VARIANT_FALSE;
        // A file path goes to load as a VARIANT; text goes to loadXML as a BSTR.
        const HRESULT hr = source == Source::File ? document->load(*CCmVariant(input).GetVariant(), &loaded)
                                                  : document->loadXML(Bstr(input), &loaded);
        if (FAILED(hr))
            cxml::ThrowTraced(Trace(method), hr, u"Failed to load XML document (hr=0x%08lx)", hr);
        // A parse error is not reported through the HRESULT, which can still be a success code, so
        // the loaded flag is what detects it.
        if (loaded != VARIANT_TRUE)
            ThrowParseError(document.Get(), method);
        Hold(document.Get());
    });
}

void CxmlDocument::ThrowParseError(IXMLDOMDocument2* document, LPCWSTR method)
{
    const TraceContext trace = Trace(method);
    CCmComPtr<IXMLDOMParseError> error;
    HRESULT hr = document->get_parseError(&error);
    // A failure while reading the error object is raised as E_FAIL, with the original hr placed in
    // the message.
    if (FAILED(hr))
        cxml::ThrowTraced(trace, E_FAIL, u"Failed to get error object (hr=0x%08lx)", hr);
    if (!error)
        cxml::ThrowTraced(trace, E_FAIL, u"No error object available");
    // Each part read in turn; a part that cannot be read ends the report.
    const auto read = [&](HRESULT result, LPCWSTR failure) {
        if (FAILED(result))
            cxml::ThrowTraced(trace, E_FAIL, failure, result);
    };
    LONG code = 0;
    read(error->get_errorCode(&code), u"Failed to get error code (hr=0x%08lx)");
    TracePrintf(trace, u"Error code = 0x%08lx", code);
    CCmBstr reason, source;
    read(error->get_reason(reason.ClearForOutput()), u"Failed to get error reason (hr=0x%08lx)");
    TracePrintf(trace, u"Error reason = %s", CCmString(reason));
    read(error->get_srcText(source.ClearForOutput()), u"Failed to get error source text (hr=0x%08lx)");
    TracePrintf(trace, u"Error source = %s", CCmString(source));
    LONG line = 0, position = 0;
    read(error->get_line(&line), u"Failed to get error line (hr=0x%08lx)");
    TracePrintf(trace, u"Error line = %ld", line);
    read(error->get_linepos(&position), u"Failed to get error line position (hr=0x%08lx)");
    TracePrintf(trace, u"Error linepos = %ld", position);
    // Thrown only after every part has been read and traced.
    throw CxmlParseException(code, CCmString(reason), CCmString(source), line, position);
}

CCmComPtr<IXMLDOMElement> CxmlDocument::CreateRootDOMElement(const CCmString& namespaceUri, const CCmString& name)
{
    if (HoldsNothing())
        throw CCmCodeException(E_POINTER);
    const TraceContext trace = Trace(u"CreateRootDOMElement");
    VARIANT type;
    VariantInit(&type);
    // createNode takes its node type as a VARIANT. NODE_ELEMENT together with the namespace URI
    // yields a namespaced element.
    type.vt = VT_I4;
    type.lVal = NODE_ELEMENT;
    CCmComPtr<IXMLDOMNode> node;
    HRESULT hr = Document()->createNode(type, Bstr(name), Bstr(namespaceUri), &node);
    if (FAILED(hr))
        cxml::ThrowTraced(trace, hr, u"Failed to create root element (hr=0x%08lx)", hr);
    CCmComPtr<IXMLDOMNode> appended;
    hr = Document()->appendChild(node.Get(), &appended);
    if (FAILED(hr))
        cxml::ThrowTraced(trace, hr, u"Failed to append root element (hr=0x%08lx)", hr);
    CCmComPtr<IXMLDOMElement> element;
    // The query runs on the node appendChild returned, which is the element now in the document.
    hr = appended->QueryInterface(IID_PPV_ARGS(&element));
    if (FAILED(hr))
        cxml::ThrowTraced(trace, hr, u"Root element does not implement IXMLDOMElement interface (hr=0x%08lx)", hr);
    return element;
}
