#pragma once

#include "icrashdumpuploadrequest.h"

#include <QDateTime>
#include <QObject>

#include <functional>

// The crash-report request of the upload controller: the dump, the crash log of the
// crashed run and a short description of the machine in one multipart body. Created by
// the agent module as its child; reaches the module through its parent.
class O1HockeyAppCrashRequestCreator : public QObject, public ICrashDumpUploadRequest {
    Q_OBJECT

public:
    explicit O1HockeyAppCrashRequestCreator(QObject *parent);
    ~O1HockeyAppCrashRequestCreator() override;

    QUrl getUploadUrl() override;
    bool formUploadRequest(QNetworkRequest &request, QByteArray &body, const QString &filePath) override;

    // The local time the description names; tests fix it.
    void setClock(const std::function<QDateTime()> &clock) { m_clock = clock; }

private:
    std::function<QDateTime()> m_clock;
};
