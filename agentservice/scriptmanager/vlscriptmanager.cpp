/*
 * Runs one PowerShell script as a child process once its file is found, its signature is accepted
 * and, where a digest is expected, its content matches. executeVLScript takes the run's input,
 * asks checkIfScriptCanRun, quotes the arguments and starts the process; the slots then turn
 * standard output and the end into signals, with a runEvent that carries the run's id beside each.
 * m_running refuses a second run while one is under way, and m_lastLook tells a caller whether the
 * file was absent or could not be read. scriptRunnerThread ties a run to a thread: its start
 * executes the script and its end stops it.
 */
#include "scriptmanager/vlscriptmanager.h"

#include "common/commonfuncs.h"
#include "o1filesignature.h"
#include "o1log.h"
#include "o1security.h"
#include "o1storedfile.h"
#include "scriptmanager/productscriptenvironment.h"
#include "util/o1path.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/childprograms.h"
#include "vplat/threadjoin.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QtDebug>

namespace {

constexpr int ScriptStartWaitMs = 30000;

bool isSingleQuote(QChar c)
{
    // PowerShell also closes a single-quoted string with the typographic single quotes.
    return c == QLatin1Char('\'') || c == QChar(0x2018) || c == QChar(0x2019) || c == QChar(0x201A)
           || c == QChar(0x201B);
}

// -Name and -Mode2 pass; -5, -my-name and -Path:x do not and are quoted as values.
bool isParameterName(const QString &argument)
{
    static const QRegularExpression name(QStringLiteral("^-[A-Za-z][A-Za-z0-9]*$"));
    return name.match(argument).hasMatch();
}

}  // namespace

VLScriptManager::VLScriptManager(const QString &scriptPath, QObject *parent)
    : QObject(parent)
    , m_scriptPath(scriptPath)
    , m_acceptedSignerNames(getAgentPublisherNames())
{
}

VLScriptManager::~VLScriptManager()
{
    delete m_process;
}

// Makes text a single-quoted PowerShell string, in which neither $ nor a backtick is expanded.
// Each quote character is doubled to stay part of the text: It's here becomes 'It''s here', and a
// typographic quote is doubled as itself.
QString VLScriptManager::quotedLiteral(const QString &text)
{
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += QLatin1Char('\'');
    for (const QChar c : text) {
        quoted += c;
        if (isSingleQuote(c))
            quoted += c;
    }
    quoted += QLatin1Char('\'');
    return quoted;
}

// An empty result means that the file could not be opened or read. It cannot be mistaken for a
// digest, which has 44 characters even for an empty file.
QString VLScriptManager::fileSha256Base64(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toBase64());
}

QString VLScriptManager::outputLogPath() const
{
    return O1Path::instance()->getVLScriptsLogPath() + QLatin1Char('/') + QFileInfo(m_scriptPath).fileName()
           + QStringLiteral(".log");
}

VLScriptManager::ScriptLook VLScriptManager::lookAtScript(const QString &path)
{
    switch (o1settings::lookAtFile(path)) {
    case o1settings::StoredFile::Read:
        return ScriptLook::Present;
    case o1settings::StoredFile::Absent:
        return ScriptLook::Absent;
    case o1settings::StoredFile::Unread:
        break;
    }
    // Fetched before the logging below, which could change the system's last error.
    const vplat::Win32Error error = vplat::lastError();
    qWarning().noquote() << "Couldn't open " + path + " [" + QString::number(error) + ":"
                                + vplat::systemMessageText(error).trimmed() + "]";
    return ScriptLook::Unread;
}

bool VLScriptManager::checkIfScriptExists(const QString &path)
{
    // Absent and Unread both give false; the stored look is what tells them apart afterwards.
    m_lastLook = lookAtScript(path);
    if (m_lastLook == ScriptLook::Absent)
        qWarning().noquote() << "Velmora Script File " + path + " does not exist";
    return m_lastLook == ScriptLook::Present;
}

