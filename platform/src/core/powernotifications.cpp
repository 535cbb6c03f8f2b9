#include "vplat/powernotifications.h"

#include "core/errnomap.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/hostwatcher.h"
#include "vplat/journal.h"
#include "vplat/wait.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QtDebug>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace vplat {

namespace {

// Without a file notification (inotify refused) the inbox is still looked at this often.
constexpr int kInboxPollMs = 2000;

// The inbox's size, from the open file when fd is not -1; 0 for an inbox that is not there.
// A look that fails otherwise tells nothing of where the events read so far end.
Win32Error inboxSize(const QString &root, int fd, qint64 *size)
{
    *size = 0;
    if (const auto fault = Faults(root).take(QStringLiteral("power"), QStringLiteral("inboxSize")))
        return Win32Error(*fault);
    const QByteArray path = QFile::encodeName(root + QLatin1Char('/') + PowerNotifications::inboxPath());
    struct stat st {};
    if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(path.constData(), &st)) == 0) {
        *size = qint64(st.st_size);
        return ErrorSuccess;
    }
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR))
        return ErrorSuccess;
    return win32FromErrno(errno);
}

// The registrations of this process and the one thread that delivers their events. The
// thread starts with the first registration and is stopped, and joined, with the last.
class PowerHub {
public:
    static PowerHub &instance()
    {
        // Never destroyed: a registration left at exit keeps its thread, which the process
        // ends with it.
        static PowerHub *hub = new PowerHub;
        return *hub;
    }

    // The registration's id. The first registration starts the delivery thread.
    void add(const PowerNotifications::Callback &callback, void *context, quint64 *id)
    {
        bool start = false;
        {
            QMutexLocker locker(&m_lock);
            start = !m_thread.joinable();
            if (start) {
                // Only what comes after the registration is delivered: the inbox's size now
                // is where the delivery starts. A look that fails tells nothing of it, and
                // the delivery thread takes its start at its first look that answers.
                const QString root = Host::instance().hostRoot();
                m_stop = Event::create(true, false);
                m_wake = Event::create(false, false);
                m_root = root;
                m_rootMissingWarned = false;
                m_inboxLookWarned = false;
                m_started = takeStart();
                m_thread = std::thread([this] { run(); });
            }
            *id = ++m_lastId;
            m_registrations.insert(*id, Registration{callback, context});
        }
        if (start) {
            // Not under the lock: the watcher holds its own while it calls listeners.
            Event wake = m_wake;
            // The listener's copy of the hub's own event, never closed.
            const int listenId = Host::instance().watcher().listen(
                PowerNotifications::inboxPath(), [wake](const QString &) mutable { static_cast<void>(wake.set()); });
            QMutexLocker locker(&m_lock);
            m_listenId = listenId;
        }
    }

    bool remove(quint64 id)
    {
        std::thread ending;
        int listenId = -1;
        {
            // Taken while a callback runs: once it is ours, no callback of the registration
            // runs or will run. The delivering thread itself may remove without waiting.
            std::unique_lock<QMutex> delivery(m_deliveryLock, std::defer_lock);
            if (std::this_thread::get_id() != m_deliveringThread.load())
                delivery.lock();
            QMutexLocker locker(&m_lock);
            if (!m_registrations.remove(id))
                return false;
            if (m_registrations.isEmpty() && m_thread.joinable()
                && m_thread.get_id() != std::this_thread::get_id()) {
                // The hub's own event, made with it and never closed.
                static_cast<void>(m_stop.set());
                ending = std::move(m_thread);
                listenId = m_listenId;
                m_listenId = -1;
            }
        }
        if (listenId >= 0)
            Host::instance().watcher().remove(listenId);
        if (ending.joinable())
            ending.join();
        return true;
    }

    int count()
    {
        QMutexLocker locker(&m_lock);
        return int(m_registrations.size());
    }

private:
    struct Registration {
        PowerNotifications::Callback callback;
        void *context = nullptr;
    };

    void run()
    {
        Event stop;
        Event wake;
        {
            QMutexLocker locker(&m_lock);
            stop = m_stop;
            wake = m_wake;
        }
        for (;;) {
            const quint32 woken = waitForAny({stop, wake}, kInboxPollMs);
            if (woken == WaitObject0)
                return;
            if (woken == WaitFailed) {
                qWarning() << "platform: power notification wait failed, no more power events";
                return;
            }
            for (const quint32 event : readNewEvents())
                deliver(event);
        }
    }

    // Where the delivery starts: the inbox's size, 0 for an inbox that is not there; false,
    // warned of once, when the look fails, and the next look tries again. Until one answers
    // nothing is delivered, so nothing that came before the registration ever is.
    bool takeStart()
    {
        qint64 size = 0;
        const Win32Error error = inboxSize(m_root, -1, &size);
        if (error != ErrorSuccess) {
            warnInboxLook(error);
            return false;
        }
        m_inboxLookWarned = false;
        m_offset = size;
        return true;
    }

