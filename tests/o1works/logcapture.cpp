/*
 * Installs a Qt message handler that appends each message to one list shared by the whole process
 * and guarded by a mutex, since Qt calls the handler on the thread that logs. Readers work on a
 * copy taken under the lock.
 */
#include "logcapture.h"

#include <QMutex>
#include <QMutexLocker>

#include <exception>

namespace {

QMutex &captureMutex()
{
    static QMutex mutex;
    return mutex;
}

QList<LogCapture::Entry> &captured()
{
    static QList<LogCapture::Entry> entries;
    return entries;
}

}  // namespace

// The shared list is emptied here, so a capture started inside another one also drops what the
// outer one had recorded. Each capture puts back the handler it found, so they must end in reverse
// order.
LogCapture::LogCapture()
{
    clear();
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QMutexLocker locker(&captureMutex());
    captured().append({type, QString::fromLatin1(context.category ? context.category : ""), message});
}

QList<LogCapture::Entry> LogCapture::entries() const
{
    QMutexLocker locker(&captureMutex());
    return captured();
}

QString LogCapture::allText() const
{
    QString text;
    for (const Entry &entry : entries())
        text += entry.text + QLatin1Char('\n');
    return text;
}

bool LogCapture::contains(QtMsgType type, const QString &text) const
{
    for (const Entry &entry : entries()) {
        if (entry.type == type && entry.text == text)
            return true;
    }
    return false;
}

void LogCapture::clear()
{
    QMutexLocker locker(&captureMutex());
    captured().clear();
}

QString LogCapture::failureOf(const std::function<void()> &call, bool withSource)
{
    LogCapture log;
    try {
        call();
    } catch (const std::exception &) {
        const QList<Entry> entries = log.entries();
        // Searched from the end, because the message wanted is the last debug line of the default
        // category.
        for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
            if (it->type != QtDebugMsg || it->category != QLatin1String("default"))
                continue;
            const int source = it->text.lastIndexOf(QLatin1String(" at file: "));
            return withSource || source < 0 ? it->text : it->text.left(source);
        }
        return QStringLiteral("<failure without message>");
    }
    return QStringLiteral("<no failure>");
}
