/*
 * Keeps named events as JSON state files in the events folder of the host root, so whoever uses
 * the same root sees the same event. create writes the unset state, open gives a handle once the
 * file exists, and the handle's set writes the state again as set. waitSet re-reads the file
 * whenever a change is reported or a time slice ends. Waiting leaves the event set; here only
 * create writes it back to unset.
 */
#include "vplat/namedevents.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/faults.h"
#include "vplat/hostwatcher.h"
#include "vplat/statefiles.h"
#include "vplat/wait.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

namespace vplat {

namespace {

const QString kSet = QStringLiteral("set");
const QString kName = QStringLiteral("name");

QString root()
{
    return Host::instance().hostRoot();
}

bool writeState(const QString &hostRoot, const QString &name, bool set)
{
    return StateFiles(hostRoot).update(NamedEvents::fileName(name), [&](QJsonObject &state) {
        state.insert(kName, name);
        state.insert(kSet, set);
        return true;
    });
}

}  // namespace

NamedEvent::NamedEvent(const QString &root, const QString &name)
    : m_root(root)
    , m_name(name)
{
}

bool NamedEvent::set()
{
    if (!isValid()) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    // A handle keeps the event alive on Windows; here the creator may have removed the
    // file meanwhile, so setting recreates it, as setting a still-open event would.
    return writeState(m_root, m_name, true);
}

// Empties this handle only: the file and its state stay for others until NamedEvents::remove.
void NamedEvent::close()
{
    m_root.clear();
    m_name.clear();
}

QString NamedEvents::fileName(const QString &name)
{
    // Encoding keeps separators out of the file name, so "a/b" becomes "a%2Fb" and stays one file
    // in events/. The second argument has "~" encoded too, which would otherwise pass as it is.
    // The result is plain ASCII, so Latin-1 loses nothing.
    const QByteArray encoded = name.toUtf8().toPercentEncoding(QByteArray(), QByteArray("~"));
    return QStringLiteral("events/") + QString::fromLatin1(encoded);
}

bool NamedEvents::create(const QString &name)
{
    const QString hostRoot = root();
    if (hostRoot.isEmpty() || name.isEmpty()) {
        setLastError(hostRoot.isEmpty() ? ErrorPathNotFound : ErrorInvalidParameter);
        return false;
    }
    // An event that already exists under this name goes back to unset.
    return writeState(hostRoot, name, false);
}

bool NamedEvents::remove(const QString &name)
{
    const QString hostRoot = root();
    if (hostRoot.isEmpty())
        return false;
    return QFile::remove(StateFiles(hostRoot).filePath(fileName(name)));
}

bool NamedEvents::exists(const QString &name) const
{
    const QString hostRoot = root();
    return !hostRoot.isEmpty() && QFileInfo::exists(StateFiles(hostRoot).filePath(fileName(name)));
}

bool NamedEvents::isSet(const QString &name) const
{
    const QString hostRoot = root();
    if (hostRoot.isEmpty())
        return false;
    // A state without the key, or with a value that is not a boolean, counts as unset.
    return StateFiles(hostRoot).read(fileName(name)).value(kSet).toBool();
}

bool NamedEvents::waitSet(const QString &name, int timeoutMs) const
{
    if (isSet(name))
        return true;
    Event changed = Event::create(false, false);
    HostWatcher &watcher = Host::instance().watcher();
    // The wait's own event, which nothing closes: it takes every set.
    const int id = watcher.listen(QStringLiteral("events/"),
                                  [changed](const QString &) mutable { static_cast<void>(changed.set()); });
    // A negative timeout waits without limit; zero has expired at once, so only the checks outside
    // the loop count.
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    // Checked again now that the listener is in place: a set between the first check and listen()
    // would have been reported to nobody.
    bool result = isSet(name);
    while (!result && !deadline.hasExpired()) {
        // A change notification wakes the wait at once; the bounded slice only guards
        // against a host whose file watch is unavailable.
        const qint64 left = deadline.isForever() ? 500 : qMin<qint64>(deadline.remainingTime(), 500);
        // The outcome is ignored because the file decides: changes of other events in the folder
        // wake this wait too. With 1200 ms and no change the slices are about 500, 500 and 200.
        waitForOne(changed, int(left));
        result = isSet(name);
    }
    watcher.remove(id);
    return result;
}

NamedEvent NamedEvents::open(const QString &name) const
{
    const QString hostRoot = root();
    // Taken before the checks below, so a planned fault is reported even for an event that does
    // not exist.
    if (const auto code = Host::instance().faults().take(QStringLiteral("namedEvents"), QStringLiteral("open"),
                                                         {{QStringLiteral("name"), name}})) {
        setLastError(Win32Error(*code));
        return {};
    }
    if (hostRoot.isEmpty() || name.isEmpty() || !exists(name)) {
        setLastError(ErrorFileNotFound);
        return {};
    }
    return NamedEvent(hostRoot, name);
}

NamedEvents &Host::namedEvents()
{
    // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
    static NamedEvents *events = new NamedEvents;
    return *events;
}

}  // namespace vplat
