#include "o1fileuploadcontroller.h"

#include "icrashdumpuploadrequest.h"
#include "ilogsuploadrequest.h"
#include "isentrycrashdumpupload.h"
#include "o1loggableurl.h"
#include "o1log.h"
#include "o1networkaccessmanager.h"
#include "o1trustedroots.h"

#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/networkaccessmanager.h"
#include "vplat/timescale.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtDebug>

namespace {

// A file of this size or more is sent on its own; smaller ones are merged until their
// total passes the limit below.
constexpr qint64 SingleUploadSize = 16777216;
constexpr qint64 MergeLimit = 16777215;

const QString kLogSuffix = QStringLiteral(".log");
// An upload that made no progress for this long ends as a failed one, so a server that
// took the request and never answers cannot hold the queue.
constexpr qint64 UploadTransferTimeoutMs = 600000;
// Names a merge tries, a millisecond apart, before it gives up for this pass.
constexpr int MergeNameAttempts = 1000;

}  // namespace

O1FileUploadController::O1FileUploadController()
{
    logDebug(0) << "File Upload controller " << vplat::currentThreadId();
}

O1FileUploadController::~O1FileUploadController()
{
    delete m_uploadTimer;
    delete m_networkAccessManager;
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
    connect(this, &O1FileUploadController::startUploadController, this,
            &O1FileUploadController::onStartUploadController, Qt::QueuedConnection);
    Q_EMIT startUploadController();
}

void O1FileUploadController::onStartUploadController()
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

    delete m_networkAccessManager;
    m_networkAccessManager = new vplat::NetworkAccessManager;
    connect(m_networkAccessManager, &QNetworkAccessManager::finished, this, &O1FileUploadController::onFinished);
    O1NetworkAccessManager::sendWithoutDelay(*m_networkAccessManager);

    connect(this, &O1FileUploadController::uploadFile, this,
            [this](const QString &filePath) { onUploadFile(filePath); }, Qt::QueuedConnection);

    if (!m_crashDumpFolder.isEmpty() && m_crashDumpRequest) {
        logDebug(0) << "Crash dump path set to " << m_crashDumpFolder;
        connect(this, &O1FileUploadController::uploadCrashDump, this, &O1FileUploadController::onUploadCrashDump,
                Qt::QueuedConnection);
        Q_EMIT uploadCrashDump();
    }
}

void O1FileUploadController::onStopTakingAction()
{
    logDebug(0) << "File uploading will be stopped";
    disconnect(this, &O1FileUploadController::uploadFile, nullptr, nullptr);
    disconnect(this, &O1FileUploadController::uploadCrashDump, nullptr, nullptr);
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
    if (!m_replies.isEmpty()) {
        qWarning() << "Still pending replies for log upload. Closing now";
        // An aborted reply reports itself finished at once; the stop must not requeue it.
        if (m_networkAccessManager)
            disconnect(m_networkAccessManager, nullptr, this, nullptr);
        for (QNetworkReply *reply : std::as_const(m_replies)) {
            if (reply->isOpen()) {
                logDebug(0) << "About to close network reply";
                reply->abort();
            }
            reply->deleteLater();
        }
        m_replies.clear();
    }
}

bool O1FileUploadController::isUploaderThreadRunning()
{
    if (thread()->isRunning())
        return true;
    qWarning() << "Log uploader thread is not running yet!";
    if (thread()->isRunning()) {
        logDebug(0) << "Log uploader thread is finally running!";
        return true;
    }
    logDebug(0) << "Log uploader thread is not starting!";
    return false;
}

bool O1FileUploadController::isRotatedLogFile(const QString &path) const
{
    return path.endsWith(kLogSuffix) && !path.endsWith(m_logFileName, Qt::CaseInsensitive);
}

void O1FileUploadController::announceUpload(const QString &path)
{
    m_announcedFiles.insert(path);
    Q_EMIT uploadFile(path);
}

void O1FileUploadController::emitUploadList(QStringList &uploadList)
{
    for (const QString &path : std::as_const(uploadList))
        announceUpload(path);
    uploadList.clear();
}

void O1FileUploadController::onUploadAllLogFiles()
{
    logDebug(0) << "O1FileUploadController::onUploadAllLogFiles";
    if (!isUploaderThreadRunning())
        return;
    logDebug(0) << "Upload all log files from : " << m_logFolder;

    // The whole listing comes first: merged files land in the same folder, and a pass must
    // never take up what it has just written.
    QStringList listed;
    QDirIterator it(m_logFolder, QDir::Files | QDir::NoSymLinks | QDir::Readable);
    while (it.hasNext())
        listed.append(it.next());

    QStringList batch;
    qint64 batchSize = 0;
    QStringList uploadList;
    for (const QString &path : std::as_const(listed)) {
        if (!isRotatedLogFile(path))
            continue;
        // A file in flight, waiting, or handed on and not yet taken up is on its way
        // already: merging it away or listing it again would send its bytes twice. A file
        // whose upload failed waits for nothing but this pass: with no other file's success
        // to bring it along it would never go again, so it is taken up like a new one.
        if (path == m_currentUpload || m_announcedFiles.contains(path))
            continue;
        if (m_failedFiles.contains(path))
            removePendingFile(path);
        else if (m_pendingFiles.contains(path))
            continue;
        const qint64 size = QFileInfo(path).size();
        if (size >= SingleUploadSize) {
            uploadList.append(path);
        } else {
            batch.append(path);
            batchSize += size;
            if (batchSize > MergeLimit) {
                createAppendedFile(batch, uploadList);
                batch.clear();
                batchSize = 0;
            }
        }
        emitUploadList(uploadList);
    }
    if (!batch.isEmpty()) {
        createAppendedFile(batch, uploadList);
        emitUploadList(uploadList);
    }
}

