/*
 * Calls the agent module's registration slots directly and checks what each one stores, emits,
 * logs or schedules. init() builds a simulated host with a stored template registration
 * (tpl-9000), one network card and a finished sysprep state, then initialises a SlotsModule, which
 * opens the base class's registration members to the tests. A test puts the module into a state,
 * calls the slot that a reply or an error would reach, and compares the settings store, credential
 * store, files, timers and signals. Injected faults, a wrong vault key or a damaged store lead
 * into the failure paths. cleanup() un-initialises the module before its host goes.
 */
#include "testregistry.h"

#include "modulefixture.h"

#include "logcapture.h"
#include "opensslproviders.h"
#include "simnetwork.h"
#include "testbounds.h"

#include "baseagentmodule/registrationretry.h"
#include "o1fileuploadcontroller.h"
#include "o1platformsecurestore.h"
#include "o1secvault.h"
#include "o1settingsstore.h"
#include "util/awsinstanceinfo.h"
#include "util/azureinstanceinfo.h"
#include "util/gcpinstanceinfo.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/codes.h"
#include "vplat/credentialstore.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/networkfacts.h"
#include "vplat/statefiles.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QJsonArray>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

// The module with the registration state of its slots open.
class SlotsModule : public TestModule {
    Q_OBJECT

public:
    using AgentModule::m_bprtCredentialsKey;
    using AgentModule::m_controlAutoTemplate;
    using AgentModule::m_firstBPRTNotReady;
    using AgentModule::m_awsInstanceInfo;
    using AgentModule::m_awsInstanceInfoThread;
    using AgentModule::m_azureInstanceInfo;
    using AgentModule::m_azureInstanceInfoThread;
    using AgentModule::m_gcpInstanceInfo;
    using AgentModule::m_gcpInstanceInfoThread;
    using AgentModule::m_installerResult;
    using AgentModule::m_keyVaultCredentialsKey;
    using AgentModule::m_registrationAttemptCount;
    using AgentModule::m_registrationRetryInterval;
    using AgentModule::m_selfLinkAttemptCount;
    using AgentModule::m_selfLinkRetryInterval;
    using AgentModule::m_selfLinkRetryTimer;
    using AgentModule::m_templateRegistrationRetryTimer;
    using AgentModule::m_vmPoolMigration;
    using AgentModule::m_vmRegistrationRetryTimer;
    using TestModule::TestModule;

    // Counts the calls in place of running the checks. Tests read it as "the set-up went on" (1)
    // or "the set-up was held back" (0).
    int sysprepChecks = 0;
    void performSetupCompleteChecks() override { ++sysprepChecks; }

    // The collectors that the start made, ended and gone.
    void unInitializeSelfLinkCollectors()
    {
        // Loops over the addresses of the members and not over their values, so that each member
        // can be set to null once its thread is gone.
        for (QThread **thread : {&m_gcpInstanceInfoThread, &m_awsInstanceInfoThread, &m_azureInstanceInfoThread}) {
            if (*thread) {
                (*thread)->quit();
                // The thread has to be finished before the delete: destroying a QThread that still
                // runs aborts the program.
                vplat::joinThread(*thread);
                delete *thread;
                *thread = nullptr;
            }
        }
        // The collectors go after all the threads, since an object may be deleted from another
        // thread only when its own no longer handles events for it. Deleting one that was not made
        // does nothing.
        delete m_gcpInstanceInfo;
        delete m_awsInstanceInfo;
        delete m_azureInstanceInfo;
        // Leaves no dangling pointers for the module's later retries and its un-initialisation; a
        // test can put collectors of its own in place.
        m_gcpInstanceInfo = nullptr;
        m_awsInstanceInfo = nullptr;
        m_azureInstanceInfo = nullptr;
    }
};

// Opens the store file anew on each call, so it shows what was written to the file and not what
// the module holds in memory. A missing key gives an empty string, hence comparisons with
// QString() mean "not stored". After the vault key was broken, tests open the vault with the
// fixture's PIN before they read.
QString slotsSettingsValue(const QString &key)
{
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    return store.getValue(key, QString());
}

// Replaces any former content and succeeds only if every byte was taken. The folder has to exist,
// which is why callers run mkpath() first.
bool slotsWriteFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// A missing file and an empty one look the same here, so callers compare with content that is not
// empty.
QByteArray slotsReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Stands in for the application object at the end of a template run: the installer's
// report is its to give.
class InstallerSide : public QObject {
    Q_OBJECT

public:
    // Stays 0 until the module asks for the close through this object.
    int closes = 0;

public Q_SLOTS:
    // No test connects anything to this slot. The module reaches it through its parent once
    // setParent() has been called, so its name and empty parameter list have to stay as they are.
    void onReadyToCloseServiceThruInstall() { ++closes; }
};

// The vault's key in the platform store no longer opens the vault.
bool slotsBreakVaultKey()
{
    O1PlatformSecureStore secure;
    secure.setFile(O1Path::instance()->getSecStorePath());
    // Only the stored key changes, not the vault. The vault therefore still opens with
    // ModuleHost::vaultPin(), which the tests use to look into the store afterwards.
    secure.setValue(QStringLiteral("key"), QStringLiteral("not-the-vault-key"));
    return secure.writeToFile();
}

}  // namespace

// The module's side of registration: the retry schedule, what each failure leads to,
// what a success stores, how a template run and an unregistration end.
class TstRegistrationSlots : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    // Declared after the host, so it is destroyed first even without cleanup().
    std::unique_ptr<SlotsModule> m_module;

