/*
 * Holds the figures of one process as text, ready to be put into a report. The numeric setters
 * turn their argument into decimal text at once, so the getters hand out strings without further
 * conversion. RDSessionsManager::getRDPProcessList() fills one record for each process it finds. A
 * value that was not set reads as an empty string, which differs from a measured zero, "0".
 */
#pragma once

#include <QObject>
#include <QString>

// One process of a remote-desktop session as the process report carries it: a snapshot
// whose values are text (counts and byte sizes in decimal, the processor time as the sum
// of user and kernel time in 100-ns units).
class O1ProcessInfo : public QObject {
    Q_OBJECT

public:
    explicit O1ProcessInfo(QObject *parent = nullptr);
    ~O1ProcessInfo() override;

    QString sessionID() const { return m_sessionID; }
    QString processID() const { return m_processID; }
    QString processName() const { return m_processName; }
    QString handleCount() const { return m_handleCount; }
    QString threadCount() const { return m_threadCount; }
    QString workingSet() const { return m_workingSet; }
    QString peakWorkingSet() const { return m_peakWorkingSet; }
    QString cpuUsage() const { return m_cpuUsage; }
    QString peakPageFileSize() const { return m_peakPageFileSize; }
    QString pageFileSize() const { return m_pageFileSize; }
    QString userName() const { return m_userName; }
    QString domainName() const { return m_domainName; }

    // The numeric setters take a signed 64-bit value, so a size above 4 GiB keeps its digits:
    // 5368709120 becomes "5368709120".
    void setSessionID(qint64 value) { m_sessionID = QString::number(value); }
    void setProcessID(qint64 value) { m_processID = QString::number(value); }
    void setProcessName(const QString &value) { m_processName = value; }
    void setHandleCount(qint64 value) { m_handleCount = QString::number(value); }
    void setThreadCount(qint64 value) { m_threadCount = QString::number(value); }
    void setWorkingSet(qint64 value) { m_workingSet = QString::number(value); }
    void setPeakWorkingSet(qint64 value) { m_peakWorkingSet = QString::number(value); }
    void setCpuUsage(qint64 value) { m_cpuUsage = QString::number(value); }
    void setPeakPageFileSize(qint64 value) { m_peakPageFileSize = QString::number(value); }
    void setPageFileSize(qint64 value) { m_pageFileSize = QString::number(value); }
    // User and domain stay empty when the owner of the process could not be looked up, so readers
    // must accept a record without them.
    void setUserName(const QString &value) { m_userName = value; }
    void setDomainName(const QString &value) { m_domainName = value; }

private:
    QString m_sessionID;
    QString m_processID;
    QString m_processName;
    QString m_handleCount;
    QString m_threadCount;
    QString m_workingSet;
    QString m_peakWorkingSet;
    QString m_cpuUsage;
    QString m_peakPageFileSize;
    QString m_pageFileSize;
    QString m_userName;
    QString m_domainName;
};
