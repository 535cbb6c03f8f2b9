/*
 * Dates state saved for a restart and judges that date at the next start: stamp writes the save
 * time, startOf supplies the start to compare with, and isFresh turns the difference into a yes or
 * no.
 */
#include "util/handoverstamp.h"

#include "o1settingsstore.h"
#include "vmagentmodule.h"

#include "vplat/clock.h"

#include <QtDebug>

qint64 HandOverStamp::startOf(const VMAgentModule *module)
{
    return module ? module->startedAtMs() : vplat::Clock::currentMSecsSinceEpoch();
}

void HandOverStamp::stamp(O1SettingsStore &store, const QString &key)
{
    store.setValue(key, QString::number(vplat::Clock::currentMSecsSinceEpoch()));
}

bool HandOverStamp::isFresh(O1SettingsStore &store, const QString &key, qint64 startMs, const char *what)
{
    bool ok = false;
    const qint64 savedMs = store.getValue(key, QString()).toLongLong(&ok);
    if (!ok) {
        qWarning() << "Saved" << what << "carries no save time, it is ignored";
        return false;
    }
    // Positive when saved before the start: 540 s gives 540000 and is taken, 660 s is refused; a
    // date 30 s after the start gives -30000 and is still taken, 90 s is not.
    const qint64 age = startMs - savedMs;
    if (age > kMaxAgeMs) {
        qWarning() << "Saved" << what << "is" << age / 1000
                   << "seconds old at this start, not from the restart that started it, it is ignored";
        return false;
    }
    if (age < -kClockBackToleranceMs) {
        qWarning() << "Saved" << what << "is dated" << -age / 1000
                   << "seconds after this start, not from the restart that started it, it is ignored";
        return false;
    }
    return true;
}
