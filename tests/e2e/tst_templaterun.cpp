#include "installedagent.h"
#include "simnetwork.h"
#include "testfiles.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "vplat/codes.h"
#include "vplat/credentialstore.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/networkfacts.h"
#include "vplat/sim/simhost.h"
#include "vplat/scm.h"
#include "vplat/statefiles.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>

#include <memory>

// The installed agent as an installer runs it: a template registration that ends the
// service with its report, the clone of that template registering as a VM, an automatic
// template run that waits for the control server, an unregistration that leaves nothing
// behind, and a direct registration that the server makes a template.
class TstTemplateRun : public QObject {
    Q_OBJECT

    InstalledAgent m_agent;

    // The installer's status of a run whose credential the store refused with an I/O error.
    static bool refusedForIoError(const QJsonObject &status)
    {
        const QString expected =
            QStringLiteral("The credential was not stored: the credential store refused its write [Error Code: 1117] ")
            + vplat::systemMessageText(vplat::ErrorIoDevice).trimmed();
        if (status.value(QStringLiteral("result")).toInt() == 3
            && status.value(QStringLiteral("message")).toString() == expected)
            return true;
        qWarning().noquote() << "installer status" << QJsonDocument(status).toJson(QJsonDocument::Compact)
                             << "where result 3 and" << expected << "were expected";
        return false;
    }

    static QList<vplat::Credential> credentials()
    {
        QList<vplat::Credential> all;
        vplat::Host::instance().credentials().list(&all);
        return all;
    }

    // Starts the service with a credential command, which stops it again.
    bool runCredentialCommand(const QStringList &command, int expectedEntries)
    {
        if (m_agent.agent(QStringList{QStringLiteral("--start")} + command).exitCode != 0)
            return false;
        return QTest::qWaitFor([&] { return credentials().size() == expectedEntries; }, InstalledAgent::kStartBoundMs)
               && QTest::qWaitFor([&] { return m_agent.serviceState() == vplat::ServiceStopped; }, 60000);
    }

