// The function tree on the test frame: a DTM object registered at the
// runtime with its environment configured (planning engineer) and a data
// set, the tree built as the DTM object builds it, a handler on the
// object's environment, and readers for the documents the handler writes.
#pragma once

#include "Platform/Win32/Process.h"
#include "Platform/Win32/SystemInfo.h"
#include "Quamber/Core/tests/DataSetSupport.h"
#include "Quamber/Framework/CmRegKey.h"
#include "Quamber/Functions/FnBackgroundFunctions.h"
#include "Quamber/Functions/FnControlFunctions.h"
#include "Quamber/Functions/FnFunctionHandler.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

namespace fntest {

using namespace coretest;

// The tree in the DTM object's order.
inline CCmRef<CfnRoot> BuildTree()
{
    CCmRef<CfnRoot> root(new CfnRoot);
    root->AddChild(new CfnBusConfiguration);
    root->AddChild(new CfnSetAddress);
    root->AddChild(new CfnEditAddresses);
    root->AddChild(new CfnShowCPApplet);
    root->AddChild(new CfnLiveList);
    CCmRef<CfnAuditTrailGroup> auditTrail(new CfnAuditTrailGroup);
    root->AddChild(auditTrail);
    auditTrail->AddChild(new CfnStartAuditTrail);
    auditTrail->AddChild(new CfnStopAuditTrail);
    root->AddChild(new CfnOnlineManual);
    CCmRef<CfnDebugGroup> debug(new CfnDebugGroup);
    root->AddChild(debug);
    debug->AddChild(new CfnStartTrace);
    debug->AddChild(new CfnStopTrace);
    root->AddChild(new CfnAboutBox);
    root->AddChild(new CfnQueryAddress);
    return root;
}

// A DTMFunctionCall document for the id, as a frame writes it.
inline CCmString CallOf(LONG functionId)
{
    return Cm(u"<FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\" xmlns:func=\"x-schema:DTMFunctionsSchema.xml\">"
              u"<FDTFunctionCall func:functionId=\"" +
              plat::Utf8ToUtf16(std::to_string(functionId)) + u"\"/></FDT>");
}

// The attributes of one element's start tag.
using Attributes = std::map<std::string, std::string>;

inline Attributes AttributesOf(const std::string& tag)
{
    Attributes out;
    static const std::regex attribute(R"re(([\w:]+)="([^"]*)")re");
    for (std::sregex_iterator it(tag.begin(), tag.end(), attribute), end; it != end; ++it)
        out[(*it)[1]] = (*it)[2];
    return out;
}

// A function's start tag and its Status tag in a DTMFunctions document.
struct ListedFunction {
    Attributes function;
    Attributes status;
};

inline ListedFunction FindListed(const std::string& xml, const std::string& name)
{
    const std::regex element("<(?:Standard)?Function ([^>]*fdt:name=\"" + name + "\"[^>]*)>\\s*<Status ([^>]*)/>");
    std::smatch match;
    if (!std::regex_search(xml, match, element))
        return {};
    return {AttributesOf(match[1]), AttributesOf(match[2])};
}

// A recording launcher: each start answers with the next scripted error
// (success once the script is used up).
class RecordingLauncher {
public:
    explicit RecordingLauncher(std::vector<DWORD> answers = {}) : m_answers(std::move(answers))
    {
        plat::win32::SetProcessLauncher([this](const plat::win32::ProcessStart& start) {
            m_lines.push_back(start.commandLine);
            return m_lines.size() <= m_answers.size() ? m_answers[m_lines.size() - 1] : ERROR_SUCCESS;
        });
    }
    ~RecordingLauncher() { plat::win32::SetProcessLauncher(nullptr); }
    const std::vector<std::u16string>& Lines() const { return m_lines; }

private:
    std::vector<DWORD> m_answers;
    std::vector<std::u16string> m_lines;
};

class FunctionTest : public DataSetTest {
protected:
    void SetUp() override
    {
        DataSetTest::SetUp();
        NewDataSet();
        handler_ = new CfnFunctionHandler(environment_);
        root_ = BuildTree();
    }
    void TearDown() override
    {
        plat::win32::SetHelpViewer(nullptr);
        plat::win32::SetProcessLauncher(nullptr);
        handler_ = nullptr;
        root_ = nullptr;
        DataSetTest::TearDown();
    }

    std::string Functions() { return Narrow(handler_->GetFunctions(CCmRef<CfnNode>(root_))); }
    bool Enabled(const std::string& name) { return FindListed(Functions(), name).status["enabled"] == "1"; }
    void Invoke(LONG functionId, const CCmGuid& invokeId = CCmGuid(u"7E2D0C1A-3B4F-4E5A-9C6D-0123456789AB"))
    {
        handler_->ExecuteFunction(CCmRef<CfnNode>(root_), invokeId, CallOf(functionId), dataSet_.Get());
    }

    static CCmRef<CCmRegKey> InstallationKey()
    {
        return new CCmRegKey(CM_REG_LOCAL_MACHINE, u"Software\\Corvane\\Profibus\\RTS", KEY_ALL_ACCESS, true);
    }
    // The installed package version the Control Panel applet asks for.
    static void SetInstalledVersion(const char16_t* version)
    {
        InstallationKey()->SetString(u"RTSVersion", version);
    }

    // The frame's end reports, as "<invoke id>:<flag>".
    std::vector<std::string> Finished()
    {
        std::vector<std::string> out;
        for (const auto& call : log_.CallsOf("OnInvokedFunctionFinished"))
            out.push_back(plat::Utf16ToUtf8(call.arguments.at(0) + u":" + call.arguments.at(1)));
        return out;
    }

    CCmRef<CfnFunctionHandler> handler_;
    CCmRef<CfnRoot> root_;
};

} // namespace fntest
