// The functions that run in the DTM itself, without a control: the online
// manual, the Control Panel applet, the audit trail and the trace switches.
// Each tells the frame itself when it has finished; those that switch the
// audit trail or the trace also tell it that the function list changed.
//
// None of them checks the user level when it runs: the level only decides
// the enabled flag in the function list (the frame may call a disabled
// function).
#pragma once

#include "Quamber/Functions/FnNodes.h"

class CfnOnlineManual : public CfnBackgroundFunction {
public:
    CfnOnlineManual();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    CCmString QueryLabel(const CfnEnvironment& environment) override;
    void Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet* dataSet) override;

    // Opens the help file of the DTM's language, else the English one;
    // traces when neither opens. The module folder's failure passes on.
    static void Open(const CfnEnvironment& environment);
    // True for a language code that may name a help file: two or three
    // letters, optionally "-" and letters or digits ("en", "de-CH").
    static bool IsHelpLanguageCode(const CCmString& code);
};

class CfnShowCPApplet : public CfnBackgroundFunction {
public:
    CfnShowCPApplet();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    CCmString QueryLabel(const CfnEnvironment& environment) override;
    // Maintenance or planning engineer, and an installed package version.
    bool QueryEnabled(const CfnEnvironment& environment) override;
    // Refused with a message while any DTM object of the process is online.
    void Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet* dataSet) override;

    // True while a DTM object of the process is going online, online or
    // going offline. Without the runtime E_POINTER.
    static bool IsAnyDtmOnline();
    // The two ways to start the applet; each throws when its attempts fail.
    static void StartViaRundll32();
    static void StartViaControlExe();
    // Starts one command line; the handles are closed at once.
    static void OpenWithRundll32Path(const CCmString& commandLine);
};

class CfnStartAuditTrail : public CfnBackgroundFunction {
public:
    CfnStartAuditTrail();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    CCmString QueryLabel(const CfnEnvironment& environment) override;
    bool QueryEnabled(const CfnEnvironment& environment) override;
    void Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet* dataSet) override;
};

class CfnStopAuditTrail : public CfnBackgroundFunction {
public:
    CfnStopAuditTrail();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    CCmString QueryLabel(const CfnEnvironment& environment) override;
    bool QueryEnabled(const CfnEnvironment& environment) override;
    void Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet* dataSet) override;
};

class CfnStartTrace : public CfnBackgroundFunction {
public:
    CfnStartTrace();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    CCmString QueryLabel(const CfnEnvironment& environment) override;
    bool QueryEnabled(const CfnEnvironment& environment) override;
    void Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet* dataSet) override;
};

class CfnStopTrace : public CfnBackgroundFunction {
public:
    CfnStopTrace();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    CCmString QueryLabel(const CfnEnvironment& environment) override;
    bool QueryEnabled(const CfnEnvironment& environment) override;
    void Execute(const CCmGuid& invokeId, const CfnEnvironment& environment, CdsDataSet* dataSet) override;
};
