#pragma once

#include "modulefixture.h"

#include "calendermanager/o1calendermanager.h"
#include "calendermanager/o1idlesessionmonitor.h"
#include "powersavingmanager/powersavingmanager.h"
#include "rdsessions/rdsessionsmanager.h"
#include "timelimit/timelimitmanager.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMetaMethod>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

// One session as the tracker would list it, its times that many seconds before the clock's
// now (-1: the time text "0").
struct SessionRow {
    QString id;
    QString state;
    qint64 logonAgo = -1;
    qint64 disconnectAgo = -1;
    qint64 idleAgo = -1;
};

// Lists the rows a test sets, fresh records at every call, from any thread.
class RowsSessionsManager : public RDSessionsManager {
    Q_OBJECT

public:
    using RDSessionsManager::RDSessionsManager;
    using QObject::receivers;

    QList<O1SessionInfo *> getRDPSessionsList() override;
    void setRows(const QList<SessionRow> &rows);
    int listCalls() const;

private:
    mutable QMutex m_lock;
    QList<SessionRow> m_rows;
    int m_listCalls = 0;
};

// A power-saving manager that says which sessions it warned.
class WarnedPowerSaving : public PowerSavingManager {
    Q_OBJECT

public:
    using PowerSavingManager::PowerSavingManager;
    bool isIdleShownConnection(const int &sessionID) override { return warned.contains(sessionID); }
    QSet<int> warned;
};

class LimitsModule : public TestModule {
    Q_OBJECT

public:
    using AgentModule::m_agentGoingDownEvent;
    using QObject::receivers;
    using VMAgentModule::m_fileMonitorDownEvent;
    using AgentModule::m_maintenanceManager;
    using AgentModule::m_serviceEndpoints;
    using AgentModule::m_webSocketManager;
    using VMAgentModule::connectChannelRequests;
    using VMAgentModule::createCalenderManager;
    using VMAgentModule::m_powerSavingManager;
    using VMAgentModule::m_rdSessionsManager;
    using VMAgentModule::m_vmOverrideSettings;
    using VMAgentModule::stopSessionPolicyManagers;
    using TestModule::TestModule;
};

// A module on a simulated host whose tracker lists the rows a test sets, and a manual
// clock at a fixed Wednesday noon UTC; the process's time zone is UTC.
class LimitsHarness {
public:
    LimitsHarness();
    ~LimitsHarness();

    bool isValid() const { return m_valid; }
    ModuleHost &host() { return *m_host; }
    LimitsModule &module() { return *m_module; }
    RowsSessionsManager &rows() { return *m_rows; }
    // The module ends and another starts at the clock's now on the same data tree, as the
    // service's next start would; references to the old module and its rows go stale.
    void restartModule();
    // The module takes its override values from a file of these bytes, written in the
    // host's own folder rather than at the module's path: that is the folder of the test
    // programs, where every module that starts in a test running beside this one reads it.
    bool applyOverride(const QByteArray &bytes);

    static QDateTime noon();   // 2026-12-09 12:00 UTC, a Wednesday

private:
    void startModule();
    void endModule();

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<LimitsModule> m_module;
    RowsSessionsManager *m_rows = nullptr;
    bool m_valid = false;
};

// Session action requests as "id|title|message|timeout|action|audit", in emission order.
class ActionRecorder : public QObject {
    Q_OBJECT

public:
    template <typename Manager>
    explicit ActionRecorder(Manager *manager)
    {
        connect(manager, &Manager::takeSessionActionHandler, this, &ActionRecorder::record);
    }
    QStringList texts;

private:
    void record(int sessionID, const QString &title, const QString &message, int timeout, SessionAction action,
                bool auditEvent);
};

// The monitor's reports as "idle N", "disconnected N", "active N", in emission order.
class MonitorRecorder : public QObject {
    Q_OBJECT

public:
    explicit MonitorRecorder(O1IdleSessionMonitor *monitor);
    QStringList take();

private:
    void add(const QString &text);
    mutable QMutex m_lock;
    QStringList m_texts;
};

// How many links a signal of the object has; the object's class makes receivers() public.
template <typename Object, typename Signal>
int linkCount(const Object &object, Signal signal)
{
    const QByteArray signature = '2' + QMetaMethod::fromSignal(signal).methodSignature();
    return object.receivers(signature.constData());
}

// The process's local zone for tests of clock times.
void useUtcLocalTime();

// The pause/resume settings store's value of the key, and values written into it.
QString storeValue(const QString &key);
void storeValues(const QMap<QString, QString> &values);
