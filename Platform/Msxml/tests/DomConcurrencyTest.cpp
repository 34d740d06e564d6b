// Free-threaded documents: several threads select on one document, and
// others load and validate documents with one shared schema cache.
#include "Platform/Msxml/tests/DomTestSupport.h"

#include "Platform/Testing/TempSystemRoot.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace xmltest;

// kThreads threads run kRounds selections each in the first test, and kRounds/4 loads each in the
// second.
constexpr int kThreads = 4;
constexpr int kRounds = 100;

TEST(DomConcurrencyTest, ThreadsSelectOnOneDocumentAtOnce)
{
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    ASSERT_EQ(S_OK, LoadText(document.Get(), u"<l><s key='a'><c code='en'>A</c></s><s key='b'><c code='en'>B</c></s></l>"));
    ComPtr<IXMLDOMElement> root = Root(document.Get());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads look up key a and expect "A"; even threads look up b and expect "B", so
            // both lookups run at once.
            const std::u16string key = t % 2 ? u"a" : u"b";
            for (int i = 0; i < kRounds; ++i) {
                ComPtr<IXMLDOMNode> string;
                if (root->selectSingleNode(Text(u"s[@key=" + plat::msxml::XPathLiteral(key) + u"]"),
                                           string.ReleaseAndGetAddressOf()) != S_OK) {
                    // Failures are counted rather than asserted inside the threads, and the count
                    // is checked after every join.
                    ++wrong;
                    continue;
                }
                ComPtr<IXMLDOMNode> locale;
                string->selectSingleNode(Text(u"c[@code='en']"), locale.ReleaseAndGetAddressOf());
                BSTR text = nullptr;
                // A missing c element, a failed read or the wrong letter each count once.
                if (!locale || locale->get_text(&text) != S_OK || Take(text) != (t % 2 ? u"A" : u"B"))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}

class SharedCacheTest : public plat::testing::SystemRootTest {};

TEST_F(SharedCacheTest, ThreadsValidateWithOneSchemaCacheWhileItGrows)
{
    const std::string header =
        "<Schema xmlns=\"urn:schemas-microsoft-com:xml-data\" xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">";
    // The schemas are written under the temporary system root; the returned location is what the
    // cache loads.
    const std::u16string first = WriteRootFile("s/First.xml", header + "<ElementType name='R' content='empty'/></Schema>");
    const std::u16string second = WriteRootFile("s/Second.xml", header + "<ElementType name='Q' content='empty'/></Schema>");
    ComPtr<IXMLDOMSchemaCollection> cache;
    ASSERT_EQ(S_OK, plat::msxml::CreateSchemaCache(cache.ReleaseAndGetAddressOf()));
    ASSERT_EQ(S_OK, cache->add(Text(u"x-schema:First.xml"), Variant(first)));

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds / 4; ++i) {
                ComPtr<IXMLDOMDocument2> document = NewDocument();
                document->putref_schemas(Variant(cache.Get()));
                // R is declared content='empty', so the valid load must give S_OK and the one with
                // a text child must give S_FALSE.
                if (LoadText(document.Get(), u"<R xmlns='x-schema:First.xml'/>") != S_OK ||
                    LoadText(document.Get(), u"<R xmlns='x-schema:First.xml'>x</R>") != S_FALSE)
                    ++wrong;
            }
        });
    }
    // One more thread adds the second schema ten times while the others validate, and every add
    // must succeed.
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
            if (cache->add(Text(u"x-schema:Second.xml"), Variant(second)) != S_OK)
                ++wrong;
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}

} // namespace
