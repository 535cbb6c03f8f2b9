#include "loghandler.h"

#include "o1log.h"

#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/threadjoin.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// Rotated names a rotation tries, a second apart, before it gives up for now.
constexpr int kRotatedNameAttempts = 1000;
const QString kCrashLogSuffix = QStringLiteral(".crash.log");
const QString kUnclosedLogSuffix = QStringLiteral(".unclosed.log");
constexpr int kQueueReserve = 1024;
// What one write of the waiting lines takes at most: a disk that stays full costs one
// failing write of this size per batch, not a copy of all that waits.
constexpr qsizetype kWriteChunkBytes = 256 * 1024;
constexpr QIODevice::OpenMode kLiveFileMode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Set while this thread holds a log writer's file lock: the writer may be waiting for that
// lock, so the thread must not wait for the writer.
thread_local bool t_holdsLogFileLock = false;

// A wait for the file lock while its holder moves, in the milliseconds that nowMs gives.
struct MoveWait {
    qint64 (*nowMs)();
    const std::atomic<qint64> *lastMoveMs;
    // The bound after the later of the wait's start and the holder's last move.
    qint64 stillMs;
    // The bound after the wait's start, however often the holder moves.
    qint64 capMs;
};

class FileLock {
public:
    enum class Ended { Taken, HolderStill, Capped };

    explicit FileLock(QMutex *mutex)
        : m_mutex(mutex)
        , m_held(t_holdsLogFileLock)
    {
        m_mutex->lock();
        t_holdsLogFileLock = true;
    }
    // Takes the lock while its holder moves, within the bounds of wait: a move the wait
    // meets gives it the still bound anew, never the cap. ended() tells whether it took the
    // lock, or which bound passed first.
    FileLock(QMutex *mutex, const MoveWait &wait)
        : m_mutex(nullptr)
        , m_held(t_holdsLogFileLock)
    {
        m_ended = lockWhileMoving(mutex, wait);
        if (m_ended != Ended::Taken)
            return;
        m_mutex = mutex;
        t_holdsLogFileLock = true;
    }
    ~FileLock()
    {
        if (!m_mutex)
            return;
        t_holdsLogFileLock = m_held;
        m_mutex->unlock();
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    Ended ended() const { return m_ended; }

private:
    // Each wait sleeps in real time as long as the bounds say is left, then reads the
    // clock again: a clock that moved less meanwhile leaves more to wait.
    static Ended lockWhileMoving(QMutex *mutex, const MoveWait &wait)
    {
        const qint64 start = wait.nowMs();
        for (;;) {
            const qint64 now = wait.nowMs();
            const qint64 stillLeft =
                std::max(start, wait.lastMoveMs->load(std::memory_order_relaxed)) + wait.stillMs - now;
            const qint64 capLeft = start + wait.capMs - now;
            const qint64 left = std::min(stillLeft, capLeft);
            if (left <= 0) {
                if (mutex->tryLock())
                    return Ended::Taken;
                return capLeft <= 0 ? Ended::Capped : Ended::HolderStill;
            }
            if (mutex->tryLock(int(std::min<qint64>(left, std::numeric_limits<int>::max()))))
                return Ended::Taken;
        }
    }

    QMutex *m_mutex;
    const bool m_held;
    Ended m_ended = Ended::Taken;
};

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

// The log files take their names without ever replacing a file, nor copying one where the
// name is taken: the platform's answer then is "already exists".
bool moveWithoutReplacing(const QString &from, const QString &to)
{
    return vplat::Host::instance().files().moveWithoutReplacing(from, to);
}

}  // namespace

LogHandler::LogHandler(QObject *parent)
    : QThread(parent)
{
    setObjectName(QStringLiteral("LogHandler"));
}

