#pragma once

#include "o1logcontext.h"

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

// The writer thread of the log and the owner of its files. Producers format their line on
// their own thread and only queue it; this thread takes the whole queue at a time and
// writes it to the live file, rotating that file when it has grown past the size limit.
//
// Two bounds, one for each reason a line waits:
// - The queue holds the lines not yet taken by the writer, up to kMaxQueuedBytes of text
//   (UTF-16). Past it a producer waits until the writer takes the queue, but only while
//   the writer moves: it took a batch, finished a write or was woken for the queue within
//   the last kRoomWaitMs. A burst on a healthy disk loses nothing and only slows the
//   producers down to the writer's pace; a writer held by its disk (a write, open or
//   rename that does not return) holds no thread that logs for longer than that. Past
//   it the line is dropped and counted, and the writer's next batch holds one line, where
//   the first of them would have been, that says how many it did not take.
//   The writer itself and a thread holding the file lock never wait (the writer may be
//   waiting for that lock): their few lines go past the bound. Neither does a line queued
//   while no writer runs: before the start (the message handler is installed only once
//   the writer runs) and after it ended. A thread that logs must hold no other lock the
//   writer takes.
// - Lines the live file did not take (it does not open, the disk is full) wait, up to
//   kMaxUnwrittenBytes, and go first with the next batch; past that bound the oldest go,
//   and one line in their place says how many (a line that counted lines the writer did
//   not take keeps its count there, on a line of its own). Only a failed write counts
//   here, never a batch's size. Fault point: log/openLiveFile, the live file's open.
//
// A live file past its size limit that could not be set aside (a file system that can
// neither rename without replacing nor give a file a second name) grows on: the rotation is
// tried again once it has grown by a sixteenth of the limit, then by twice the last growth,
// up to the limit's size, and its first failure is warned of once.
//
// A close on demand (onCloseCurrentFile) runs on its caller's thread and waits for the file
// while the writer moves, as a producer does, but no longer than kCloseWaitMs in all: a slow
// disk with a long batch holds its caller no longer than that. Past either bound the close
// gives up: the live file stays as it is, with every line, and a later close or the end
// sets it aside.
//
// The end waits for the writer as long as its owner says (stopWriter). A writer that does
// not end in time goes on alone with this object: its owner keeps it for the rest of the
// process, and the writer, if its write ever returns, writes what is left and closes the
// live file, which keeps its name; the next start sets it aside as a log not closed.
class LogHandler : public QThread {
    Q_OBJECT

public:
    static constexpr qsizetype kMaxUnwrittenBytes = 4 * 1024 * 1024;
    static constexpr qsizetype kMaxQueuedBytes = 8 * 1024 * 1024;
    // How long a producer past the queue's bound waits for a writer that does not move, in
    // real time: it tells a held disk from a slow one, which the time scale of a test does
    // not change (a scaled bound of milliseconds would drop lines of a loaded machine's
    // healthy writer). A healthy disk takes far less for one write.
    static constexpr qint64 kRoomWaitMs = 2000;
    // How long the logger's end waits for its writer to write what is queued, in real time
    // for the same reason: a held disk never holds the service's stop for longer.
    static constexpr qint64 kEndWaitMs = 5000;
    // How long a close on demand waits for a writer that moves, in all: the end's bound, as
    // both hold the caller (the main thread) for the writer.
    static constexpr qint64 kCloseWaitMs = kEndWaitMs;
    // Past this many entries the log folder's listing fails and no old log is deleted: the
    // folder keeps at most a few dozen files of its own.
    static constexpr qsizetype kMaxLogFolderEntries = 10000;

    // Source of the current local time for file names, line times and file ages.
    using Clock = QDateTime (*)();
    // Source of the milliseconds, of a monotonic clock, by which the writer's progress is
    // noted and the waits for it (kRoomWaitMs, kCloseWaitMs) are measured.
    using ProgressClock = qint64 (*)();

