/*
 * Captured log warnings wait in arrays in memory, and each tick of the flush timer emits them as
 * one payload through dataAvailable() and empties the arrays without waiting for an answer. A
 * batch whose send failed comes back as the pending traces and goes first in the next one. On a
 * maintenance restart the pending and new traces are merged and written to a file, which
 * initialize() reads and removes at the next start. The arrays have no lock, so the slots that use
 * them have to run on the object's own thread.
 */
#include "datacollection/diagnostictracesmanager.h"

#include "o1log.h"
#include "o1storedfile.h"
#include "util/o1path.h"

#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QSet>
#include <QtDebug>

namespace {

// Bounds the recent texts, a merged batch and what is taken over from the file; the oldest entry
// gives way in each case.
constexpr qsizetype MaxTraces = 100;

}  // namespace

// The base class gets the interval too, but its loop is not started here: the flush timer works
// from m_flushIntervalMs alone.
DiagnosticTracesManager::DiagnosticTracesManager(AgentModule *module, const QString &payloadType,
                                                 const QString &payloadVersion, quint32 intervalMs, QObject *parent)
    : DataCollection(module, payloadType, payloadVersion, intervalMs, parent)
    , m_capturedMessageTypes{QtWarningMsg}
    , m_flushIntervalMs(intervalMs)
{
}

QString DiagnosticTracesManager::tracesFilePath()
{
    return O1Path::instance()->getLogPath() + QStringLiteral("/diagnostic.traces");
}

// The file is loaded before the capture is connected, because a load replaces the pending traces
// as a whole.
void DiagnosticTracesManager::initialize()
{
    logDebug(0) << "DiagnosticTracesManager::initialize";
    // Critical and system share a value: the later pair wins.
    const QList<QPair<int, QString>> levels{{QtCriticalMsg, QStringLiteral("Critical")},
                                            {QtDebugMsg, QStringLiteral("Debug")},
                                            {QtFatalMsg, QStringLiteral("Fatal")},
                                            {QtInfoMsg, QStringLiteral("Info")},
                                            {QtSystemMsg, QStringLiteral("System")},
                                            {QtWarningMsg, QStringLiteral("Warning")}};
    for (const auto &level : levels)
        m_levelNames.insert(level.first, level.second);

    // Whatever the load gave, the file has served its one run; one that is there and did
    // not read has served none and stays, with the traces it holds.
    if (loadPendingTracesFromFile() != TracesFile::Unread)
        removeTracesFile();

    connect(&m_flushTimer, &QTimer::timeout, this, &DiagnosticTracesManager::onFlushTraces, Qt::UniqueConnection);
    // The default of 10800000 ms is three hours before scaling.
    m_flushTimer.setInterval(vplat::scaledMs(qint64(m_flushIntervalMs)));
    m_flushTimer.start();
    // Automatic: messages of this thread are taken at once, those of other threads queued
    // to this one, so the arrays are touched only here.
    connect(O1Log::instance(), &O1Log::diagnosticLogHandler, this, &DiagnosticTracesManager::onDiagnosticLogHandler,
            Qt::UniqueConnection);
}

// The base version is not called. Traces already captured stay in the arrays, and with the timer
// stopped no flush takes them.
void DiagnosticTracesManager::stopDataCollection()
{
    disconnect(O1Log::instance(), &O1Log::diagnosticLogHandler, this, &DiagnosticTracesManager::onDiagnosticLogHandler);
    disconnect(&m_flushTimer, &QTimer::timeout, this, &DiagnosticTracesManager::onFlushTraces);
    m_flushTimer.stop();
    logDebug(0) << "DataCollection stopped for: " << payloadType();
}

void DiagnosticTracesManager::onDiagnosticLogHandler(QtMsgType type, const O1LogContext &context, const QString &msg)
{
    Q_UNUSED(context)
    if (!m_capturedMessageTypes.contains(type))
        return;
    // Room for one more text: at 100 the oldest goes. m_newTraces is not trimmed here, the merge
    // cuts it to size.
    if (m_recentTraceTexts.size() > MaxTraces - 1)
        m_recentTraceTexts.removeFirst();

    QString messageType;
    QString trace = msg;
    const qsizetype open = msg.indexOf(QLatin1Char('['));
    const qsizetype close = msg.indexOf(QLatin1Char(']'));
    // A "]" before the first "[" is no tag: the message stays whole.
    if (open >= 0 && close > open) {
        // "[ab] c" gives the type "ab" and the trace " c": the type is trimmed, the trace keeps
        // its leading space.
        messageType = msg.mid(open + 1, close - open - 1).trimmed();
        trace = msg.mid(close + 1);
    }
    // Only the text after the tag is compared, so "[a] x" followed by "[b] x" leaves one record,
    // with the type "a".
    if (m_recentTraceTexts.contains(trace))
        return;
    // The time stamp is sent as a decimal string of milliseconds since the epoch, not as a JSON
    // number.
    const QJsonObject record{{QStringLiteral("level"), m_levelNames.value(int(type))},
                             {QStringLiteral("timeStamp"), QString::number(QDateTime::currentMSecsSinceEpoch())},
                             {QStringLiteral("messageType"), messageType},
                             {QStringLiteral("trace"), trace}};
    m_recentTraceTexts.append(trace);
    m_newTraces.append(record);
}

void DiagnosticTracesManager::onFlushTraces()
{
    m_payload = QJsonObject();
    sendTraces();
    // Forgetting the texts lets the same warning be reported again in the next interval.
    m_recentTraceTexts = QJsonArray();
    m_pendingTraces = QJsonArray();
    m_newTraces = QJsonArray();
}

