#include "loghandler.h"

#include "o1log.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/files.h"
#include "vplat/threadjoin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QtDebug>

#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// Rotated names a rotation tries, a second apart, before it gives up for now.
constexpr int kRotatedNameAttempts = 1000;
const QString kCrashLogSuffix = QStringLiteral(".crash.log");
const QString kUnclosedLogSuffix = QStringLiteral(".unclosed.log");
constexpr int kQueueReserve = 1024;
constexpr QIODevice::OpenMode kLiveFileMode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;

quint32 loggingThreadId()
{
    thread_local const quint32 id = vplat::currentThreadId();
    return id;
}

QLatin1String sourceFileName(const char *file)
{
    if (!file)
        return QLatin1String();
    const char *name = file;
    for (const char *p = file; *p; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return QLatin1String(name);
}

// Categories named "default…" are the agent's routine ones and carry no bracket; a
// "…_PROD" category is shown without that suffix.
QLatin1String categoryText(const char *category)
{
    if (!category || !*category || std::strstr(category, "default"))
        return QLatin1String();
    const char *prod = std::strstr(category, "_PROD");
    if (prod && prod > category)
        return QLatin1String(category, int(prod - category));
    return QLatin1String(category);
}

}  // namespace

LogHandler::LogHandler(QObject *parent)
    : QThread(parent)
{
    setObjectName(QStringLiteral("LogHandler"));
}

LogHandler::~LogHandler()
{
    if (isRunning()) {
        {
            QMutexLocker locker(&m_queueMutex);
            m_stopping = true;
            requestInterruption();
            m_wakeUp.wakeAll();
        }
    }
    vplat::joinThread(this);

    QMutexLocker locker(&m_fileMutex);
    if (!m_file)
        return;
    if (!m_unwritten.isEmpty() && m_file->isOpen())
        m_file->write(m_unwritten);
    m_file->close();
    const QString finalPath = m_logFolder + QLatin1Char('/') + m_fileName;
    if (QFile::exists(finalPath))
        QFile::rename(finalPath, salvagedFilePath(kCrashLogSuffix));
    QFile::rename(m_currentFilePath, finalPath);
    m_file.reset();
}

void LogHandler::init(const QString &logFolder, const QString &fileName, const QString &crashDumpFolder,
                      int maxFileSize, bool append)
{
    m_logFolder = logFolder;
    m_fileName = fileName;
    m_maxFileSize = maxFileSize;
    m_append = append;
    {
        QMutexLocker locker(&m_queueMutex);
        m_queue.reserve(kQueueReserve);
    }
    // The rotated names below are made in the live file's folder, so its path is known first.
    m_currentFilePath = m_logFolder + QStringLiteral("/~") + m_fileName;
    const QString finalPath = m_logFolder + QLatin1Char('/') + m_fileName;

    if (QFile::exists(m_currentFilePath)) {
        // The previous run did not close its log: a crash when it left a dump behind.
        const bool crashed = !QDir(crashDumpFolder).entryList(QDir::Files).isEmpty();
        QFile::rename(m_currentFilePath, salvagedFilePath(crashed ? kCrashLogSuffix : kUnclosedLogSuffix));
    } else if (QFile::exists(finalPath)) {
        if (m_append)
            QFile::rename(finalPath, m_currentFilePath);
        else
            renameToFreeRotatedName([&finalPath](const QString &path) { return QFile::rename(finalPath, path); });
    }

    {
        QMutexLocker locker(&m_fileMutex);
        m_file = std::make_unique<QFile>(m_currentFilePath);
    }
    connect(this, &LogHandler::closeCurrentFile, this, &LogHandler::onCloseCurrentFile, Qt::UniqueConnection);
    start();
}

void LogHandler::setDeleteLogsAfterDays(int days)
{
    m_deleteLogsAfterDays = days;
}

void LogHandler::setClock(Clock clock)
{
    m_clock.store(clock);
}

QDateTime LogHandler::now() const
{
    const Clock clock = m_clock.load();
    return clock ? clock() : QDateTime::currentDateTime();
}

QString LogHandler::timestampedLogFileName() const
{
    return rotatedFilePath(now());
}

QString LogHandler::rotatedFilePath(const QDateTime &at) const
{
    return QFileInfo(m_currentFilePath).absolutePath() + QLatin1Char('/')
        + at.toString(QStringLiteral("yyyy-MM-d_hh-mm-ss")) + QStringLiteral(".log");
}

QString LogHandler::renameToFreeRotatedName(const std::function<bool(const QString &)> &rename) const
{
    const QDateTime at = now();
    for (int attempt = 0; attempt < kRotatedNameAttempts; ++attempt) {
        const QString path = rotatedFilePath(at.addSecs(attempt));
        if (QFile::exists(path))
            continue;
        // The rename never replaces a file: one that appeared meanwhile makes it fail, and
        // the next name is tried.
        if (rename(path))
            return path;
        if (!QFile::exists(path))
            return QString();
    }
    return QString();
}

