#include "vmagentmodule.h"

#include "o1log.h"

bool VMAgentModule::isCustomStartupScriptSupported()
{
    return true;
}

void VMAgentModule::performPostCustomStartupScriptActivity()
{
    AgentModule::performPostCustomStartupScriptActivity();
}

void VMAgentModule::performPostStartupScriptActivity()
{
    logDebug(0) << "VMAgentModule::performPostStartupScriptActivity";
    AgentModule::performPostStartupScriptActivity();
    continueStartUp();
}

bool VMAgentModule::isSystemPowerResumed()
{
    return m_systemPowerResumed;
}

void VMAgentModule::onScriptProcessFinished(const QString &scriptPath, const QString &scriptOutput,
                                            int bNeedsReboot)
{
    AgentModule::onScriptProcessFinished(scriptPath, scriptOutput, bNeedsReboot);
}

void VMAgentModule::onScriptProcessFinishedWithError(const QString &scriptPath, int exitCode,
                                                     const QString &errorString, int bStopOnFailure)
{
    AgentModule::onScriptProcessFinishedWithError(scriptPath, exitCode, errorString, bStopOnFailure);
}

void VMAgentModule::onVLStartUpScriptProcessFinished(QString strFileName)
{
    logDebug(0).noquote() << "Velmora script: " + strFileName + " successfully Finished";
    performPostStartupScriptActivity();
}

void VMAgentModule::onVLStartUpScriptFinishedWithError(QString strFileName, int exitCode)
{
    logDebug(0).noquote() << "Velmora script: " + strFileName + " failed with Error Code: " << exitCode;
    performPostStartupScriptActivity();
}

void VMAgentModule::onVLStartUpScriptNotExecuted()
{
    logDebug(0) << "Startup script not executed......proceeding for custom script";
    performPostStartupScriptActivity();
}
