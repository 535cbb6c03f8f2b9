#pragma once

#include <QString>
#include <QThread>

// Watches one session's namespace key of redirected drives under the user's hive and tells
// the module, each time there is something to hide, to remove its entries. It ends at the
// module's file-monitor stop event or its "AgentGoingDown" event; the owner sets one of
// them before stop().
class RedirectedDriveMonitor : public QThread {
    Q_OBJECT

public:
    // parent: the agent module, whose two events end the thread; sid: the user's hive
    // under HKEY_USERS; isNewSession: a fresh logon, whose key appears only a while later.
    RedirectedDriveMonitor(QObject *parent, int sessionID, QString sid, bool isNewSession);
    ~RedirectedDriveMonitor() override;

    // Waits for the thread; always true.
    bool stop();

    static constexpr int NewSessionWaitMs = 35000;
    static constexpr int OpenRetryMs = 10000;
    // Failed opens in a row after which the drives are hidden anyway.
    static constexpr int OpenFailuresBeforeHiding = 6;

Q_SIGNALS:
    void hideRedirectedDriveForSession(int sessionID, QString sid);

protected:
    void run() override;

private:
    void watch();

    int m_sessionID;
    QString m_sid;
    bool m_isNewSession;
};
