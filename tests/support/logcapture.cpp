#include "logcapture.h"

#include <mutex>
#include <utility>

namespace {

// Guards which capture is active and the lines of every capture: a message may come from
// any thread while the test reads or the capture ends. A standard mutex: ThreadSanitizer
// sees its hand-over when it is contended too, where Qt's waits inside its library.
std::mutex &captureMutex()
{
    static std::mutex mutex;
    return mutex;
}

LogCapture *g_active = nullptr;

}  // namespace

LogCapture::LogCapture()
{
    {
        const std::lock_guard<std::mutex> locker(captureMutex());
        m_outer = g_active;
        g_active = this;
    }
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    const std::lock_guard<std::mutex> locker(captureMutex());
    g_active = m_outer;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    std::function<void()> action;
    {
        const std::lock_guard<std::mutex> locker(captureMutex());
        if (!g_active)
            return;
        // A text of its own: Qt's share of the message is released inside its library,
        // where ThreadSanitizer sees no ordering.
        g_active->m_lines.append(Line{type, QString::fromLatin1(context.category ? context.category : ""),
                                      QString(message.constData(), message.size())});
        if (g_active->m_action && message.contains(g_active->m_actionFragment))
            action = std::exchange(g_active->m_action, nullptr);
    }
    if (action)
        action();
}

void LogCapture::atLine(const QString &fragment, std::function<void()> action)
{
    const std::lock_guard<std::mutex> locker(captureMutex());
    m_actionFragment = fragment;
    m_action = std::move(action);
}

QList<LogCapture::Line> LogCapture::lines() const
{
    // A list of its own, not a share: Qt appends in place once a relaxed read says the
    // reader's share is gone, which orders nothing after the reader's last look.
    const std::lock_guard<std::mutex> locker(captureMutex());
    return QList<Line>(m_lines.cbegin(), m_lines.cend());
}

QList<LogCapture::Line> LogCapture::matching(const QString &fragment) const
{
    QList<Line> result;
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

bool LogCapture::hasLine(QtMsgType type, const QString &text) const
{
    const QList<Line> all = lines();
    for (const Line &line : all) {
        if (line.type == type && line.text == text)
            return true;
    }
    return false;
}

QString LogCapture::allText() const
{
    QString text;
    const QList<Line> all = lines();
    for (const Line &line : all)
        text += line.text + QLatin1Char('\n');
    return text;
}

void LogCapture::clear()
{
    const std::lock_guard<std::mutex> locker(captureMutex());
    m_lines.clear();
}
