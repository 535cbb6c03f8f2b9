#pragma once

#include <QObject>
#include <QString>

// One process of a remote-desktop session as the process report carries it; every field
// is text.
class O1ProcessInfo : public QObject {
    Q_OBJECT

public:
    explicit O1ProcessInfo(QObject *parent = nullptr);
    ~O1ProcessInfo() override;

    QString sessionID;
    QString processID;
    QString processName;
    QString handleCount;
    QString threadCount;
    QString workingSetSize;
    QString peakWorkingSetSize;
    QString pageFileUsage;
    QString peakPageFileUsage;
    QString userName;
    QString domainName;
    QString cpuUsage;
};