QString LogHandler::salvagedFilePath(const QString &suffix) const
{
    return m_logFolder + QLatin1Char('/') + QString::number(now().toMSecsSinceEpoch()) + suffix;
}

int LogHandler::timeStamp(char *buffer, int size) const
{
    if (const Clock clock = m_clock.load()) {
        const QDateTime time = clock();
        const QDate date = time.date();
        const QTime t = time.time();
        return std::snprintf(buffer, size_t(size), "%04d-%02d-%02dT%02d:%02d:%02d:%03d", date.year(), date.month(),
                             date.day(), t.hour(), t.minute(), t.second(), t.msec());
    }
    // Turning the time into local time costs a look at the time-zone file; each thread
    // does that once per second and reuses the text for the lines of that second.
    struct SecondCache {
        qint64 second = std::numeric_limits<qint64>::min();
        char text[32] = {};
    };
    thread_local SecondCache cache;
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    if (second != cache.second) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(second * 1000, Qt::LocalTime);
        const QDate date = local.date();
        const QTime t = local.time();
        std::snprintf(cache.text, sizeof cache.text, "%04d-%02d-%02dT%02d:%02d:%02d", date.year(), date.month(),
                      date.day(), t.hour(), t.minute(), t.second());
        cache.second = second;
    }
    return std::snprintf(buffer, size_t(size), "%s:%03d", cache.text, int(ms - second * 1000));
}

QString LogHandler::formatLine(const char *file, int line, const char *category, const QString &msg) const
{
    static const qint64 pid = QCoreApplication::applicationPid();
    char head[160];
    int headLength = timeStamp(head, 64);
    headLength += std::snprintf(head + headLength, sizeof head - size_t(headLength), "  (PID: %lld) (TID: %u) (",
                                static_cast<long long>(pid), static_cast<unsigned>(loggingThreadId()));
    char position[24];
    const int positionLength = std::snprintf(position, sizeof position, ":%d) ", line);
    const QLatin1String fileName = sourceFileName(file);
    const QLatin1String categoryName = categoryText(category);

    QString text;
    text.reserve(headLength + fileName.size() + positionLength + categoryName.size() + 4 + msg.size() + 1);
    text.append(QLatin1String(head, headLength));
    text.append(fileName);
    text.append(QLatin1String(position, positionLength));
    if (!categoryName.isEmpty()) {
        text.append(QLatin1String(" ["));
        text.append(categoryName);
        text.append(QLatin1String("] "));
    }
    text.append(msg);
    text.append(QLatin1Char('\n'));
    return text;
}

void LogHandler::queueMessage(const char *file, int line, const char *category, const QString &msg)
{
    enqueue(formatLine(file, line, category, msg));
}

void LogHandler::writeMsg(QtMsgType type, const O1LogContext &context, const QString &msg, bool bLogIt)
{
    Q_UNUSED(type)
    if (!bLogIt)
        return;
    queueMessage(context.file.isNull() ? nullptr : context.file.constData(), context.line,
                 context.category.isNull() ? nullptr : context.category.constData(), msg);
}

void LogHandler::writeMsgVerbatim(const QString &message)
{
    enqueue(QString(message));
}

void LogHandler::enqueue(QString &&line)
{
    QMutexLocker locker(&m_queueMutex);
    m_queue.append(std::move(line));
    // A busy writer takes this line with its next look at the queue.
    if (m_writerWaiting)
        m_wakeUp.wakeOne();
}

void LogHandler::waitForLines()
{
#if defined(__SANITIZE_THREAD__)
    // The wait gives the lock up and takes it back inside Qt, where ThreadSanitizer does
    // not see it (Qt's own annotations of the lock are in its inline lock and unlock);
    // telling it keeps it from taking this thread for the holder all along.
    __tsan_mutex_pre_unlock(&m_queueMutex, 0);
    __tsan_mutex_post_unlock(&m_queueMutex, 0);
    m_wakeUp.wait(&m_queueMutex);
    __tsan_mutex_pre_lock(&m_queueMutex, 0);
    __tsan_mutex_post_lock(&m_queueMutex, 0, 0);
#else
    m_wakeUp.wait(&m_queueMutex);
#endif
}

void LogHandler::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    QList<QString> batch;
    batch.reserve(kQueueReserve);
    for (;;) {
        {
            QMutexLocker locker(&m_queueMutex);
            // The queue is looked at under the same lock the producers signal under, so a
            // line queued just before the wait is never left waiting for the next one.
            while (m_queue.isEmpty() && !m_stopping) {
                m_writerWaiting = true;
                waitForLines();
                m_writerWaiting = false;
            }
            if (m_queue.isEmpty())
                return;   // asked to stop and nothing left to write
            batch.swap(m_queue);
        }
        writeBatch(batch);
        batch.clear();
    }
}

bool LogHandler::openLiveFile()
{
    if (m_file->isOpen())
        return true;
    return m_file->open(kLiveFileMode);
}

