#pragma once

#include "logonanalysis/o1sessionlogoninfo.h"

#include "o1loganalyzeevent.h"

#include "vplat/wait.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

// Measures each new logon from the event log. The session tracker's logons are kept until
// they are 150 s old (at the process's time scale); every 90 s the thread analyses the
// ready ones (the logon event, then the phases with their gaps) and hands the batch to the
// module. The object lives on the thread that made it, which takes the logons; passes run
// on its own thread until the module's "AgentGoingDown" event or stop() ends it.
class O1LogonAnalysisMonitor : public QThread {
    Q_OBJECT

public:
    enum LogonPhase { SessionInit = 0, UserProfile = 1, GPO = 2, GPOScripts = 3, PreShell = 4 };
    static QString phaseName(LogonPhase phase);

    // parent: the agent module, whose "AgentGoingDown" event ends the thread.
    explicit O1LogonAnalysisMonitor(QObject *parent = nullptr);
    ~O1LogonAnalysisMonitor() override;

    // interval: milliseconds between passes. Always true.
    bool initialize(int interval);
    // Ends the thread and waits for it. Always true.
    bool stop();

    static constexpr int ReadyAfterMs = 150000;

Q_SIGNALS:
    void logonTimeAnalysisAvailable(TimestampedSessionLogonInfoMap sessionLogonData);

public Q_SLOTS:
    void onSessionLogonDetected(int sessionID, const QString &domainName, const QString &userName);

protected:
    void run() override;

    // One pass over the logons that are ready; always true.
    bool collectLogonEvent();
    bool isReadyForDataCollection(qint64 launchTime) const;
    // Measures the phase into the record; returns its time plus its gap.
    int getSessionPhaseDetails(LogonPhase phase, O1LogAnalyzeEvent event, O1SessionLogonInfo &logonInfo);
    void unInitialize();
    // The logons waiting for analysis, by the time they were notified.
    TimestampedSessionLogonInfoMap pendingLogons() const;

private:
    std::atomic<bool> m_initialized{false};
    int m_interval = 90000;
    TimestampedSessionLogonInfoMap m_pendingLogons;
    mutable QMutex m_pendingLock;   // guards m_pendingLogons
    vplat::Event m_stopEvent;
    QList<vplat::WaitHandle> m_waitHandles;
};
