#include "vplat/threadjoin.h"

#include <QThread>

#if defined(__SANITIZE_THREAD__)
#include <QThreadStorage>

#include <sanitizer/tsan_interface.h>
#endif

namespace vplat {

#if defined(__SANITIZE_THREAD__)
namespace {

// Qt deletes a thread's storage after the objects its finished() handed to deleteLater, so
// a release from here comes after their destructors too.
struct EndRelease {
    explicit EndRelease(QThread *thread)
        : thread(thread)
    {
    }
    ~EndRelease() { __tsan_release(thread); }
    QThread *thread;
};

QThreadStorage<EndRelease *> &endReleases()
{
    static QThreadStorage<EndRelease *> storage;
    return storage;
}

}  // namespace
#endif

void traceThreadEnd(QThread *thread)
{
#if defined(__SANITIZE_THREAD__)
    // Emitted on the ending thread itself, after run() has returned; the release waits for
    // the thread's deferred deletions (a worker deleted by finished()). The slot captures
    // nothing: the connection is freed by whoever deletes the thread object, through Qt's
    // own locks, which ThreadSanitizer does not see.
    QObject::connect(
        thread, &QThread::finished, thread,
        [] { endReleases().setLocalData(new EndRelease(QThread::currentThread())); }, Qt::DirectConnection);
#else
    Q_UNUSED(thread);
#endif
}

ThreadEndTrace::~ThreadEndTrace()
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(m_thread);
#endif
}

void traceBeforeChildStart()
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(QThread::currentThread());
#endif
}

bool joinThread(QThread *thread, QDeadlineTimer deadline)
{
    if (!thread->wait(deadline))
        return false;
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(thread);
#endif
    return true;
}

}  // namespace vplat
