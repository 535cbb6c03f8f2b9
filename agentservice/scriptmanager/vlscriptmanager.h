#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

class QThread;

// Runs one of the agent's own PowerShell scripts in a child process, one run at a time
// per runner, after checking that the file carries the signature of an accepted signer.
// Standard output goes to the script's log in the VLScriptsLog folder and, chunk by chunk,
// to scriptStandardOutputAvailable.
//
// The script path and every argument reach PowerShell as single-quoted literals (a quote
// inside is doubled), so no path or value is ever read as code; an argument that is a
// parameter name ("-Operation") stays bare unless the runner is values-only.
class VLScriptManager : public QObject {
    Q_OBJECT

public:
    VLScriptManager(const QString &scriptPath, QObject *parent);
    ~VLScriptManager() override;

    // Starts the script with the extra arguments; true when the process started. Exactly
    // one of scriptExecutionStarted and scriptNotExecuted follows every call.
    bool executeVLScript(const QList<QString> &arguments);
    void setScriptArguments(const QList<QString> &arguments);
    // Bytes for the standard input of the next run, the way a secret reaches a script
    // without a command line: written once its process has started, then the channel is
    // closed. The runner wipes its copy when that run starts or is refused.
    void setStandardInputPayload(const QByteArray &payload) { m_standardInputPayload = payload; }
    // The one-at-a-time rule, the file's presence and its signer.
    bool checkIfScriptCanRun();
    bool checkIfScriptExists(const QString &path);

    // What a look at a script file found: it opens for reading; the system says that it
    // or its folder is not there; or the look failed otherwise, which tells nothing of the
    // file: it may be there and open at the next look.
    enum class ScriptLook { Present, Absent, Unread };
    // The look through the platform; an unread file is warned of as "Couldn't open <path>
    // [code:text]", an absent one by the caller in its own words.
    static ScriptLook lookAtScript(const QString &path);
    // The answer of this runner's latest look (checkIfScriptExists, and so every run's
    // start): a run refused over a look that failed has not found the script missing.
    ScriptLook lastLook() const { return m_lastLook; }
    // false when there is no process or it is still running after msecs (-1: no limit);
    // the process is not killed.
    bool waitForFinished(int msecs);
    // The latest chunk of standard error of any run.
    QString lastErrorOutput() const { return m_lastErrorOutput; }

    // The signer names the script's signature must carry; the agent's publisher names by
    // default. An empty list accepts any valid signature.
    void setAcceptedSignerNames(const QList<QString> &names) { m_acceptedSignerNames = names; }
    QList<QString> acceptedSignerNames() const { return m_acceptedSignerNames; }
    // Values-only: every argument is quoted, parameter names included, for arguments that
    // come from outside the agent.
    void setValuesOnly(bool valuesOnly) { m_valuesOnly = valuesOnly; }
    bool valuesOnly() const { return m_valuesOnly; }
    // Named parameters: only these names stay bare, and only where a name is due (first,
    // or after a value); everything else, a value that looks like a name included, is
    // quoted.
    void setParameterNames(const QList<QString> &names) { m_parameterNames = names; }
    // Switches: names that stay bare where a name is due and take no value, so the name
    // after one is due again.
    void setSwitchNames(const QList<QString> &names) { m_switchNames = names; }
    // The SHA-256 digest, Base64, that the file must have when its run starts; empty: no
    // digest check. For a file fetched from outside, which may change after its owner
    // checked it.
    void setExpectedDigest(const QString &base64Sha256) { m_expectedDigest = base64Sha256; }
    QString expectedDigest() const { return m_expectedDigest; }

    // The file's SHA-256 digest in Base64 (standard alphabet, padded); empty when the file
    // cannot be read.
    static QString fileSha256Base64(const QString &path);

    const QString &scriptPath() const { return m_scriptPath; }

    // An owner that starts runs one after another names each run before it starts it; the
    // run's events then carry that id (runEvent), so an event of an earlier run that is
    // delivered late is told apart from the current run's. Set while no run of this
    // runner's thread is under way.
    void setRunId(quint64 id) { m_runId = id; }
    quint64 runId() const { return m_runId; }
    enum RunEvent { RunStarted, RunOutput, RunFinished, RunFinishedWithError, RunNotExecuted };
    Q_ENUM(RunEvent)

    // text as a PowerShell single-quoted literal: every quote character doubled.
    static QString quotedLiteral(const QString &text);

Q_SIGNALS:
    void scriptProcessFinished(QString scriptOutputPath);
    void scriptProcessFinishedWithError(QString scriptPath, int exitCode);
    void scriptExecutionStarted(QString scriptFile);
    void scriptNotExecuted();
    void scriptStandardOutputAvailable(QString output);
    // Each signal above once more, with the id of the run it belongs to: the file name
    // (started), the chunk (output) or the script path (the others) as text, the exit code
    // of a finish.
    void runEvent(quint64 runId, VLScriptManager::RunEvent event, QString text, int exitCode);

private Q_SLOTS:
    void onReadVLScriptOutput();
    void onReadVLScriptErrorOutput();

public Q_SLOTS:
    void onScriptProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    // executeVLScript with the stored arguments: the entry point for worker threads.
    void onExecuteVLScript();
    // Ends the current run without any further signal; kills a running process.
    void stopScript();

private:
    QString outputLogPath() const;

    bool m_running = false;
    QString m_scriptPath;
    ScriptLook m_lastLook = ScriptLook::Present;
    QProcess *m_process = nullptr;
    QString m_lastErrorOutput;
    QList<QString> m_arguments;
    QList<QString> m_acceptedSignerNames;
    bool m_valuesOnly = false;
    QList<QString> m_parameterNames;
    QList<QString> m_switchNames;
    QString m_expectedDigest;
    quint64 m_runId = 0;
    // The id of the run whose process the process member is: its events keep that id when
    // a later run has been named meanwhile.
    quint64 m_processRunId = 0;
    QByteArray m_standardInputPayload;
};

// A runner on a worker thread of its own: each start of the thread runs the script once
// with the runner's stored arguments; the end of the thread ends a run still going.
QThread *scriptRunnerThread(VLScriptManager *runner);

// Ends a runner's thread (a run still going with it) and waits for it; nothing for null.
void quitAndWait(QThread *thread);
