// The schema cache: XDR schemas by namespace URI, loaded and checked when
// they are added. References to other "x-schema:" namespaces resolve
// against the cache, else against the file of that name beside the schema.
#include "Platform/Base/WideString.h"
#include "Platform/Com/ComObject.h"
#include "Platform/Com/ErrorInfo.h"
#include "Platform/Msxml/src/XdrSchema.h"
#include "Platform/Msxml/src/XmlLibrary.h"

#include <mutex>
#include <new>

namespace plat::msxml::detail {

namespace {

// Most schemas one add may load through references.
constexpr size_t kMaxReferenceDepth = 16;

// "x-schema:<file>" to the file name; empty unless it is a plain file name
// (no folders, so a reference never leaves the schema's folder).
std::string ReferencedFileName(std::string_view uri)
{
    // "x-schema:types.xml" gives "types.xml"; "x-schema:sub/types.xml", ".." and anything else
    // with a slash, backslash or colon give empty.
    if (uri.substr(0, kSchemaUriPrefix.size()) != kSchemaUriPrefix)
        return {};
    const std::string_view name = uri.substr(kSchemaUriPrefix.size());
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos)
        return {};
    return std::string(name);
}

// Hands the reason of a failed add to the caller through the thread's
// error information, as the collection's only other output is the code.
void Explain(const std::string& problem)
{
    plat::com::ComPtr<ICreateErrorInfo> info;
    // When no error object can be made, the reason is dropped and the caller still gets the
    // failing code.
    if (FAILED(CreateErrorInfo(info.ReleaseAndGetAddressOf())))
        return;
    std::u16string text = ToUtf16(problem);
    info->SetDescription(text.data());
    plat::com::ComPtr<IErrorInfo> error = info.As<IErrorInfo>();
    SetErrorInfo(0, error.Get());
}

// One add: the schema file and those its references need.
class SchemaLoad {
public:
    // known_ is the cache snapshot taken by add; references resolve against it before any file is
    // read.
    explicit SchemaLoad(const XdrSchemaSet& known) : known_(known) {}

    HRESULT Load(const std::filesystem::path& path, const std::string& uri, SchemaPtr& schema)
    {
        std::string bytes;
        if (const HRESULT hr = ReadHostFile(path, bytes); FAILED(hr)) {
            problem_ = "cannot read the schema file " + path.string();
            return hr;
        }
        ParseInput input(std::move(bytes), false);
        ParseFailure failure;
        xmlDocPtr document = ParseDocument(input, nullptr, failure);
        if (!document) {
            problem_ = path.string() + " is not well formed: " + plat::Utf16ToUtf8(failure.reason);
            return failure.code;
        }
        DropWhiteSpaceText(reinterpret_cast<xmlNodePtr>(document));
        // Pushed before the schema's references resolve, so a reference back to a schema still
        // open is caught as a circle; popped afterwards.
        loading_.push_back(uri);
        const std::filesystem::path folder = path.parent_path();
        // Binds the folder, so each schema's references resolve beside that schema's own file.
        const SchemaResolver resolve = [&](std::string_view reference, SchemaPtr& found) {
            return Resolve(folder, reference, found);
        };
        std::string problem;
        const HRESULT hr = LoadSchema(document, uri, resolve, schema, problem);
        loading_.pop_back();
        xmlFreeDoc(document);
        if (FAILED(hr))
            problem_ = path.string() + ": " + problem + (problem_.empty() ? "" : "; " + problem_);
        return hr;
    }

    const std::string& Problem() const { return problem_; }

private:
    HRESULT Resolve(const std::filesystem::path& folder, std::string_view uri, SchemaPtr& schema)
    {
        // A namespace already in the cache is used as is; no file is read for it.
        if ((schema = known_.Get(uri)))
            return S_OK;
        const std::string file = ReferencedFileName(uri);
        if (file.empty())
            return XML_E_SCHEMA_REFERENCE;
        for (const std::string& open : loading_) {
            if (open == uri)
                return XML_E_SCHEMA_REFERENCE;   // references in a circle
        }
        // The added schema counts as one, so at most 16 schemas are being loaded at once.
        if (loading_.size() >= kMaxReferenceDepth)
            return XML_E_SCHEMA_REFERENCE;
        return Load(folder / file, std::string(uri), schema);
    }

    const XdrSchemaSet& known_;
    std::vector<std::string> loading_;
    std::string problem_;
};

class SchemaCache final : public plat::com::ComObject<IXMLDOMSchemaCollection, ISchemaSetAccess> {
public:
    SchemaCache() : set_(std::make_shared<XdrSchemaSet>()) {}

    HRESULT add(BSTR namespaceURI, VARIANT location) override
    {
        // The location must be a string, which ReadDocumentFile turns into a path.
        if (location.vt != VT_BSTR)
            return E_INVALIDARG;
        EnsureLibraryReady();
        const std::string uri = ToUtf8(namespaceURI);
        const std::u16string where(location.bstrVal ? location.bstrVal : u"", SysStringLen(location.bstrVal));
        std::filesystem::path path;
        std::string bytes;
        if (const HRESULT hr = ReadDocumentFile(where, bytes, &path); FAILED(hr)) {
            Explain("cannot read the schema file " + plat::Utf16ToUtf8(where));
            return hr;
        }
        // The load runs on a snapshot without mutex_ held.
        const std::shared_ptr<const XdrSchemaSet> known = Snapshot();
        SchemaLoad load(*known);
        SchemaPtr schema;
        try {
            if (const HRESULT hr = load.Load(path, uri, schema); FAILED(hr)) {
                Explain(load.Problem());
                return hr;
            }
            std::lock_guard lock(mutex_);
            // Copy-on-write from the current set_, not the snapshot, so a concurrent add or remove
            // is kept; only the schema named by add is put into the set.
            auto changed = std::make_shared<XdrSchemaSet>(*set_);
            changed->Put(std::move(schema));
            set_ = std::move(changed);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT get_length(LONG* length) override
    {
        if (!length)
            return E_POINTER;
        *length = static_cast<LONG>(Snapshot()->Schemas().size());
        return S_OK;
    }

    HRESULT get_namespaceURI(LONG index, BSTR* uri) override
    {
        if (!uri)
            return E_POINTER;
        *uri = nullptr;
        const auto set = Snapshot();
        // An index outside the set gives S_FALSE with a null string.
        if (index < 0 || static_cast<size_t>(index) >= set->Schemas().size())
            return S_FALSE;
        return ReturnBstr(std::string_view(set->Schemas()[static_cast<size_t>(index)]->namespaceUri), uri);
    }

    HRESULT remove(BSTR namespaceURI) override
    {
        std::lock_guard lock(mutex_);
        auto changed = std::make_shared<XdrSchemaSet>(*set_);
        // An unknown namespace gives S_FALSE and leaves the set unchanged.
        if (!changed->Remove(ToUtf8(namespaceURI)))
            return S_FALSE;
        set_ = std::move(changed);
        return S_OK;
    }

    // Sets are never changed once shared, so a document validates against the set as it stood when
    // its load began.
    std::shared_ptr<const XdrSchemaSet> Snapshot() override
    {
        std::lock_guard lock(mutex_);
        return set_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const XdrSchemaSet> set_;
};

} // namespace

} // namespace plat::msxml::detail

namespace plat::msxml {

HRESULT CreateSchemaCache(IXMLDOMSchemaCollection** cache)
{
    if (!cache)
        return E_POINTER;
    *cache = new (std::nothrow) detail::SchemaCache();
    return *cache ? S_OK : E_OUTOFMEMORY;
}

} // namespace plat::msxml
