/*
 * Follows one registry key of a user's session and signals that redirected drives are to be hidden
 * when the key opens and again at each change below it. The thread passes through up to three
 * stages: a delay for a new session, repeated attempts to open the key, and an open-ended wait for
 * changes. The module's two events can end each of these waits. The monitor hides nothing itself;
 * it only emits the session id and sid.
 */
#include "filemonitor/redirecteddrivemonitor.h"

#include "vmagentmodule.h"

#include "o1log.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/registry.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"
#include "vplat/wait.h"

#include <QtDebug>

RedirectedDriveMonitor::RedirectedDriveMonitor(QObject *parent, int sessionID, QString sid, bool isNewSession)
    : QThread(parent)
    , m_sessionID(sessionID)
    , m_sid(std::move(sid))
    , m_isNewSession(isNewSession)
{
    logDebug(0).noquote() << "Created RedirectedDriveMonitor for session: " << m_sessionID
                          << " with registry sid: " << m_sid
                          << " isNewSession: " << (m_isNewSession ? "true" : "false");
}

RedirectedDriveMonitor::~RedirectedDriveMonitor()
{
    logDebug(0) << "Destroying RedirectedDriveMonitor for session: " << m_sessionID;
}

bool RedirectedDriveMonitor::stop()
{
    // Neither event is set here, so one of them has to be set beforehand or the join goes on
    // waiting.
    logDebug(0) << "RedirectedDriveMonitor will be stopped";
    // Joined even when the thread ended by itself: the join orders its last work before
    // whatever the owner does next.
    vplat::joinThread(this);
    logDebug(0) << "RedirectedDriveMonitor stopped";
    return true;
}

void RedirectedDriveMonitor::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    try {
        watch();
    } catch (...) {
        qWarning() << "Caught exception in RedirectedDriveMonitor";
    }
}

void RedirectedDriveMonitor::watch()
{
    logDebug(0) << "RedirectedDriveMonitor::run";
    vplat::Event stopEvent;
    vplat::Event goingDown;
    if (auto *module = qobject_cast<VMAgentModule *>(parent())) {
        stopEvent = module->fileMonitorDownEvent();
        goingDown = module->getAgentGoingDownEvent();
    }
    if (m_isNewSession) {
        // Here the time-out is the normal way on, although it is logged as a warning. Any other
        // result, a failed wait included, ends the thread before the key is touched.
        const quint32 result = vplat::waitForAny({stopEvent, goingDown}, vplat::scaledMs(NewSessionWaitMs));
        if (result != vplat::WaitTimeout) {
            qWarning() << "Got close event, going to stop RedirectedDriveMonitor: " << result;
            return;
        }
        qWarning() << "Timeout for wait occured for new sesssion drive monitor start";
    }
    // For session 3 the part after SessionInfo is "3\MyComputer\Namespace", below the user's own
    // branch of the Users root.
    const QString path = m_sid + QStringLiteral("\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo\\")
                         + QString::number(m_sessionID) + QStringLiteral("\\MyComputer\\Namespace");
    logDebug(0).noquote() << "Registry path: " << path;
    vplat::Event changed = vplat::Event::create(true, false);
    if (!changed.isValid()) {
        qWarning() << "Error in CreateEvent: " << vplat::lastError();
        return;
    }

    vplat::Registry registry = vplat::Host::instance().registry();
    vplat::RegKey key;
    // The retry delay applies only until the key opens; from then on the wait has no time limit.
    int timeoutMs = vplat::scaledMs(OpenRetryMs);
    int failures = 0;
    bool armed = false;
    for (;;) {
        if (!key.isValid()) {
            // Asks for the 64-bit view of the registry whatever the bitness of this process.
            const vplat::Win32Error code = registry.openKey(vplat::RegRoot::Users, path,
                                                            vplat::KeyRead | vplat::KeyWow64_64Key, &key);
            if (code != vplat::ErrorSuccess) {
                ++failures;
                logDebug(0) << "Error in RegOpenKeyEx: " << code
                            << " retry will be attempted after(seconds):" << OpenRetryMs / 1000;
                if (failures >= OpenFailuresBeforeHiding) {
                    // Counting starts again, so while the key stays missing the signal is repeated
                    // after each further OpenFailuresBeforeHiding failures.
                    failures = 0;
                    logDebug(0) << "Error in RegOpenKeyEx: " << code
                                << " retry limit reached, try hiding drives anyways";
                    Q_EMIT hideRedirectedDriveForSession(m_sessionID, m_sid);
                }
            } else {
                logDebug(0) << "Success in RegOpenKeyEx";
                // Covers the drives already present, since the notification tells only of later
                // changes.
                Q_EMIT hideRedirectedDriveForSession(m_sessionID, m_sid);
                timeoutMs = vplat::Infinite;
            }
        }
        if (key.isValid() && !armed) {
            const vplat::Win32Error code =
                registry.notifyChangeKeyValue(key, true, vplat::RegNotifyChangeName, changed, true);
            if (code != vplat::ErrorSuccess) {
                qWarning() << "Error in RegNotifyChangeKeyValue: " << code;
                // Unlike a failed open, a failed registration is not retried: the thread ends
                // here.
                registry.closeKey(key);
                changed.close();
                return;
            }
            armed = true;
            logDebug(0) << "Waiting for a change in the specified key...";
        }
        // Until the key is open nothing is registered on the change event, so this wait serves as
        // the retry delay, which a stop can still cut short.
        const quint32 result = vplat::waitForAny({changed, stopEvent, goingDown}, timeoutMs);
        if (result == vplat::WaitTimeout) {
            logDebug(0) << "Timout for retry RedirectedDriveMonitor";
            continue;
        }
        if (result == vplat::WaitObject0) {
            logDebug(0) << "Registry change event received for redirected drive";
            Q_EMIT hideRedirectedDriveForSession(m_sessionID, m_sid);
            // Makes the next round register again on the same key, which stays open.
            armed = false;
            continue;
        }
        qWarning() << "Got close event or wait failed, going to stop RedirectedDriveMonitor: " << result;
        // A stop during the retries arrives with no open key, so there may be nothing to close.
        if (key.isValid() && registry.closeKey(key) != vplat::ErrorSuccess)
            qWarning() << "Error in RegCloseKey " << vplat::lastError();
        changed.close();
        return;
    }
}
