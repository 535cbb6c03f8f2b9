#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

// Runs one of the agent's own scripts in a child PowerShell process, one run at a time.
class VLScriptManager : public QObject {
    Q_OBJECT

public:
    VLScriptManager(const QString &scriptPath, QObject *parent);
    ~VLScriptManager() override;

    // Starts the script with the extra arguments; true when the process started.
    bool executeVLScript(const QList<QString> &arguments);
    // false when the script is still running after msecs (-1: no limit); the process
    // is not killed.
    bool waitForFinished(int msecs);
    bool checkIfScriptExists(const QString &path);

    const QString &scriptPath() const { return m_scriptPath; }

Q_SIGNALS:
    void scriptProcessFinished(QString scriptOutputPath);
    void scriptProcessFinishedWithError(QString scriptPath, int exitCode);
    void scriptExecutionStarted(QString scriptFile);
    void scriptNotExecuted();

public Q_SLOTS:
    void onScriptProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    // Ends the current run without any further signal.
    void stopScript();

private:
    bool m_running = false;
    QString m_scriptPath;
    QProcess *m_process = nullptr;
};
