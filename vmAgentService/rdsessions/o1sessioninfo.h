#pragma once

#include <QObject>
#include <QString>

// One remote-desktop session as the session reports carry it: a snapshot taken when the
// session list was made. Every value is text in the form the reports send it (times in
// milliseconds since the epoch, as decimal text).
class O1SessionInfo : public QObject {
    Q_OBJECT

public:
    explicit O1SessionInfo(QObject *parent = nullptr);
    ~O1SessionInfo() override;

    QString domainName() const { return m_domainName; }
    QString userName() const { return m_userName; }
    QString sessionID() const { return m_sessionID; }
    QString state() const { return m_state; }   // "ACTIVE", "DISCONNECTED" or "UNDEFINED"
    QString userUPN() const { return m_userUPN; }
    QString sessionInitProgram() const { return m_sessionInitProgram; }
    QString sessionType() const { return m_sessionType; }
    QString sessionName() const { return m_sessionName; }
    QString clientAddress() const { return m_clientAddress; }
    QString logonTime() const { return m_logonTime; }
    QString connectTime() const { return m_connectTime; }
    QString disConnectTime() const { return m_disConnectTime; }
    QString lastInputTime() const { return m_lastInputTime; }

    void setDomainName(const QString &value) { m_domainName = value; }
    void setUserName(const QString &value) { m_userName = value; }
    void setSessionID(const QString &value) { m_sessionID = value; }
    void setState(const QString &value) { m_state = value; }
    void setUserUPN(const QString &value) { m_userUPN = value; }
    void setSessionInitProgram(const QString &value) { m_sessionInitProgram = value; }
    void setSessionType(const QString &value) { m_sessionType = value; }
    void setSessionName(const QString &value) { m_sessionName = value; }
    void setClientAddress(const QString &value) { m_clientAddress = value; }
    void setLogonTime(const QString &value) { m_logonTime = value; }
    void setConnectTime(const QString &value) { m_connectTime = value; }
    void setDisConnectTime(const QString &value) { m_disConnectTime = value; }
    void setLastInputTime(const QString &value) { m_lastInputTime = value; }

    // One debug line with every field but the principal name and the type, the times as
    // local times.
    void printDeatils() const;

private:
    QString m_domainName;
    QString m_userName;
    QString m_sessionID;
    QString m_state;
    QString m_userUPN;
    QString m_sessionInitProgram;
    QString m_sessionType;
    QString m_sessionName;
    QString m_clientAddress;
    QString m_logonTime;
    QString m_connectTime;
    QString m_disConnectTime;
    QString m_lastInputTime;
};
