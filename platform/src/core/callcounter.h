#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

namespace vplat {

// How often each operation of a facility was called in this process, for tests that tell
// how often a component reached the facility. Any thread.
class CallCounter {
public:
    void count(const char *operation)
    {
        const QMutexLocker locker(&m_lock);
        ++m_counts[QLatin1String(operation)];
    }
    quint64 value(const QString &operation) const
    {
        const QMutexLocker locker(&m_lock);
        return m_counts.value(operation);
    }
    void reset()
    {
        const QMutexLocker locker(&m_lock);
        m_counts.clear();
    }

private:
    mutable QMutex m_lock;
    QHash<QString, quint64> m_counts;
};

}  // namespace vplat