LogHandler::~LogHandler()
{
    stopWriter(QDeadlineTimer(QDeadlineTimer::Forever));
    // Lines queued after the writer's last take go with the rest.
    Batch rest;
    {
        QMutexLocker locker(&m_queueMutex);
        takeQueue(&rest);
    }
    if (!rest.lines.isEmpty() || rest.notTaken > 0)
        writeBatch(rest);

    const FileLock lock(&m_fileMutex);
    if (!m_file)
        return;
    writeRestAndClose();
    m_file.reset();
    const auto renameLiveFile = [this](const QString &path) { return moveWithoutReplacing(m_currentFilePath, path); };
    // The earlier run's log that this run continued keeps that run's name; one this run
    // never opened stays as it is. Where the rename fails, it stays the live file, which the
    // next start sets aside as a log that was not closed.
    if (!m_earlierRunSuffix.isEmpty()) {
        if (m_liveFileOpened)
            setLiveFileAside(renameLiveFile);
        return;
    }
    // The live file takes the final name. A file that has it already was closed cleanly (a
    // final log the start could not take over, or one put there meanwhile): it goes under a
    // rotated name, never a crash log's. The renames never replace a file.
    const QString finalPath = m_logFolder + QLatin1Char('/') + m_fileName;
    if (renameLiveFile(finalPath))
        return;
    renameToFreeRotatedName([&finalPath](const QString &path) { return moveWithoutReplacing(finalPath, path); });
    if (!renameLiveFile(finalPath))
        renameToFreeRotatedName(renameLiveFile);
}

bool LogHandler::stopWriter(QDeadlineTimer deadline)
{
    {
        QMutexLocker locker(&m_queueMutex);
        m_stopping = true;
        requestInterruption();
        m_wakeUp.wakeAll();
        m_room.wakeAll();
    }
    if (vplat::joinThread(this, deadline))
        return true;
    {
        QMutexLocker locker(&m_queueMutex);
        if (m_writerRunning) {
            m_abandoned = true;
            return false;
        }
    }
    // The writer left its loop meanwhile and closes nothing: only its thread's end is left.
    return vplat::joinThread(this);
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

    // A live file left behind is the log of a run that did not close it: a crash when that
    // run left a dump. It is set aside under a name of its own; where that fails and the
    // platform does not say it is absent, this run continues it, and it keeps that name.
    const bool crashed = !QDir(crashDumpFolder).entryList(QDir::Files).isEmpty();
    const QString earlierRunSuffix = crashed ? kCrashLogSuffix : kUnclosedLogSuffix;
    const bool liveFileLeft = !moveWithoutReplacing(m_currentFilePath, salvagedFilePath(earlierRunSuffix))
                              && !vplat::isNotFoundError(vplat::lastError());
    // The final file of an earlier run was closed cleanly: it is continued, or set aside
    // under a rotated name. Where the rename fails, the stop sets it aside.
    if (!liveFileLeft) {
        if (m_append)
            moveWithoutReplacing(finalPath, m_currentFilePath);
        else
            renameToFreeRotatedName(
                [&finalPath](const QString &path) { return moveWithoutReplacing(finalPath, path); });
    }

    {
        const FileLock lock(&m_fileMutex);
        m_file = std::make_unique<QFile>(m_currentFilePath);
        m_earlierRunSuffix = liveFileLeft ? earlierRunSuffix : QString();
        m_liveFileOpened = false;
    }
    connect(this, &LogHandler::closeCurrentFile, this, &LogHandler::onCloseCurrentFile, Qt::UniqueConnection);
    {
        // Running from here, so that producers wait for the writer from its start.
        QMutexLocker locker(&m_queueMutex);
        m_writerRunning = true;
        markMove();
    }
    start();
    if (!isRunning()) {
        // No thread: lines wait in the queue for the end, as before the start.
        QMutexLocker locker(&m_queueMutex);
        m_writerRunning = false;
    }
}

void LogHandler::setDeleteLogsAfterDays(int days)
{
    m_deleteLogsAfterDays = days;
}

void LogHandler::setClock(Clock clock)
{
    m_clock.store(clock);
}

void LogHandler::setProgressClock(ProgressClock clock)
{
    m_progressClock.store(clock);
}

void LogHandler::setMaxQueuedBytes(qsizetype bytes)
{
    QMutexLocker locker(&m_queueMutex);
    m_maxQueuedBytes = bytes;
}

void LogHandler::setRoomWaitMs(qint64 ms)
{
    m_roomWaitMs.store(ms, std::memory_order_relaxed);
}