    explicit LogHandler(QObject *parent = nullptr);
    // Waits for the writer without a bound: an owner that may not wait calls stopWriter
    // first, and keeps a handler whose writer did not end instead of destroying it.
    ~LogHandler() override;

    // Takes over the files of the previous run and starts the writer thread.
    void init(const QString &logFolder, const QString &fileName, const QString &crashDumpFolder, int maxFileSize,
              bool append);

    // Age limit of the clean-up in days; a negative value switches the age rule off.
    void setDeleteLogsAfterDays(int days);
    int deleteLogsAfterDays() const { return m_deleteLogsAfterDays; }

    // Deletes log files by age, then by count (a count of 0 or less means no limit). false
    // when the folder did not list or a file's time did not read: the count deletes nothing then.
    bool cleanupOldLogFiles(int maxFileCount);

    // The oldest readable ".crash.log" file, to send with a crash report; empty when none.
    QString getCrashLogFileName();

    // Path of a rotated file named by the current local time.
    QString timestampedLogFileName() const;

    QString currentFilePath() const { return m_currentFilePath; }

    // Tests fix the time through here; nullptr restores the system clock.
    void setClock(Clock clock);
    // Tests give the writer's progress a clock of their own through here, before init (the
    // start is the writer's first move), which their write hook moves as a disk of a known
    // pace would; nullptr restores the monotonic clock. A wait for the writer sleeps, in
    // real time, as long as that clock says is left, and then reads it again.
    void setProgressClock(ProgressClock clock);
    // Tests make the queue's bound small through here, so that producers meet it.
    void setMaxQueuedBytes(qsizetype bytes);
    // Tests lengthen the wait for a writer that does not move (kRoomWaitMs) through here,
    // where what they show is a healthy writer's, on a machine that may be loaded.
    void setRoomWaitMs(qint64 ms);
    // Tests hold or slow the writer inside its write through here: called on the writer's
    // thread, with the file lock held, before each write to the live file.
    void setWriteHook(std::function<void()> hook);

    // Asks the writer to write what is queued and end, and waits for that until the
    // deadline. false when it did not end: it goes on alone with this object, which must
    // then never be destroyed.
    bool stopWriter(QDeadlineTimer deadline);

