#pragma once

#include "workflow/o1controljsoncallback.h"
#include "workflow/o1websocketmanager.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>

class O1IdleSessionMonitor;
class O1SessionInfo;
class O1SettingsStore;
class VMAgentModule;

// Lets the control server pause a single-user desktop nobody uses outside its work hours.
// A work hour (a shift) begins at the day's first logon and lasts "shiftDuration" minutes;
// after it, or at a disconnect outside it, "sleepAfterDisconnect" minutes without an active
// session lead to "AgentAPIReadyToPause". Outside the shift idle sessions are warned and
// disconnected. The schedule, a running countdown and the warned sessions survive a
// maintenance restart in the pause/resume settings store.
//
// Policy minutes are computed in 64-bit milliseconds on the policy's time line; the time
// scale is applied only where a timer starts, clamped to what a timer can hold.
class PowerSavingManager : public O1ControlJsonCallback {
    Q_OBJECT

public:
    explicit PowerSavingManager(QObject *parent = nullptr);
    ~PowerSavingManager() override;

    bool initialize(VMAgentModule *agentModule);
    void restart(const QJsonObject &policy);
    void stop();

    virtual bool isIdleShownConnection(const int &sessionID);
    bool isIdleTimedOutSession(const QDateTime &lastInputTime);

    // The countdown to apply, in milliseconds of the policy's time line; negative: none.
    qint64 getInactivityTimeoutToApply();
    void sendPowerSavingRequest(const QString &reason, qint64 workhourStart, qint64 workhourEnd,
                                qint64 nextWorkhourStart, qint64 nextWorkhourEnd);

    // Tests look at these.
    QString storedHash() const { return m_storedHash; }
    const QTimer &inactivityTimer() const { return m_inactivityTimer; }
    const QTimer &openHoursTimer() const { return m_openHoursTimer; }
    // The running countdown's full length, policy time line.
    qint64 inactivityIntervalMs() const { return m_inactivityIntervalMs; }
    O1IdleSessionMonitor *idleMonitor() const { return m_idleMonitor; }
    QDateTime workhourStartTime() const { return m_workhourStartTime; }
    QDateTime workhourEndTime() const { return m_workhourEndTime; }
    QDateTime nextDayWorkhourStartTime() const { return m_nextDayWorkhourStartTime; }
    int retryPauseAfter() const { return m_retryPauseAfter; }
    int sleepAfterDisconnect() const { return m_sleepAfterDisconnect; }
    int disconnectOnInactivity() const { return m_disconnectOnInactivity; }
    int disconnectOnInactivityTimeout() const { return m_disconnectOnInactivityTimeout; }
    int graceTime() const { return m_graceTime; }
    QString message() const { return m_message; }
    int passedWaitTime() const { return m_passedWaitTime; }
    int previousTimerTime() const { return m_previousTimerTime; }
    QList<int> previousIdleShownConnections() const { return m_previousIdleShownConnections; }

    // The store's date-time text ("Thu Dec 10 16:13:27 2026 GMT"), whatever the locale.
    static QString dateTimeText(const QDateTime &utc);
    static QDateTime dateTimeFromText(const QString &text);
    // The earliest start of the next shift after a shift that ends at `end`.
    static QDateTime nextStartAfter(const QDateTime &end, int minTimeBetweenShifts);

Q_SIGNALS:
    void pauseRequestSuccess();
    void pauseRequestSent();
    void takeSessionActionHandler(int sessionID, QString title, QString message, int timeout, SessionAction action,
                                  bool auditEvent);
    // A complete "AgentAPIReadyToPause" body, envelope included.
    void sendPauseRequest(QJsonObject jsonObj);

public Q_SLOTS:
    void onSessionDisconnectDetected(int sessionID);
    void onSessionLogonDetected(int sessionID);
    void onPerformInactityTimeoutTasks();
    void onOpenHourEnded();
    void onServiceMaintenanceRestart();
    void onSystemPowerResumed(bool bSleep);
    void onIdleSessionDetected(int sessionID);

public:
    void onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr) override;
    void onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr, int retryAfterSeconds) override;
    void onAuthenticationError(int err, const QString &errorStr, const QString &errorResp) override;
    void onReply(const QByteArray &reply) override;

protected:
    // The host's sessions; the caller releases every record.
    virtual QList<O1SessionInfo *> takeSessionsList();

private:
    void start(const QJsonObject &policy);
    void checkAndApplyWorkDurationUpdate();
    bool isOffHour();
    // The stored shift starts later than now: the wall clock has been set back since.
    bool isShiftStartAhead() const;
    bool isFirstStartOfDay();
    void startNewWorkHour();
    void startTrackingOpenHoursAndStopIdleMonitoring();
    void stopTrackingOpenHours();
    int checkForSession(int &sessionId, bool &isActive);
    void handleExistingSessions();
    void resetPauseResumeState();
    void startTrackingInactivity();
    void stopTrackingInactivity();
    // Milliseconds of the running countdown already waited, policy time line.
    qint64 passedInactivityMs() const;

    void startMonitoringIdleSession();
    void stopIdleTimeMonitoring();
    // Reads the stored shift and the state handed over to this start, taking what memory
    // does not hold yet; a store that cannot be read for now is remembered, and read again
    // before the state is used or replaced.
    void loadStoredState();
    void readStoredStateAgain();
    void loadPauseResumeSettings(O1SettingsStore &store);
    void loadAndSetpreviousShownConnectionSettings(O1SettingsStore &store);
    void savePauseResumeWorkhourSettings();
    void savePauseResumePassedWaitTime(int ms);
    void savePauseResumePreviousTimer(int ms);
    void saveIdleShownConnections(const QJsonObject &object);
    void idleSessionMonitorTasksOnServiceMaintenanceRestart();

    VMAgentModule *m_agentModule = nullptr;
    QString m_storedHash;
    bool m_considerGraceTime = false;
    bool m_considerServiceStart = true;
    QTimer m_openHoursTimer;
    QTimer m_inactivityTimer;
    qint64 m_inactivityIntervalMs = 0;
    O1IdleSessionMonitor *m_idleMonitor = nullptr;
    QDateTime m_workhourStartTime;
    QDateTime m_workhourEndTime;
    QDateTime m_nextDayWorkhourStartTime;
    int m_retryPauseAfter = 0;
    int m_sleepAfterDisconnect = 0;
    int m_shiftDuration = 0;
    int m_minTimeBetweenShifts = 0;
    int m_passedWaitTime = 0;
    int m_previousTimerTime = 0;
    int m_graceTime = 0;
    int m_disconnectOnInactivity = 0;
    int m_disconnectOnInactivityTimeout = 0;
    QString m_message;
    QString m_title;
    QList<int> m_previousIdleShownConnections;
    // The store refused the load (a closed vault, an entry or file that did not read).
    bool m_storedStateUnread = false;
    // A logon or disconnect reset the countdown while the store was unread: the countdown
    // it holds is not taken when it reads again.
    bool m_countdownSettled = false;
};
