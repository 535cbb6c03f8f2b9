#pragma once

#include "workflow/o1websocketmanager.h"

#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QTime>
#include <QTimer>

class O1IdleSessionMonitor;

// Applies the control server's work hours ("calendarHours"): a daily span from a start to
// an end time on chosen weekdays, in a fixed offset from UTC. "Today", its weekday and its
// start and end are those of the policy's zone, not of the machine's. Outside it an idle-session
// monitor judges sessions by this calendar's rule; an idle session is warned and then
// disconnected or logged off, a disconnected one is logged off. The two timers aim at clock
// times of the policy and so are not scaled.
class O1CalenderManager : public QObject {
    Q_OBJECT

public:
    // parent: the agent module, which the monitor needs.
    explicit O1CalenderManager(QObject *parent);
    ~O1CalenderManager() override;

    // Applies the policy when its fingerprint differs from the one applied last.
    void restart(const QJsonObject &policy);
    void start(const QJsonObject &policy);
    void stop();

    // The calendar's verdict on a session idle or disconnected since the instant; also
    // called on the monitor's thread, which reads settings only start() changes, and start()
    // runs only once that monitor has ended.
    bool isTimedOutSession(const QDateTime &since);
    // The idle seconds the rule counts: all of them on a day off, else those after today's
    // end (negative before it).
    qint64 countedIdleSeconds(const QDateTime &since);
    bool isTimedOutSinceString(const QString &sinceMs);

    bool isOffHour(const QTime &start, const QTime &end, int offset);
    bool isOffDay(const QDate &date) const;
    // Milliseconds until the next occurrence of the time of day.
    qint64 findTimeTill(const QTime &time, int offset);

    void startTrackingOFFHours();
    void startTrackingOpenHours();
    void stopIdleTimeMonitoring();

    // Tests look at these.
    QString storedHash() const { return m_storedHash; }
    O1IdleSessionMonitor *idleMonitor() const { return m_idleMonitor; }
    const QTimer &offHoursTimer() const { return m_offHoursTimer; }
    const QTimer &openHoursTimer() const { return m_openHoursTimer; }
    QString message() const { return m_message; }
    QString title() const { return m_title; }
    int action() const { return m_action; }
    int idleTimeout() const { return m_idleTimeout; }

Q_SIGNALS:
    // The last argument (report as an audit event) is always false here.
    void takeSessionActionHandler(int sessionID, QString title, QString message, int timeout,
                                  SessionAction action, bool auditEvent);

public Q_SLOTS:
    void onIdleSessionDetected(int sessionID);
    void onDisconnectedSessionDetected(int sessionID);
    void onStartOffHoursTasks();
    void onStartOpeningHoursTasks();

private:
    // The date of the instant in the zone UTC + offset, and the instant of a clock time of
    // that zone on a date of it.
    static QDate policyDate(const QDateTime &now, int offset);
    static QDateTime policyDayAt(const QDate &date, const QTime &time, int offset);
    // Whether the weekday (Qt's 1 Monday .. 7 Sunday) is a work day.
    bool isActiveWeekday(int dayOfWeek) const;
    static void arm(QTimer &timer, qint64 delayMs);

    QString m_storedHash;
    O1IdleSessionMonitor *m_idleMonitor = nullptr;
    QTimer m_offHoursTimer;
    QTimer m_openHoursTimer;
    QString m_activeDays;
    QTime m_startTime;
    QTime m_endTime;
    int m_utcOffset = 0;
    int m_idleTimeout = 0;
    QString m_message;
    QString m_title;
    int m_action = SessionActionIdleLogoff;
};