void LogHandler::setWriteHook(std::function<void()> hook)
{
    const FileLock lock(&m_fileMutex);
    m_writeHook = std::move(hook);
}

void LogHandler::markMove()
{
    m_lastMoveMs.store(progressMs(), std::memory_order_relaxed);
}

qint64 LogHandler::progressMs() const
{
    const ProgressClock clock = m_progressClock.load();
    return clock ? clock() : monotonicMs();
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
        // No look first: the rename never replaces, so a name taken by anything, at any
        // moment, fails it as taken and the next name is tried. Any other failure says that
        // the file itself did not move.
        if (rename(path))
            return path;
        if (vplat::lastError() != vplat::ErrorAlreadyExists)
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
    const qsizetype bytes = line.size() * qsizetype(sizeof(QChar));
    QMutexLocker locker(&m_queueMutex);
    // The queue is taken whole, so one take lets every waiting producer in. A writer that
    // moves again (a write returned) gives the waiting producers its bound anew.
    while (m_queuedBytes > m_maxQueuedBytes && m_writerRunning && mayWaitForRoom()) {
        const qint64 left = m_lastMoveMs.load(std::memory_order_relaxed) + m_roomWaitMs.load(std::memory_order_relaxed)
                           - progressMs();
        if (left <= 0) {
            if (m_linesNotTaken == 0)
                m_notTakenAt = m_queue.size();
            ++m_linesNotTaken;
            return;
        }
        ++m_producersWaiting;
        waitOn(&m_room, QDeadlineTimer(left));
        --m_producersWaiting;
    }
    m_queue.append(std::move(line));
    m_queuedBytes += bytes;
    // A busy writer takes this line with its next look at the queue; an idle one owes a
    // take from now.
    if (m_writerWaiting) {
        markMove();
        m_wakeUp.wakeOne();
    }
}

bool LogHandler::mayWaitForRoom() const
{
    return !t_holdsLogFileLock && QThread::currentThread() != this;
}

void LogHandler::waitOn(QWaitCondition *condition, QDeadlineTimer deadline)
{
#if defined(__SANITIZE_THREAD__)
    // The wait gives the lock up and takes it back inside Qt, where ThreadSanitizer does
    // not see it (Qt's own annotations of the lock are in its inline lock and unlock);
    // telling it keeps it from taking this thread for the holder all along.
    __tsan_mutex_pre_unlock(&m_queueMutex, 0);
    __tsan_mutex_post_unlock(&m_queueMutex, 0);
    condition->wait(&m_queueMutex, deadline);
    __tsan_mutex_pre_lock(&m_queueMutex, 0);
    __tsan_mutex_post_lock(&m_queueMutex, 0, 0);
#else
    condition->wait(&m_queueMutex, deadline);
#endif
}

void LogHandler::takeQueue(Batch *batch)
{
    batch->lines.swap(m_queue);
    m_queuedBytes = 0;
    markMove();
    if (m_producersWaiting > 0)
        m_room.wakeAll();
    batch->notTaken = m_linesNotTaken;
    batch->notTakenAt = m_notTakenAt;
    m_linesNotTaken = 0;
}

QByteArray LogHandler::notTakenNotice(qint64 lines) const
{
    return formatLine(__FILE__, __LINE__, nullptr,
                      QStringLiteral("%1 log lines were dropped: the log writer did not take them").arg(lines))
        .toUtf8();
}

void LogHandler::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    Batch batch;
    batch.lines.reserve(kQueueReserve);
    bool abandoned = false;
    for (;;) {
        {
            QMutexLocker locker(&m_queueMutex);
            // The queue is looked at under the same lock the producers signal under, so a
            // line queued just before the wait is never left waiting for the next one.
            while (m_queue.isEmpty() && m_linesNotTaken == 0 && !m_stopping) {
                m_writerWaiting = true;
                waitOn(&m_wakeUp);
                m_writerWaiting = false;
            }
            if (m_queue.isEmpty() && m_linesNotTaken == 0) {
                // Asked to stop and nothing left to write.
                m_writerRunning = false;
                abandoned = m_abandoned;
                break;
            }
            takeQueue(&batch);
        }
        writeBatch(batch);
        batch.lines.clear();
    }
    if (!abandoned)
        return;
    // The end did not wait for this writer: what it could not write has its last chance
    // here, and the live file is closed without a rename, as the next start may already
    // have set it aside.
    const FileLock lock(&m_fileMutex);
    if (m_file)
        writeRestAndClose();
}

