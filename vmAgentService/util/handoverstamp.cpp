#include "util/handoverstamp.h"

#include "o1settingsstore.h"

#include "vplat/clock.h"

#include <QtDebug>

void HandOverStamp::stamp(O1SettingsStore &store, const QString &key)
{
    store.setValue(key, QString::number(vplat::Clock::currentMSecsSinceEpoch()));
}

bool HandOverStamp::isFresh(O1SettingsStore &store, const QString &key, const char *what)
{
    bool ok = false;
    const qint64 savedMs = store.getValue(key, QString()).toLongLong(&ok);
    if (!ok) {
        qWarning() << "Saved" << what << "carries no save time, it is ignored";
        return false;
    }
    const qint64 age = vplat::Clock::currentMSecsSinceEpoch() - savedMs;
    // A save time ahead of now means the wall clock went back since: the state's age is
    // unknown, so it is not taken for the restart's.
    if (age < 0 || age > kMaxAgeMs) {
        qWarning() << "Saved" << what << "is" << age / 1000 << "seconds old, not from the restart that starts now,"
                    << "it is ignored";
        return false;
    }
    return true;
}
