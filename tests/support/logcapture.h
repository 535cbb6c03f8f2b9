#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>

// Records every message logged while it lives, from every thread, and hands nothing on,
// so a test can check what was logged and that no secret was. Captures nest: the newest
// one records until it is gone, then the one before it records again (so they must end
// in the reverse order of their start, as scoped objects do).
class LogCapture {
public:
    struct Line {
        QtMsgType type;
        QString category;
        QString text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Line> lines() const;
    // Lines whose text contains the fragment.
    QList<Line> matching(const QString &fragment) const;
    int count(const QString &fragment) const { return int(matching(fragment).size()); }
    bool contains(const QString &fragment) const { return count(fragment) > 0; }
    // Whether a line reads exactly so (and is of the type).
    bool hasLine(const QString &text) const;
    bool hasLine(QtMsgType type, const QString &text) const;
    // Every text, one a line: for failure messages and for looking for secrets.
    QString allText() const;
    void clear();
    // Runs the action once, on the logging thread, as the first line that contains the
    // fragment is logged, before the code that logged it goes on: for a fault that starts
    // between two steps of the code under test. The action must not log.
    void atLine(const QString &fragment, std::function<void()> action);

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QList<Line> m_lines;
    QString m_actionFragment;
    std::function<void()> m_action;
    LogCapture *m_outer = nullptr;
    QtMessageHandler m_previous = nullptr;
};
