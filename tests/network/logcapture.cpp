/*
 * Collects Qt log messages for as long as an instance lives. The static handler finds its instance
 * through g_active and does not pass messages on to the handler installed before, which the
 * destructor puts back. Lines are stored and read under m_lock.
 */
#include "logcapture.h"

#include <QMutexLocker>

namespace {

LogCapture *g_active = nullptr;

}  // namespace

LogCapture::LogCapture()
{
    g_active = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    g_active = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    LogCapture *self = g_active;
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
    // lines() returns a copy, so the search runs without holding the lock.
    const QList<Line> all = lines();
    for (const Line &line : all) {
        if (line.text.contains(fragment))
            result.append(line);
    }
    return result;
}

void LogCapture::clear()
{
    QMutexLocker locker(&m_lock);
    m_lines.clear();
}
