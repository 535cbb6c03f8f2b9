#pragma once

#include <QList>
#include <functional>
#include <QString>
#include <QtGlobal>

// Records every message logged while it lives (and hands nothing on), so a test can
// check what was logged and that no secret was.
class LogCapture {
public:
    struct Entry {
        QtMsgType type;
        QString category;
        QString text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Entry> entries() const;
    QString allText() const;
    bool contains(QtMsgType type, const QString &text) const;   // exact message
    void clear();

    // Runs a call of the crypto library that must fail and returns the message of its
    // failure (the last one logged; with the source part when asked), or "<no failure>".
    static QString failureOf(const std::function<void()> &call, bool withSource = false);

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);
    QtMessageHandler m_previous = nullptr;
};
