#pragma once

#include <QObject>
#include <QString>

class ICrashDumpUploadRequest;
class ILogsUploadRequest;
class ISentryCrashDumpUpload;
class QTimer;

// Uploads the agent's rotated logs and crash dumps on a thread of its own. Configured on
// the main thread, then moved to its thread, whose start begins the work; the agent
// module's going-down signal ends it.
class O1FileUploadController : public QObject {
    Q_OBJECT

public:
    O1FileUploadController();
    ~O1FileUploadController() override;

    // module: the object whose onTimeoutUpload() slot the periodic timer calls.
    bool initialize(QObject *module, ILogsUploadRequest *logsRequest, const QString &logFolder,
                    const QString &logFileName, bool deleteAfterUpload);
    void setPeriodicUpload(bool periodic, int intervalMs);
    bool setCrashDumpUploadRequest(const QString &crashFolder, ICrashDumpUploadRequest *request);
    bool setSentryCrashDumpUpload(const QString &crashFolder, ISentryCrashDumpUpload *uploader);

    bool isPeriodicUpload() const { return m_periodicUpload; }
    int uploadInterval() const { return m_uploadIntervalMs; }

Q_SIGNALS:
    void taskFinished();

public Q_SLOTS:
    void onStartTakingAction();
    void onStopTakingAction();
    void onUploadAllLogFiles();
    void onCopyAllLogFiles(const QString &destPath);
    void onResetFileUploadTimer(int pendingTimeout);

private:
    void unInitialize();

    QObject *m_module = nullptr;
    ILogsUploadRequest *m_logsRequest = nullptr;
    ICrashDumpUploadRequest *m_crashDumpRequest = nullptr;
    ISentryCrashDumpUpload *m_sentryUploader = nullptr;
    QString m_logFolder;
    QString m_logFileName;
    QString m_crashDumpFolder;
    bool m_deleteAfterUpload = false;
    bool m_periodicUpload = false;
    int m_uploadIntervalMs = 0;
    QTimer *m_uploadTimer = nullptr;
};