void DiagnosticTracesManager::sendTraces()
{
    logDebug(0) << "DiagnosticTracesManager::sendTraces";
    // The texts stand in for m_newTraces here: a new record is appended together with its text, so
    // there are none without texts.
    if (m_recentTraceTexts.isEmpty() && m_pendingTraces.isEmpty()) {
        logDebug(0) << "No pending traces.";
        return;
    }
    QJsonArray traces;
    mergePendingTraces(traces);
    m_payload.insert(QStringLiteral("traces"), traces);
    m_payload.insert(QStringLiteral("payLoadVersion"), m_payloadVersion);
    Q_EMIT dataAvailable(m_payload, m_payloadType);
}

// Changes none of the object's arrays, so both a send and a save can call it. With 60 pending and
// 50 new, different traces the result is 100: the 10 oldest pending ones are dropped.
void DiagnosticTracesManager::mergePendingTraces(QJsonArray &out) const
{
    out = m_pendingTraces;
    QSet<QString> seen;
    for (const QJsonValue &record : m_pendingTraces)
        seen.insert(record.toObject().value(QStringLiteral("trace")).toString());
    // New records are checked against the pending texts only; the capture has already compared
    // them with the recent ones.
    for (const QJsonValue &record : m_newTraces) {
        if (out.size() >= MaxTraces)
            out.removeFirst();
        if (seen.contains(record.toObject().value(QStringLiteral("trace")).toString()))
            continue;
        out.append(record);
    }
}

// The failed batch already contains what was pending when it was merged, so replacing the pending
// traces loses none of it. Warnings captured since then stay in m_newTraces.
void DiagnosticTracesManager::onHandleDiagnosticTraceFailure(const QJsonObject payLoad)
{
    logDebug(0) << "DiagnosticTracesManager::onHandleDiagnosticTraceFailure";
    m_pendingTraces = payLoad.value(QStringLiteral("traces")).toArray();
}

void DiagnosticTracesManager::onServiceMaintenanceRestart()
{
    logDebug(0) << "DiagnosticTracesManager::onServiceMaintenanceRestart";
    // The file that did not read at the start holds traces never sent: they go first, and
    // a file that still does not read is not written over.
    if (m_tracesFileUnread) {
        // The load overwrites the pending traces, so those of this run are put aside first. If the
        // file is now absent or damaged, the list stays empty and only they are added back.
        const QJsonArray fresh = m_pendingTraces;
        m_pendingTraces = QJsonArray();
        if (loadPendingTracesFromFile() == TracesFile::Unread) {
            m_pendingTraces = fresh;
            logDebug(0) << "The pending trace file still does not read, the traces since the start are not kept";
            return;
        }
        // With 80 traces from the file and 30 of this run, the 10 oldest from the file give way.
        for (const QJsonValue &record : fresh) {
            if (m_pendingTraces.size() >= MaxTraces)
                m_pendingTraces.removeFirst();
            m_pendingTraces.append(record);
        }
    }
    QJsonArray traces;
    mergePendingTraces(traces);
    saveTracesToFile(traces);
}

bool DiagnosticTracesManager::saveTracesToFile(const QJsonArray &traces)
{
    logDebug(0) << "DiagnosticTracesManager::saveTracesToFile";
    // Nothing to save counts as success and leaves a file already on disk as it is.
    if (traces.isEmpty())
        return true;
    QFile file(tracesFilePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        logDebug(0) << "Failed to open pending trace file for writing:" << file.errorString();
        return false;
    }
    const QByteArray content = QJsonDocument(traces).toJson(QJsonDocument::Indented);
    if (file.write(content) != content.size() || !file.flush()) {
        // A half-written file would not parse at the next start: better none.
        logDebug(0) << "Failed to write pending trace file:" << file.errorString();
        file.close();
        file.remove();
        return false;
    }
    file.close();
    return true;
}

// Replaces the pending traces only when the file parses; for the other results they stay as they
// were.
DiagnosticTracesManager::TracesFile DiagnosticTracesManager::loadPendingTracesFromFile()
{
    // One read decides: only the platform's "not found" makes the file absent.
    QByteArray content;
    const o1settings::StoredFile read =
        o1settings::readStoredFile(tracesFilePath(), kMaxTracesFileBytes, &content,
                                   "ERROR: failed to open pending trace file for reading:");
    // Remembered until the restart, which must not write over a file whose traces were not taken
    // over.
    m_tracesFileUnread = read == o1settings::StoredFile::Unread;
    if (read != o1settings::StoredFile::Read)
        return m_tracesFileUnread ? TracesFile::Unread : TracesFile::Absent;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError) {
        logDebug(0).nospace() << "failed to load pending traces from file.  Parse error: [" << int(error.error) << "] "
                              << error.errorString();
        return TracesFile::Damaged;
    }
    // A document that parses but is no array gives an empty list and still counts as loaded.
    m_pendingTraces = document.array();
    // More than one send holds would only push the oldest out at the next merge.
    while (m_pendingTraces.size() > MaxTraces)
        m_pendingTraces.removeFirst();
    logDebug(0) << "Loaded " << m_pendingTraces.size() << " pending traces from file.";
    return TracesFile::Loaded;
}

// True means that no file is left, whether it was deleted now or was not there.
bool DiagnosticTracesManager::removeTracesFile()
{
    if (vplat::Host::instance().files().deleteFileEntry(tracesFilePath()))
        return true;
    // Read directly after the failed call, before another system call can replace the error.
    const vplat::Win32Error error = vplat::lastError();
    if (vplat::isNotFoundError(error))
        return true;
    logDebug(0) << "ERROR: failed to remove pending trace file. Error:" << error;
    return false;
}