void LogHandler::writeRestAndClose()
{
    if (!m_unwritten.empty() && openLiveFile())
        writeUnwritten();
    m_file->close();
}

bool LogHandler::openLiveFile()
{
    if (m_file->isOpen())
        return true;
    if (vplat::Host::instance().faults().take(QStringLiteral("log"), QStringLiteral("openLiveFile")))
        return false;
    if (!m_file->open(kLiveFileMode))
        return false;
    // A live file left behind that opens empty holds no earlier run's lines: whatever the
    // start could not tell of it, the log in it is this run's.
    if (!m_liveFileOpened && m_file->size() == 0)
        m_earlierRunSuffix.clear();
    m_liveFileOpened = true;
    return true;
}

QString LogHandler::setLiveFileAside(const std::function<bool(const QString &)> &rename)
{
    if (m_earlierRunSuffix.isEmpty())
        return renameToFreeRotatedName(rename);
    const QString path = salvagedFilePath(m_earlierRunSuffix);
    if (!rename(path))
        return QString();
    m_earlierRunSuffix.clear();
    return path;
}

void LogHandler::startLiveFile()
{
    m_file = std::make_unique<QFile>(m_currentFilePath);
    m_rotationRetrySize = 0;
    m_rotationRetryStep = 0;
    openLiveFile();
}

void LogHandler::rotateIfTooLarge()
{
    if (m_maxFileSize == 0)
        return;
    const qint64 size = m_file->size();
    if (size <= m_maxFileSize || size < m_rotationRetrySize)
        return;
    const QString rotatedPath = setLiveFileAside([this](const QString &path) {
        m_file->close();
        return moveWithoutReplacing(m_currentFilePath, path);
    });
    if (!rotatedPath.isEmpty()) {
        startLiveFile();
        Q_EMIT logFileReady(rotatedPath);
        return;
    }
    const vplat::Win32Error error = vplat::lastError();
    // The file could not be renamed: the writer goes on with the live file. A file system
    // that renames only by replacing and gives no second name refuses every try, each a
    // close, a reopen and a rename: the next comes once the file has grown by a step that
    // doubles up to the limit's size, while a passing failure ends within a few batches.
    if (!m_file->isOpen())
        openLiveFile();
    const bool firstFailure = m_rotationRetryStep == 0;
    m_rotationRetryStep = firstFailure ? std::max<qint64>(1, m_maxFileSize / 16)
                                       : std::min<qint64>(2 * m_rotationRetryStep, m_maxFileSize);
    m_rotationRetrySize = size + m_rotationRetryStep;
    if (firstFailure)
        qWarning().noquote() << QStringLiteral("The live log file could not be set aside at its size limit of %1 "
                                               "bytes (error %2: %3): it grows on, and each later try waits for "
                                               "more of it, up to the limit's size")
                                    .arg(m_maxFileSize)
                                    .arg(error)
                                    .arg(vplat::systemMessageText(error).trimmed());
}

// The batch joins the lines that wait, and all of them wait on when the live file does not
// open, or takes only part of them: no line is lost or cut in half. The bound applies to
// what the file did not take, once it has been given it.
void LogHandler::writeBatch(const Batch &batch)
{
    const FileLock lock(&m_fileMutex);
    if (!m_file)
        return;
    try {
        const auto add = [this](QByteArray bytes, qint64 notTaken) {
            m_unwrittenBytes += bytes.size();
            m_unwritten.push_back({std::move(bytes), notTaken});
        };
        for (qsizetype i = 0; i <= batch.lines.size(); ++i) {
            if (batch.notTaken > 0 && i == batch.notTakenAt)
                add(notTakenNotice(batch.notTaken), batch.notTaken);
            if (i < batch.lines.size())
                add(batch.lines.at(i).toUtf8(), 0);
        }
        if (openLiveFile()) {
            rotateIfTooLarge();
            if (m_file->isOpen())
                writeUnwritten();
        }
        dropOldestUnwritten();
    } catch (const std::exception &) {
        logDebug(0) << "Caught exception while writing to log file";
    }
}

