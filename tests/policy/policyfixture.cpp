/*
 * Sets up an agent module with a simulated host, a local control server and an open vault, so that
 * policy handling can be tested from end to end. The constructor builds these in order and gives
 * up at the first failure, so isValid() must be checked before the accessors are used. A test then
 * starts the policy manager, announces a hash, and looks at the server's journal and the host's
 * registry and WMI tables for the outcome.
 */
#include "policyfixture.h"
#include "trustedcontrolserver.h"

#include "common/commonfuncs.h"
#include "o1secvault.h"
#include "rdsessions/o1sessioninfo.h"

#include <QJsonDocument>
#include <QTest>

// Makes new records on each call and keeps none of them, so the caller has to dispose of them.
// Numbers start at 2: a count of 3 gives sessions 2, 3 and 4.
QList<O1SessionInfo *> PolicySessions::getRDPSessionsList()
{
    QList<O1SessionInfo *> list;
    for (int i = 0; i < count; ++i) {
        auto *record = new O1SessionInfo;
        record->setSessionID(QString::number(i + 2));
        record->setState(QStringLiteral("DISCONNECTED"));
        list << record;
    }
    return list;
}

PolicyHarness::PolicyHarness()
{
    m_host = std::make_unique<ModuleHost>();
    if (!m_host->isValid() || !m_host->mapProgramsToStub())
        return;
    m_server = startTrustedControlServer();
    if (!m_server)
        return;
    // The addresses come from the running server and are set before the module is created.
    setControlBaseUrl(m_server->baseUrl().toString());
    setControlApiUrl(QStringLiteral("api/agent/v1/"));
    m_module = std::make_unique<PolicyModule>();
    m_module->m_vmRegKey = QStringLiteral("vm-key-0029");
    // The settings store keeps the applied hash in the vault, as a started module has it.
    if (!m_module->checkAndLoadOpenSSLProvider())
        return;
    ModuleHost::openVault();
    o1works::O1SecVault &vault = o1works::O1SecVault::instance();
    // Tries to open an existing vault first and creates one only if that fails.
    if (vault.open(o1works::O1SecVault::defaultPassphrase().value_or(QString())) != o1works::O1SecVault::Opened
        && vault.create(o1works::O1SecVault::defaultPassphrase().value_or(QString())) != o1works::O1SecVault::Created)
        return;
    // The module and the harness share this object, so changing sessions().count changes what the
    // module sees.
    m_sessions = new PolicySessions(m_module.get());
    m_module->m_rdSessionsManager = m_sessions;
    m_valid = true;
}

// The module goes first because it works against the server and the host.
PolicyHarness::~PolicyHarness()
{
    m_module.reset();
    m_server.reset();
    m_host.reset();
}

bool PolicyHarness::startPolicyManager()
{
    if (!m_module->startPolicyManagerHelper())
        return false;
    // Waits for the policy thread to run, handling events meanwhile.
    return QTest::qWaitFor([this] { return policyManager()->thread()->isRunning(); }, PolicyWaitMs);
}

// Returns before the slot has run, so a test must wait for the effect. The policy manager must
// exist already.
void PolicyHarness::announce(const QString &hash)
{
    QMetaObject::invokeMethod(policyManager(), "onGetUpdatedPolicy", Qt::QueuedConnection, Q_ARG(QString, hash));
}

int PolicyHarness::policyRequests() const
{
    return int(m_server->journalFor(QStringLiteral("AgentAPIGetPolicy")).size());
}

// Counts from 0, and gives an empty object when fewer requests have arrived.
QJsonObject PolicyHarness::policyRequestBody(int n) const
{
    const QList<QJsonObject> requests = m_server->journalFor(QStringLiteral("AgentAPIGetPolicy"));
    if (n >= requests.size())
        return {};
    return QJsonDocument::fromJson(requests.at(n).value(QStringLiteral("body")).toString().toUtf8()).object();
}

bool PolicyHarness::setInstalledPlugin(const QString &version, const QString &installLocation)
{
    const QString key = kUninstallKey + QStringLiteral("\\{BRTL-PLUGIN}");
    // A key that was already absent counts as removed.
    if (version.isEmpty())
        return m_host->host().registry().deleteTree(key) || !m_host->host().registry().keyExists(key);
    auto &registry = m_host->host().registry();
    return registry.setValue(key, QStringLiteral("DisplayName"), {vplat::RegSz, QStringLiteral("Velmora Media Extension")})
           && registry.setValue(key, QStringLiteral("DisplayVersion"), {vplat::RegSz, version})
           && registry.setValue(key, QStringLiteral("InstallLocation"), {vplat::RegSz, installLocation});
}

// For example, publishedApp("calc") is listed as "calc|calc|C:\Apps\calc.exe|", its last part
// empty because no required command line is set. Sorting makes comparisons independent of the
// table's order.
QStringList PolicyHarness::publishedApps() const
{
    QStringList apps;
    const QList<QVariantMap> rows = m_host->host().wmi().instances(kPublishedAppsNamespace,
                                                                   QStringLiteral("Win32_TSPublishedApplication"));
    for (const QVariantMap &row : rows) {
        apps << QStringList{row.value(QStringLiteral("Alias")).toString(), row.value(QStringLiteral("Name")).toString(),
                            row.value(QStringLiteral("Path")).toString(),
                            row.value(QStringLiteral("RequiredCommandLine")).toString()}
                    .join(QLatin1Char('|'));
    }
    apps.sort();
    return apps;
}

bool PolicyHarness::setPublishedApps(const QList<QVariantMap> &rows)
{
    return m_host->host().wmi().setInstances(kPublishedAppsNamespace, QStringLiteral("Win32_TSPublishedApplication"),
                                             rows);
}