    // The message handler's path: formats the line from the raw context and queues it.
    void queueMessage(const char *file, int line, const char *category, const QString &msg);

Q_SIGNALS:
    void logFileReady(const QString &filePath);
    void closeCurrentFile();

public Q_SLOTS:
    void writeMsg(QtMsgType type, const O1LogContext &context, const QString &msg, bool bLogIt);
    void onCloseCurrentFile();
    void writeMsgVerbatim(const QString &message);

protected:
    void run() override;

private:
    QDateTime now() const;
    qint64 progressMs() const;
    // The line's time as "yyyy-MM-ddThh:mm:ss:zzz" into buffer; returns its length.
    int timeStamp(char *buffer, int size) const;
    QString formatLine(const char *file, int line, const char *category, const QString &msg) const;
    void enqueue(QString &&line);
    // A take of the queue: its lines, and the lines dropped since the last take because the
    // writer did not move, counted where the first of them would have been.
    struct Batch {
        QList<QString> lines;
        qint64 notTaken = 0;
        qsizetype notTakenAt = 0;
    };
    // A line the file did not take yet, as queued (UTF-8); notTaken > 0 for the line that
    // counts that many lines the writer did not take.
    struct Unwritten {
        QByteArray bytes;
        qint64 notTaken = 0;
    };
    // Waits on the condition until the deadline; called with m_queueMutex held.
    void waitOn(QWaitCondition *condition, QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    // Moves the queue into batch, with the count of what was not taken since the last
    // take; called with m_queueMutex held.
    void takeQueue(Batch *batch);
    // Notes that the writer moved (or owes a take) from now on.
    void markMove();
    // Whether the calling thread may wait for the writer to take the queue.
    bool mayWaitForRoom() const;
    void writeBatch(const Batch &batch);
    QByteArray notTakenNotice(qint64 lines) const;
    // Drops the oldest waiting lines past kMaxUnwrittenBytes and counts them in the notice.
    void dropOldestUnwritten();
    // Writes what waits, oldest first, until the file takes less than it is given.
    void writeUnwritten();
    // Gives what waits its last chance, then closes the live file; under the file lock.
    void writeRestAndClose();
    void takeWritten(qint64 written);
    bool openLiveFile();
    // Makes the live file anew once the one before was set aside, and opens it.
    void startLiveFile();
    void rotateIfTooLarge();
    // Renames the live file out of the way: under the name of the earlier run's log it
    // holds, or else the first free rotated name. The name taken, or empty.
    QString setLiveFileAside(const std::function<bool(const QString &)> &rename);
    QString salvagedFilePath(const QString &suffix) const;
    QString rotatedFilePath(const QDateTime &at) const;
    // Gives the file the first rotated name from now on that is free, a second apart, so
    // names keep their format and no rotated log is ever replaced; rename does the
    // renaming, without replacing, and leaves the platform's last error when it fails. The
    // name taken, or empty when the file could not be renamed.
    QString renameToFreeRotatedName(const std::function<bool(const QString &)> &rename) const;

    QString m_currentFilePath;
    std::unique_ptr<QFile> m_file;

    QMutex m_queueMutex;
    QMutex m_fileMutex;
    QWaitCondition m_wakeUp;
    // Signalled when the writer takes the queue, for producers waiting past the bound.
    QWaitCondition m_room;
    QList<QString> m_queue;
    qsizetype m_queuedBytes = 0;
    qsizetype m_maxQueuedBytes = kMaxQueuedBytes;
    int m_producersWaiting = 0;
    bool m_stopping = false;
    bool m_writerWaiting = false;
    // From the start until the writer leaves its loop.
    bool m_writerRunning = false;
    // The end gave up waiting for the writer: it closes the live file itself.
    bool m_abandoned = false;
    // The writer's last move, in milliseconds of the progress clock; the writer notes a
    // finished write outside the queue lock.
    std::atomic<qint64> m_lastMoveMs{0};
    std::atomic<ProgressClock> m_progressClock{nullptr};
    std::atomic<qint64> m_roomWaitMs{kRoomWaitMs};
    // Lines dropped since the last take because the writer did not move, and where in the
    // queue the first of them would have been.
    qint64 m_linesNotTaken = 0;
    qsizetype m_notTakenAt = 0;

    // The lines the file did not take yet, oldest first; the file holds the first
    // m_headWritten bytes of the first, so its rest goes before any other and no line is
    // cut in half. m_unwrittenBytes counts them all, the notice included.
    std::deque<Unwritten> m_unwritten;
    qsizetype m_unwrittenBytes = 0;
    qsizetype m_headWritten = 0;
    // Lines dropped past the bound since the file last took a notice, and the lines the
    // writer did not take that the dropped lines counted; the notice waits at m_noticeAt
    // among the lines (-1: none waits).
    qint64 m_droppedLines = 0;
    qint64 m_droppedNotTaken = 0;
    qsizetype m_noticeAt = -1;
    // After a rotation that failed: the live file's size from which the next is tried, and
    // the growth that set it (0: the last rotation did not fail).
    qint64 m_rotationRetrySize = 0;
    qint64 m_rotationRetryStep = 0;

    // The live file holds the log of an earlier run that did not close it and could not be
    // set aside at the start: it keeps that run's name (this suffix) when it is set aside.
    QString m_earlierRunSuffix;
    bool m_liveFileOpened = false;

    QString m_logFolder;
    QString m_fileName;
    int m_maxFileSize = 0;
    bool m_append = true;
    int m_deleteLogsAfterDays = -1;
    std::atomic<Clock> m_clock{nullptr};
    // Guarded by m_fileMutex.
    std::function<void()> m_writeHook;
};
