#include "modulefixture.h"

#include "devcontrolserver.h"
#include "fakemetadataserver.h"
#include "networkbound.h"
#include "opensslproviders.h"
#include "simnetwork.h"
#include "testbounds.h"
#include "testregistry.h"

#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/networkfacts.h"
#include "vplat/statefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// An unregistration run again after one that the control server took and whose clean-up
// did not finish: it asks the server only about a registration it has not taken, and
// finishes the clean-up of the one it took.
class TstUnregistrationRerun : public QObject {
    Q_OBJECT

    static constexpr int kWaitMs = velmora::test::kFirstConnectionsWaitMs;

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    std::unique_ptr<FakeMetadataServer> m_metadata;

    struct Run {
        int result = -1;
        QString message;
        // The keys the unregistration requests posted, in their order.
        QStringList posted;
    };

    // One start of the module with the unregistration, to its close.
    Run unregister()
    {
        Run run;
        const qsizetype from = m_server->journal().size();
        const velmora::test::LeastNetworkBound bound(velmora::test::kFirstConnectionsBoundMs);
        auto module = std::make_unique<TestModule>();
        QMap<QString, QString> params = ModuleHost::params({{"UnregisterAgent", "1"}});
        QSignalSpy close(module.get(), &AgentModule::readyToCloseService);
        if (!module->initialize(params))
            return run;
        if (close.isEmpty() && !close.wait(kWaitMs))
            return run;
        run.result = module->installerResult();
        run.message = module->installerMessage();
        module->unInitialize();
        for (const QJsonObject &entry : m_server->journal().mid(from)) {
            if (!entry.value(QStringLiteral("agentAPIType")).toString().startsWith(QLatin1String("AgentAPIUnRegister")))
                continue;
            const QJsonObject body =
                QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
            run.posted << (body.contains(QStringLiteral("vmRegKey")) ? body.value(QStringLiteral("vmRegKey"))
                                                                     : body.value(QStringLiteral("templateRegKey")))
                              .toString();
        }
        return run;
    }

    // A template registration run that the server answers with the key.
    bool registerTemplate(const QString &key)
    {
        m_server->setReply(QStringLiteral("AgentAPIRegisterTemplateWithToken"),
                           devcontrol::ReplyScript::successReply({{QStringLiteral("templateRegKey"), key}}));
        const velmora::test::LeastNetworkBound bound(velmora::test::kFirstConnectionsBoundMs);
        auto module = std::make_unique<TestModule>();
        QMap<QString, QString> params = ModuleHost::params({{"RegisterTemplate", "1"}, {"AuthToken", "tok-7900"}});
        QSignalSpy done(module.get(), &AgentModule::templateRegistrationDone);
        if (!module->initialize(params))
            return false;
        const bool ended = !done.isEmpty() || done.wait(kWaitMs);
        module->unInitialize();
        return ended && m_host->storedValue(QStringLiteral("templateRegKey")) == key;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(OpenSslProviders::load()); }

    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(startRegistrationServers(m_metadata, m_server));
        QVERIFY(vplat::Host::instance().state().write(
            vplat::NetworkFacts::fileName(),
            {{QStringLiteral("interfaces"),
              QJsonArray{simulatedNetworkCard(QStringLiteral("52:54:00:79:00:01"), QStringLiteral("10.0.0.5"))}}}));
    }

    void cleanup()
    {
        m_server.reset();
        m_metadata.reset();
        m_host.reset();
    }

    void rerun_data()
    {
        QTest::addColumn<QString>("first");      // what keeps the first run's clean-up from finishing
        QTest::addColumn<bool>("registerAgain");  // a template registration between the two runs
        QTest::addColumn<QStringList>("postedAgain");
        QTest::newRow("a credential stays, run again") << "credential" << false << QStringList();
        QTest::newRow("a credential stays, registered again")
            << "credential" << true << QStringList{QStringLiteral("tpl-7902")};
        QTest::newRow("a log file stays, run again") << "log file" << false << QStringList();
        QTest::newRow("never registered") << QString() << false << QStringList();
    }

    // The first run posts the machine's key, which the server takes; what stays of its
    // clean-up ends it with 8 and keeps the settings store. The run again posts only a
    // key the server has not taken, and ends with 7 once the data folder is gone; a
    // machine that holds no registration has nothing to post.
    void rerun()
    {
        QFETCH(QString, first);
        QFETCH(bool, registerAgain);
        QFETCH(QStringList, postedAgain);
        const QString base = O1Path::instance()->getBasePath();
        const QString store = O1Path::instance()->getUserClientSettingsStorePath();
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        if (!first.isEmpty()) {
            QMap<QString, QString> registration{{"templateRegKey", "tpl-7901"}};
            QString stays;
            if (first == QLatin1String("credential")) {
                const QString target = QStringLiteral("{7901}");
                QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(target, QStringLiteral("CORP\\joiner"),
                                                                   QStringLiteral("pw")));
                registration.insert(QStringLiteral("credentialsKey"), target);
                QVERIFY(faults.inject(QStringLiteral("credentials"), QStringLiteral("remove"),
                                      {{QStringLiteral("target"), target}}, vplat::ErrorIoDevice));
            } else {
                // Held open by another program: it does not go this time.
                stays = base + QStringLiteral("/Log/held.log");
                QVERIFY(QDir().mkpath(base + QStringLiteral("/Log")));
                QFile held(stays);
                QVERIFY(held.open(QIODevice::WriteOnly));
                QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("removeFolderTree"),
                                      {{QStringLiteral("path"), stays}}, vplat::ErrorAccessDenied));
            }
            QVERIFY(ModuleHost::storeRegistration(registration));
            const Run run = unregister();
            QCOMPARE(run.posted, QStringList{QStringLiteral("tpl-7901")});
            QCOMPARE(run.result, 8);
            if (!stays.isEmpty())
                QVERIFY2(run.message.contains(stays), qPrintable(run.message));
            QCOMPARE(faults.pending(), 0);
            // The store, with the acceptance, stays while anything else does.
            QVERIFY(QFileInfo::exists(store));
            QCOMPARE(m_host->storedValue(QStringLiteral("unregistrationAcceptedKey")), QStringLiteral("tpl-7901"));
        }
        if (registerAgain)
            QVERIFY(registerTemplate(QStringLiteral("tpl-7902")));
        const Run again = unregister();
        QCOMPARE(again.posted, postedAgain);
        QCOMPARE(again.result, 7);
        QCOMPARE(again.message, QString());
        QVERIFY(!QFileInfo::exists(base));
    }
};

VELMORA_TEST(TstUnregistrationRerun, "unregistrationrerun")
#include "tst_unregistrationrerun.moc"
