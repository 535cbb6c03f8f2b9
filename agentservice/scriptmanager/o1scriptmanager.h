#pragma once

#include "util/o1velmoraconfigmgr.h"

#include <QObject>
#include <QProcess>
#include <QString>

// Runs the set-up scripts a deployment's configuration names (PowerShell or any other
// script file, without a signer check), logs their standard output per script in the
// ScriptLogs folder and reports the start and the outcome with the script's flags.
class O1ScriptManager : public QObject {
    Q_OBJECT

public:
    explicit O1ScriptManager(QObject *parent);
    ~O1ScriptManager() override;

    bool initialize();
    // Stops a set-up script that is still running; no signal follows.
    void unInitialize();
    // 1: the script exists and can be opened; 0: the system says that it is not there; -1:
    // the look or the open failed otherwise (warned of), which tells nothing of the script.
    int checkIfScriptExists(const O1VelmoraConfigMgr::O1ScriptDetails &details);
    // Runs the script, killing one that still runs; true when it started within 30000 ms.
    bool executeSetupScript(const O1VelmoraConfigMgr::O1ScriptDetails &details);

Q_SIGNALS:
    void scriptProcessFinished(const QString &scriptPath, const QString &scriptOutput, int bNeedsReboot);
    void scriptProcessFinishedWithError(const QString &scriptPath, int exitCode, const QString &errorString,
                                        int bStopOnFailure);
    void scriptExecutionStarted(const QString &fileName);

private Q_SLOTS:
    void onScriptProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onReadSetupScriptOutput();
    void onReadSetupScriptErrorOutput();

private:
    QProcess *m_process = nullptr;
    QString m_scriptPath;
    bool m_stopOnFailure = false;
    bool m_needsReboot = false;
};
