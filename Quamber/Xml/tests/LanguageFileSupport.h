// The language file fixture loaded as the localizer loads it, and lookups
// by key and language code with safely quoted predicates.
#pragma once

#include "Quamber/Xml/tests/XmlTestSupport.h"

#include "Platform/Testing/TempSystemRoot.h"
#include "Quamber/Xml/NxmlTLQLanguage.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"

#include <string>

namespace xmltest {

// The keys the DTM's core and channel look up.
inline constexpr const char* kDtmKeys[] = {
    "general_message_title", "log_reasonprefix", "audittrail_startup", "audittrail_online", "audittrail_offline",
    "audittrail_shutdown", "setparameters_failed_unspecifically", "setchannelparameters_failed_unspecifically",
    "cannot_unlock_dataset", "scanprogress_title", "buserror_message_title", "buserror_tcpip_failure",
    "buserror_fatal_failure", "buserror_faultaddress", "buserror_faultphy", "buserror_faultsyn", "buserror_macerror",
    "buserror_hwerror", "buserror_other", "log_error_environment", "log_error_initnew", "log_error_config",
    "log_error_setcommunication", "log_error_preparetorelease", "log_error_preparetoreleasecommunication",
    "log_error_releasecommunication", "log_error_setlanguage", "log_error_getfunctions", "log_error_new",
    "log_error_load", "log_error_save", "log_error_online", "log_error_scanrequest", "log_error_scan_failed",
    "log_info_scan_aborted", "log_error_setaddress_failed", "log_info_setaddress_aborted",
    "log_error_communication_stopped", "log_error_connection_aborted", "log_info_connect_aborted",
    "log_info_disconnect_aborted", "log_info_read_aborted", "log_info_write_aborted", "log_error_connect_failed",
    "log_error_disconnect_failed", "log_error_read_failed", "log_error_write_failed", "log_error_connectrequest",
    "log_error_disconnectrequest", "log_error_transactionrequest", "log_error_abort", "error_c2000000",
    "error_c2000001", "error_c2000002", "error_c2000003", "error_c2000004", "error_c2000005", "error_c2000006",
    "error_c2000007", "error_c2000008", "error_c2000009", "error_c200000a", "error_c200000b", "error_c2000200",
    "error_c2000201", "error_c2000300", "error_c2000500", "error_c2000600", "error_c2000601", "error_c2000602",
    "error_c2000603", "error_c2000604", "error_c2000605", "error_c2000606", "error_c2000a00"};

// "@key=<literal>" for any key text.
inline CCmString KeyPredicate(const std::string& key)
{
    const std::u16string literal = plat::msxml::XPathLiteral(plat::Utf8ToUtf16(key));
    return u"@key=" + CCmString(literal.c_str(), static_cast<ULONG>(literal.size()));
}

class LanguageFileTest : public plat::testing::SystemRootTest {
protected:
    LanguageFileTest()
    {
        document_->CreateFromFile(xmltesting::InstallLanguageFile(), nullptr);
        descriptions_ = document_->GetRoot()->GetDescriptions(0);
    }

    CCmRef<NxmlTLQLanguage::Clocalization> Root() { return document_->GetRoot(); }
    const CCmRef<NxmlTLQLanguage::Cdescriptions>& Descriptions() { return descriptions_; }

    // The text of key in the language of code; "" when either is missing.
    std::u16string Text(const std::string& key, std::u16string_view code)
    {
        CCmRef<NxmlTLQLanguage::Cstring> string = descriptions_->SelectString(KeyPredicate(key));
        if (!string)
            return u"";
        CCmRef<NxmlTLQLanguage::Clocale> locale = string->SelectLocale(u"@code='" + CCmString(std::u16string(code).c_str()) + u"'");
        return locale ? Str(locale->GetText()) : u"";
    }

    CCmRef<NxmlTLQLanguage::CXMLDocument> document_ = new NxmlTLQLanguage::CXMLDocument();
    CCmRef<NxmlTLQLanguage::Cdescriptions> descriptions_;
};

} // namespace xmltest
