#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class ICrashDumpUploadRequest;
class ILogsUploadRequest;
class ISentryCrashDumpUpload;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTimer;

// Uploads the agent's rotated logs and crash dumps on a thread of its own. Configured on
// the main thread, then moved to its thread, whose start begins the work; the agent
// module's going-down signal ends it. Every periodic pass gathers the rotated ".log" files,
// merges the small ones and sends each result, one request at a time; at start the newest
// crash dump goes to the crash-report service.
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

    // Files waiting for their turn; safe to read from any thread.
    qsizetype pendingFileCount() const { return m_pendingCount.load(); }

    // The local time that names merged files; tests fix it.
    void setClock(const std::function<QDateTime()> &clock) { m_clock = clock; }

Q_SIGNALS:
    void startUploadController();
    void uploadFile(const QString &filename);
    void uploadCrashDump();
    void taskFinished();

public Q_SLOTS:
    void onStartTakingAction();
    void onStopTakingAction();
    void onUploadAllLogFiles();
    void onCopyAllLogFiles(const QString &destPath);
    void onStartUploadController();
    void onResetFileUploadTimer(int pendingTimeout);

private Q_SLOTS:
    void onUploadFile(const QString &filePath, bool bCrash = false);
    void onFinished(QNetworkReply *reply);
    void onUploadCrashDump();

private:
    void unInitialize();
    bool isUploaderThreadRunning();
    bool isRotatedLogFile(const QString &path) const;
    // Hands the file to uploadFile, remembering it until onUploadFile takes it up.
    void announceUpload(const QString &path);
    void emitUploadList(QStringList &uploadList);
    void createAppendedFile(const QStringList &files, QStringList &uploadList);
    // Moves the source's bytes to the end of the target, which holds the merged bytes
    // before them; false, both as they were, on any failure. *appended: the bytes it added.
    bool appendToFile(const QString &source, const QString &target, qint64 merged, qint64 *appended);
    QString appendedFileName(const QDateTime &at) const;
    // A new, empty merge target, made exclusively; empty when none could be made.
    QString createMergeTarget() const;
    void uploadNextFile();
    void startNextPendingFile();
    void addPendingFile(const QString &filePath);
    // Takes a file off the pending files (and off the failed ones).
    void removePendingFile(const QString &filePath);
    void post(const QNetworkRequest &request, const QByteArray &body, const QString &filePath);

    QObject *m_module = nullptr;
    ILogsUploadRequest *m_logsRequest = nullptr;
    ICrashDumpUploadRequest *m_crashDumpRequest = nullptr;
    ISentryCrashDumpUpload *m_sentryUploader = nullptr;
    bool m_periodicUpload = true;
    int m_uploadIntervalMs = 10800000;
    QTimer *m_uploadTimer = nullptr;
    bool m_deleteAfterUpload = true;
    QString m_logFolder;
    QString m_logFileName;
    QString m_crashDumpFolder;
    QNetworkAccessManager *m_networkAccessManager = nullptr;
    QString m_currentUpload;
    QStringList m_pendingFiles;
    // Files handed to uploadFile and not yet taken up by onUploadFile.
    QSet<QString> m_announcedFiles;
    // Pending files whose upload failed: no longer on their way, so a pass lists them again.
    QSet<QString> m_failedFiles;
    std::atomic<qsizetype> m_pendingCount{0};
    QHash<QNetworkReply *, QNetworkReply *> m_replies;
    std::function<QDateTime()> m_clock;
};
