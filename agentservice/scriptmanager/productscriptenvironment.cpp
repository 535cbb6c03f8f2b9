/*
 * Keeps one process-wide token behind a mutex and adds it to a copy of the system environment, so
 * the agent's own environment stays as it is.
 */
#include "scriptmanager/productscriptenvironment.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

// Set on the main thread, read by runners on worker threads (patches, invoke scripts).
QMutex &environmentLock()
{
    static QMutex lock;
    return lock;
}

QString &wvdRegistrationToken()
{
    static QString token;
    return token;
}

}  // namespace

void ProductScriptEnvironment::setWvdRegistrationToken(const QString &token)
{
    if (token.isEmpty())
        return;
    QMutexLocker locker(&environmentLock());
    wvdRegistrationToken() = token;
}

QProcessEnvironment ProductScriptEnvironment::environment()
{
    // Built anew for each call, so a token set later reaches only the scripts started after it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QMutexLocker locker(&environmentLock());
    if (!wvdRegistrationToken().isEmpty())
        environment.insert(QStringLiteral("velmora_wvdtoken"), wvdRegistrationToken());
    return environment;
}

void ProductScriptEnvironment::clear()
{
    QMutexLocker locker(&environmentLock());
    wvdRegistrationToken().clear();
}
