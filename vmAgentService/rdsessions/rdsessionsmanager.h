#pragma once

#include <QList>
#include <QObject>
#include <QString>

class O1ProcessInfo;
class O1SessionInfo;

// The machine's remote-desktop sessions. The lists are built fresh on each call and belong
// to the caller, who releases every record.
class RDSessionsManager : public QObject {
    Q_OBJECT

public:
    explicit RDSessionsManager(QObject *parent = nullptr);
    ~RDSessionsManager() override;

    virtual QList<O1SessionInfo *> getRDPSessionsList();
    virtual QList<O1ProcessInfo *> getRDPProcessList(int sessionID);

Q_SIGNALS:
    // The session map changed after a Remote Desktop Services event.
    void updatedVMSessions();
    void sessionLogonDetected(int sessionID, const QString &domainName, const QString &userName,
                              const QString &userUPN);
};