    QString statusPath() { return m_agent.install().installDir() + QStringLiteral("/installstatus.txt"); }
    QString dataRoot() { return m_agent.install().hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent"); }

    // Every file of the data folder but its logs, by path.
    QMap<QString, QByteArray> dataFiles()
    {
        const QString logs = dataRoot() + QStringLiteral("/Log/");
        QMap<QString, QByteArray> files;
        QDirIterator it(dataRoot(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.startsWith(logs))
                files.insert(path, readFile(path));
        }
        return files;
    }

    // The requests the server took since the journal held that many, but the close of a
    // channel of before, which may come in after its service stopped.
    QStringList requestsSince(qsizetype from)
    {
        QStringList methods;
        for (const QJsonObject &entry : m_agent.server().journal().mid(from)) {
            const QString method = entry.value(QStringLiteral("method")).toString();
            if (method != QLatin1String("WS-CLOSE"))
                methods << method;
        }
        return methods;
    }

    // The built-in control server's host and port in platform.ini; empty: the built-in one.
    bool setBuiltInControlHost(const QString &host)
    {
        QSettings ini(m_agent.install().installDir() + QStringLiteral("/platform.ini"), QSettings::IniFormat);
        if (host.isEmpty())
            ini.remove(QStringLiteral("builtin/controlHost"));
        else
            ini.setValue(QStringLiteral("builtin/controlHost"), host);
        ini.sync();
        return ini.status() == QSettings::NoError;
    }

    // Starts the service with the command and waits for it to stop by itself; the
    // installer's report then.
    QJsonObject runToEnd(const QStringList &command)
    {
        QFile::remove(statusPath());
        if (m_agent.agent(QStringList{QStringLiteral("--start")} + command).exitCode != 0)
            return {};
        if (!QTest::qWaitFor([&] { return QFileInfo(statusPath()).size() > 0; }, InstalledAgent::kStartBoundMs))
            return {};
        if (!QTest::qWaitFor([&] { return m_agent.serviceState() == vplat::ServiceStopped; }, 60000))
            return {};
        QFile file(statusPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // Registration retries come 1.5 s apart; the nightly maintenance restart is an hour
        // away and no script limit or channel check races a step on a loaded machine.
        QVERIFY2(m_agent.setUpVM(0.05, &error), qPrintable(error));
        QCOMPARE(m_agent.agent({QStringLiteral("--install")}).exitCode, 0);
    }

    void cleanupTestCase() { m_agent.tearDown(); }

    // Each row ends with no agent of it left running, nor a service runner that could start
    // one: a process of a row that went on would post into the next row's counts.
    void cleanup() { QVERIFY(m_agent.waitForAgentsToEnd()); }

    // A template run keeps the registration, leaves its logs with the installer and
    // reports result 1 with an empty message.
    void templateStored()
    {
        const QJsonObject status = runToEnd({QStringLiteral("--template"), QStringLiteral("--authUser"),
                                             QStringLiteral("admin@corp.example"), QStringLiteral("--authPWD"),
                                             QStringLiteral("pw-4411")});
        QCOMPARE(status.value(QStringLiteral("result")).toInt(), 1);
        QCOMPARE(status.value(QStringLiteral("message")).toString(), QString());
        QCOMPARE(m_agent.server().journalFor(QStringLiteral("AgentAPIRegisterTemplate")).size(), 1);
        const QStringList logs = QDir(m_agent.install().installDir() + QStringLiteral("/InstallLog"))
                                     .entryList({QStringLiteral("*.log")}, QDir::Files);
        QVERIFY(!logs.isEmpty());
        QVERIFY(m_agent.waitForLogWritersToEnd());
        QVERIFY(!m_agent.log().contains(QLatin1String("pw-4411")));
    }

    // A template run with a domain account that the credential store refuses registers
    // the template and tells the installer of the account: result 3 naming the refusal,
    // never 1.
    void templateAccountRefused()
    {
        vplat::sim::SimHost::Faults &faults = m_agent.host().faults();
        const auto endFaults = qScopeGuard([&faults] { faults.clear(); });
        QVERIFY(faults.inject(QStringLiteral("credentials"), QStringLiteral("write"), {}, vplat::ErrorIoDevice,
                              1000000));
        const QJsonObject status =
            runToEnd({QStringLiteral("--autoTemplate"), QStringLiteral("--authToken"), QStringLiteral("tok-4413"),
                      QStringLiteral("--domainAdmin"), QStringLiteral("CORP\\joiner"), QStringLiteral("--domainPWD"),
                      QStringLiteral("pw-4414")});
        QVERIFY(faults.clear());
        QVERIFY(refusedForIoError(status));
        QVERIFY(credentials().isEmpty());
        QCOMPARE(m_agent.server().journalFor(QStringLiteral("AgentAPIRegisterTemplateWithToken")).size(), 1);
    }

    void templateRunWithUnreadStore_data()
    {
        QTest::addColumn<int>("code");
        // The look at the store's folder fails: the system finds no file, and says why not.
        // The store is moved away for the fault's length.
        QTest::addColumn<bool>("folderLookFails");
        QTest::newRow("the store does not read") << int(vplat::ErrorAccessDenied) << false;
        QTest::newRow("its folder's look fails with an I/O error") << int(vplat::ErrorIoDevice) << true;
    }

    // A template run that meets the settings store there and unread registers nothing,
    // writes nothing over it and ends with result 3, so that the installer runs it again.
    void templateRunWithUnreadStore()
    {
        QFETCH(int, code);
        QFETCH(bool, folderLookFails);
        const QString store = dataRoot() + QStringLiteral("/UserSettings/VelmoraUserClientSettings.store");
        QFile file(store);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        const qsizetype atStart = m_agent.server().journal().size();
        const QString away = m_agent.install().hostRoot() + QStringLiteral("/away");
        if (folderLookFails)
            QVERIFY(QFile::rename(store, away));
        vplat::sim::SimHost::Faults &faults = m_agent.host().faults();
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), {{"path", store}}, code,
                              1000000));
        const QJsonObject status = runToEnd({QStringLiteral("--template"), QStringLiteral("--authUser"),
                                             QStringLiteral("admin@corp.example"), QStringLiteral("--authPWD"),
                                             QStringLiteral("pw-4412")});
        if (folderLookFails) {
            const bool nothingInItsPlace = !QFileInfo::exists(store);
            // The store back whatever happened: the tests after this one run on it.
            QFile::remove(store);
            QVERIFY(QFile::rename(away, store));
            QVERIFY(nothingInItsPlace);
        }
        QVERIFY(faults.clear());
        QCOMPARE(status.value(QStringLiteral("result")).toInt(), 3);
        QCOMPARE(status.value(QStringLiteral("message")).toString(),
                 QStringLiteral("The registration could not be stored: the settings store ") + store
                     + QStringLiteral(" could not be read"));
        QCOMPARE(m_agent.server().journal().size(), atStart);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }

    // The same machine with another network card is a clone: it registers as a VM and
    // keeps the key, the certificate and a backup of its settings.
    void cloneRegistersAsVM()
    {
        const QByteArray certificate("\x30\x82\x02\x10-clone-pfx", 15);
        m_agent.server().setReply(
            QStringLiteral("AgentAPIRegisterVM"),
            devcontrol::ReplyScript::successReply(
                {{QStringLiteral("vmRegKey"), QStringLiteral("vm-key-4420")},
                 {QStringLiteral("vmName"), QStringLiteral("desk-4420")},
                 {QStringLiteral("nonPersistent"), false},
                 {QStringLiteral("isTemplate"), false},
                 {QStringLiteral("certificateContent"), QString::fromLatin1(certificate.toBase64())}}));
        vplat::StateFiles state = vplat::Host::instance().state();
        QJsonObject network = state.read(vplat::NetworkFacts::fileName());
        network.insert(QStringLiteral("interfaces"),
                       QJsonArray{simulatedNetworkCard(QStringLiteral("52:54:00:44:20:01"), QStringLiteral("10.0.0.5"))});
        QVERIFY(state.write(vplat::NetworkFacts::fileName(), network));
        QCOMPARE(m_agent.agent({QStringLiteral("--start")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent.server().journalFor(QStringLiteral("AgentAPIRegisterVM")).size(), 1,
                                  InstalledAgent::kStartBoundMs);
        // The file may be there before its bytes are.
        const QString certPath = dataRoot() + QStringLiteral("/Config/cert.pfx");
        const auto stored = [&certPath] {
            QFile cert(certPath);
            return cert.open(QIODevice::ReadOnly) ? cert.readAll() : QByteArray();
        };
        QTRY_COMPARE_WITH_TIMEOUT(stored(), certificate, 60000);
        QVERIFY(m_agent.waitForLog(QStringLiteral("AgentModule::backupUserClientSettings")));
        QVERIFY(!m_agent.log().contains(QLatin1String("vm-key-4420")));
        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent.serviceState(), vplat::ServiceStopped, 60000);
    }

    // An automatic run waits for a pool that is not ready; a "107" refusal is result 4.
    void automaticTemplateRun()
    {
        const QString request = QStringLiteral("AgentAPIRegisterTemplateWithToken");
        m_agent.server().setReply(
            request, QJsonArray{devcontrol::ReplyScript::failureReply(QStringLiteral("103"), QStringLiteral("not ready")),
                                devcontrol::ReplyScript::successReply({{QStringLiteral("templateRegKey"),
                                                                        QStringLiteral("tpl-4430")}})});
        const QStringList command{QStringLiteral("--autoTemplate"), QStringLiteral("--authToken"),
                                  QStringLiteral("tok-4430"), QStringLiteral("--controlAutoTemplate")};
        const qsizetype before = m_agent.server().journalFor(request).size();
        QCOMPARE(runToEnd(command).value(QStringLiteral("result")).toInt(), 1);
        QCOMPARE(m_agent.server().journalFor(request).size(), before + 2);

        m_agent.server().setReply(request,
                                  devcontrol::ReplyScript::failureReply(QStringLiteral("107"), QStringLiteral("no")));
        QCOMPARE(runToEnd(command).value(QStringLiteral("result")).toInt(), 4);
    }

    // Unregistration reports 7 and takes the agent's data folder and its credentials with
    // it. It unregisters at the override file's control server, never at the built-in one:
    // while the file is there and does not read, it waits as every start does, and once the
    // start's reads ran out it ends with result 8 naming the file, having sent and deleted
    // nothing; a credential command ends at once with result 3 naming it. A file that reads
    // by the start's third read lets the unregistration go on to its server. A credential
    // command tries a write the store refused again, and says so when it never lands; a
    // clean-up that did not finish after the server took the unregistration is finished by
    // a run again that does not ask the server again.
    void unregistration()
    {
        QVERIFY(QFileInfo::exists(dataRoot()));
        QVERIFY(credentials().isEmpty());
        vplat::sim::SimHost::Faults &faults = m_agent.host().faults();
        const auto endFaults = qScopeGuard([&faults] { faults.clear(); });
        const QVariantMap credentialStore{{QStringLiteral("path"), vplat::Host::instance().credentials().filePath()}};
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), credentialStore,
                              vplat::ErrorIoDevice, 1));
        QJsonObject status = runToEnd({QStringLiteral("--secureCred"), QStringLiteral("--domainAdmin"),
                                       QStringLiteral("CORP\\joiner"), QStringLiteral("--domainPWD"),
                                       QStringLiteral("pw-4440")});
        QCOMPARE(status.value(QStringLiteral("result")).toInt(), 0);
        QCOMPARE(faults.pending(), 0);
        QCOMPARE(credentials().size(), 1);
        QVERIFY(runCredentialCommand({QStringLiteral("--secureKeyVaultCred"), QStringLiteral("--keyVaultAppID"),
                                      QStringLiteral("app-4440"), QStringLiteral("--keyVaultAppKey"),
                                      QStringLiteral("key-4440")},
                                     2));
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), credentialStore,
                              vplat::ErrorIoDevice, 1000000));
        status = runToEnd({QStringLiteral("--secureCred"), QStringLiteral("--domainAdmin"), QStringLiteral("CORP\\other"),
                           QStringLiteral("--domainPWD"), QStringLiteral("pw-4441")});
        QVERIFY(faults.clear());
        QVERIFY(refusedForIoError(status));
        QCOMPARE(credentials().size(), 2);

        QString error;
        const std::unique_ptr<devcontrol::DevControlServer> builtIn = startTrustedControlServer(QString(), &error);
        QVERIFY2(builtIn, qPrintable(error));
        QVERIFY(setBuiltInControlHost(QStringLiteral("127.0.0.1:%1").arg(builtIn->port())));
        const auto builtInAgain = qScopeGuard([this] { setBuiltInControlHost(QString()); });
        // The path as the agent names it: the installation folder ends in "/" before the name.
        const QString overridePath =
            QFileInfo(m_agent.install().installDir()).canonicalFilePath() + QStringLiteral("//override.ini");
        const QString overrideFile = QStringLiteral("the override file ") + overridePath;
        const QVariantMap match{{QStringLiteral("path"), overridePath}};
        const QMap<QString, QByteArray> before = dataFiles();
        QVERIFY(before.contains(dataRoot() + QStringLiteral("/UserSettings/VelmoraUserClientSettings.store")));
        const qsizetype atStart = m_agent.server().journal().size();
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), match, vplat::ErrorIoDevice,
                              1000000));
        status = runToEnd({QStringLiteral("--secureCred"), QStringLiteral("--testConnect"),
                           QStringLiteral("OU=VDI,DC=corp")});
        QCOMPARE(status.value(QStringLiteral("result")).toInt(), 3);
        QCOMPARE(status.value(QStringLiteral("message")).toString(),
                 QStringLiteral("The command did not run: ") + overrideFile + QStringLiteral(" could not be read"));
        // No earlier test's status passes for this one's.
        QCOMPARE(QJsonDocument::fromJson(readFile(m_agent.install().installDir() + QStringLiteral("/adsconnectstatus.txt")))
                     .object(),
                 (QJsonObject{{QStringLiteral("result"), false},
                              {QStringLiteral("message"),
                               QStringLiteral("The test did not run: ") + overrideFile + QStringLiteral(" could not be read")}}));
        status = runToEnd({QStringLiteral("--unregister")});
        QCOMPARE(status.value(QStringLiteral("result")).toInt(), 8);
        QCOMPARE(status.value(QStringLiteral("message")).toString(),
                 QStringLiteral("The registration's files could not be read: ") + overrideFile);
        QCOMPARE(requestsSince(atStart), QStringList());
        QCOMPARE(builtIn->journal().size(), 0);
        QCOMPARE(dataFiles(), before);
        QCOMPARE(credentials().size(), 2);
        QVERIFY(faults.clear());

        // The start reads the file once, then once at each of its tries. The server takes
        // the unregistration; a delete that the store fails keeps the data folder, and the
        // run again finishes without asking again.
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), match, vplat::ErrorIoDevice,
                              3));
        QVERIFY(faults.inject(QStringLiteral("credentials"), QStringLiteral("remove"),
                              {{QStringLiteral("target"), credentials().first().targetName}}, vplat::ErrorIoDevice));
        status = runToEnd({QStringLiteral("--unregister")});
        QCOMPARE(status.value(QStringLiteral("result")).toInt(), 8);
        QVERIFY(status.value(QStringLiteral("message"))
                    .toString()
                    .startsWith(QStringLiteral("The credential store did not delete the machine's credentials")));
        QCOMPARE(faults.pending(), 0);
        QCOMPARE(m_agent.server().journalFor(QStringLiteral("AgentAPIUnRegisterVM")).size(), 1);
        status = runToEnd({QStringLiteral("--unregister")});
        QCOMPARE(status.value(QStringLiteral("result")).toInt(), 7);
        QCOMPARE(m_agent.server().journalFor(QStringLiteral("AgentAPIUnRegisterVM")).size(), 1);
        QCOMPARE(builtIn->journal().size(), 0);
        QVERIFY(!QFileInfo::exists(dataRoot() + QStringLiteral("/UserSettings")));
        QVERIFY(!QFileInfo::exists(dataRoot() + QStringLiteral("/Config")));
        QVERIFY(credentials().isEmpty());
    }

    // A direct VM registration keeps the domain account it was given; when the server
    // makes the machine a template, the second success of the run keeps it too, and does
    // not store the zeros the first one left in place of the password.
    void directRegistrationMadeTemplate()
    {
        m_agent.server().setReply(
            QStringLiteral("AgentAPIRegisterVMWithToken"),
            devcontrol::ReplyScript::successReply({{QStringLiteral("vmRegKey"), QStringLiteral("tpl-4450")},
                                                   {QStringLiteral("vmName"), QStringLiteral("gold-4450")},
                                                   {QStringLiteral("nonPersistent"), false},
                                                   {QStringLiteral("isTemplate"), true},
                                                   {QStringLiteral("upgradeURL"), QString()}}));
        const QJsonObject status =
            runToEnd({QStringLiteral("--vmregister"), QStringLiteral("--authToken"), QStringLiteral("tok-4450"),
                      QStringLiteral("--domainAdmin"), QStringLiteral("CORP\\joiner"), QStringLiteral("--domainPWD"),
                      QStringLiteral("pw-4450")});
        QCOMPARE(status.value(QStringLiteral("result")).toInt(), 1);
        QCOMPARE(m_agent.server().journalFor(QStringLiteral("AgentAPIRegisterVMWithToken")).size(), 1);
        const QList<vplat::Credential> entries = credentials();
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().userName, QStringLiteral("CORP\\joiner"));
        vplat::Credential stored;
        QVERIFY(vplat::Host::instance().credentials().read(entries.first().targetName, entries.first().type, &stored));
        QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(stored.blob.constData()),
                                    stored.blob.size() / 2 - 1),
                 QStringLiteral("pw-4450"));
        QVERIFY(m_agent.waitForLogWritersToEnd());
        QVERIFY(!m_agent.log().contains(QLatin1String("pw-4450")));
    }
};

VELMORA_TEST(TstTemplateRun, "templaterun")
#include "tst_templaterun.moc"
