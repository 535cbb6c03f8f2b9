/*
 * Runs a LimitsModule on a simulated host with a hand-set clock and a scripted list of sessions,
 * and records what its monitors and actions report. LimitsHarness sets up host, registration,
 * clock and module in that order, and ends the module before the host. Tests describe session
 * times as ages in seconds, which become timestamps at each listing. The rows and the monitor's
 * texts sit behind locks, since other threads may reach them.
 */
#include "limitsfixture.h"

#include "opensslproviders.h"
#include "o1settingsstore.h"
#include "rdsessions/o1sessioninfo.h"
#include "util/o1overridesettings.h"
#include "util/o1path.h"

#include "vplat/clock.h"

#include <QFile>
#include <QMutexLocker>
#include <QTest>

#include <ctime>

namespace {

// Gives epoch milliseconds as text: with the clock at 1000000, an age of 90 s gives "910000". A
// negative age stands for a time that is not set and gives "0".
QString agoText(qint64 seconds)
{
    if (seconds < 0)
        return QStringLiteral("0");
    return QString::number(vplat::Clock::currentMSecsSinceEpoch() - seconds * 1000);
}

}  // namespace

// Makes new records on each call and keeps no pointer to them. Ages are counted from the clock's
// present value, so a row stays equally old when a test moves the clock, until setRows changes it.
QList<O1SessionInfo *> RowsSessionsManager::getRDPSessionsList()
{
    const QMutexLocker locker(&m_lock);
    ++m_listCalls;
    QList<O1SessionInfo *> list;
    for (const SessionRow &row : std::as_const(m_rows)) {
        auto *record = new O1SessionInfo;
        record->setSessionID(row.id);
        record->setState(row.state);
        record->setLogonTime(agoText(row.logonAgo));
        record->setDisConnectTime(agoText(row.disconnectAgo));
        record->setLastInputTime(agoText(row.idleAgo));
        list << record;
    }
    return list;
}

void RowsSessionsManager::setRows(const QList<SessionRow> &rows)
{
    const QMutexLocker locker(&m_lock);
    m_rows = rows;
}

int RowsSessionsManager::listCalls() const
{
    const QMutexLocker locker(&m_lock);
    return m_listCalls;
}

void useUtcLocalTime()
{
    qputenv("TZ", "UTC");
    // Without this the C library may go on using the time zone it read earlier.
    tzset();
}

QDateTime LimitsHarness::noon()
{
    return QDateTime(QDate(2026, 12, 9), QTime(12, 0), Qt::UTC);
}

// A step that fails returns before m_valid is set and leaves no module; the destructor copes with
// such a half-built harness.
LimitsHarness::LimitsHarness()
{
    useUtcLocalTime();
    if (!OpenSslProviders::load())
        return;
    m_host = std::make_unique<ModuleHost>();
    if (!m_host->isValid())
        return;
    // The pause/resume store is sealed by the vault.
    if (!ModuleHost::storeRegistration({}))
        return;
    // Set before the module exists, so that it starts out at noon already.
    vplat::Clock::setManual(noon());
    startModule();
    m_valid = true;
}

LimitsHarness::~LimitsHarness()
{
    endModule();
    m_host.reset();
    vplat::Clock::useSystem();
}

// Host and clock stay as they are, so the new module meets what the old one stored. The session
// manager is new, so rows have to be set again.
void LimitsHarness::restartModule()
{
    endModule();
    startModule();
}

bool LimitsHarness::applyOverride(const QByteArray &bytes)
{
    const QString path = m_host->host().root() + QStringLiteral("/override.ini");
    QFile file(path);
    // The flush brings a write error to light here, before the file is read back below.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
        return false;
    file.close();
    m_module->m_vmOverrideSettings.readOverrideFile(O1OverrideFile::read(path));
    return true;
}

void LimitsHarness::startModule()
{
    m_module = std::make_unique<LimitsModule>();
    m_module->m_agentGoingDownEvent = vplat::Event::create(true, false);
    m_rows = new RowsSessionsManager(m_module.get());
    m_module->m_rdSessionsManager = m_rows;
}

void LimitsHarness::endModule()
{
    if (m_module) {
        // The workers are joined before the manager is taken away, because one still polling could
        // list sessions through it.
        m_module->stopSessionPolicyManagers();
        m_module->workers().requestStop();
        m_module->workers().join();
        m_module->m_rdSessionsManager = nullptr;
    }
    m_module.reset();
    // Cleared with the module, so that no pointer to a manager of an ended module is kept.
    m_rows = nullptr;
}

// Joins one call into a line to compare: session 3, timeout 60, action value 1 and no audit give
// "3|Title|Text|60|1|-".
void ActionRecorder::record(int sessionID, const QString &title, const QString &message, int timeout,
                            SessionAction action, bool auditEvent)
{
    texts << QStringLiteral("%1|%2|%3|%4|%5|%6")
                 .arg(sessionID)
                 .arg(title, message)
                 .arg(timeout)
                 .arg(int(action))
                 .arg(auditEvent ? QStringLiteral("audit") : QStringLiteral("-"));
}

MonitorRecorder::MonitorRecorder(O1IdleSessionMonitor *monitor)
{
    // Direct: recorded on whichever thread polls, in the order of the poll.
    connect(monitor, &O1IdleSessionMonitor::detectedIdleSession, this,
            [this](int id) { add(QStringLiteral("idle %1").arg(id)); }, Qt::DirectConnection);
    connect(monitor, &O1IdleSessionMonitor::detectedDisconnectedSession, this,
            [this](int id) { add(QStringLiteral("disconnected %1").arg(id)); }, Qt::DirectConnection);
    connect(monitor, &O1IdleSessionMonitor::detectedActiveTimeLimitSession, this,
            [this](int id) { add(QStringLiteral("active %1").arg(id)); }, Qt::DirectConnection);
}

// Swaps the list out under the lock, so each call returns what came since the previous one, and
// nothing recorded meanwhile is lost.
QStringList MonitorRecorder::take()
{
    const QMutexLocker locker(&m_lock);
    QStringList texts;
    texts.swap(m_texts);
    return texts;
}

void MonitorRecorder::add(const QString &text)
{
    const QMutexLocker locker(&m_lock);
    m_texts << text;
}

// Opens the store file through an object of its own, not the module's; a missing key gives an
// empty string.
QString storeValue(const QString &key)
{
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getPauseResumeSettingsStorePath());
    return store.getValue(key, QString());
}

void storeValues(const QMap<QString, QString> &values)
{
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getPauseResumeSettingsStorePath());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        store.setValue(it.key(), it.value());
    // A failed check marks the test as failed but returns only from this helper; the calling test
    // function runs on.
    QVERIFY(store.writeToFile());
}
