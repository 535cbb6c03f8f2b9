#pragma once

#include "icrashdumpuploadrequest.h"

#include <QObject>

// The crash-report request of the upload controller.
class O1HockeyAppCrashRequestCreator : public QObject, public ICrashDumpUploadRequest {
    Q_OBJECT

public:
    explicit O1HockeyAppCrashRequestCreator(QObject *parent);
    ~O1HockeyAppCrashRequestCreator() override;
};
