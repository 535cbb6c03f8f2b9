#pragma once

#include "vplat/wait.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

class O1CalenderManager;
class O1SessionInfo;
class VMAgentModule;

// Every 30 s (at the process's time scale) looks at the host's sessions and reports those
// idle too long, disconnected too long or logged on past the active time limit; it acts on
// none of them, its owner does. With own time-outs the three limits below apply; without,
// idle and disconnected sessions are judged by the module's work-hours calendar and the
// active limit plays no part. The limits are seconds; 0 or less switches a check off.
//
// The owner configures it on its own thread, possibly while the thread polls; the lists of
// sessions already reported are changed by the polls and read by the owner, so all of that
// state sits behind one lock and readers get copies.
class O1IdleSessionMonitor : public QThread {
    Q_OBJECT

public:
    // parent: the agent module, whose sessions, "AgentGoingDown" event and calendar it uses.
    explicit O1IdleSessionMonitor(QObject *parent);
    ~O1IdleSessionMonitor() override;

    // Makes the stop event and takes the module's calendar; false (logged) when the event
    // cannot be made, and then the monitor must not be started.
    bool initialize();
    // Ends the thread and waits for it, cutting a poll in progress short; always true.
    bool stop();
    // What an owner does to end its monitor: its links to the owner go, the thread ends,
    // the monitor is deleted and the pointer cleared. Nothing for a null monitor.
    static void stopAndDelete(O1IdleSessionMonitor *&monitor, QObject *owner);

    // One poll; true when the session list held at least one session.
    bool checkSessionIdleStatus();
    // Each given a time as decimal milliseconds since the epoch.
    bool isIdleTimedOutSession(const QString &lastInputTime);
    bool isDisconnectTimedOutSession(const QString &disconnectTime);
    bool isActiveTimeLimitSession(const QString &logonTime);

    void setIdleTimeout(int seconds);
    void setDisconnectTimeout(int seconds);
    void setActiveTimeLimit(int seconds);
    void setUseOwnTimeouts(bool own);
    int idleTimeout() const;

    // Copies of the lists of sessions reported and not seen back under their limit since.
    QList<int> idleShownConnections() const;
    QList<int> timedoutSessionShownConnections() const;

Q_SIGNALS:
    void detectedIdleSession(int sessionID);
    void detectedDisconnectedSession(int sessionID);
    void detectedActiveTimeLimitSession(int sessionID);

protected:
    void run() override;
    // A new list of the host's sessions; the caller releases every record.
    virtual QList<O1SessionInfo *> takeSessionsList();
    void unInitialize();
    // Whether stop() has been asked for: the poll in progress goes no further.
    bool isStopping() const { return m_stopping; }

private:
    // Whether the whole seconds since the instant exceed the limit (logged when they do).
    bool isPastLimit(int limitSeconds, const QString &instantMs, const char *logText) const;

    VMAgentModule *m_module = nullptr;
    vplat::Event m_stopEvent;
    // Set by stop() before it waits: a poll in progress ends at its next session.
    std::atomic_bool m_stopping{false};
    O1CalenderManager *m_calenderManager = nullptr;

    mutable QMutex m_lock;   // guards everything below
    int m_idleTimeout = 0;
    int m_disconnectTimeout = 0;
    int m_activeTimeLimit = 0;
    bool m_useOwnTimeouts = false;
    QList<int> m_idleShownConnections;
    QList<int> m_timedoutSessionShownConnections;
};
