// The language file fixture loaded as the localizer loads it, and lookups
// by key and language code with safely quoted predicates.
#pragma once

#include "Quamber/Xml/tests/XmlTestSupport.h"

#include "Platform/Testing/TempSystemRoot.h"
#include "Quamber/Xml/NxmlTLQLanguage.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"

#include <string>

namespace xmltest {

// The keys the DTM's core, channel and functions look up.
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
    "error_c2000603", "error_c2000604", "error_c2000605", "error_c2000606", "error_c2000a00",
    "no_control_panel_when_online", "dtmfunctions_label", "dtmfunctions_help", "dtmfunctions_busconfig_help", "dtmfunctions_setaddress_label", "dtmfunctions_setaddress_help", "dtmfunctions_editaddresses_label", "dtmfunctions_editaddresses_help", "dtmfunctions_showcpapplet_label", "dtmfunctions_showcpapplet_help", "dtmfunctions_livelist_label", "dtmfunctions_livelist_help", "dtmfunctions_audittrail_help", "dtmfunctions_audittrail_start_label", "dtmfunctions_audittrail_start_help", "dtmfunctions_audittrail_stop_label", "dtmfunctions_audittrail_stop_help", "dtmfunctions_manual_label", "dtmfunctions_manual_help", "dtmfunctions_debug_label", "dtmfunctions_debug_help", "dtmfunctions_debug_starttrace_label", "dtmfunctions_debug_starttrace_help", "dtmfunctions_debug_stoptrace_label", "dtmfunctions_debug_stoptrace_help", "dtmfunctions_about_label", "dtmfunctions_about_help", "print_title", "print_rootgroup", "print_channel_boardname_name", "print_channel_boardname_descriptor", "print_channel_address_name", "print_channel_address_descriptor", "print_channel_baudrate_name", "print_channel_baudrate_descriptor", "print_channel_highaddr_name", "print_channel_highaddr_descriptor", "print_channel_maxretries_name", "print_channel_maxretries_descriptor", "print_channel_gapupdate_name", "print_channel_gapupdate_descriptor", "print_channel_slottime_name", "print_channel_slottime_descriptor", "print_channel_quiettime_name", "print_channel_quiettime_descriptor", "print_channel_trtime_name", "print_channel_trtime_descriptor", "print_channel_setuptime_name", "print_channel_setuptime_descriptor", "print_channel_mindelay_name", "print_channel_mindelay_descriptor", "print_channel_maxdelay_name", "print_channel_maxdelay_descriptor"};

// "@key=<literal>" for any key text.
inline CCmString KeyPredicate(const std::string& key)
{
    // XPathLiteral quotes the UTF-16 key as an XPath literal, so a key holding an apostrophe stays
    // one literal and cannot close the quotes early. The tests show that "test_it's_key" is found
    // this way and that "x' or '1'='1" selects nothing.
    const std::u16string literal = plat::msxml::XPathLiteral(plat::Utf8ToUtf16(key));
    // The length comes from literal.size() and is passed together with the pointer, so the
    // predicate is built from exactly the characters that XPathLiteral returned.
    return u"@key=" + CCmString(literal.c_str(), static_cast<ULONG>(literal.size()));
}

// Each test gets its own instance, so every test loads the language file afresh and gets its own
// document and descriptions.
class LanguageFileTest : public plat::testing::SystemRootTest {
protected:
    // document_ is already set by its member initializer before this body runs, so the body can
    // load into it at once.
    LanguageFileTest()
    {
        // The file path comes from InstallLanguageFile, and the second argument is nullptr. The
        // document must be loaded here, before GetRoot is called on the next line.
        document_->CreateFromFile(xmltesting::InstallLanguageFile(), nullptr);
        // The first descriptions element is cached once, and every Text call starts from it. The
        // concurrency test has four threads share this one member and this one document, and they
        // only read from them.
        descriptions_ = document_->GetRoot()->GetDescriptions(0);
    }

    // Root asks the document for its root on each call and keeps nothing itself.
    CCmRef<NxmlTLQLanguage::Clocalization> Root() { return document_->GetRoot(); }
    const CCmRef<NxmlTLQLanguage::Cdescriptions>& Descriptions() { return descriptions_; }

    // The text of key in the language of code; "" when either is missing.
    std::u16string Text(const std::string& key, std::u16string_view code)
    {
        // The lookup has two steps: first the string element whose key attribute matches, then its
        // locale child. This step gives null when no key matches.
        CCmRef<NxmlTLQLanguage::Cstring> string = descriptions_->SelectString(KeyPredicate(key));
        // An unknown key gives the same empty result as a missing language, so callers treat an
        // empty text as "not found".
        if (!string)
            return u"";
        // The code goes inside single quotes as it stands, so it must hold no apostrophe. For
        // example, "de" gives the predicate @code='de'.
        CCmRef<NxmlTLQLanguage::Clocale> locale = string->SelectLocale(u"@code='" + CCmString(std::u16string(code).c_str()) + u"'");
        // An empty result can mean three things: no locale for this code, no string for the key,
        // or a locale whose text is empty.
        return locale ? Str(locale->GetText()) : u"";
    }

    // The document is created by this initializer in every fixture instance, so it is never null
    // when the constructor runs.
    CCmRef<NxmlTLQLanguage::CXMLDocument> document_ = new NxmlTLQLanguage::CXMLDocument();
    // The descriptions are held by reference count and stay usable for the whole test.
    CCmRef<NxmlTLQLanguage::Cdescriptions> descriptions_;
};

} // namespace xmltest
