// The functions that stand for one of the DTM's controls each. They run no
// code of their own: the frame asks for the control's class (the function
// handler's LookupActiveXControl), opens it, and the control registers at
// the DTM object under its kind. The bus configuration also answers the
// documentation call with the channel's bus parameters.
#pragma once

#include "Quamber/Functions/FnNodes.h"

class CfnBusConfiguration : public CfnStandardFunction {
public:
    CfnBusConfiguration();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    bool QueryEnabled(const CfnEnvironment& environment) override;
    // A DTMDocumentation document: the board name and the eleven bus
    // parameters as twelve document variables.
    CCmString QueryDocumentation(const CfnEnvironment& environment, CdsDataSet* dataSet) override;
};

class CfnSetAddress : public CfnActiveXFunction {
public:
    CfnSetAddress();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    CCmString QueryLabel(const CfnEnvironment& environment) override;
    bool QueryEnabled(const CfnEnvironment& environment) override;
    bool QueryResizable(const CfnEnvironment& environment) override;
};

class CfnEditAddresses : public CfnActiveXFunction {
public:
    CfnEditAddresses();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    CCmString QueryLabel(const CfnEnvironment& environment) override;
    bool QueryEnabled(const CfnEnvironment& environment) override;
    bool QueryResizable(const CfnEnvironment& environment) override;
};

class CfnAboutBox : public CfnActiveXFunction {
public:
    CfnAboutBox();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    CCmString QueryLabel(const CfnEnvironment& environment) override;
};

// Listed hidden, without label or help; the frame opens it by its id when
// the DTM asks for a new child's address.
inline constexpr LONG kFnQueryAddressId = 8;
class CfnQueryAddress : public CfnActiveXFunction {
public:
    CfnQueryAddress();
    bool QueryHidden(const CfnEnvironment& environment) override;
};

class CfnLiveList : public CfnActiveXFunction {
public:
    CfnLiveList();
    CCmString QueryHelp(const CfnEnvironment& environment) override;
    CCmString QueryLabel(const CfnEnvironment& environment) override;
    bool QueryEnabled(const CfnEnvironment& environment) override;
    bool QueryResizable(const CfnEnvironment& environment) override;
};

// The display text of a baud rate code in the documentation; "" outside 0..9.
const char16_t* CfnBaudRateDisplay(LONG baudRate);
