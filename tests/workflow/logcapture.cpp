/*
 * Collects Qt log messages by installing a process-wide handler that finds the current object
 * through an atomic pointer. Messages are stored and not passed on to the previous handler.
 */
#include "logcapture.h"

#include <QAtomicPointer>
#include <QMutexLocker>

namespace {

QAtomicPointer<LogCapture> g_active;

}  // namespace

LogCapture::LogCapture()
{
    // The pointer is set before the handler is installed, so the first message already finds its
    // object.
    g_active.storeRelease(this);
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    g_active.storeRelease(nullptr);
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    LogCapture *self = g_active.loadAcquire();
    if (!self)
        return;
    QMutexLocker locker(&self->m_lock);
    self->m_lines.append(Line{type, QString::fromLatin1(context.category ? context.category : ""), message});
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker locker(&m_lock);
    return m_lines;
}

QList<LogCapture::Line> LogCapture::matching(const QString &fragment) const
{
    QList<Line> result;
    // Searches a copy, because lines() takes the non-recursive mutex itself and must not be called
    // with it held.
    const QList<Line> all = lines();
    for (const Line &line : all) {
        if (line.text.contains(fragment))
            result.append(line);
    }
    return result;
}

bool LogCapture::hasLine(const QString &text) const
{
    const QList<Line> all = lines();
    for (const Line &line : all) {
        if (line.text == text)
            return true;
    }
    return false;
}
