/*
 * Builds the process-wide surroundings a module test runs in, then offers helpers that prepare and
 * inspect them. Constructing a ModuleHost installs a simulated host and sets up the O1Path tree.
 * The vault, settings and registration helpers take their paths from O1Path, so the fixture has to
 * come first. Host configuration, paths, vault and environment variables are singletons or process
 * state, so a change made through one helper is seen by the rest of the process.
 */
#include "modulefixture.h"

#include "fakemetadataserver.h"
#include "logcapture.h"
#include "trustedcontrolserver.h"

#include "maintenancemgr/o1maintenancemanager.h"

#include "common/commonfuncs.h"
#include "o1networkaccessmanager.h"
#include "o1platformsecurestore.h"
#include "o1secvault.h"
#include "o1settingsstore.h"
#include "util/o1path.h"
#include "workflow/o1controljsoncallback.h"

#include "vplat/hostconfig.h"
#include "vplat/host.h"
#include "vplat/childprograms.h"
#include "vplat/journal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <openssl/provider.h>

namespace {

// Scaled by this, a day of 86,400 s lasts 86.4 s.
constexpr double kTimeScale = 0.001;

// Notes that its request has an outcome.
class SentinelCallback : public O1ControlJsonCallback {
public:
    using O1ControlJsonCallback::O1ControlJsonCallback;

    // Errors set the flag just as a reply does, so a wait on it ends with a failed request too.
    void onReply(const QByteArray &) override { answered = true; }
    void onNetworkError(QNetworkReply::NetworkError, const QString &) override { answered = true; }
    void onTooManyRequests(QNetworkReply::NetworkError, const QString &, int) override { answered = true; }
    void onAuthenticationError(int, const QString &, const QString &) override { answered = true; }

    bool answered = false;
};

}  // namespace

bool TestModule::initialize(QMap<QString, QString> &params)
{
    // The hold follows the base call because it needs an existing manager to act on. The base
    // result is passed on unchanged.
    const bool initialized = VMAgentModule::initialize(params);
    holdMaintenanceOff();
    return initialized;
}

void TestModule::holdMaintenanceOff()
{
    if (m_maintenanceManager)
        m_maintenanceManager->setTimersHeldOff(true);
}

ModuleHost::ModuleHost()
{
    // Each early return leaves m_valid false, and the process's host configuration is not yet
    // replaced at that point.
    if (!m_dir.isValid())
        return;
    m_host = m_dir.createHost(QStringLiteral("host"));
    // The module tests drive the module by hand: without a card it matches the empty
    // template MAC, so its initialisation registers nothing against the test's server on
    // its own. Tests that want a card add one.
    if (!m_host.isValid()
        || !m_host.apply({{QStringLiteral("network"), QJsonObject{{QStringLiteral("interfaces"), QJsonArray()},
                                                                  {QStringLiteral("routes"), QJsonArray()}}}}))
        return;
    // Starts from the installed configuration, so fields not set below keep their values.
    vplat::HostConfig config = vplat::Host::instance().config();
    config.mode = vplat::HostMode::Simulated;
    config.hostRoot = m_host.root();
    config.timeScale = kTimeScale;
    // A machine without a cloud: the metadata collectors of a VM's start meet a closed
    // local port, never a real metadata service.
    const QString closed = QStringLiteral("127.0.0.1:9");
    config.metadataAws = closed;
    config.metadataAzure = closed;
    config.metadataGcp = closed;
    config.warnings.clear();
    vplat::Host::install(config);
    // No tree of an earlier version unless a test lays one out.
    qputenv("LOCALAPPDATA", (m_dir.path() + QStringLiteral("/oldLocal")).toUtf8());
    // The last step decides validity: isValid() is true only when the folder, the host and the
    // path set-up all succeeded.
    m_valid = O1Path::instance()->init(QStringLiteral("/VelmoraAgent"));
}

bool ModuleHost::mapProgramsToStub()
{
    return m_host.programs().mapAllToStub(vplat::executableFolder() + QStringLiteral("/velmora-progstub"));
}

QString ModuleHost::storedValue(const QString &key) const
{
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    // The default is an empty text, so a missing key and one stored empty look the same to the
    // test.
    return store.getValue(key, QString());
}

void ModuleHost::openVault()
{
    o1works::O1SecVault::instance().init(O1Path::instance()->getSecVaultPath(),
                                         O1Path::instance()->getSecVaultRealPath());
}

QStringList ModuleHost::startedProcesses(ProgramName name) const
{
    return startedCommandLines(vplat::Host::instance().journal().entries(QStringLiteral("processes")), name);
}

