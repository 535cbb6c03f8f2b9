#pragma once

#include <QList>
#include <QObject>
#include <QVariant>

#include <type_traits>

// A signal spy for a signal emitted on another thread. QSignalSpy appends to its list on
// the emitting thread, without a lock, while the test reads that list on its own thread;
// this one has every emission queued to the thread that made the spy and records it there,
// so the list is only ever touched by the test's thread. An emission is recorded once the
// test's event loop runs (QTRY_*, QTest::qWaitFor).
class QueuedSignalSpy : public QList<QList<QVariant>> {
public:
    template <typename Sender, typename Signal>
    QueuedSignalSpy(const Sender *sender, Signal signal)
    {
        // A signal's private tag (QThread::finished's QPrivateSignal, an empty class) is not
        // carried by a queued emission: the recorder takes no empty argument, so the
        // connection passes the arguments before the tag only.
        QObject::connect(
            sender, signal, &m_receiver,
            [this](const auto &...arguments)
                -> std::enable_if_t<(!std::is_empty_v<std::decay_t<decltype(arguments)>> && ...)> {
                append(QList<QVariant>{QVariant::fromValue(arguments)...});
            },
            Qt::QueuedConnection);
    }
    QueuedSignalSpy(const QueuedSignalSpy &) = delete;
    QueuedSignalSpy &operator=(const QueuedSignalSpy &) = delete;

private:
    // Destroyed first: an emission still queued is dropped with it.
    QObject m_receiver;
};
