#include "scriptmanager/vlscriptmanager.h"

#include "o1log.h"

#include "vplat/host.h"

#include <QFile>
#include <QFileInfo>
#include <QtDebug>

namespace {

constexpr int StartWaitMs = 30000;

}  // namespace

VLScriptManager::VLScriptManager(const QString &scriptPath, QObject *parent)
    : QObject(parent)
    , m_scriptPath(scriptPath)
{
}

VLScriptManager::~VLScriptManager()
{
    delete m_process;
}

bool VLScriptManager::checkIfScriptExists(const QString &path)
{
    QFile file(path);
    if (!file.exists()) {
        qWarning() << "Velmora Script File " << path << " does not exist";
        return false;
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning() << "Couldn't open " << path << " [" << file.error() << ":" << file.errorString() << "]";
        return false;
    }
    file.close();
    return true;
}

bool VLScriptManager::executeVLScript(const QList<QString> &arguments)
{
    logDebug(0) << "VLScriptManager::executeVLScript" << "Received arguments count: " << arguments.size()
                << "ScriptName: " << m_scriptPath;
    if (m_running) {
        logDebug(0) << "Scripts is already running";
        Q_EMIT scriptNotExecuted();
        return false;
    }
    if (!checkIfScriptExists(m_scriptPath)) {
        Q_EMIT scriptNotExecuted();
        return false;
    }
    auto *process = new QProcess;
    delete m_process;
    m_process = process;
    connect(process, &QProcess::finished, this, &VLScriptManager::onScriptProcessFinished);

    const QStringList programArguments = QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"),
                                                     QStringLiteral("Bypass"),
                                                     QStringLiteral("& '") + m_scriptPath + QLatin1Char('\'')}
                                         + arguments;
    vplat::Host::instance().programs().start(*process, QStringLiteral("powershell.exe"), programArguments);
    m_running = true;
    if (process->waitForStarted(StartWaitMs)) {
        Q_EMIT scriptExecutionStarted(QFileInfo(m_scriptPath).fileName());
        logDebug(0) << "Velmora script " + m_scriptPath + " is executing...";
        return true;
    }
    logDebug(0) << "Velmora script " + m_scriptPath + " waitForStarted Failed...";
    m_running = false;
    Q_EMIT scriptNotExecuted();
    return false;
}

bool VLScriptManager::waitForFinished(int msecs)
{
    if (!m_process)
        return false;
    if (m_process->waitForFinished(msecs))
        return true;
    logDebug(0) << "Velmora script " + m_scriptPath + " waitForFinished Failed...";
    m_running = false;
    return false;
}

void VLScriptManager::onScriptProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    m_running = false;
    logDebug(0) << "Script:" + m_scriptPath + " completed. Exit Code: " << exitCode << " Exit Status: " << exitStatus;
    if (exitCode != 0)
        Q_EMIT scriptProcessFinishedWithError(m_scriptPath, exitCode);
    else
        Q_EMIT scriptProcessFinished(m_scriptPath);
}

void VLScriptManager::stopScript()
{
    logDebug(0) << "VLScriptManager::stopScript";
    m_running = false;
    if (m_process) {
        m_process->disconnect();
        m_process->close();
    }
}