QMap<QString, QString> ModuleHost::params(const QMap<QString, QString> &changes)
{
    QMap<QString, QString> map;
    for (const char *key : {"authUser", "AuthPwd", "TemplateRegKey", "AuthToken", "ScriptsPath", "AuthType"})
        map.insert(QLatin1String(key), QString());
    for (const char *key : {"OverrideMultiuser", "SecuredCredentials", "TestCredentials", "UpdateAppList",
                            "DirectVMReg", "RegisterTemplate", "UnregisterAgent", "SecuredKeyVaultCredentials",
                            "TestKeyVaultCredentials", "ControlAutoTemplate", "VMPoolMigration", "SaveAuthToken",
                            "SkipConfig"})
        map.insert(QLatin1String(key), QStringLiteral("0"));
    // Changes go in last and replace the defaults: {"DirectVMReg", "1"} still gives 19 keys, with
    // that one switched on. A key outside the two lists is added, not refused, so a misspelt one
    // goes unnoticed.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

QMap<QString, QString> ModuleHost::paramsFrom(const QVariantMap &changes)
{
    QMap<QString, QString> map;
    // QVariant decides the text: the number 1 becomes "1", but a bool becomes "true", which
    // differs from the "0" style of the flag defaults.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        map.insert(it.key(), it.value().toString());
    return params(map);
}

bool postSentinel(O1NetworkAccessManager *client)
{
    SentinelCallback sentinel(nullptr);
    sentinel.setRequestData(createAgentAPIJson(QStringLiteral("AgentAPISentinel")));
    client->post(&sentinel);
    // qWaitFor keeps the event loop running so the callback can be delivered. The 10 s are real
    // time, not scaled, and false means no outcome came.
    return QTest::qWaitFor([&sentinel] { return sentinel.answered; }, 10000);
}

const QString &ModuleHost::vaultPin()
{
    static const QString pin = QStringLiteral("6d0a1c55e2b94f0c8a7d");
    return pin;
}

bool ModuleHost::storeRegistration(const QMap<QString, QString> &values)
{
    O1Path *paths = O1Path::instance();
    // mkpath also succeeds for a folder that already exists, so repeated calls pass here.
    if (!QDir().mkpath(paths->getSecVaultRealPath())
        || !QDir().mkpath(QFileInfo(paths->getUserClientSettingsStorePath()).absolutePath()))
        return false;
    o1works::O1SecVault &vault = o1works::O1SecVault::instance();
    O1PlatformSecureStore secure;
    secure.setFile(paths->getSecStorePath());
    // An empty "key" entry marks the first call: the vault moves from its default passphrase to
    // the PIN. Later calls skip that, because the default no longer applies.
    if (secure.getValue(QStringLiteral("key")).isEmpty()) {
        openVault();
        if (vault.setPassphrase(o1works::O1SecVault::defaultPassphrase().value_or(QString()), vaultPin())
            != o1works::O1SecVault::PassphraseChanged)
            return false;
        // Stored only after the vault has accepted the PIN, so a failed passphrase change leaves
        // no entry that would make the next call skip it.
        secure.setValue(QStringLiteral("key"), vaultPin());
        if (!secure.writeToFile())
            return false;
    } else {
        vault.init(paths->getSecVaultPath(), paths->getSecVaultRealPath());
    }
    // Opens with the entry read back rather than vaultPin(), which also covers a key that was
    // already in the store.
    if (vault.open(secure.getValue(QStringLiteral("key"))) != o1works::O1SecVault::Opened)
        return false;
    O1SettingsStore store;
    store.setFile(paths->getUserClientSettingsStorePath());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        store.setValue(it.key(), it.value());
    return store.writeToFile();
}

namespace {

// Held until the process ends, then let go before the leak check runs.
struct LoadedProviders {
    LoadedProviders()
    {
        // Must precede the loads, since OpenSSL looks here for provider modules.
        qputenv("OPENSSL_MODULES", QCoreApplication::applicationDirPath().toUtf8());
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // Loading any provider explicitly turns off OpenSSL's automatic fallback to the default
        // one, so it is loaded by name as well.
        standard = OSSL_PROVIDER_load(nullptr, "default");
    }
    ~LoadedProviders()
    {
        if (standard)
            OSSL_PROVIDER_unload(standard);
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
    }
    LoadedProviders(const LoadedProviders &) = delete;
    LoadedProviders &operator=(const LoadedProviders &) = delete;

    OSSL_PROVIDER *legacy = nullptr;
    OSSL_PROVIDER *standard = nullptr;
};

}  // namespace

bool ModuleHost::loadCryptoProviders()
{
    // Built on the first call, which needs the application object for its folder. A failed load is
    // remembered, not retried.
    static const LoadedProviders providers;
    return providers.legacy && providers.standard;
}

QList<int> savedStatuses(const LogCapture &log)
{
    // The quote is optional: both storage 12 and storage "12" give 12. A negative value does not
    // match and its line is skipped.
    static const QRegularExpression value(QStringLiteral("Status value to storage\\s+\"?(\\d+)"));
    QList<int> statuses;
    for (const LogCapture::Line &line : log.lines()) {
        const QRegularExpressionMatch match = value.match(line.text);
        if (match.hasMatch())
            statuses << match.captured(1).toInt();
    }
    return statuses;
}

bool startRegistrationServers(std::unique_ptr<FakeMetadataServer> &metadata,
                              std::unique_ptr<devcontrol::DevControlServer> &server)
{
    metadata = std::make_unique<FakeMetadataServer>();
    if (!metadata->start())
        return false;
    // Run this after constructing ModuleHost, whose constructor points these addresses at a closed
    // port. The configuration holds just addresses, so the caller must keep both servers alive
    // while the module uses them.
    vplat::HostConfig config = vplat::Host::instance().config();
    config.metadataAws = metadata->hostAndPort();
    config.metadataAzure = metadata->hostAndPort();
    config.metadataGcp = metadata->hostAndPort();
    vplat::Host::install(config);
    server = startTrustedControlServer();
    if (!server)
        return false;
    setControlBaseUrl(server->baseUrl().toString());
    return true;
}
