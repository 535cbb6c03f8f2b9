#pragma once

#include <QObject>
#include <QString>

// One remote-desktop session as the session reports carry it; every field is text
// (times in milliseconds since the epoch, as decimal text).
class O1SessionInfo : public QObject {
    Q_OBJECT

public:
    explicit O1SessionInfo(QObject *parent = nullptr);
    ~O1SessionInfo() override;

    QString domainName;
    QString userName;
    QString sessionID;
    QString state;   // "ACTIVE", "DISCONNECTED" or "UNDEFINED"
    QString userUPN;
    QString sessionInitProgram;
    QString sessionType;
    QString sessionName;
    QString clientAddress;
    QString logonTime;
    QString connectTime;
    QString disConnectTime;
    QString lastInputTime;
};