private Q_SLOTS:
    // Runs once before all tests. If the providers do not load, Qt Test runs none of the test
    // functions.
    void initTestCase() { QVERIFY(OpenSslProviders::load()); }

    void init()
    {
        // The order matters: the host has to exist before anything is stored on it, and the module
        // is initialised last, when registration, network card and registry value are in place.
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        // The baseline for the failure tests: finding "tpl-9000" afterwards means that the stored
        // registration was left alone.
        QVERIFY(ModuleHost::storeRegistration({{"templateRegKey", "tpl-9000"}}));
        // templateStored() finds this MAC address again as the stored identity of the machine.
        const QJsonObject card = simulatedNetworkCard(QStringLiteral("52:54:00:12:34:99"), QStringLiteral("10.0.0.9"));
        QVERIFY(vplat::Host::instance().state().write(vplat::NetworkFacts::fileName(),
                                                      {{QStringLiteral("interfaces"), QJsonArray{card}}}));
        // A clone past sysprep: a stored VM registration goes straight on with its set-up.
        QVERIFY(m_host->host().registry().setValue(
            QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State"),
            QStringLiteral("ImageState"), vplat::RegValue{vplat::RegSz, QStringLiteral("IMAGE_STATE_COMPLETE")}));
        m_module = std::make_unique<SlotsModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
    }

    // The module is null here if startDeletesListedCredentials() fails between dropping the first
    // one and making the second, hence the check. The host goes last because un-initialising still
    // works on it.
    void cleanup()
    {
        if (m_module)
            m_module->unInitialize();
        m_module.reset();
        m_host.reset();
    }

    // Ten waits of 30 s, then 60 s doubling up to 2048 minutes; the 23rd failure gives up.
    void schedule()
    {
        // Both variables are passed in and moved on by each call, as the module does with its two
        // members. The caller only has to keep them between failures.
        int count = 0;
        qint64 interval = 0;
        for (int k = 1; k <= 23; ++k) {
            // Failures 1 to 10 give 30000 ms. Number 11 starts at 60000 ms and each one after it
            // doubles: number 12 gives 120000 ms and number 22 gives 60000 << 11 = 122880000 ms,
            // which is 2048 minutes.
            const RegistrationRetryStep step = nextRegistrationRetry(count, interval, 30000);
            QCOMPARE(step.attempt, k);
            QCOMPARE(step.giveUp, k == 23);
            QCOMPARE(step.shortRetry, k <= 10);
            if (k <= 10)
                QCOMPARE(step.delayMs, qint64(30000));
            else if (k < 23)
                QCOMPARE(step.delayMs, qint64(60000) << (k - 11));
        }
        // The failure that gives up does not double the interval again; it stays at the last wait
        // that was handed out.
        QCOMPARE(interval, qint64(122880000));
        // A given-up schedule stays given up.
        QVERIFY(nextRegistrationRetry(count, interval, 30000).giveUp);
        // With 120 as second argument the timer gets 120 s, expected without the test's time
        // scale, although the schedule said 30 s. With 0 the schedule's own delay is used,
        // shortened by the scale.
        QCOMPARE(registrationRetryTimerMs(30000, 120), 120000);
        QCOMPARE(registrationRetryTimerMs(122880000, 0), int(vplat::scaledMs(qint64(122880000))));
    }

    // The short retries' count and the first long wait as the log tells them.
    void scheduleMessages()
    {
        LogCapture log;
        m_module->attemptVMRegistration(QStringLiteral("103"), QString(), 30000);
        QVERIFY2(log.contains(QStringLiteral("Failed to register VM with error:  \"103\" , will retry Count ( 1 \\ 10 )")),
                 qPrintable(log.allText()));
        // Ten failures done, so the next one is the 11th: the first long wait, 60000 ms, told as 1
        // minute. The timer holds the scaled value while the log tells the real one.
        m_module->m_registrationAttemptCount = 10;
        m_module->attemptVMRegistration(QStringLiteral("103"), QString(), 30000);
        QVERIFY2(log.contains(QStringLiteral(", tried ( 11  will retry after  1  minutes")), qPrintable(log.allText()));
        QCOMPARE(m_module->m_vmRegistrationRetryTimer.interval(), int(vplat::scaledMs(qint64(60000))));
        // Makes the next failure the 22nd, the last that is retried. The interval before it was
        // 61440000 ms; doubled it is 122880000 ms, or 2048 minutes.
        m_module->m_registrationAttemptCount = 21;
        m_module->m_registrationRetryInterval = 61440000;
        m_module->attemptVMRegistration(QStringLiteral("103"), QString(), 30000);
        QVERIFY(log.contains(QStringLiteral("will retry after  2048  minutes")));
    }

    // The result column holds the installer result that ends the run; 0 is used in this table
    // alone, for "no end, a retry is scheduled". An automatic run retries "100", "103" and a
    // refused connection, where a manual run ends at once. Network errors hand their text to the
    // installer, control errors leave the message empty.
    void templateErrors_data()
    {
        QTest::addColumn<bool>("network");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("autoTemplate");
        QTest::addColumn<int>("result");  // 0: retried
        QTest::addColumn<QString>("message");

        // Network errors are numbers and control errors are strings. Writing the numbers as text
        // lets both kinds share one column; the test turns them back with toInt().
        const QString auth = QString::number(QNetworkReply::AuthenticationRequiredError);
        const QString refused = QString::number(QNetworkReply::ConnectionRefusedError);
        QTest::newRow("100") << false << "100" << false << 3 << QString();
        QTest::newRow("100, automatic") << false << "100" << true << 0 << QString();
        QTest::newRow("103") << false << "103" << false << 3 << QString();
        QTest::newRow("103, automatic") << false << "103" << true << 0 << QString();
        // "107" has a result of its own and is final in both kinds of run.
        QTest::newRow("107") << false << "107" << false << 4 << QString();
        QTest::newRow("107, automatic") << false << "107" << true << 4 << QString();
        QTest::newRow("105, automatic") << false << "105" << true << 3 << QString();
        // A refused authentication is final even in an automatic run, unlike the refused
        // connection in the next row.
        QTest::newRow("204, automatic") << true << auth << true << 2 << "the error text";
        QTest::newRow("refused, automatic") << true << refused << true << 0 << QString();
        QTest::newRow("refused") << true << refused << false << 6 << "the error text";
    }

    void templateErrors()
    {
        QFETCH(bool, network);
        QFETCH(QString, code);
        QFETCH(bool, autoTemplate);
        QFETCH(int, result);
        QFETCH(QString, message);
        m_module->m_controlAutoTemplate = autoTemplate;
        QSignalSpy done(m_module.get(), &AgentModule::templateRegistrationDone);
        if (network)
            m_module->onTemplateRegistrationNetworkError(code.toInt(), QStringLiteral("the error text"));
        else
            m_module->onTemplateRegistrationControlError(code, QStringLiteral("the error text"));
        // A failure has exactly one of two outcomes: the retry timer runs and nothing is reported,
        // or the run is reported as done and no timer runs.
        QCOMPARE(m_module->m_templateRegistrationRetryTimer.isActive(), result == 0);
        QCOMPARE(done.size(), result == 0 ? 0 : 1);
        // While a retry is pending there is no result yet, so the installer's values are compared
        // only for a run that ended.
        if (result != 0) {
            QCOMPARE(m_module->installerResult(), result);
            QCOMPARE(m_module->installerMessage(), message);
        }
    }

    // The 23rd failure of an automatic run ends it as given up.
    void templateGivesUp()
    {
        m_module->m_controlAutoTemplate = true;
        // With 22 failures counted and the interval at its maximum, the next call is the 23rd
        // failure.
        m_module->m_registrationAttemptCount = 22;
        m_module->m_registrationRetryInterval = 122880000;
        QSignalSpy done(m_module.get(), &AgentModule::templateRegistrationDone);
        m_module->onTemplateRegistrationControlError(QStringLiteral("103"), QString());
        QCOMPARE(done.size(), 1);
        // Giving up ends with 3, the same result that a manual run gets for "103" at its first
        // failure.
        QCOMPARE(m_module->installerResult(), 3);
        QVERIFY(!m_module->m_templateRegistrationRetryTimer.isActive());
    }

    // "111" starts the schedule afresh once; other refusals but "100" and "103" are only
    // logged.
    void vmControlErrors()
    {
        QSignalSpy failed(m_module.get(), &AgentModule::vmRegistrationFailed);
        QSignalSpy close(m_module.get(), &AgentModule::readyToCloseService);
        // Well into the long waits, so that a fresh start of the schedule can be told from its
        // next step.
        m_module->m_registrationAttemptCount = 15;
        m_module->m_registrationRetryInterval = 3840000;
        m_module->onVMRegistrationControlError(QStringLiteral("111"), QStringLiteral("token not ready"));
        // The count went from 15 to 0 and this failure was then counted as the first. The interval
        // stays 0 because the first ten retries do not use it.
        QCOMPARE(m_module->m_registrationAttemptCount, 1);
        QCOMPARE(m_module->m_registrationRetryInterval, qint64(0));
        // The flag that allows the fresh start is used up. The second "111" below is an ordinary
        // failure and moves the count from 15 to 16.
        QVERIFY(!m_module->m_firstBPRTNotReady);
        m_module->m_registrationAttemptCount = 15;
        m_module->onVMRegistrationControlError(QStringLiteral("111"), QStringLiteral("token not ready"));
        QCOMPARE(m_module->m_registrationAttemptCount, 16);
        // The retry timer still runs from the last "111". It has to be stopped here so that the
        // check after "105" shows whether "105" started one.
        m_module->m_vmRegistrationRetryTimer.stop();

        LogCapture log;
        m_module->onVMRegistrationControlError(QStringLiteral("105"), QStringLiteral("no such pool"));
        QVERIFY(log.contains(QStringLiteral("VM registration failed with network error:  \"no such pool\"")));
        QCOMPARE(m_module->m_registrationAttemptCount, 16);
        QVERIFY(!m_module->m_vmRegistrationRetryTimer.isActive());
        // Nothing was given up either: the service goes on without a retry and without a report.
        QCOMPARE(failed.size(), 0);
        QCOMPARE(close.size(), 0);
    }

    // Two ways to the same end: the schedule runs out, or the server refuses the authentication
    // (QNetworkReply error 204) at the first try.
    void vmGivesUp_data()
    {
        QTest::addColumn<bool>("unauthorized");
        QTest::newRow("23rd failure") << false;
        QTest::newRow("204") << true;
    }

    // A VM registration that is given up forgets the deployment configuration and stops
    // the service without an installer report.
    void vmGivesUp()
    {
        QFETCH(bool, unauthorized);
        // The deployment values that have to be gone at the end, stored next to the template key
        // that has to stay.
        QVERIFY(ModuleHost::storeRegistration(
            {{"velmoraConfigPresent", "1"}, {"adminDomain", "CORP"}, {"domainFQDN", "corp.example"}}));
        const QString configFile = O1Path::instance()->getConfigFilePath();
        QVERIFY(QDir().mkpath(QFileInfo(configFile).absolutePath()));
        QVERIFY(slotsWriteFile(configFile, "<config/>"));
        // The test makes this connection itself. Being queued, the slot runs after the error slot
        // has returned, and the spies set up below are in place by then.
        connect(m_module.get(), &AgentModule::vmRegistrationFailed, m_module.get(),
                &AgentModule::onVMRegistrationFailed, Qt::QueuedConnection);
        QSignalSpy failed(m_module.get(), &AgentModule::vmRegistrationFailed);
        QSignalSpy close(m_module.get(), &AgentModule::readyToCloseService);
        if (unauthorized) {
            m_module->onVMRegistrationNetworkError(QNetworkReply::AuthenticationRequiredError, QString());
        } else {
            // One step before the end of the schedule, so the "100" below is the 23rd failure.
            // With the other row the count stays untouched and a single error is enough.
            m_module->m_registrationAttemptCount = 22;
            m_module->m_registrationRetryInterval = 122880000;
            m_module->onVMRegistrationControlError(QStringLiteral("100"), QString());
        }
        // wait() runs the event loop, which delivers the queued failure signal that leads to the
        // close.
        QVERIFY(close.wait(5000));
        // The argument tells the two ways apart: true when the retries ran out, false for a
        // refused authentication.
        QCOMPARE(failed.first().first().toBool(), !unauthorized);
        // False asks for a close without the installer's report; the template and unregistration
        // tests below expect true.
        QCOMPARE(close.first().first().toBool(), false);
        QVERIFY(!m_module->m_vmRegistrationRetryTimer.isActive());
        QVERIFY(!QFileInfo::exists(configFile));
        QCOMPARE(slotsSettingsValue(QStringLiteral("adminDomain")), QString());
        QCOMPARE(slotsSettingsValue(QStringLiteral("velmoraConfigPresent")), QString());
        // Only the deployment is forgotten. The template registration of the machine survives.
        QCOMPARE(slotsSettingsValue(QStringLiteral("templateRegKey")), QStringLiteral("tpl-9000"));
    }

    // The run's end is the same for both results but for the log upload, which is expected for
    // result 1 alone.
    void runEnd_data()
    {
        QTest::addColumn<int>("result");
        QTest::newRow("stored") << 1;
        QTest::newRow("failed") << 3;
    }

    // The end of a template run copies the rotated logs into the installer's folder and,
    // with no upload waiting, closes the service with the installer's report at once.
    void runEnd()
    {
        QFETCH(int, result);
        O1Path *paths = O1Path::instance();
        QVERIFY(slotsWriteFile(paths->getLogPath() + QStringLiteral("/Velmora_2026-01-02_03-04-05.log"), "a line\n"));
        // The close comes at once only if the controller exists and has nothing queued, so both
        // are checked before the slot is called.
        QVERIFY(m_module->m_fileUploadController);
        QCOMPARE(m_module->m_fileUploadController->pendingFileCount(), 0);
        m_module->m_installerResult = result;
        LogCapture log;
        QSignalSpy close(m_module.get(), &AgentModule::readyToCloseService);
        m_module->onTemplateRegistrationDone();
        // Emitted before the slot returns; no event loop runs in between.
        QCOMPARE(close.size(), 1);
        QCOMPARE(close.first().first().toBool(), true);
        // The copy of the logs is not finished when the slot returns and is waited for, up to the
        // bound for work on another thread.
        QTRY_VERIFY_WITH_TIMEOUT(
            QFileInfo::exists(paths->getO1InstallLogPath() + QStringLiteral("/Velmora_2026-01-02_03-04-05.log")),
            velmora::test::kThreadWorkBoundMs);
        QCOMPARE(log.contains(QStringLiteral("will attempt to upload  logs")), result == 1);
    }

    // With uploads still queued the run ends only after the wait for them, through the
    // application object's installer report.
    void runEndWithUploadsPending()
    {
        QVERIFY(slotsWriteFile(O1Path::instance()->getLogPath() + QStringLiteral("/Velmora_2026-01-02_03-04-05.log"),
                               "a line\n"));
        // A controller whose uploads have not started queues what it is given.
        O1FileUploadController pending;
        // Calls the slot by its name and directly, so the file is in the queue when the call
        // returns. Nothing starts this controller, so the count stays at 1 for the whole wait.
        QVERIFY(QMetaObject::invokeMethod(&pending, "onUploadFile", Qt::DirectConnection,
                                          Q_ARG(QString, O1Path::instance()->getLogPath() + QStringLiteral("/x.log")),
                                          Q_ARG(bool, false)));
        QCOMPARE(pending.pendingFileCount(), 1);
        // The module's own controller is kept aside and put back at the end, because "pending"
        // lives on the stack and the module outlives it.
        O1FileUploadController *own = m_module->m_fileUploadController;
        m_module->m_fileUploadController = &pending;
        InstallerSide service;
        m_module->setParent(&service);
        m_module->m_installerResult = 1;
        LogCapture log;
        QSignalSpy close(m_module.get(), &AgentModule::readyToCloseService);
        QElapsedTimer elapsed;
        elapsed.start();
        m_module->onTemplateRegistrationDone();
        // Nothing may happen before the wait; the close comes later from the event loop.
        QCOMPARE(service.closes, 0);
        QTRY_COMPARE_WITH_TIMEOUT(service.closes, 1, 10000);
        // At least the 5 s of waiting, shortened by the test's time scale, have to pass. The bound
        // of 10 s above only limits how long a failing test takes.
        QVERIFY(elapsed.elapsed() >= vplat::scaledMs(5000));
        QVERIFY(log.hasLine(QtWarningMsg,
                            QStringLiteral("There are pending logs for upload, scheduled service restart after some time")));
        // The close went through the parent alone. A second one through the signal would report
        // the end twice.
        QCOMPARE(close.size(), 0);
        m_module->setParent(nullptr);
        m_module->m_fileUploadController = own;
    }

    // A collector that still runs is left alone at a retry; one that ended is started
    // again.
    void selfLinkRetryWhileCollectorRuns()
    {
        // Only a GCP collector, on a thread of the test's making.
        m_module->unInitializeSelfLinkCollectors();
        m_module->m_gcpInstanceInfo = new GCPInstanceInfo;
        auto *thread = new QThread(m_module.get());
        vplat::traceThreadEnd(thread);
        m_module->m_gcpInstanceInfoThread = thread;
        // The thread runs nothing but its event loop, so it counts as running until quit() is
        // called, without any network traffic.
        thread->start();
        LogCapture log;
        // A failed VM registration also looks after a missing self link, which makes this call the
        // way to the check that is tested here.
        m_module->attemptVMRegistration(QStringLiteral("103"), QString(), 30000);
        // Only the messages and the thread matter. The timer is stopped so that no registration
        // attempt starts during the test.
        m_module->m_vmRegistrationRetryTimer.stop();
        QVERIFY(log.hasLine(QStringLiteral("Did not get valid GCP self link, previous thread is still running")));
        QVERIFY(!log.contains(QStringLiteral("retry will be attempted")));
        // The same thread object, still running: the retry replaced nothing and ended nothing.
        QCOMPARE(m_module->m_gcpInstanceInfoThread, thread);
        QVERIFY(thread->isRunning());

        thread->quit();
        vplat::joinThread(thread);
        // Cleared so that the message found below can only come from the second attempt.
        log.clear();
        m_module->attemptVMRegistration(QStringLiteral("103"), QString(), 30000);
        QVERIFY(log.hasLine(QStringLiteral("Did not get valid GCP self link previously, retry will be attempted")));
        // The module started the same QThread again and did not make a new one.
        QVERIFY(thread->isRunning());
        m_module->m_vmRegistrationRetryTimer.stop();
    }

    // A vault still under the built-in passphrase beside a stored key that does not open it
    // (a migration that stopped half-way) takes a new PIN at a template's first success.
    void templateRekeysAHalfMigratedVault()
    {
        O1Path *paths = O1Path::instance();
        // The vault and the settings store that init() left belong to the fixture's PIN. Both are
        // removed so that openVault() starts with a new vault.
        QVERIFY(QDir(paths->getSecVaultRealPath()).removeRecursively());
        QVERIFY(QFile::remove(paths->getUserClientSettingsStorePath()));
        QVERIFY(QDir().mkpath(paths->getSecVaultRealPath()));
        ModuleHost::openVault();
        // Done after the vault was opened, so the vault and the key stored beside it no longer fit
        // together.
        QVERIFY(slotsBreakVaultKey());
        LogCapture log;
        QSignalSpy done(m_module.get(), &AgentModule::templateRegistrationDone);
        m_module->onTemplateRegistrationSucceeded(QStringLiteral("tpl-9600"), true, QString());
        QCOMPARE(done.size(), 1);
        QCOMPARE(m_module->installerResult(), 1);
        QVERIFY(log.hasLine(QLatin1Char('"') + paths->getSecStorePath() + QLatin1Char('"')));
        O1PlatformSecureStore secure;
        secure.setFile(paths->getSecStorePath());
        // Read back from the platform store, because the new PIN is generated during the call and
        // cannot be known here.
        const QString pin = secure.getValue(QStringLiteral("key"));
        QCOMPARE(pin.size(), 30);
        // open() returns 0 on success and 1 for a passphrase that does not fit. The built-in
        // passphrase has to fail and the stored PIN has to work, which together prove that the
        // vault was re-keyed.
        QCOMPARE(o1works::O1SecVault::instance().open(o1works::O1SecVault::defaultPassphrase().value_or(QString())), 1);
        QCOMPARE(o1works::O1SecVault::instance().open(pin), 0);
        // Comes after the successful open() above, so the vault is open for the read.
        QCOMPARE(slotsSettingsValue(QStringLiteral("templateRegKey")), QStringLiteral("tpl-9600"));
    }

    // The URL of the third row carries a made-up signature in its query. The test looks for that
    // text in the whole log, so it has to stay different from anything else that is logged.
    void templateStored_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("url");
        QTest::newRow("template run") << false << QString();
        QTest::newRow("direct VM registration") << true << QString();
        QTest::newRow("upgrade") << false << "https://control.example/agent.msi?sig=s3cr3t-9100";
    }

    // A template keeps its key, its identity and a vault PIN of its own; a direct VM
    // registration keeps only the key and goes on; an upgrade URL starts the upgrade in
    // place of the run's end.
    void templateStored()
    {
        QFETCH(bool, direct);
        QFETCH(QString, url);
        // Set on the module before the call, as the slot has no argument for it.
        m_module->m_directVMRegister = direct;
        QSignalSpy done(m_module.get(), &AgentModule::templateRegistrationDone);
        QSignalSpy upgrade(m_module.get(), &AgentModule::startAgentUpgrade);
        LogCapture log;
        m_module->onTemplateRegistrationSucceeded(QStringLiteral("tpl-9100"), true, url);
        // A presigned URL is logged without its query.
        QVERIFY(!log.allText().contains(QLatin1String("s3cr3t")));
        if (!url.isEmpty())
            QVERIFY(log.contains(QStringLiteral("Template registration URL available  \"https://control.example/agent.msi\"")));
        QCOMPARE(slotsSettingsValue(QStringLiteral("templateRegKey")), QStringLiteral("tpl-9100"));
        // The machine's identity is stored for a template only. With a direct registration the
        // same machine goes on to register as a VM, whose identity is stored under vmMacAddr.
        QCOMPARE(slotsSettingsValue(QStringLiteral("templateMacAddr")),
                 direct ? QString() : QStringLiteral("52:54:00:12:34:99"));
        QCOMPARE(slotsSettingsValue(QStringLiteral("directVMRegister")), direct ? QStringLiteral("1") : QStringLiteral("0"));
        // The run is reported as done only when nothing follows it: a direct registration goes on
        // with the VM, and an upgrade takes the place of the end.
        QCOMPARE(done.size(), direct || !url.isEmpty() ? 0 : 1);
        QCOMPARE(upgrade.size(), url.isEmpty() ? 0 : 1);
        // The result is a success in all three rows, also where the run is not reported as done.
        QCOMPARE(m_module->installerResult(), 1);
        QCOMPARE(m_module->installerMessage(), QString());
        O1PlatformSecureStore secure;
        secure.setFile(O1Path::instance()->getSecStorePath());
        // Checked for each row: the stored key is a new PIN of 30 characters and not the one the
        // fixture set up.
        QCOMPARE(secure.getValue(QStringLiteral("key")).size(), 30);
        QVERIFY(secure.getValue(QStringLiteral("key")) != ModuleHost::vaultPin());
    }

    // A vault that does not open with the stored key keeps nothing and ends the run as
    // failed.
    void templateVaultRefuses()
    {
        QVERIFY(slotsBreakVaultKey());
        QSignalSpy done(m_module.get(), &AgentModule::templateRegistrationDone);
        m_module->onTemplateRegistrationSucceeded(QStringLiteral("tpl-9200"), false, QString());
        QCOMPARE(done.size(), 1);
        // The same result as for a refused registration, although the server had accepted this
        // one: without a vault nothing could be stored.
        QCOMPARE(m_module->installerResult(), 3);
        // The stored key is still the wrong one, so the vault is opened with the fixture's PIN
        // before the settings are read.
        o1works::O1SecVault::instance().open(ModuleHost::vaultPin());
        QCOMPARE(slotsSettingsValue(QStringLiteral("templateRegKey")), QStringLiteral("tpl-9000"));
    }

    // A pool migration keeps the keys of before under their pre-migration names.
    void poolMigration()
    {
        QVERIFY(ModuleHost::storeRegistration({{"vmRegKey", "vm-old-9300"}, {"vmBiosGuid", "GUID-OLD"}}));
        // Both flags together make the case: the machine already has a VM key and registers again,
        // directly, for another pool.
        m_module->m_vmPoolMigration = true;
        m_module->m_directVMRegister = true;
        // storeRegistration() changes only the store, after the module was initialised. The
        // module's copy in memory has to be set as well, so that the test can see it being
        // cleared.
        m_module->setSharedText(m_module->m_vmRegKey, QStringLiteral("vm-old-9300"));
        m_module->onTemplateRegistrationSucceeded(QStringLiteral("tpl-9300"), false, QString());
        // Each old value moves to its own name before the new template key overwrites the first of
        // them: tpl-9000 is kept although templateRegKey is tpl-9300 afterwards.
        QCOMPARE(slotsSettingsValue(QStringLiteral("preMigrationtemplateRegKey")), QStringLiteral("tpl-9000"));
        QCOMPARE(slotsSettingsValue(QStringLiteral("preMigrationVMRegKey")), QStringLiteral("vm-old-9300"));
        QCOMPARE(slotsSettingsValue(QStringLiteral("preMigrationVMBiosGuid")), QStringLiteral("GUID-OLD"));
        // The VM key goes from the store and, checked below, from memory, so that the machine
        // counts as not yet registered in the new pool.
        QCOMPARE(slotsSettingsValue(QStringLiteral("vmRegKey")), QString());
        QCOMPARE(slotsSettingsValue(QStringLiteral("templateRegKey")), QStringLiteral("tpl-9300"));
        QCOMPARE(m_module->vmRegKey(), QString());
    }

    // The reply carries the certificate as base64 text, while the file is expected to hold the
    // decoded bytes.
    void vmStored_data()
    {
        QTest::addColumn<QJsonValue>("certificate");
        QTest::addColumn<QByteArray>("certFile");
        // What the certificate file holds beforehand. A reply that brings no certificate must
        // leave exactly this.
        const QByteArray before = "earlier certificate";
        QTest::newRow("certificate") << QJsonValue(QString::fromLatin1(QByteArray("\x30\x82\x01\x00pfx").toBase64()))
                                     << QByteArray("\x30\x82\x01\x00pfx");
        QTest::newRow("no certificate") << QJsonValue() << before;
        QTest::newRow("null certificate") << QJsonValue(QJsonValue::Null) << before;
    }

    // A VM keeps its key, identity and certificate, drops the deployment configuration
    // file, backs the store up and goes on with the set-up.
    void vmStored()
    {
        QFETCH(QJsonValue, certificate);
        QFETCH(QByteArray, certFile);
        O1Path *paths = O1Path::instance();
        const QString certPath = paths->getConfigPath() + QStringLiteral("/cert.pfx");
        QVERIFY(QDir().mkpath(paths->getConfigPath()));
        // An earlier certificate is in place in each row, so the final comparison tells a replaced
        // file from one that was left alone.
        QVERIFY(slotsWriteFile(certPath, "earlier certificate"));
        QVERIFY(slotsWriteFile(paths->getConfigFilePath(), "<config/>"));
        QJsonObject reply;
        if (!certificate.isUndefined())
            reply.insert(QStringLiteral("certificateContent"), certificate);
        m_module->onVMRegistrationSucceeded(QStringLiteral("vm-9400"), QStringLiteral("desk-9400"), true, reply);
        QCOMPARE(slotsSettingsValue(QStringLiteral("vmRegKey")), QStringLiteral("vm-9400"));
        QCOMPARE(slotsSettingsValue(QStringLiteral("vmName")), QStringLiteral("desk-9400"));
        // Stored as the text "1" for the third argument, true.
        QCOMPARE(slotsSettingsValue(QStringLiteral("isNonPersistent")), QStringLiteral("1"));
        QVERIFY(!slotsSettingsValue(QStringLiteral("vmMacAddr")).isEmpty());
        QCOMPARE(slotsReadFile(certPath), certFile);
        QVERIFY(!QFileInfo::exists(paths->getConfigFilePath()));
        QVERIFY(QFileInfo::exists(paths->getUserClientSettingsBackupStorePath()));
        // The VM name is also set in the environment of this process, so code that reads the
        // variable sees it without opening the store.
        QCOMPARE(qgetenv("velmora_vmname"), QByteArray("desk-9400"));
        QCOMPARE(m_module->vmRegKey(), QStringLiteral("vm-9400"));
        // Exactly once: the set-up starts when everything is stored, and it is not started a
        // second time.
        QCOMPARE(m_module->sysprepChecks, 1);
    }

    // "Not found" is the only error in the table that counts as no configuration. Any other means
    // that a file may be there unread, so it is kept, whichever way the registration ends.
    void vmStoredKeepsUnreadConfig_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("givenUp");
        QTest::addColumn<bool>("kept");
        QTest::newRow("I/O error, stored") << int(vplat::ErrorIoDevice) << false << true;
        QTest::newRow("access denied, stored") << int(vplat::ErrorAccessDenied) << false << true;
        QTest::newRow("I/O error, given up") << int(vplat::ErrorIoDevice) << true << true;
        QTest::newRow("file not found, stored") << int(vplat::ErrorFileNotFound) << false << false;
        QTest::newRow("file not found, given up") << int(vplat::ErrorFileNotFound) << true << false;
    }

    // A deployment configuration that was there and did not read at the start was never
    // used: the registration's success, and its end for good, leave it for the next
    // start. One the platform did not find was nothing to keep.
    void vmStoredKeepsUnreadConfig()
    {
        QFETCH(int, code);
        QFETCH(bool, givenUp);
        QFETCH(bool, kept);
        O1Path *paths = O1Path::instance();
        QVERIFY(QDir().mkpath(paths->getConfigPath()));
        const QByteArray config = "<unattend><component name=\"velmora-domainjoin\"/></unattend>";
        QVERIFY(slotsWriteFile(paths->getConfigFilePath(), config));
        // The fault is limited to this path and to reads made through the simulated host. The
        // helpers here use QFile and still see the real content.
        QVERIFY(m_host->host().faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                               {{"path", paths->getConfigFilePath()}}, code));
        // init() initialised the module before this file existed, so the read is repeated by hand
        // and meets the fault now.
        m_module->readNStoreVelmoraConfig();
        if (givenUp) {
            // Calls the end for good directly, without going through the retries.
            m_module->onVMRegistrationFailed(false);
        } else {
            m_module->onVMRegistrationSucceeded(QStringLiteral("vm-9460"), QStringLiteral("desk-9460"), false, {});
            QCOMPARE(slotsSettingsValue(QStringLiteral("vmRegKey")), QStringLiteral("vm-9460"));
        }
        // Where the file is kept, its content is compared too, since an emptied file would exist
        // just as well.
        QCOMPARE(QFileInfo::exists(paths->getConfigFilePath()), kept);
        if (kept)
            QCOMPARE(slotsReadFile(paths->getConfigFilePath()), config);
    }

    // A store that takes no write (here a damaged one) loses nothing of the deployment: its
    // configuration file stays for the next registration, and the set-up waits.
    void vmStoreFails()
    {
        O1Path *paths = O1Path::instance();
        QVERIFY(QDir().mkpath(paths->getConfigPath()));
        QVERIFY(slotsWriteFile(paths->getConfigFilePath(), "<config/>"));
        // 64 bytes that are no valid store take the place of the file, after the module has read
        // the good one.
        QVERIFY(slotsWriteFile(paths->getUserClientSettingsStorePath(), QByteArray(64, 'G')));
        // The control server is to hear of it, since it has already counted the machine as
        // registered.
        QSignalSpy reported(m_module.get(), &AgentModule::updateConfigErrorToControl);
        m_module->onVMRegistrationSucceeded(QStringLiteral("vm-9450"), QStringLiteral("desk-9450"), false, {});
        QCOMPARE(reported.size(), 1);
        QCOMPARE(reported.at(0).at(0).toString(),
                 QStringLiteral("VM registration could not be stored in the settings store"));
        QCOMPARE(slotsReadFile(paths->getConfigFilePath()), QByteArray("<config/>"));
        // The key is not kept in memory either. Otherwise the module would count as registered
        // until its next start and not afterwards.
        QCOMPARE(m_module->vmRegKey(), QString());
        QCOMPARE(m_module->sysprepChecks, 0);
    }

    // A vault that does not open keeps nothing (no certificate, the configuration file
    // stays), tells the control server and holds the set-up back.
    void vmNotStored()
    {
        QVERIFY(slotsBreakVaultKey());
        O1Path *paths = O1Path::instance();
        const QString certPath = paths->getConfigPath() + QStringLiteral("/cert.pfx");
        QVERIFY(QDir().mkpath(paths->getConfigPath()));
        QVERIFY(slotsWriteFile(certPath, "earlier certificate"));
        QVERIFY(slotsWriteFile(paths->getConfigFilePath(), "<config/>"));
        LogCapture log;
        QSignalSpy reported(m_module.get(), &AgentModule::updateConfigErrorToControl);
        // The reply brings a certificate on purpose: finding the earlier file unchanged then shows
        // that nothing of the reply is written before the vault opens.
        m_module->onVMRegistrationSucceeded(
            QStringLiteral("vm-9500"), QStringLiteral("desk-9500"), false,
            {{QStringLiteral("certificateContent"), QString::fromLatin1(QByteArray("pfx").toBase64())}});
        QCOMPARE(slotsReadFile(certPath), QByteArray("earlier certificate"));
        QCOMPARE(slotsReadFile(paths->getConfigFilePath()), QByteArray("<config/>"));
        QVERIFY(log.contains(QStringLiteral("Failed to unlock")));
        QCOMPARE(reported.size(), 1);
        QCOMPARE(m_module->sysprepChecks, 0);
        QCOMPARE(m_module->vmRegKey(), QString());
        // Opens the vault with the PIN that still fits, so that the empty value below means "not
        // stored" and not "not readable".
        o1works::O1SecVault::instance().open(ModuleHost::vaultPin());
        QCOMPARE(slotsSettingsValue(QStringLiteral("vmRegKey")), QString());
    }

    // The outcome column picks the slot: 0 success, 1 network error, 2 control error. The expected
    // results are 7 when all went well, 6 for the network and 8 for a refusal by the server, but
    // also for an accepted un-registration whose credentials could not all be deleted.
    void unregistration_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("credentials");
        QTest::addColumn<bool>("written");             // the keys' entries are in the store
        QTest::addColumn<qint64>("keyVaultDeleteFault"); // 0: the store deletes it
        QTest::addColumn<qint64>("listedDeleteFault");   // of a credential listed for its delete; 0: deleted
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("message");
        // The text that the installer shows, built from the same error code that the fault below
        // injects; 1117 is that code as a number.
        const QString deleteFailed =
            QStringLiteral("The credential store did not delete the machine's credentials [Error Code: 1117] ")
            + vplat::systemMessageText(vplat::ErrorIoDevice).trimmed();
        QTest::newRow("succeeded") << 0 << true << true << qint64(0) << qint64(0) << 7 << QString();
        QTest::newRow("network error") << 1 << true << true << qint64(0) << qint64(0) << 6 << "the network text";
        QTest::newRow("control error") << 2 << false << false << qint64(0) << qint64(0) << 8 << "the control text";
        // The module knows the keys, but the store has no entries for them. Deleting what is not
        // there counts as deleted, so the result stays 7.
        QTest::newRow("succeeded, the entries were gone already")
            << 0 << true << false << qint64(0) << qint64(0) << 7 << QString();
        QTest::newRow("succeeded, the store fails a delete")
            << 0 << true << true << qint64(vplat::ErrorIoDevice) << qint64(0) << 8 << deleteFailed;
        QTest::newRow("succeeded, the store fails a listed credential's delete")
            << 0 << true << true << qint64(0) << qint64(vplat::ErrorIoDevice) << 8 << deleteFailed;
    }

    // Whatever the control server answered, the credentials and the data root go and the
    // service closes with the installer's report. A credential whose delete failed
    // otherwise than by finding none keeps the data folder that names it.
    void unregistration()
    {
        QFETCH(int, outcome);
        QFETCH(bool, credentials);
        QFETCH(bool, written);
        QFETCH(qint64, keyVaultDeleteFault);
        QFETCH(qint64, listedDeleteFault);
        QFETCH(int, result);
        QFETCH(QString, message);
        // The last one's key went earlier, and its delete failed: only the list names it.
        const QStringList targets{QStringLiteral("{d0a1}"), QStringLiteral("{d0a2}"), QStringLiteral("{d0a3}"),
                                  QStringLiteral("{d0a4}")};
        // One entry of each kind: domain, key vault and BPRT, plus a second BPRT entry for the
        // credential that is only listed.
        if (written) {
            QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(targets[0], QStringLiteral("CORP\\joiner"),
                                                               QStringLiteral("pw")));
            QVERIFY(O1AgentUtils::O1CredWriteKeyVaultCredentials(targets[1], QStringLiteral("app"), QStringLiteral("k")));
            QVERIFY(O1AgentUtils::O1CredWriteBPRTCredentials(targets[2], QStringLiteral("token")));
            QVERIFY(O1AgentUtils::O1CredWriteBPRTCredentials(targets[3], QStringLiteral("earlier token")));
        }
        // Puts the fourth target on the list in the settings store. No key member of the module
        // names it, so its delete can come from the list alone.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("credentialsToDelete"), QStringLiteral("1:") + targets[3]}}));
        if (credentials) {
            m_module->m_credentialsKey = targets[0];
            m_module->m_keyVaultCredentialsKey = targets[1];
            m_module->m_bprtCredentialsKey = targets[2];
        }
        // The fault is tied to a single target, so the other deletes work and the test can see
        // that one failure does not stop them.
        if (keyVaultDeleteFault)
            QVERIFY(m_host->host().faults().inject(QStringLiteral("credentials"), QStringLiteral("remove"),
                                                   {{QStringLiteral("target"), targets[1]}}, keyVaultDeleteFault));
        if (listedDeleteFault)
            QVERIFY(m_host->host().faults().inject(QStringLiteral("credentials"), QStringLiteral("remove"),
                                                   {{QStringLiteral("target"), targets[3]}}, listedDeleteFault));
        // Queued, so the un-registration's end runs from the event loop and close.wait() below has
        // something to wait for.
        connect(m_module.get(), &AgentModule::agentUnregistrationDone, m_module.get(),
                &AgentModule::onAgentUnregistrationDone, Qt::QueuedConnection);
        LogCapture log;
        QSignalSpy close(m_module.get(), &AgentModule::readyToCloseService);
        if (outcome == 0)
            m_module->onAgentUnregistrationSucceeded();
        else if (outcome == 1)
            m_module->onAgentUnregistrationNetworkError(QNetworkReply::HostNotFoundError, message);
        else
            m_module->onAgentUnregistrationControlError(QStringLiteral("E9"), message);
        QVERIFY(close.wait(5000));
        QCOMPARE(close.first().first().toBool(), true);
        QCOMPARE(m_module->installerResult(), result);
        QCOMPARE(m_module->installerMessage(), message);
        // One credential left is enough to keep the data folder, because its name is stored there
        // and the next run needs it to try again.
        const bool kept = keyVaultDeleteFault != 0 || listedDeleteFault != 0;
        QCOMPARE(QFileInfo::exists(O1Path::instance()->getBasePath()), kept);
        // The server's acceptance of the machine's key was kept before the deletes: a run
        // again does not ask it.
        if (kept)
            QCOMPARE(slotsSettingsValue(QStringLiteral("unregistrationAcceptedKey")), QStringLiteral("tpl-9000"));
        // Logged when the module has no key for the credentials, which is the case in the one row
        // that sets none.
        QCOMPARE(log.contains(QStringLiteral("Credentials key was empty")), !credentials);
        // Logs are uploaded after a complete success only. A server that accepted is not enough if
        // a credential stayed.
        QCOMPARE(log.contains(QStringLiteral("will attempt to upload  logs")), result == 7);
        for (const QString &target : targets) {
            // Null at the start of each round, because both are handed to releaseSecret() even
            // when the read found nothing.
            char16_t *first = nullptr;
            char16_t *second = nullptr;
            long code = 0;
            QString text;
            // Key-vault and BPRT entries are both generic: either read finds the one kept.
            const bool left = (keyVaultDeleteFault != 0 && target == targets[1])
                              || (listedDeleteFault != 0 && target == targets[3]);
            // For each target both reads have to agree with the expectation: found for the one
            // whose delete was made to fail, gone for the other three.
            QCOMPARE(O1AgentUtils::O1CredReadKeyVaultCredentials(target, first, second, code, text), left);
            // Each read hands out its own memory, so it is released before the same pointers are
            // passed to the next one.
            O1AgentUtils::releaseSecret(first);
            O1AgentUtils::releaseSecret(second);
            // Expected to fail for all targets: the domain entry is deleted in each row, and the
            // others are of another kind.
            QVERIFY(!O1AgentUtils::O1CredReadDomainCredentials(target, first, second, code, text));
            QCOMPARE(O1AgentUtils::O1CredReadBPRTCredentials(target, first, code, text), left);
            O1AgentUtils::releaseSecret(first);
        }
    }

    // A data root that does not go is named with what stays of it, and the un-registration
    // is never called done over it; the service closes all the same. The settings store
    // goes last, only once nothing else stays: here a log file held open keeps it.
    void unregistrationWhoseDataFolderStays()
    {
        const QString base = O1Path::instance()->getBasePath();
        const QString store = O1Path::instance()->getUserClientSettingsStorePath();
        // Kept as raw bytes: the store has to be the same file afterwards, not just one with the
        // same values.
        const QByteArray stored = slotsReadFile(store);
        QVERIFY(!stored.isEmpty());
        const QString held = base + QStringLiteral("/Log/held.log");
        QVERIFY(QDir().mkpath(base + QStringLiteral("/Log")));
        QVERIFY(slotsWriteFile(held, "held open"));
        // Only this one file refuses to go, with access denied, as a file held open by another
        // process would.
        QVERIFY(vplat::Host::instance().faults().inject(QStringLiteral("files"), QStringLiteral("removeFolderTree"),
                                                        {{QStringLiteral("path"), held}}, vplat::ErrorAccessDenied));
        LogCapture log;
        QSignalSpy close(m_module.get(), &AgentModule::readyToCloseService);
        // Called directly and not through the signal, so the close has been emitted when the call
        // returns and needs no wait.
        m_module->onAgentUnregistrationDone();
        QCOMPARE(close.count(), 1);
        QCOMPARE(close.first().first().toBool(), true);
        // The settings and the key that opens them stay together. One without the other would be
        // of no use to a run that tries again.
        QCOMPARE(slotsReadFile(store), stored);
        QVERIFY(QFileInfo::exists(O1Path::instance()->getSecStorePath()));
        QVERIFY(!QFileInfo::exists(O1Path::instance()->getConfigPath()));
        const QList<LogCapture::Line> left = log.matching(QStringLiteral("Data directory was not removed completely"));
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first().type, QtWarningMsg);
        QVERIFY2(left.first().text.contains(base) && left.first().text.contains(held), qPrintable(left.first().text));
        // The line that reports a clean end must be missing, although the service closes.
        QVERIFY(!log.contains(QStringLiteral("Agent un-registration done, service")));
        const QString text = log.allText();
        QVERIFY(text.indexOf(QStringLiteral("Data directory will be cleaned."))
                < text.indexOf(QStringLiteral("Data directory was not removed completely")));
        // The installer hears of it, with what stays.
        QCOMPARE(m_module->installerResult(), 8);
        // The count covers what could not be removed, which is the held file. The settings store
        // also stays, but it was not tried and is not counted. Error code 5 is the access-denied
        // fault from above.
        QCOMPARE(m_module->installerMessage(),
                 QStringLiteral("The data folder ") + base + QStringLiteral(" was not removed completely: 1 entries stay, "
                                                                            "the first: ")
                     + held + QStringLiteral(" [Error Code: 5] ") + vplat::systemMessageText(vplat::ErrorAccessDenied).trimmed());
    }

    // A credential whose key went while its delete failed is deleted at the next start.
    void startDeletesListedCredentials()
    {
        // Ends the module that init() made, so that the list can be written between two runs, as
        // if an earlier run had left it.
        m_module->unInitialize();
        m_module.reset();
        const QString target = QStringLiteral("{d0b1}");
        QVERIFY(O1AgentUtils::O1CredWriteBPRTCredentials(target, QStringLiteral("earlier token")));
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("credentialsToDelete"), QStringLiteral("1:") + target}}));
        m_module = std::make_unique<SlotsModule>();
        QMap<QString, QString> params = ModuleHost::params();
        // The listed delete is part of the initialisation, so the results can be read right after
        // it.
        QVERIFY(m_module->initialize(params));
        QList<vplat::Credential> entries;
        QVERIFY(vplat::Host::instance().credentials().list(&entries));
        // No credential of any name is left, which is stronger than asking for the one target.
        QVERIFY(entries.isEmpty());
        // The entry leaves the list together with its credential. Otherwise each later start would
        // try the same delete again.
        QCOMPARE(slotsSettingsValue(QStringLiteral("credentialsToDelete")), QString());
    }

    // The self-link schedule waits 30 s first and, after the 23rd failure, only logs.
    void selfLinkSchedule()
    {
        LogCapture log;
        m_module->onSelfLinkNotAvailableForVMReg();
        QVERIFY(m_module->m_selfLinkRetryTimer.isActive());
        // The self link has a count, an interval and a timer of its own, but it follows the same
        // steps as the registration: 30 s, shortened by the time scale.
        QCOMPARE(m_module->m_selfLinkRetryTimer.interval(), int(vplat::scaledMs(qint64(30000))));
        m_module->m_selfLinkRetryTimer.stop();
        // Makes the next call the 23rd failure, with the interval at its maximum of 2048 minutes.
        m_module->m_selfLinkAttemptCount = 22;
        m_module->m_selfLinkRetryInterval = 122880000;
        log.clear();
        m_module->onSelfLinkNotAvailableForVMReg();
        // The timer was stopped by hand above, so an active one here could only come from the
        // second call.
        QVERIFY(!m_module->m_selfLinkRetryTimer.isActive());
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Failed to collect self link")));
        // One warning and no more: a missing self link ends its own schedule.
        QCOMPARE(log.count(QStringLiteral("Failed to collect self link")), 1);
    }
};

// Makes the class known to the test program under this name. The moc include below it covers the
// Q_OBJECT classes of this source, those in the unnamed namespace included.
VELMORA_TEST(TstRegistrationSlots, "registrationslots")
#include "tst_registrationslots.moc"
