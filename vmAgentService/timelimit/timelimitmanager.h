#pragma once

#include "workflow/o1websocketmanager.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>

class O1IdleSessionMonitor;
class VMAgentModule;

// Applies the control server's session time limits ("timeLimits"): a session logged on past
// the active limit is warned and logged off, one disconnected too long is logged off, an
// idle one is warned and then the policy's action follows. File transfers lengthen the idle
// limit by a grace time. Before a maintenance restart it saves which sessions were warned
// and the grace time left, so the restarted agent shortens their warnings.
//
// Policy durations are minutes, kept in seconds; timers are scaled only where they start.
class TimeLimitManager : public QObject {
    Q_OBJECT

public:
    // parent: the agent module.
    explicit TimeLimitManager(QObject *parent);
    ~TimeLimitManager() override;

    void restart(const QJsonObject &policy);
    void start(const QJsonObject &policy);
    // Ends the grace period and the monitor and forgets the policy, so that any policy,
    // the last one too, starts it again.
    void stop();
    void startMonitoringSessions();
    void stopIdleTimeMonitoring();

    bool isIdleTimedOutSession(const QDateTime &lastInputTime);
    bool isIdleShownConnection(const int &sessionID);
    int getRemainingSessionMessageTimeout(const int &sessionID);
    void loadAndSetPreviousShownConnectionSettings();
    // handOver: state for the restarted agent, stamped with its save time; otherwise the
    // stamp goes with the state it cleared.
    void saveShownConnectionSettings(const QJsonObject &idleObject, const QJsonObject &activeLimitObject,
                                     int graceMs, bool handOver);

    // A warning shown before a restart, shortened by the time already spent past its limit:
    // the full warning when the overrun is none or at least the warning, never below 30 s.
    static int reducedWarningSeconds(const QDateTime &since, int limitSeconds, int warningSeconds,
                                     const char *overrunLog, const char *updatedLog);

    // Tests look at these.
    QString storedHash() const { return m_storedHash; }
    O1IdleSessionMonitor *idleMonitor() const { return m_idleMonitor; }
    const QTimer &graceTimer() const { return m_graceTimer; }
    int idleTimeout() const { return m_idleTimeout; }
    int policyIdleTimeout() const { return m_policyIdleTimeout; }
    int disconnectedTimeout() const { return m_disconnectedTimeout; }
    int activeTimeLimit() const { return m_activeTimeLimit; }
    int activeTimeLimitTimeout() const { return m_activeTimeLimitTimeout; }
    int messageTimeout() const { return m_messageTimeout; }
    int graceTimeout() const { return m_graceTimeout; }
    int pendingGracePeriod() const { return m_pendingGracePeriod; }
    int action() const { return m_action; }
    QString message() const { return m_message; }
    QString activeTimeLimitMessage() const { return m_activeTimeLimitMessage; }
    QList<int> previousIdleShownConnections() const { return m_previousIdleShownConnections; }
    QList<int> previousTimedoutSessionShownConnections() const { return m_previousTimedoutSessionShownConnections; }

Q_SIGNALS:
    void takeSessionActionHandler(int sessionID, QString title, QString message, int timeout,
                                  SessionAction action, bool auditEvent);
    void setupFileMonitorActivity();

public Q_SLOTS:
    void onIdleSessionDetected(int sessionID);
    void onDisconnectedSessionDetected(int sessionID);
    void onDetectedActiveTimelimitSession(int sessionID);
    void onGraceTimeout();
    void onHandleFileUploadDownloadAction();
    void onServiceMaintenanceRestart();

private:
    // Restarts the grace timer for the milliseconds of the policy's time line.
    void startGraceTimer(qint64 unscaledMs);
    void applyIdleTimeout(qint64 seconds);
    // After a load the store refused: reads it again, taking in what it holds.
    void readStoredStateAgain();

    VMAgentModule *m_module = nullptr;
    QString m_storedHash;
    O1IdleSessionMonitor *m_idleMonitor = nullptr;
    QTimer m_graceTimer;
    int m_idleTimeout = 0;
    int m_disconnectedTimeout = 0;
    int m_activeTimeLimit = 0;
    int m_activeTimeLimitTimeout = 0;
    int m_messageTimeout = 0;
    int m_policyIdleTimeout = 0;
    int m_graceTimeout = 0;
    int m_pendingGracePeriod = 0;
    QString m_message;
    QString m_activeTimeLimitMessage;
    int m_action = SessionActionTimeLimitDisconnect;
    QList<int> m_previousIdleShownConnections;
    QList<int> m_previousTimedoutSessionShownConnections;
    // The store refused the load (a closed vault, an entry or file that did not read).
    bool m_storedStateUnread = false;
    // Monitoring has begun in this run: a grace read later is no longer the hand-over's.
    bool m_monitoringBegun = false;
};
