#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QtGlobal>

// Records the messages logged while it exists, from every thread (one at a time per
// process).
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
    // Whether a line reads exactly so.
    bool hasLine(const QString &text) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    mutable QMutex m_lock;
    QList<Line> m_lines;
    QtMessageHandler m_previous = nullptr;
};