void LogHandler::dropOldestUnwritten()
{
    if (m_unwrittenBytes <= kMaxUnwrittenBytes)
        return;
    // The oldest lines go from the first the file holds no part of; a notice that waits
    // stays before the lines that follow those it counts.
    const std::size_t from = m_noticeAt >= 0 ? std::size_t(m_noticeAt) + 1 : (m_headWritten > 0 ? 1 : 0);
    std::size_t to = from;
    qsizetype bytes = m_unwrittenBytes;
    while (bytes > kMaxUnwrittenBytes && to < m_unwritten.size()) {
        // A line that counts lines the writer did not take leaves its count to the notice.
        const Unwritten &line = m_unwritten[to++];
        bytes -= line.bytes.size();
        if (line.notTaken > 0)
            m_droppedNotTaken += line.notTaken;
        else
            ++m_droppedLines;
    }
    if (to == from)
        return;
    m_unwritten.erase(m_unwritten.begin() + qsizetype(from), m_unwritten.begin() + qsizetype(to));
    m_unwrittenBytes = bytes;
    QByteArray notice;
    if (m_droppedLines > 0)
        notice = formatLine(__FILE__, __LINE__, nullptr,
                            QStringLiteral("%1 log lines were dropped: the log could not be written")
                                .arg(m_droppedLines))
                     .toUtf8();
    if (m_droppedNotTaken > 0)
        notice += notTakenNotice(m_droppedNotTaken);
    m_unwrittenBytes += notice.size();
    if (m_noticeAt >= 0) {
        m_unwrittenBytes -= m_unwritten[std::size_t(m_noticeAt)].bytes.size();
        m_unwritten[std::size_t(m_noticeAt)].bytes = std::move(notice);
    } else {
        m_noticeAt = qsizetype(from);
        m_unwritten.insert(m_unwritten.begin() + qsizetype(from), Unwritten{std::move(notice), 0});
    }
}

void LogHandler::writeUnwritten()
{
    while (!m_unwritten.empty()) {
        QByteArray chunk = m_unwritten.front().bytes.mid(m_headWritten);
        for (std::size_t i = 1;
             i < m_unwritten.size() && chunk.size() + m_unwritten[i].bytes.size() <= kWriteChunkBytes; ++i)
            chunk.append(m_unwritten[i].bytes);
        // Lines of no bytes (an empty verbatim message) are taken as written without a
        // write, so that every turn of the loop takes something or ends it.
        qint64 written = 0;
        if (!chunk.isEmpty()) {
            if (m_writeHook)
                m_writeHook();
            written = m_file->write(chunk);
            markMove();
        }
        takeWritten(qMax(written, qint64(0)));
        if (written < chunk.size())
            return;
    }
}

// Only what the file took counts as written; the rest waits for the next batch. Lines
// with nothing left to write go whatever the file took.
void LogHandler::takeWritten(qint64 written)
{
    qint64 left = written;
    while (!m_unwritten.empty()) {
        const qsizetype rest = m_unwritten.front().bytes.size() - m_headWritten;
        if (rest > 0) {
            if (left == 0)
                return;
            // Once the file holds part of the notice, its counts are final: the lines
            // dropped after that get a notice of their own.
            if (m_noticeAt == 0) {
                m_noticeAt = -1;
                m_droppedLines = 0;
                m_droppedNotTaken = 0;
            }
            if (left < rest) {
                m_headWritten += qsizetype(left);
                return;
            }
            left -= rest;
        }
        m_unwrittenBytes -= m_unwritten.front().bytes.size();
        m_unwritten.pop_front();
        m_headWritten = 0;
        if (m_noticeAt > 0)
            --m_noticeAt;
    }
}