    void warnInboxLook(Win32Error error)
    {
        if (!m_inboxLookWarned)
            qWarning().noquote()
                << QStringLiteral("platform: the power inbox did not look (error %1), its events wait for the next "
                                  "look")
                       .arg(error);
        m_inboxLookWarned = true;
    }

    QList<quint32> readNewEvents()
    {
        QList<quint32> events;
        if (m_root.isEmpty() || !QDir(m_root).exists()) {
            if (!m_rootMissingWarned)
                qWarning().noquote() << "platform: host root" << m_root
                                     << "is gone, power events wait for it to come back";
            m_rootMissingWarned = true;
            return events;
        }
        m_rootMissingWarned = false;
        if (!m_started) {
            m_started = takeStart();
            if (!m_started)
                return events;
        }
        QFile inbox(m_root + QLatin1Char('/') + PowerNotifications::inboxPath());
        if (!inbox.open(QIODevice::ReadOnly))
            return events;
        qint64 size = 0;
        const Win32Error error = inboxSize(m_root, inbox.handle(), &size);
        if (error != ErrorSuccess) {
            // Taken for a rewritten inbox, it would deliver every earlier event again: the
            // next look decides.
            warnInboxLook(error);
            return events;
        }
        m_inboxLookWarned = false;
        // A rewritten inbox starts over.
        if (size < m_offset)
            m_offset = 0;
        if (!inbox.seek(m_offset))
            return events;
        const QByteArray bytes = inbox.readAll();
        // A line still being written is read once it is whole.
        const qsizetype end = bytes.lastIndexOf('\n');
        if (end < 0)
            return events;
        m_offset += end + 1;
        for (const QByteArray &line : bytes.left(end).split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.contains(QStringLiteral("event")))
                events.append(quint32(entry.value(QStringLiteral("event")).toInteger()));
        }
        return events;
    }

    void deliver(quint32 event)
    {
        QMutexLocker delivery(&m_deliveryLock);
        m_deliveringThread = std::this_thread::get_id();
        QList<Registration> registrations;
        {
            QMutexLocker locker(&m_lock);
            registrations = m_registrations.values();
        }
        for (const Registration &registration : std::as_const(registrations)) {
            // Only the tests read the journal; appendLine warns of an entry it could not add.
            static_cast<void>(Journal(m_root).append(QStringLiteral("power"),
                                                     QJsonObject{{QStringLiteral("action"), QStringLiteral("deliver")},
                                                                 {QStringLiteral("event"), qint64(event)}}));
            registration.callback(registration.context, event, nullptr);
        }
        m_deliveringThread = std::thread::id();
    }

    QMutex m_lock;
    QMap<quint64, Registration> m_registrations;
    quint64 m_lastId = 0;
    std::thread m_thread;
    Event m_stop;
    Event m_wake;
    int m_listenId = -1;
    // The delivery thread's own state.
    QString m_root;
    // Whether a look has given the delivery its start; m_offset is where it stands.
    bool m_started = false;
    qint64 m_offset = 0;
    bool m_rootMissingWarned = false;
    bool m_inboxLookWarned = false;
    QMutex m_deliveryLock;
    std::atomic<std::thread::id> m_deliveringThread{};
};

}  // namespace

Win32Error PowerNotifications::registerSuspendResume(Callback callback, void *context, quint64 *registration)
{
    if (!callback || !registration) {
        setLastError(ErrorInvalidParameter);
        return ErrorInvalidParameter;
    }
    const QString root = Host::instance().hostRoot();
    if (const auto code = Faults(root).take(QStringLiteral("power"), QStringLiteral("registerSuspendResume"))) {
        setLastError(Win32Error(*code));
        return Win32Error(*code);
    }
    PowerHub::instance().add(callback, context, registration);
    // Only the tests read the journal; appendLine warns of an entry it could not add.
    static_cast<void>(Journal(root).append(QStringLiteral("power"),
                                           QJsonObject{{QStringLiteral("action"), QStringLiteral("register")}}));
    return ErrorSuccess;
}

Win32Error PowerNotifications::unregisterSuspendResume(quint64 registration)
{
    if (!PowerHub::instance().remove(registration)) {
        setLastError(ErrorInvalidHandle);
        return ErrorInvalidHandle;
    }
    // Only the tests read the journal; appendLine warns of an entry it could not add.
    static_cast<void>(
        Journal(Host::instance().hostRoot())
            .append(QStringLiteral("power"), QJsonObject{{QStringLiteral("action"), QStringLiteral("unregister")}}));
    return ErrorSuccess;
}

bool PowerNotifications::post(const QString &hostRoot, quint32 eventType)
{
    return Journal::appendLine(hostRoot, inboxPath(), QJsonObject{{QStringLiteral("event"), qint64(eventType)}},
                               QStringLiteral("power inbox"));
}

QString PowerNotifications::inboxPath()
{
    return QStringLiteral("inbox/power.jsonl");
}

int PowerNotifications::registrationCount()
{
    return PowerHub::instance().count();
}

}  // namespace vplat