QString O1FileUploadController::appendedFileName(const QDateTime &at) const
{
    return m_logFolder + QLatin1Char('/') + at.toString(QStringLiteral("yyyy-MM-d")) + QLatin1Char('_')
           + at.toString(QStringLiteral("hh-mm-ss-z")) + kLogSuffix;
}

QString O1FileUploadController::createMergeTarget() const
{
    // Made here, and only here: appending to a file that exists (a log of the batch, or an
    // earlier merge still on its way) could send or lose bytes twice over. A name taken
    // tries the next millisecond, so every name keeps its format.
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    for (int attempt = 0; attempt < MergeNameAttempts; ++attempt) {
        const QString target = appendedFileName(now.addMSecs(attempt));
        QFile file(target);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return target;
        if (file.error() != QFileDevice::OpenError || !QFile::exists(target)) {
            qWarning() << "Exception while reading log file" << target << file.errorString();
            return QString();
        }
    }
    qWarning() << "Exception while reading log file" << appendedFileName(now) << "no free name";
    return QString();
}

void O1FileUploadController::createAppendedFile(const QStringList &files, QStringList &uploadList)
{
    logDebug(0) << "O1FileUploadController::createAppendedFile";
    const QString target = createMergeTarget();
    // What went in is counted, not looked up afterwards: a look that failed would take the
    // merged logs, whose sources are gone, for an empty file.
    qint64 merged = 0;
    for (const QString &source : files) {
        // The batch was made from the pass's looks at the sizes, and a look that failed
        // counted 0: the bytes moved decide when the merged file is full. Past the merge's
        // limit the rest go on their own, so no merged file reaches 32 MiB, far below what
        // an upload takes (a larger one would be deleted unsent, every log in it with it).
        if (merged > MergeLimit) {
            uploadList.append(source);
            continue;
        }
        // A source that did not move whole into the target keeps every byte where it is
        // and is sent on its own.
        qint64 appended = 0;
        if (target.isEmpty() || !appendToFile(source, target, merged, &appended))
            uploadList.append(source);
        else
            merged += appended;
    }
    if (target.isEmpty())
        return;
    // A batch of empty or failed sources leaves nothing worth a request.
    if (merged > 0)
        uploadList.append(target);
    else
        QFile::remove(target);
}

bool O1FileUploadController::appendToFile(const QString &source, const QString &target, qint64 merged,
                                         qint64 *appended)
{
    *appended = 0;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        qWarning() << "Exception while reading log file" << source << in.errorString();
        return false;
    }
    // A file of the size that goes alone is no part of a merge, whatever the pass's look
    // said of it.
    const qint64 expected = in.size();
    if (expected >= SingleUploadSize) {
        logDebug(0) << "Log file" << source << "goes on its own, it is not merged";
        return false;
    }
    const QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError || bytes.size() != expected) {
        qWarning() << "Exception while reading log file" << source << in.errorString();
        return false;
    }
    in.close();

    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append)) {
        qWarning() << "Exception while reading log file" << target << out.errorString();
        return false;
    }
    bool written = out.write(bytes) == bytes.size() && out.flush();
    out.close();
    written = written && out.error() == QFileDevice::NoError;
    // What went in is taken back, so the source's bytes travel once, on their own. The
    // length to go back to is what the merge put in, never a look at the target: a look that
    // failed would read 0 and cut off the earlier sources, whose files are gone.
    const auto takeBack = [&target, merged] {
        if (!QFile::resize(target, merged))
            qWarning() << "Merged log" << target << "keeps a part of a source that is also sent on its own";
    };
    if (!written) {
        qWarning() << "Exception while reading log file" << target << out.errorString();
        takeBack();
        return false;
    }
    if (!QFile::remove(source)) {
        logDebug(0) << "failed to delete file" << source;
        takeBack();
        return false;
    }
    *appended = bytes.size();
    return true;
}

void O1FileUploadController::addPendingFile(const QString &filePath)
{
    // A file listed again while it waits or travels keeps its one place in the queue.
    if (filePath == m_currentUpload || m_pendingFiles.contains(filePath))
        return;
    m_pendingFiles.append(filePath);
    m_pendingCount.store(m_pendingFiles.size());
}

void O1FileUploadController::removePendingFile(const QString &filePath)
{
    m_pendingFiles.removeAll(filePath);
    m_failedFiles.remove(filePath);
    m_pendingCount.store(m_pendingFiles.size());
}