bool VLScriptManager::checkIfScriptCanRun()
{
    if (m_running) {
        logDebug(0) << "Scripts is already running";
        return false;
    }
    if (!checkIfScriptExists(m_scriptPath))
        return false;
    bool unread = false;
    if (verifyFileSignature(m_scriptPath, m_acceptedSignerNames, &unread)) {
        // Without an expected digest the signature alone decides, and the file is not read for a
        // hash.
        const QString digest = m_expectedDigest.isEmpty() ? QString() : fileSha256Base64(m_scriptPath);
        if (!m_expectedDigest.isEmpty() && digest.isEmpty()) {
            // Not read is not changed: the script is neither run nor taken for tampered with.
            qWarning().noquote() << "Couldn't read " + m_scriptPath + " for its digest, it is not run this time";
            m_lastLook = ScriptLook::Unread;
            return false;
        }
        // The texts are compared exactly, so the expected digest must be padded standard Base64 as
        // fileSha256Base64 makes it.
        if (!m_expectedDigest.isEmpty() && digest != m_expectedDigest) {
            qCWarning(o1TraceLoggingCategory()).noquote()
                << "[" << "SECURITY_POSTURE_CHECK" << "]" << "Hash mismatch for : " << m_scriptPath;
            qWarning() << "File will not be executed.";
            return false;
        }
        logDebug(0).noquote() << "Verification of " + m_scriptPath + " Success.";
        return true;
    }
    if (unread) {
        // Neither trusted nor known to be untrusted: the caller's step tries again.
        qWarning().noquote() << "Couldn't read " + m_scriptPath + " for its signature check, it is not run this time";
        m_lastLook = ScriptLook::Unread;
        return false;
    }
    qCWarning(o1TraceLoggingCategory()).noquote()
        << "[" << "SECURITY_POSTURE_CHECK" << "]" << "Verification of " << m_scriptPath << " failed.";
    qWarning() << "File will not be executed.";
    return false;
}

// True means that the script has started, not that it has ended; the end comes through the
// signals. Both false returns have sent scriptNotExecuted and a RunNotExecuted event first.
bool VLScriptManager::executeVLScript(const QList<QString> &arguments)
{
    logDebug(0).noquote() << "VLScriptManager::executeVLScript" << "Received arguments count: " << arguments.size()
                          << "ScriptName: " << m_scriptPath;
    // The payload is this run's, whatever becomes of it.
    QByteArray standardInput;
    standardInput.swap(m_standardInputPayload);
    if (!checkIfScriptCanRun()) {
        o1works::cleanse(standardInput);
        Q_EMIT scriptNotExecuted();
        Q_EMIT runEvent(m_runId, RunNotExecuted, m_scriptPath, 0);
        return false;
    }
    auto *process = new QProcess;
    // A process left running by a failed wait is killed with its object; it must not
    // report into this run.
    if (m_process)
        m_process->disconnect();
    delete m_process;
    m_process = process;
    // The slots report with this copy, so a change of m_runId while the process runs does not
    // relabel its events.
    m_processRunId = m_runId;
    connect(process, &QProcess::readyReadStandardOutput, this, &VLScriptManager::onReadVLScriptOutput);
    connect(process, &QProcess::readyReadStandardError, this, &VLScriptManager::onReadVLScriptErrorOutput);
    connect(process, &QProcess::finished, this, &VLScriptManager::onScriptProcessFinished);

    // PowerShell joins everything from the "& " on into one command text and parses it, so a value
    // that is not quoted could be read as syntax.
    QStringList programArguments{QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"),
                                 QStringLiteral("Bypass"), QStringLiteral("& ") + quotedLiteral(m_scriptPath)};
    // True where a parameter name may stand, false where the value of one is due. With the
    // parameter -Path and the switch -Force declared, the arguments -Force -Path -Force leave the
    // first two bare; the last follows -Path, so it is quoted as its value and a name may come
    // next.
    bool nameDue = true;
    for (const QString &argument : arguments) {
        // The shape of the argument decides only while no names are declared. Declared names
        // replace this answer below, m_valuesOnly included.
        bool bare = !m_valuesOnly && isParameterName(argument);
        if (!m_parameterNames.isEmpty() || !m_switchNames.isEmpty()) {
            const bool isSwitch = nameDue && m_switchNames.contains(argument);
            bare = isSwitch || (nameDue && m_parameterNames.contains(argument));
            nameDue = isSwitch || !bare;
        }
        programArguments << (bare ? argument : quotedLiteral(argument));
    }
    // Only the agent's own shipped scripts see the product's environment.
    if (QFileInfo(m_scriptPath).absolutePath() == QFileInfo(O1Path::instance()->getScriptsPath()).absoluteFilePath())
        process->setProcessEnvironment(ProductScriptEnvironment::environment());
    vplat::Host::instance().programs().start(*process, systemProgramPath(QStringLiteral("powershell.exe")),
                                             programArguments);
    // Set before the wait, so that an end reported from here on clears the flag and nothing sets
    // it again.
    m_running = true;
    const bool started = process->waitForStarted(ScriptStartWaitMs);
    // Closing the channel gives the script its end of input; one that reads to the end would
    // otherwise keep waiting.
    if (started && !standardInput.isEmpty()) {
        process->write(standardInput);
        process->closeWriteChannel();
    }
    o1works::cleanse(standardInput);
    if (started) {
        const QString fileName = QFileInfo(m_scriptPath).fileName();
        Q_EMIT scriptExecutionStarted(fileName);
        Q_EMIT runEvent(m_processRunId, RunStarted, fileName, 0);
        logDebug(0).noquote() << "Velmora script " + m_scriptPath + " is executing...";
        return true;
    }
    logDebug(0).noquote() << "Velmora script " + m_scriptPath + " waitForStarted Failed...";
    m_running = false;
    Q_EMIT scriptNotExecuted();
    Q_EMIT runEvent(m_processRunId, RunNotExecuted, m_scriptPath, 0);
    return false;
}