void LogHandler::onCloseCurrentFile()
{
    QString rotatedPath = timestampedLogFileName();
    {
        // The file is the writer's while it writes: the close waits for it while it
        // moves, as a producer does, and a writer held by its disk holds its caller (the
        // main thread) no longer than it holds a producer; one that moves, on a slow disk,
        // no longer than kCloseWaitMs in all. The file then stays live, and its lines go
        // with a later upload.
        const ProgressClock clock = m_progressClock.load();
        const qint64 roomWaitMs = m_roomWaitMs.load(std::memory_order_relaxed);
        const FileLock lock(&m_fileMutex,
                            MoveWait{clock ? clock : &monotonicMs, &m_lastMoveMs, roomWaitMs, kCloseWaitMs});
        if (lock.ended() != FileLock::Ended::Taken) {
            if (lock.ended() == FileLock::Ended::Capped)
                qWarning() << "The live log file was not closed: its writer moved, but held it for" << kCloseWaitMs
                           << "ms, the bound of a close";
            else
                qWarning() << "The live log file was not closed: its writer held it without a move for" << roomWaitMs
                           << "ms";
            Q_EMIT logFileReady(rotatedPath);
            return;
        }
        try {
            // The name is the first free one: a rotation of the same second keeps its file.
            const QString taken =
                m_file && m_file->isOpen()
                    ? setLiveFileAside([this](const QString &path) {
                          m_file->close();
                          return moveWithoutReplacing(m_currentFilePath, path);
                      })
                    : QString();
            if (!taken.isEmpty())
                rotatedPath = taken;
            logDebug(0) << "Log file will be renamed to " << QFileInfo(rotatedPath).fileName();
            if (!taken.isEmpty()) {
                logDebug(0) << "New log file started";
                startLiveFile();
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
    // Only a listing that read whole and times that answered decide what goes: a file left
    // out of a listing cut short, or whose time did not read (sorted as the oldest), would put
    // a newer log among the oldest. Such a round deletes nothing by that rule; the next
    // start's round tries again.
    vplat::Files &files = vplat::Host::instance().files();
    QList<vplat::Files::FolderEntry> entries;
    if (!files.listFolder(m_logFolder, kMaxLogFolderEntries, &entries)) {
        const vplat::Win32Error error = vplat::lastError();
        qWarning() << "The log folder could not be listed, no old log file is deleted:" << m_logFolder
                   << "Error: (" << error << ")";
        return false;
    }

    struct LogFile {
        QString path;
        QDateTime modified;
    };
    std::vector<LogFile> logs;
    bool timesRead = true;
    const QDate today = now().date();
    for (const vplat::Files::FolderEntry &entry : entries) {
        if (entry.folder || entry.name.startsWith(QLatin1Char('.')))
            continue;
        const QString path = m_logFolder + QLatin1Char('/') + entry.name;
        const QFileInfo info(path);
        if (info.isSymLink())
            continue;
        const QDateTime modified = info.lastModified();
        if (!modified.isValid()) {
            qWarning() << "The time of a log file could not be read, it is kept:" << path;
            timesRead = false;
            continue;
        }
        if (m_deleteLogsAfterDays >= 0) {
            const QDateTime created = files.creationTime(path);
            const qint64 daysOlder = created.isValid() ? created.date().daysTo(today) : 0;
            if (daysOlder > m_deleteLogsAfterDays) {
                logDebug(0) << "Found older log file " << path << "Creation date: " << created.toString()
                            << "Days older: " << daysOlder;
                if (QFile::remove(path))
                    continue;
                logDebug(0) << "failed to delete file" << path;
            }
        }
        logs.push_back({path, modified});
    }

    if (maxFileCount <= 0 || qsizetype(logs.size()) <= maxFileCount)
        return timesRead;
    if (!timesRead) {
        qWarning() << "The log folder holds more than" << maxFileCount
                   << "files, but not every file's time read: none is deleted by their count";
        return false;
    }
    logDebug(0) << "Found files more than limit set : " << logs.size();
    std::stable_sort(logs.begin(), logs.end(),
                     [](const LogFile &a, const LogFile &b) { return a.modified < b.modified; });
    const qsizetype excess = qsizetype(logs.size()) - maxFileCount;
    for (qsizetype i = 0; i < excess; ++i) {
        if (!QFile::remove(logs[size_t(i)].path))
            logDebug(0) << "failed to delete file" << logs[size_t(i)].path;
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