void O1FileUploadController::post(const QNetworkRequest &request, const QByteArray &body, const QString &filePath)
{
    // The upload trusts what the agent's HTTPS client trusts.
    o1TrustMachineRoots();
    QNetworkRequest bounded(request);
    bounded.setTransferTimeout(O1NetworkAccessManager::transferTimeoutMs(UploadTransferTimeoutMs));
    QNetworkReply *reply = m_networkAccessManager->post(bounded, body);
    m_replies.insert(reply, reply);
    m_currentUpload = filePath;
}

void O1FileUploadController::onUploadFile(const QString &filePath, bool bCrash)
{
    m_announcedFiles.remove(filePath);
    if (!m_currentUpload.isEmpty() || !m_networkAccessManager) {
        addPendingFile(filePath);
        return;
    }
    QNetworkRequest request;
    QByteArray body;
    bool formed = false;
    if (bCrash && m_crashDumpRequest) {
        qWarning() << "Crash will be uploaded now";
        const QUrl url = m_crashDumpRequest->getUploadUrl();
        // No URL while the service's key cannot be read: the dump stays for a later pass.
        request.setUrl(url);
        formed = !url.isEmpty() && m_crashDumpRequest->formUploadRequest(request, body, filePath);
        if (formed) {
            logDebug(0) << "Crash upload request formed";
            post(request, body, filePath);
            logDebug(0) << "After posting Crash upload request";
            return;
        }
    } else if (m_logsRequest) {
        request.setUrl(m_logsRequest->getUploadUrl());
        formed = m_logsRequest->formUploadRequest(request, body, filePath);
        if (formed) {
            post(request, body, filePath);
            return;
        }
    }
    qWarning() << "File " << QFileInfo(filePath).fileName() << "cannot be uploaded at this point, pick next file";
    uploadNextFile();
}

void O1FileUploadController::onFinished(QNetworkReply *reply)
{
    if (!m_replies.contains(reply)) {
        qWarning() << "Reply not present in the hash map";
        reply->deleteLater();
        return;
    }
    m_replies.remove(reply);
    if (reply->error() != QNetworkReply::NoError) {
        logDebug(0) << "O1FileUploadController::onFinished"
                    << "Description:" << o1LoggableText(reply->errorString(), reply->url()) << "("
                    << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error()) << ")";
        const QString failed = m_currentUpload;
        m_currentUpload.clear();
        // A request cut by its time-out says nothing of the next file: that one goes now,
        // the cut one waits behind it.
        const bool timedOut = reply->error() == QNetworkReply::OperationCanceledError
                              || reply->error() == QNetworkReply::TimeoutError;
        if (timedOut)
            startNextPendingFile();
        if (!failed.isEmpty() && QFile::exists(failed)) {
            addPendingFile(failed);
            m_failedFiles.insert(failed);
        }
        reply->deleteLater();
        return;
    }
    logDebug(0) << "Finished uploading file";
    reply->deleteLater();
    uploadNextFile();
}

void O1FileUploadController::uploadNextFile()
{
    if (m_deleteAfterUpload && !m_currentUpload.isEmpty()) {
        if (!QFile::remove(m_currentUpload))
            logDebug(0) << "failed to delete file" << m_currentUpload;
    }
    m_currentUpload.clear();
    startNextPendingFile();
}

void O1FileUploadController::startNextPendingFile()
{
    while (!m_pendingFiles.isEmpty()) {
        const QString next = m_pendingFiles.takeFirst();
        m_failedFiles.remove(next);
        m_pendingCount.store(m_pendingFiles.size());
        if (QFile::exists(next)) {
            announceUpload(next);
            return;
        }
        qWarning() << "Log file " << next << " does not exist. Removed from list, check next file for upload.";
    }
}

void O1FileUploadController::onUploadCrashDump()
{
    const QFileInfoList dumps =
        QDir(m_crashDumpFolder).entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Time);
    if (dumps.isEmpty())
        return;
    const QString path = dumps.first().canonicalFilePath();
    const QDateTime created = vplat::Files().creationTime(path);
    logDebug(0) << "Found crash dump file " << path << "Creation date: " << created.toString(Qt::TextDate)
                << "Days older: " << created.daysTo(QDateTime::currentDateTime());
    if (m_sentryUploader)
        m_sentryUploader->uploadAppCrash(path);
}

void O1FileUploadController::onCopyAllLogFiles(const QString &destPath)
{
    logDebug(0) << "O1FileUploadController::onCopyAllLogFiles";
    if (!isUploaderThreadRunning())
        return;
    // The folder may come with a trailing separator of either kind; the copies go inside it.
    QString folder = destPath;
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\')))
        folder.chop(1);
    QDirIterator it(m_logFolder, QDir::Files | QDir::NoSymLinks | QDir::Readable | QDir::Writable);
    logDebug(0) << "Checking log files at path: " << m_logFolder;
    while (it.hasNext()) {
        const QString path = it.next();
        if (!isRotatedLogFile(path))
            continue;
        if (!QFile::copy(path, folder + QLatin1Char('/') + it.fileName()))
            qWarning() << "Failed to copy file  " << path << " to path: " << destPath;
    }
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
