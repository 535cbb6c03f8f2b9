#include "o1fileuploadcontroller.h"

#include "o1log.h"

#include "vplat/errors.h"
#include "vplat/timescale.h"

#include <QMetaObject>
#include <QTimer>
#include <QtDebug>

O1FileUploadController::O1FileUploadController()
{
    logDebug(0) << "File Upload controller " << vplat::currentThreadId();
}

O1FileUploadController::~O1FileUploadController()
{
    delete m_uploadTimer;
}

bool O1FileUploadController::initialize(QObject *module, ILogsUploadRequest *logsRequest, const QString &logFolder,
                                        const QString &logFileName, bool deleteAfterUpload)
{
    m_module = module;
    m_logsRequest = logsRequest;
    m_logFolder = logFolder;
    m_logFileName = logFileName;
    m_deleteAfterUpload = deleteAfterUpload;
    return true;
}

void O1FileUploadController::setPeriodicUpload(bool periodic, int intervalMs)
{
    m_periodicUpload = periodic && intervalMs > 0;
    m_uploadIntervalMs = m_periodicUpload ? intervalMs : 0;
}

bool O1FileUploadController::setCrashDumpUploadRequest(const QString &crashFolder, ICrashDumpUploadRequest *request)
{
    if (!request)
        return false;
    m_crashDumpFolder = crashFolder;
    m_crashDumpRequest = request;
    return true;
}

bool O1FileUploadController::setSentryCrashDumpUpload(const QString &crashFolder, ISentryCrashDumpUpload *uploader)
{
    if (!uploader)
        return false;
    m_crashDumpFolder = crashFolder;
    m_sentryUploader = uploader;
    return true;
}

void O1FileUploadController::onStartTakingAction()
{
    logDebug(0) << "File upload controller started";
    delete m_uploadTimer;
    m_uploadTimer = new QTimer;
    if (m_periodicUpload && m_module) {
        QObject *module = m_module;
        connect(m_uploadTimer, &QTimer::timeout, module,
                [module] { QMetaObject::invokeMethod(module, "onTimeoutUpload"); });
        m_uploadTimer->start(vplat::scaledMs(m_uploadIntervalMs));
    }
}

void O1FileUploadController::onStopTakingAction()
{
    logDebug(0) << "File uploading will be stopped";
    unInitialize();
    Q_EMIT taskFinished();
    logDebug(0) << "File uploading stopped";
}

void O1FileUploadController::unInitialize()
{
    logDebug(0) << "Uninitailizing...";
    if (m_uploadTimer) {
        m_uploadTimer->disconnect();
        m_uploadTimer->stop();
    }
}

void O1FileUploadController::onUploadAllLogFiles()
{
    logDebug(0) << "O1FileUploadController::onUploadAllLogFiles";
}

void O1FileUploadController::onCopyAllLogFiles(const QString &destPath)
{
    logDebug(0) << "O1FileUploadController::onCopyAllLogFiles" << destPath;
}

void O1FileUploadController::onResetFileUploadTimer(int pendingTimeout)
{
    logDebug(0) << "O1FileUploadController::onResetFileUploadTimer";
    if (!m_periodicUpload || !m_uploadTimer)
        return;
    const int remaining = m_uploadTimer->remainingTime();
    logDebug(0) << "Remaining timer for log upload: " << remaining;
    if (remaining > 0 && remaining <= vplat::scaledMs(pendingTimeout)) {
        m_uploadTimer->stop();
        m_uploadTimer->start(vplat::scaledMs(m_uploadIntervalMs));
        logDebug(0) << "Logs will be uploaded after [" << m_uploadIntervalMs << "]";
    }
}
