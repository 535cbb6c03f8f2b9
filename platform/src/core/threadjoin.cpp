#include "vplat/threadjoin.h"

#include <QThread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vplat {

void traceThreadEnd(QThread *thread)
{
#if defined(__SANITIZE_THREAD__)
    // Emitted on the ending thread itself, after run() has returned. The slot captures
    // nothing: the connection is freed by whoever deletes the thread object, through Qt's
    // own locks, which ThreadSanitizer does not see.
    QObject::connect(thread, &QThread::finished, thread, [] { __tsan_release(QThread::currentThread()); },
                     Qt::DirectConnection);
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
