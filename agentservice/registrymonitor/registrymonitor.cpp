#include "registrymonitor/registrymonitor.h"

#include "baseagentmodule/agentmodule.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/registry.h"
#include "vplat/threadjoin.h"
#include "vplat/wait.h"

#include <QtDebug>

#include <exception>

namespace {

// Closes the handles in order; the first failure ends the closing.
void closeRegistryMonitorKeys(vplat::Registry &registry, QList<vplat::RegKey> &handles)
{
    for (vplat::RegKey &handle : handles) {
        if (registry.closeKey(handle) != vplat::ErrorSuccess) {
            qDebug() << "Error in RegCloseKey " << vplat::lastError();
            break;
        }
    }
    handles.clear();
}

}  // namespace

RegistryMonitor::RegistryMonitor(QObject *parent, QList<QString> keys)
    : QThread(parent)
    , keys(std::move(keys))
{
    qDebug() << "Created registryMonitor";
}

RegistryMonitor::~RegistryMonitor()
{
    qDebug() << "Destroying RegistryMonitor";
    // Destroying a thread that still runs aborts the process.
    if (isRunning())
        stop();
}

bool RegistryMonitor::stop()
{
    qDebug() << "RegistryMonitor will be stopped";
    // An event that is closed or was never made fails the thread's wait at once, which ends
    // the thread as the set does.
    static_cast<void>(m_stopEvent.set());
    vplat::joinThread(this);
    // Cleared once the thread is gone, so a later start waits again; a closed event fails
    // that start's wait at once, as a set one would.
    static_cast<void>(m_stopEvent.reset());
    qDebug() << "RegistryMonitor stopped";
    return true;
}

void RegistryMonitor::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    qDebug() << "RegistryMonitor::run";
    auto *module = qobject_cast<AgentModule *>(parent());
    const vplat::Event goingDown = module ? module->getAgentGoingDownEvent() : vplat::Event();
    try {
        vplat::Event changed = vplat::Event::create(true, false);
        if (!changed.isValid()) {
            qDebug() << "Error in CreateEvent: " << vplat::lastError();
            return;
        }
        vplat::Registry registry = vplat::Host::instance().registry();
        QList<vplat::RegKey> handles;
        for (;;) {
            // Closing the keys of the last pass signals the event; only the changes from now
            // on may wake the wait. The event was made valid above and is closed only below.
            static_cast<void>(changed.reset());
            for (const QString &path : keys) {
                vplat::RegKey key;
                const vplat::Win32Error opened = registry.openKey(vplat::RegRoot::LocalMachine, path,
                                                                  vplat::KeyRead | vplat::KeyWow64_64Key, &key);
                if (opened != vplat::ErrorSuccess) {
                    qDebug() << "Error in RegOpenKeyEx: " << opened;
                    if (key.isValid()) {
                        qDebug() << "SessionInfoKey pointing to registry, closing it.....";
                        registry.closeKey(key);
                    }
                    continue;
                }
                const vplat::Win32Error armed =
                    registry.notifyChangeKeyValue(key, true, vplat::RegNotifyChangeName, changed, true);
                if (armed != vplat::ErrorSuccess) {
                    qDebug() << "Error in RegNotifyChangeKeyValue: " << armed;
                    registry.closeKey(key);
                    continue;
                }
                handles.append(key);
            }
            if (handles.isEmpty()) {
                qDebug() << "cannot access any registry.....exiting";
                break;
            }
            qDebug().nospace() << "RegistryMonitor watching keys: " << handles.size();
            const quint32 woke = vplat::waitForAny({changed, goingDown, m_stopEvent}, vplat::Infinite);
            if (woke != vplat::WaitObject0) {
                qWarning() << "Got close event or wait failed, going to stop RegistryMonitor: " << woke;
                break;
            }
            Q_EMIT registryChangeDetected();
            closeRegistryMonitorKeys(registry, handles);
        }
        changed.close();
        closeRegistryMonitorKeys(registry, handles);
    } catch (const std::exception &) {
        qDebug() << "Caught exception in RegistryMonitor";
    } catch (...) {
        qDebug() << "Caught exception in RegistryMonitor";
    }
}
