/*
 * Starts one set-up script at a time as a child process and turns its start and its end into
 * signals. executeSetupScript stores the script's path and flags, replaces the process object and
 * connects it to the slots, which read those stored values back when the process reports. A
 * process is therefore disconnected before it is closed, replaced or deleted, since a late report
 * would be told with values that are no longer its own. Output does not become a signal: it goes
 * to the logs.
 */
#include "scriptmanager/o1scriptmanager.h"

#include "common/commonfuncs.h"
#include "o1log.h"
#include "scriptmanager/productscriptenvironment.h"
#include "scriptmanager/vlscriptmanager.h"
#include "util/o1path.h"

#include "vplat/host.h"
#include "vplat/childprograms.h"

#include <QFile>
#include <QFileInfo>
#include <QtDebug>

namespace {

constexpr int StartWaitMs = 30000;

}  // namespace

O1ScriptManager::O1ScriptManager(QObject *parent)
    : QObject(parent)
{
}

O1ScriptManager::~O1ScriptManager()
{
    // The process has no parent and is deleted here. Deleting a QProcess that still runs kills it,
    // and without the disconnect its end would call a slot of an object that is being destroyed.
    if (m_process)
        m_process->disconnect();
    delete m_process;
}

bool O1ScriptManager::initialize()
{
    logDebug(0) << "Initialization... ";
    return true;
}

void O1ScriptManager::unInitialize()
{
    if (!m_process)
        return;
    logDebug(0) << "Running script, will stop it ";
    // close() kills the process, so the disconnect has to come first or the kill would be reported
    // as a script's result. The object itself stays until the next script or the destructor
    // deletes it.
    m_process->disconnect();
    m_process->close();
}

int O1ScriptManager::checkIfScriptExists(const O1VelmoraConfigMgr::O1ScriptDetails &details)
{
    const QString &path = details.scriptPath;
    qWarning().noquote() << "VM initial setup in progress, will check if " + path + " is present";
    switch (VLScriptManager::lookAtScript(path)) {
    case VLScriptManager::ScriptLook::Present:
        return 1;
    case VLScriptManager::ScriptLook::Absent:
        qWarning().noquote() << "SetupComplete File " + path + " does not exist";
        return 0;
    // lookAtScript has already logged the system's error for this case, so only the -1 is left to
    // give.
    case VLScriptManager::ScriptLook::Unread:
        break;
    }
    return -1;
}

bool O1ScriptManager::executeSetupScript(const O1VelmoraConfigMgr::O1ScriptDetails &details)
{
    logDebug(0) << "O1ScriptManager::executeSetupScript";
    m_scriptPath = details.scriptPath;
    m_stopOnFailure = details.stopOnFailure;
    m_needsReboot = details.needsReboot;

    auto *process = new QProcess;
    // The earlier script is killed with its object; it must not report with this
    // script's path and flags.
    if (m_process)
        m_process->disconnect();
    delete m_process;
    m_process = process;
    // Connected before the start, so that early output and a quick end are reported too.
    connect(process, &QProcess::readyReadStandardOutput, this, &O1ScriptManager::onReadSetupScriptOutput);
    connect(process, &QProcess::readyReadStandardError, this, &O1ScriptManager::onReadSetupScriptErrorOutput);
    connect(process, &QProcess::finished, this, &O1ScriptManager::onScriptProcessFinished);

    process->setProcessEnvironment(ProductScriptEnvironment::environment());
    vplat::ChildPrograms &programs = vplat::Host::instance().programs();
    // The path is matched anywhere and in either case. C:\a\It's.PS1 goes to PowerShell with the
    // last argument & 'C:\a\It''s.PS1'; any other path is started as a program without arguments.
    if (m_scriptPath.contains(QLatin1String(".ps1"), Qt::CaseInsensitive))
        programs.start(*process, systemProgramPath(QStringLiteral("powershell.exe")),
                       {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                        QStringLiteral("& ") + VLScriptManager::quotedLiteral(m_scriptPath)});
    else
        programs.start(*process, m_scriptPath, {});
    if (!process->waitForStarted(StartWaitMs))
        return false;
    Q_EMIT scriptExecutionStarted(QFileInfo(m_scriptPath).fileName());
    logDebug(0).noquote() << "setup script " + m_scriptPath + " is executing...";
    return true;
}

void O1ScriptManager::onReadSetupScriptOutput()
{
    auto *process = qobject_cast<QProcess *>(sender());
    if (!process)
        return;
    // Bytes that are not UTF-8 become replacement characters on the way through QString, so the
    // log is only given valid UTF-8.
    const QByteArray text = QString::fromUtf8(process->readAllStandardOutput()).toUtf8();
    QFile log(O1Path::instance()->getScriptLogsPath() + QLatin1Char('/') + QFileInfo(m_scriptPath).fileName()
              + QStringLiteral(".log"));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(text);
}

void O1ScriptManager::onReadSetupScriptErrorOutput()
{
    auto *process = qobject_cast<QProcess *>(sender());
    if (!process)
        return;
    logDebug(0).noquote() << "Error output: " + QString::fromUtf8(process->readAllStandardError());
}

void O1ScriptManager::onScriptProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    const QString fileName = QFileInfo(m_scriptPath).fileName();
    logDebug(0).noquote() << "Script:" + fileName + " completed. Exit Code: " << exitCode
                          << " Exit Status: " << exitStatus;
    // Exit code 3 of setup.ps1 is reported as "setup.ps1 : Execution failed with exitCode (3)"
    // with the stop flag; 0 is reported with the reboot flag instead.
    if (exitCode != 0) {
        qWarning() << "Failed execution will be reported to Control";
        Q_EMIT scriptProcessFinishedWithError(
            m_scriptPath, exitCode,
            fileName + QStringLiteral(" : Execution failed with exitCode (") + QString::number(exitCode) + QLatin1Char(')'),
            m_stopOnFailure ? 1 : 0);
    } else {
        Q_EMIT scriptProcessFinished(m_scriptPath, fileName + QStringLiteral(" : Execution complete"),
                                     m_needsReboot ? 1 : 0);
    }
}
