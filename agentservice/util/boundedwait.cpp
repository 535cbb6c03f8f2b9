/*
 * Waits in a nested event loop with a single-shot timer as the upper limit, and a flag records
 * whether the timer ended the wait.
 */
#include "util/boundedwait.h"

#include "vplat/timescale.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

bool execWithinBound(QEventLoop &loop, int boundMs)
{
    bool timedOut = false;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    // Quitting this way leaves the flag false, so shutdown does not count as a timeout.
    if (QCoreApplication::instance())
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
    bound.start(vplat::scaledMs(boundMs));
    loop.exec();
    return timedOut;
}
