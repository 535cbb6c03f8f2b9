#pragma once

#include <QString>

namespace vplat {

// A named event opened by this process (OpenEventW with modify access). The event itself
// lives in the host root, so the process that created it (an installer, a test, a tool)
// sees it set.
class NamedEvent {
public:
    NamedEvent() = default;
    bool isValid() const { return !m_name.isEmpty(); }
    QString name() const { return m_name; }
    // SetEvent; false + lastError 6 on an invalid or closed handle, or the refusal's code
    // when the event's file did not take it.
    [[nodiscard]] bool set();
    void close();     // CloseHandle

private:
    friend class NamedEvents;
    NamedEvent(const QString &root, const QString &name);
    QString m_root;
    QString m_name;
};

// Cross-process named events, file-backed: <hostRoot>/events/<encoded name>. A file
// means the event exists; its content records whether it is set. Names keep their
// "\" ("Global\installVelmoraAgent"); the file name encodes every character outside
// [A-Za-z0-9._-] as %XX of its UTF-8 bytes.
class NamedEvents {
public:
    // The creator's side (installer stand-in, tests, velmora-hostctl): creates the event
    // not set, or resets an existing one. false + lastError without a host root.
    [[nodiscard]] bool create(const QString &name);
    [[nodiscard]] bool remove(const QString &name);
    bool exists(const QString &name) const;
    bool isSet(const QString &name) const;
    // Waits, without polling, until the event is set (Infinite = -1 waits forever).
    bool waitSet(const QString &name, int timeoutMs) const;

    // OpenEventW stand-in: invalid + lastError 2 when nobody created the event, or when
    // the process has no host root. Fault point: namedEvents/open (match "name").
    NamedEvent open(const QString &name) const;

    static QString fileName(const QString &name);   // "events/<encoded name>"
};

}  // namespace vplat
