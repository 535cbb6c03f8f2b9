#pragma once

#include <QObject>
#include <QString>

// Runs the machine's set-up scripts for the agent module and reports their outcome.
class O1ScriptManager : public QObject {
    Q_OBJECT

public:
    explicit O1ScriptManager(QObject *parent);
    ~O1ScriptManager() override;

    bool initialize();
    // Stops a set-up script that is still running.
    void unInitialize();

Q_SIGNALS:
    void scriptProcessFinished(const QString &scriptPath, const QString &scriptOutput, int bNeedsReboot);
    void scriptProcessFinishedWithError(const QString &scriptPath, int exitCode, const QString &errorString,
                                        int bStopOnFailure);
    void scriptExecutionStarted(const QString &fileName);
};
