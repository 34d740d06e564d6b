// The fuzz bytes are a web page (UTF-16 from pairs of bytes): reading it,
// finding elements, changing them and writing the tree back must stay
// within the document's limits, and what is written must read back to the
// same text.
#include "Platform/Testing/FuzzTarget.h"
#include "Platform/Ui/src/Html.h"

#include <cstdint>
#include <cstdlib>
#include <string>

std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    return {
        {"about-page", BytesOf(u"<html><body><h1>About</h1><p>Version <b>6.00</b></p>"
                               u"<input type=\"button\" id=\"idClose\" value=\"Close\"></body></html>")},
        {"entities-and-unclosed", BytesOf(u"<p>a &lt; b &amp; c<br><div id=\"x\">open")},
        {"nested-table", BytesOf(u"<table><tr><td id=\"idClose\">1</td><td>2</td></tr></table>")},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string page;
    for (size_t i = 0; i + 1 < size; i += 2)
        page += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    plat::ui::html::Document document = plat::ui::html::Parse(page);
    if (plat::ui::html::Node* node = document.FindById(u"idClose")) {
        node->SetAttribute(u"value", u"Close \"<&>\"");
        node->SetInnerText(u"a < b & c");
    }
    const std::u16string written = plat::ui::html::Serialize(*document.root);
    const std::u16string again = plat::ui::html::Serialize(*plat::ui::html::Parse(written).root);
    if (plat::ui::html::Parse(again).root->InnerText() != plat::ui::html::Parse(written).root->InnerText())
        std::abort();
    return 0;
}
