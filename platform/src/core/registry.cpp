/*
 * Opens, reads, edits and watches the keys of a registry kept as JSON in registry.json below a
 * host root. A handle carries no registry data, just the root, stored path and access mask it was
 * opened with, so a query reads the file again and notices a key deleted since. Edits run as
 * callbacks inside StateFiles::update() and hand their outcome out through captured variables.
 * Notifications go through one process-wide hub, which subscribes to the file once, compares its
 * content before and after a change and sets the events of the armed keys it touches. An armed
 * notification fires once and must then be armed again.
 */
#include "vplat/registry.h"

#include "core/registrytree.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/hostwatcher.h"
#include "vplat/wait.h"
#include "vplat/statefiles.h"

#include <QDir>
#include <QMutex>
#include <atomic>
#include <mutex>

namespace vplat {

namespace detail {
// What an open handle refers to. The hub recognises a handle by the address of this state, so two
// handles opened on the same path are armed and closed independently.
struct RegKeyState {
    QString hostRoot;
    RegRoot root = RegRoot::LocalMachine;
    QStringList path;   // as stored
    quint32 access = 0;
    // Atomic because dispatch() reads it under the hub's lock while closeKey() sets it without
    // that lock.
    std::atomic<bool> closed{false};

    // For a stored path of Software, X below LocalMachine this gives
    // "HKEY_LOCAL_MACHINE\Software\X"; an empty path gives the root name alone.
    QString fullPath() const
    {
        QStringList parts{Registry::rootName(root)};
        parts << path;
        return parts.join(QLatin1Char('\\'));
    }
};
}  // namespace detail

namespace {

// Makes different spellings of one directory compare equal: "/srv/a/../host" becomes "/srv/host".
// Empty stays empty, since QDir would turn it into the current directory. Symbolic links are not
// resolved.
QString normalRoot(const QString &root)
{
    return root.isEmpty() ? QString() : QDir::cleanPath(QDir(root).absolutePath());
}

// Lets a method record the last error and return the same code in one statement. Success paths do
// not pass through here, so they do not reset the last error.
Win32Error fail(Win32Error code)
{
    setLastError(code);
    return code;
}

// True for a path strictly below prefix, not for prefix itself. The separator test keeps siblings
// out: with prefix "a\b" (3 characters), "a\b\c" has a backslash at index 3 and matches, while
// "a\bc" has a "c" there and does not. The size test comes first so that at() stays in range.
bool isPathPrefix(const QString &prefix, const QString &path)
{
    return path.size() > prefix.size() && path.startsWith(prefix) && path.at(prefix.size()) == QLatin1Char('\\');
}

// The test hook of setNotificationHook(), apart from the hub's own lock so that setting it
// never waits for a dispatch.
QMutex &notificationHookLock()
{
    static QMutex lock;
    return lock;
}

std::function<void(const QString &, const QString &)> &notificationHook()
{
    static std::function<void(const QString &, const QString &)> hook;
    return hook;
}

// The hook runs with its own lock held, and dispatch() calls this under the hub's lock as well. A
// hook must therefore not set the hook, arm a notification or close a key: its thread would wait
// for a lock it already holds.
void callNotificationHook(const QString &watched, const QString &changed)
{
    const QMutexLocker locker(&notificationHookLock());
    if (notificationHook())
        notificationHook()(watched, changed);
}

// The armed notifications of this process. One subscription to registry.json on the
// host watcher turns every change of the file (this process's writes at once, others'
// through inotify) into the events of the arms whose key the change touches.
class NotifyHub {
public:
    static NotifyHub &instance()
    {
        static NotifyHub hub;
        return hub;
    }

    // Adds a one-shot notification for this handle. The event is set by dispatch() when a change
    // touches the key, or by keyClosed() when the handle is closed first.
    void arm(const std::shared_ptr<detail::RegKeyState> &key, bool subtree, quint32 filter, Event event)
    {
        // Subscribing takes the watcher's dispatch lock, which is held while changes are
        // dispatched into this hub: never subscribe while holding the hub's lock.
        std::call_once(m_subscribed, [this] {
            Host::instance().watcher().subscribe(Registry::fileName(), [this](const QJsonObject &before,
                                                                              const QJsonObject &after) {
                dispatch(before, after);
            });
        });
        QMutexLocker locker(&m_lock);
        // One notification per key: arming again replaces the pending one.
        for (int i = m_arms.size() - 1; i >= 0; --i) {
            if (m_arms.at(i).key.lock() == key)
                m_arms.removeAt(i);
        }
        // The path is lower-cased because regtree::diff() reports lower-case paths and touches()
        // compares them exactly.
        m_arms.append(Arm{key, normalRoot(key->hostRoot), key->fullPath().toLower(), subtree, filter, event});
    }

