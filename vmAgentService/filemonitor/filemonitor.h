#pragma once

#include "filemonitor/auditlist.h"

#include <QString>
#include <QThread>

// Watches one user's local application-data folder, with its subtree, for the audit files
// in which the file transfers of the user's session are recorded, and hands the paths of
// the modified ones to the module. It ends at the module's file-monitor stop event or its
// "AgentGoingDown" event; the owner sets one of them before stop().
class FileMonitor : public QThread {
    Q_OBJECT

public:
    // parent: the agent module, whose two events end the thread; filter: a text the full
    // path of an audit file must contain (empty: every one).
    FileMonitor(QObject *parent, QString folderPath, QString filter, int sessionID);
    ~FileMonitor() override;

    // Waits for the thread; always true.
    bool stop();

Q_SIGNALS:
    void velmoraAuditFileDetected(AuditList fileList, int sessionID);

protected:
    void run() override;

private:
    void watch();

    int m_sessionID;
    QString m_folderPath;
    QString m_filter;
};
