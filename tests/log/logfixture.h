#pragma once

#include "o1log.h"
#include "testfiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

// The logger of one test: initialised on a folder, destroyed (queue drained, live file
// renamed to "Velmora.log") by finish() or at the end of the scope.
class ScopedLog {
public:
    explicit ScopedLog(const QString &folder, int maxFileSize = 2097152, bool append = false,
                       const QString &crashDumpFolder = QString(), int maxFileCount = 30)
        : m_folder(folder)
        , m_log(O1Log::instance())
    {
        QDir().mkpath(folder);
        m_log->init(folder, QStringLiteral("Velmora.log"), crashDumpFolder.isEmpty() ? folder + QStringLiteral("/dumps") : crashDumpFolder,
                    maxFileSize, maxFileCount, append);
    }
    ~ScopedLog() { finish(); }

    O1Log *log() const { return m_log; }
    LogHandler *handler() const { return m_log->getLogHandler(); }
    QString livePath() const { return m_folder + QStringLiteral("/~Velmora.log"); }
    QString finalPath() const { return m_folder + QStringLiteral("/Velmora.log"); }

    void finish()
    {
        delete m_log;
        m_log = nullptr;
    }

private:
    QString m_folder;
    O1Log *m_log;
};

inline QStringList readLines(const QString &path)
{
    QStringList lines = QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    return lines;
}

inline qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size();
}

// Time stamp, process, thread and source position; the rest of the line after them.
inline const QRegularExpression &linePattern()
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}:\d{3}  \(PID: (\d+)\) \(TID: (\d+)\) \(([^:()]*):(\d+)\) (.*)$)"));
    return pattern;
}

// A clock the tests move by hand.
inline QDateTime &fixedNow()
{
    static QDateTime now;
    return now;
}

inline QDateTime fixedClock()
{
    return fixedNow();
}