    // Releases whoever waits on the handle's event, since no later change would be reported for a
    // closed key. The loop runs backwards so that removing an entry does not shift those still to
    // be visited.
    void keyClosed(const std::shared_ptr<detail::RegKeyState> &key)
    {
        QMutexLocker locker(&m_lock);
        for (int i = m_arms.size() - 1; i >= 0; --i) {
            if (m_arms.at(i).key.lock() == key) {
                // An armed event that its caller closed fails the caller's waits at once.
                static_cast<void>(m_arms[i].event.set());
                m_arms.removeAt(i);
            }
        }
    }

private:
    struct Arm {
        // Weak, so that a pending notification does not keep the state of a dropped handle alive.
        std::weak_ptr<detail::RegKeyState> key;
        QString hostRoot;
        QString path;
        bool subtree = false;
        quint32 filter = 0;
        Event event;
    };

    // Decides whether one change concerns one arm. The filter is checked first for subkey and
    // value changes, then the location is tested below the switch.
    static bool touches(const Arm &arm, const regtree::Change &change)
    {
        switch (change.kind) {
        case regtree::Change::Removed:
            // A removal counts whatever the filter or subtree flag says, but only for the key
            // itself or one above it: the arguments are swapped compared with the test below.
            // Removing "a\b" fires an arm on "a\b\c"; an arm on "a" hears of it through the
            // Subkeys change of "a" instead.
            return change.path == arm.path || isPathPrefix(change.path, arm.path);
        case regtree::Change::Subkeys:
            if (!(arm.filter & RegNotifyChangeName))
                return false;
            break;
        case regtree::Change::Values:
            if (!(arm.filter & RegNotifyChangeLastSet))
                return false;
            break;
        }
        // An arm on "a\b" without subtree matches changes at "a\b" alone; with subtree it also
        // matches "a\b\c".
        return change.path == arm.path || (arm.subtree && isPathPrefix(arm.path, change.path));
    }

    // Runs from the watcher's callback. Lock order is the watcher's dispatch lock, then the hub's,
    // then the hook's.
    void dispatch(const QJsonObject &before, const QJsonObject &after)
    {
        // The subscription is on the host's own watcher, so a change belongs to this root. Arms of
        // handles with another root are passed over and stay armed.
        const QString root = normalRoot(Host::instance().hostRoot());
        QMutexLocker locker(&m_lock);
        if (m_arms.isEmpty())
            return;
        const QList<regtree::Change> changes = regtree::diff(before, after);
        for (int i = m_arms.size() - 1; i >= 0; --i) {
            const Arm &arm = m_arms.at(i);
            const std::shared_ptr<detail::RegKeyState> key = arm.key.lock();
            if (!key || key->closed) {
                m_arms.removeAt(i);
                continue;
            }
            if (arm.hostRoot != root)
                continue;
            for (const regtree::Change &change : changes) {
                if (touches(arm, change)) {
                    callNotificationHook(arm.path, change.path);
                    // An armed event that its caller closed fails the caller's waits at once.
                    static_cast<void>(m_arms[i].event.set());
                    // The local arm refers to the list element removed here and must not be used
                    // afterwards; the break leaves the change loop at once. It also keeps one
                    // dispatch from setting the event twice.
                    m_arms.removeAt(i);
                    break;
                }
            }
        }
    }