void VLScriptManager::setScriptArguments(const QList<QString> &arguments)
{
    m_arguments = arguments;
}

void VLScriptManager::onExecuteVLScript()
{
    // executeVLScript takes its list by reference, and the copy keeps that list fixed if
    // m_arguments is set again meanwhile. The result can be dropped because the signals tell it
    // too.
    const QList<QString> arguments = m_arguments;
    executeVLScript(arguments);
}

bool VLScriptManager::waitForFinished(int msecs)
{
    if (!m_process)
        return false;
    // The finished signal is sent from within this wait, so onScriptProcessFinished has run by the
    // time it returns true. QProcess also gives false for a process that had already ended, so
    // false does not prove that the script still runs.
    if (m_process->waitForFinished(msecs))
        return true;
    logDebug(0).noquote() << "Velmora script " + m_scriptPath + " waitForFinished Failed...";
    m_running = false;
    return false;
}

void VLScriptManager::onReadVLScriptOutput()
{
    auto *process = qobject_cast<QProcess *>(sender());
    if (!process)
        return;
    const QString text = QString::fromUtf8(process->readAllStandardOutput());
    QFile log(outputLogPath());
    // A log that cannot be opened loses the text only there; the signals below still carry it.
    if (log.open(QIODevice::WriteOnly | QIODevice::Append)) {
        log.write(text.toUtf8());
        log.close();
    }
    Q_EMIT scriptStandardOutputAvailable(text);
    Q_EMIT runEvent(m_processRunId, RunOutput, text, 0);
}

void VLScriptManager::onReadVLScriptErrorOutput()
{
    auto *process = qobject_cast<QProcess *>(sender());
    if (!process)
        return;
    // Replaced with each read, so it holds the latest piece and not the whole error output.
    m_lastErrorOutput = QString::fromUtf8(process->readAllStandardError());
    logDebug(0).noquote() << "Error output: " + m_lastErrorOutput;
}

void VLScriptManager::onScriptProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // Cleared before the signals, so that their receivers do not find the runner still marked as
    // running.
    m_running = false;
    logDebug(0).noquote() << "Script:" + m_scriptPath + " completed. Exit Code: " << exitCode
                          << " Exit Status: " << exitStatus;
    if (exitCode != 0) {
        Q_EMIT scriptProcessFinishedWithError(m_scriptPath, exitCode);
        Q_EMIT runEvent(m_processRunId, RunFinishedWithError, m_scriptPath, exitCode);
    } else {
        Q_EMIT scriptProcessFinished(m_scriptPath);
        Q_EMIT runEvent(m_processRunId, RunFinished, m_scriptPath, 0);
    }
}

void VLScriptManager::stopScript()
{
    logDebug(0) << "VLScriptManager::stopScript";
    // Cleared by hand, because the disconnect below keeps onScriptProcessFinished from doing it
    // when close() kills the process.
    m_running = false;
    if (m_process) {
        m_process->disconnect();
        m_process->close();
    }
}

// The caller starts the returned thread and owns it. The runner must have no parent, as Qt does
// not move an object that has one.
QThread *scriptRunnerThread(VLScriptManager *runner)
{
    auto *thread = new QThread;
    vplat::traceThreadEnd(thread);
    runner->moveToThread(thread);
    QObject::connect(thread, &QThread::started, runner, &VLScriptManager::onExecuteVLScript);
    // Qt sends finished from the ending thread itself, so stopScript runs there after the event
    // loop has stopped, and closes the process in the thread that made it.
    QObject::connect(thread, &QThread::finished, runner, &VLScriptManager::stopScript);
    return thread;
}

void quitAndWait(QThread *thread)
{
    if (!thread)
        return;
    // quit() only ends the event loop, so a slot that is running returns first; a start still in
    // waitForStarted can hold the end back by up to 30000 ms.
    thread->quit();
    vplat::joinThread(thread);
}
