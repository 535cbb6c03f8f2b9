#include "uploadfile/o1sentrycrashuploader.h"

O1SentryCrashUploader::O1SentryCrashUploader(QObject *parent)
    : QObject(parent)
{
}

O1SentryCrashUploader::~O1SentryCrashUploader() = default;