    std::once_flag m_subscribed;
    // Guards m_arms. It is not taken around the subscription in arm().
    QMutex m_lock;
    QList<Arm> m_arms;
};

}  // namespace

// A handle that was never opened has no state. One whose state was closed through another handle
// sharing it still has a state, hence the second test.
bool RegKey::isValid() const
{
    return m_state && !m_state->closed;
}

Registry::Registry(const QString &root)
    : m_root(root)
{
}

QString Registry::fileName()
{
    return QStringLiteral("registry.json");
}

// Takes the lock that callNotificationHook() holds during the call, so once this returns the
// previous hook is no longer running. An empty function switches the hook off.
void Registry::setNotificationHook(const std::function<void(const QString &, const QString &)> &hook)
{
    const QMutexLocker locker(&notificationHookLock());
    notificationHook() = hook;
}

// These names are also the top-level members of registry.json, looked up with exact case, so
// changing one would hide the keys stored below it.
QString Registry::rootName(RegRoot root)
{
    switch (root) {
    case RegRoot::LocalMachine:
        return QStringLiteral("HKEY_LOCAL_MACHINE");
    case RegRoot::Users:
        return QStringLiteral("HKEY_USERS");
    case RegRoot::ClassesRoot:
        return QStringLiteral("HKEY_CLASSES_ROOT");
    case RegRoot::CurrentUser:
        return QStringLiteral("HKEY_CURRENT_USER");
    }
    return {};
}

// "HKLM/Software/X" gives LocalMachine and "Software\X"; a root name alone gives an empty subKey.
// Either output may be null, and both are left untouched when the root is not recognised.
bool Registry::parsePath(const QString &path, RegRoot *root, QString *subKey)
{
    QStringList parts = regtree::splitPath(path);
    RegRoot parsed{};
    if (parts.isEmpty() || !regtree::parseRootName(parts.takeFirst(), &parsed))
        return false;
    if (root)
        *root = parsed;
    if (subKey)
        *subKey = parts.join(QLatin1Char('\\'));
    return true;
}

// The empty stored path makes handOut() look the key up in the file.
Win32Error Registry::openKey(RegRoot root, const QString &subKey, quint32 access, RegKey *key) const
{
    if (!key)
        return fail(ErrorInvalidParameter);
    return handOut(root, regtree::splitPath(subKey), {}, access, key);
}

// Common last step of opening and creating: checks for an injected fault, resolves the stored
// names if the caller has none, then fills the handle. On failure *key keeps what it held before.
// A fault set for "openKey" therefore applies to createKey() too.
Win32Error Registry::handOut(RegRoot root, const QStringList &path, QStringList stored, quint32 access,
                             RegKey *key) const
{
    QStringList fullPath{rootName(root)};
    fullPath << path;
    if (const auto code = Faults(m_root).take(QStringLiteral("registry"), QStringLiteral("openKey"),
                                              {{QStringLiteral("path"), fullPath.join(QLatin1Char('\\'))},
                                               {QStringLiteral("access"), access}}))
        return fail(Win32Error(*code));
    // A non-empty stored path comes from createKey() and is taken as it is, without a second look
    // at the file. For a root key the path is empty and the lookup succeeds even if the file has
    // no such root yet.
    if (stored.isEmpty() && !regtree::findKey(StateFiles(m_root).read(fileName()), root, path, &stored))
        return fail(ErrorFileNotFound);
    auto state = std::make_shared<detail::RegKeyState>();
    state->hostRoot = m_root;
    state->root = root;
    state->path = stored;
    state->access = access;
    key->m_state = std::move(state);
    return ErrorSuccess;
}

// The parent's access mask plays no part; the new handle gets the access asked for here. An empty
// subKey opens the parent's key again as a separate handle.
Win32Error Registry::openKey(const RegKey &parent, const QString &subKey, quint32 access, RegKey *key) const
{
    if (!parent.isValid())
        return fail(ErrorInvalidHandle);
    QStringList path = parent.m_state->path;
    path << regtree::splitPath(subKey);
    return openKey(parent.m_state->root, path.join(QLatin1Char('\\')), access, key);
}

Win32Error Registry::createKey(RegRoot root, const QString &subKey, quint32 access, RegKey *key)
{
    if (!key)
        return fail(ErrorInvalidParameter);
    const QStringList path = regtree::splitPath(subKey);
    // The key's stored names, found under the lock of the write that made it (or found it):
    // another writer may delete it the moment the lock is let go, and the handle is still the
    // one of the key this call made, as the system's create hands it out in the same step.
    // Its reads then find it deleted.
    QStringList stored;
    const bool written = StateFiles(m_root).update(fileName(), [&](QJsonObject &file) {
        // The key already exists: its stored names are filled in, and returning false leaves the
        // file unchanged.
        if (regtree::findKey(file, root, path, &stored))
            return false;
        // The inner edit changes nothing; returning true makes editKey() keep the missing keys it
        // added along the path.
        const bool edited = regtree::editKey(file, root, path, true, [](QJsonObject &) { return true; });
        // Looked up again because existing parents keep their spelling: creating "software\New"
        // below a stored "Software" yields Software, New.
        if (edited && !regtree::findKey(file, root, path, &stored))
            stored.clear();
        return edited;
    });
    if (!written)
        return fail(ErrorAccessDenied);
    return handOut(root, path, stored, access, key);
}

Win32Error Registry::closeKey(RegKey &key)
{
    if (!key.isValid())
        return fail(ErrorInvalidHandle);
    // Marked closed before the hub is told, and the state is released last because keyClosed()
    // needs its address to find the arm. Other handles sharing this state become invalid as well.
    key.m_state->closed = true;
    NotifyHub::instance().keyClosed(key.m_state);
    key.m_state.reset();
    return ErrorSuccess;
}

// The index counts through the names sorted without case, read afresh at each call. Deleting while
// counting up skips keys: with a, b, c, deleting index 0 moves c to index 1, so b is missed. Count
// down instead. A null name just tests whether the index exists.
Win32Error Registry::enumKey(const RegKey &key, quint32 index, QString *name) const
{
    if (!key.isValid())
        return fail(ErrorInvalidHandle);
    if (!(key.m_state->access & KeyEnumerateSubKeys))
        return fail(ErrorAccessDenied);
    const auto node =
        regtree::findKey(StateFiles(m_root).read(fileName()), key.m_state->root, key.m_state->path);
    if (!node)
        return fail(ErrorKeyDeleted);
    const QStringList names = regtree::subkeyNames(*node);
    if (index >= quint32(names.size()))
        return fail(ErrorNoMoreItems);
    if (name)
        *name = names.at(int(index));
    return ErrorSuccess;
}

// Deletes a key that has no subkeys. A root key is refused, as is a key with subkeys; deleteTree()
// takes those.
Win32Error Registry::deleteKey(RegRoot root, const QString &subKey)
{
    QStringList path = regtree::splitPath(subKey);
    QStringList fullPath{rootName(root)};
    fullPath << path;
    if (const auto code = Faults(m_root).take(QStringLiteral("registry"), QStringLiteral("deleteKey"),
                                              {{QStringLiteral("path"), fullPath.join(QLatin1Char('\\'))}}))
        return fail(Win32Error(*code));
    if (path.isEmpty())
        return fail(ErrorAccessDenied);
    const QString child = path.takeLast();
    Win32Error result = ErrorSuccess;
    // Checking for subkeys and removing the key happen in one update, on the same content. The
    // reason for a refusal leaves through result, because the callback can return just true or
    // false.
    const bool updated = StateFiles(m_root).update(fileName(), [&](QJsonObject &file) {
        const auto parent = regtree::findKey(file, root, path);
        const auto stored = parent ? regtree::findName(parent->value(QLatin1String("keys")).toObject(), child)
                                   : std::nullopt;
        if (!stored) {
            result = ErrorFileNotFound;
            return false;
        }
        // Dereferenced below without a check: stored was found in this same object a moment ago,
        // so the lookup cannot miss.
        const auto node = regtree::findKey(file, root, QStringList(path) << *stored);
        if (!regtree::subkeyNames(*node).isEmpty()) {
            result = ErrorAccessDenied;
            return false;
        }
        return regtree::editKey(file, root, path, false,
                                [&](QJsonObject &node) { return regtree::removeSubkey(node, child); });
    });
    if (!updated)
        return fail(ErrorAccessDenied);
    return result == ErrorSuccess ? ErrorSuccess : fail(result);
}

// An empty subKey leaves the parent's own path, so the parent key itself is deleted, under the
// same rules as above.
Win32Error Registry::deleteKey(const RegKey &parent, const QString &subKey)
{
    if (!parent.isValid())
        return fail(ErrorInvalidHandle);
    QStringList path = parent.m_state->path;
    path << regtree::splitPath(subKey);
    return deleteKey(parent.m_state->root, path.join(QLatin1Char('\\')));
}

// Subkeys are nested inside their parent's node, so removing one member of the parent drops the
// whole branch. A root key is refused.
Win32Error Registry::deleteTree(RegRoot root, const QString &subKey)
{
    QStringList path = regtree::splitPath(subKey);
    if (path.isEmpty())
        return fail(ErrorAccessDenied);
    const QString child = path.takeLast();
    bool found = false;
    if (!StateFiles(m_root).update(fileName(), [&](QJsonObject &file) {
            found = regtree::editKey(file, root, path, false,
                                     [&](QJsonObject &node) { return regtree::removeSubkey(node, child); });
            return found;
        }))
        return fail(lastError());
    return found ? ErrorSuccess : fail(ErrorFileNotFound);
}

// An empty name asks for the unnamed value. A null value pointer turns the call into a test for
// existence. ErrorFileNotFound means the value is missing, ErrorKeyDeleted that the key went away
// after the handle was opened.
Win32Error Registry::queryValue(const RegKey &key, const QString &name, RegValue *value) const
{
    if (!key.isValid())
        return fail(ErrorInvalidHandle);
    if (!(key.m_state->access & KeyQueryValue))
        return fail(ErrorAccessDenied);
    const auto node =
        regtree::findKey(StateFiles(m_root).read(fileName()), key.m_state->root, key.m_state->path);
    if (!node)
        return fail(ErrorKeyDeleted);
    const std::optional<RegValue> found = regtree::findValue(*node, name);
    if (!found)
        return fail(ErrorFileNotFound);
    if (value)
        *value = *found;
    return ErrorSuccess;
}

// The path is edited without creating missing keys, so writing through a handle whose key was
// deleted reports ErrorKeyDeleted and does not bring the key back.
Win32Error Registry::setValue(const RegKey &key, const QString &name, const RegValue &value)
{
    if (!key.isValid())
        return fail(ErrorInvalidHandle);
    if (!(key.m_state->access & KeySetValue))
        return fail(ErrorAccessDenied);
    bool found = false;
    if (!StateFiles(m_root).update(fileName(), [&](QJsonObject &file) {
            found = regtree::editKey(file, key.m_state->root, key.m_state->path, false, [&](QJsonObject &node) {
                regtree::putValue(node, name, value);
                return true;
            });
            return found;
        }))
        return fail(lastError());
    return found ? ErrorSuccess : fail(ErrorKeyDeleted);
}

Win32Error Registry::deleteValue(const RegKey &key, const QString &name)
{
    if (!key.isValid())
        return fail(ErrorInvalidHandle);
    if (!(key.m_state->access & KeySetValue))
        return fail(ErrorAccessDenied);
    Win32Error result = ErrorSuccess;
    if (!StateFiles(m_root).update(fileName(), [&](QJsonObject &file) {
            // Checked separately because editKey() returns false both for a missing key and for a
            // missing value, and the two have different error codes.
            if (!regtree::findKey(file, key.m_state->root, key.m_state->path)) {
                result = ErrorKeyDeleted;
                return false;
            }
            const bool removed = regtree::editKey(file, key.m_state->root, key.m_state->path, false,
                                                  [&](QJsonObject &node) { return regtree::removeValue(node, name); });
            if (!removed)
                result = ErrorFileNotFound;
            return removed;
        }))
        return fail(lastError());
    return result == ErrorSuccess ? ErrorSuccess : fail(result);
}

// Arms the event, or without asynchronous blocks until a change touches the key or the handle is
// closed elsewhere.
Win32Error Registry::notifyChangeKeyValue(const RegKey &key, bool watchSubtree, quint32 filter, Event event,
                                          bool asynchronous)
{
    if (!key.isValid())
        return fail(ErrorInvalidHandle);
    if (!(key.m_state->access & KeyNotify))
        return fail(ErrorAccessDenied);
    // Only the lowest four bits are accepted: 0x5 passes, 0x10 fails, and so does an empty filter.
    // An event is required just for the asynchronous form.
    if (filter == 0 || (filter & ~0xFu) != 0 || (asynchronous && !event.isValid()))
        return fail(ErrorInvalidParameter);
    if (!regtree::findKey(StateFiles(m_root).read(fileName()), key.m_state->root, key.m_state->path))
        return fail(ErrorKeyDeleted);
    // The blocking form waits on an event of its own and ignores the one passed in.
    if (!asynchronous)
        event = Event::create(true, false);
    // The caller's event, checked above; a closed one fails its waits at once.
    static_cast<void>(event.reset());
    // Armed after the reset: the other way round, a change arriving in between would set the event
    // and the reset would erase it.
    NotifyHub::instance().arm(key.m_state, watchSubtree, filter, event);
    if (!asynchronous)
        waitForOne(event, Infinite);
    return ErrorSuccess;
}

}  // namespace vplat
