// The XML dump: for diagnosing the FDT conversation, every XML document that
// passes the DTM's interfaces can be copied into one UTF-16 text file
// ("dump.txt" in "Corvane\Quamber\Dump" of the local application data
// folder), one section per call: a header naming the call with the local
// time, preamble lines, the documents, and a separator.
//
// Each kind of call has a switch, a DWORD under HKEY_CURRENT_USER
// "Software\Corvane\Quamber\Dump": 0 off (the default), 1 pretty-printed,
// 2 (or more) as is. The switches are read once by DumpInit. Note that the
// "Config" section holds the frame's user information (project, user name,
// login time and place) in clear: it is written only while "DumpConfig" is
// switched on.
//
// Sections are whole: the dump lock is held from a section's header to its
// separator. The section writers never report failures; a file that cannot
// be opened skips the section.
#pragma once

#include "Quamber/Framework/CmString.h"

// Builds the file path, creates the folder and reads the switches (a missing
// switch is created with 0, so that every switch is present in the key).
void DumpInit();
// Ends dumping: later sections are not written.
void DumpTerm();

// Takes the dump lock and opens the file; true with the header written (the
// lock stays held until DumpEnd), false when the file cannot be opened (the
// lock is released). E_POINTER when DumpInit has not run.
bool DumpBegin(CCmString sectionName);
// Writes the separator, closes the file and releases the lock. E_POINTER
// without an open section.
void DumpEnd();
// One XML text to the open section, as it is or pretty-printed.
void DumpWriteXml(CCmString xml, bool asIs);
// The pretty-printed form: every tag on a line of its own, indented four
// spaces per level, text content after its opening tag; begins with a line
// break.
CCmString DumpPrettyPrint(const CCmString& xml);

// ---- section writers ----
void DumpWriteConfig(CCmString xml);
void DumpWriteConnectRequest(CCmString invokeId, CCmString protocolId, CCmString xml);
void DumpWriteDisconnectRequest(CCmString invokeId, CCmString xml);
void DumpWriteEnvironment(CCmString systemTag);
void DumpWriteGetChannelFunctionsIn(CCmString xml);
void DumpWriteGetChannelFunctionsOut(CCmString xml);
void DumpWriteGetChannelParameters(CCmString xml);
// first: the function call XML; second: the documentation returned.
void DumpWriteGetDocumentation(CCmString first, CCmString second);
// first: the operation state (or input XML); second: the functions XML.
void DumpWriteGetFunctions(CCmString first, CCmString second);
void DumpWriteGetInformation(CCmString xml);
void DumpWriteGetParametersChild(CCmString xml);
void DumpWriteGetParametersIn(CCmString parameterPath);
void DumpWriteGetParametersOut(CCmString xml);
void DumpWriteGetSupportedProtocols(CCmString xml);
void DumpWriteInitNew(CCmString xml);
void DumpWriteInvokeFunctionRequest(CCmString invokeId, CCmString xml);
void DumpWriteOnAbort(CCmString communicationReference);
void DumpWriteOnConnectResponse(CCmString invokeId, CCmString xml);
void DumpWriteOnDisconnectResponse(CCmString invokeId, CCmString xml);
void DumpWriteOnParameterChanged(CCmString systemTag, CCmString xml);
void DumpWriteOnParameterChangedFrame(CCmString systemTag, CCmString xml);
void DumpWriteOnScanResponse(CCmString invokeId, CCmString xml);
void DumpWriteOnTransactionResponse(CCmString invokeId, CCmString xml);
void DumpWriteSetChannelParameters(CCmString parameterPath, CCmString protocolId, CCmString xml);
void DumpWriteSetParameters(CCmString parameterPath, CCmString xml);
void DumpWriteSetParametersChild(CCmString xml);
void DumpWriteTransactionRequest(CCmString invokeId, CCmString xml);
// Called with the request (response false) before the dialog and with the
// response (true) after it.
void DumpWriteUserDialog(bool response, CCmString xml);