void LogHandler::rotateIfTooLarge()
{
    if (m_maxFileSize == 0 || m_file->size() <= m_maxFileSize)
        return;
    const QString rotatedPath = renameToFreeRotatedName([this](const QString &path) { return m_file->rename(path); });
    if (!rotatedPath.isEmpty()) {
        m_file = std::make_unique<QFile>(m_currentFilePath);
        m_file->open(kLiveFileMode);
        Q_EMIT logFileReady(rotatedPath);
    } else if (!m_file->isOpen()) {
        // The file could not be renamed: go on with the live file and try again at the
        // next batch.
        m_file->open(kLiveFileMode);
    }
}

void LogHandler::writeBatch(const QList<QString> &batch)
{
    QMutexLocker locker(&m_fileMutex);
    if (!m_file)
        return;
    try {
        if (!openLiveFile())
            return;
        rotateIfTooLarge();
        if (!m_file->isOpen())
            return;

        qsizetype length = 0;
        for (const QString &line : batch)
            length += line.size();
        QString text;
        text.reserve(length);
        for (const QString &line : batch)
            text.append(line);
        QByteArray data = m_unwritten.isEmpty() ? text.toUtf8() : m_unwritten + text.toUtf8();
        m_unwritten.clear();

        // Only what the file took counts as written; the rest waits for the next batch.
        const qint64 written = m_file->write(data);
        if (written < data.size())
            m_unwritten = data.mid(written > 0 ? written : 0);
    } catch (const std::exception &) {
        logDebug(0) << "Caught exception while writing to log file";
    }
}

void LogHandler::onCloseCurrentFile()
{
    QString rotatedPath = timestampedLogFileName();
    {
        QMutexLocker locker(&m_fileMutex);
        try {
            // The name is the first free one: a rotation of the same second keeps its file.
            const QString taken =
                m_file && m_file->isOpen()
                    ? renameToFreeRotatedName([this](const QString &path) { return m_file->rename(path); })
                    : QString();
            if (!taken.isEmpty())
                rotatedPath = taken;
            logDebug(0) << "Log file will be renamed to " << QFileInfo(rotatedPath).fileName();
            if (!taken.isEmpty()) {
                logDebug(0) << "New log file started";
                m_file = std::make_unique<QFile>(m_currentFilePath);
                m_file->open(kLiveFileMode);
            }
        } catch (const std::exception &) {
            qWarning() << "Exception in renaming log file";
        }
    }
    logDebug(0) << "Log file ready for upload " << QFileInfo(rotatedPath).fileName();
    Q_EMIT logFileReady(rotatedPath);
}

bool LogHandler::cleanupOldLogFiles(int maxFileCount)
{
    const QDir folder(m_logFolder);
    const QDir::Filters filters = QDir::Files | QDir::NoSymLinks;
    const QDir::SortFlags oldestFirst = QDir::Time | QDir::Reversed;

    if (m_deleteLogsAfterDays >= 0) {
        const QDate today = now().date();
        vplat::Files &files = vplat::Host::instance().files();
        for (const QFileInfo &info : folder.entryInfoList(filters, oldestFirst)) {
            const QDateTime created = files.creationTime(info.filePath());
            const qint64 daysOlder = created.date().daysTo(today);
            if (daysOlder <= m_deleteLogsAfterDays)
                break;
            logDebug(0) << "Found older log file " << info.canonicalFilePath() << "Creation date: "
                        << created.toString() << "Days older: " << daysOlder;
            if (!QFile::remove(info.filePath()))
                logDebug(0) << "failed to delete file" << info.filePath();
        }
    }

    const QFileInfoList remaining = folder.entryInfoList(filters, oldestFirst);
    if (maxFileCount > 0 && remaining.size() > maxFileCount) {
        logDebug(0) << "Found files more than limit set : " << remaining.size();
        const qsizetype excess = remaining.size() - maxFileCount;
        for (qsizetype i = 0; i < excess; ++i) {
            if (!QFile::remove(remaining.at(i).filePath()))
                logDebug(0) << "failed to delete file" << remaining.at(i).filePath();
        }
    }
    return true;
}

QString LogHandler::getCrashLogFileName()
{
    qInfo() << "Getting log file name to upload with crash";
    const QDir folder(m_logFolder);
    const QStringList names = folder.entryList(QDir::Files | QDir::NoSymLinks | QDir::Readable | QDir::Writable,
                                               QDir::Time | QDir::Reversed);
    for (const QString &name : names) {
        if (name.endsWith(m_fileName, Qt::CaseInsensitive))
            continue;
        if (!name.endsWith(kCrashLogSuffix))
            continue;
        const QString path = m_logFolder + QLatin1Char('/') + name;
        logDebug(0) << "Sending '.crash.log' log file with crash dump:" << path;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            return path;
        qWarning() << "Failed to open file" << path;
    }
    return QString();
}
