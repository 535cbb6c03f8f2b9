/*
 * Makes reads of one state file fail, runs a single change against it, and checks the error code
 * and that the file kept its bytes. The row's change name selects a function from changes(), which
 * reaches the host through the same interfaces a client would use. After the fault is cleared,
 * change() runs the same function again and expects success and a different file. Each row depends
 * on what init() sets up beforehand: a domain with an account and a computer, a local group, a
 * registry value, a logged-on session and a service.
 */
#include "temporarysimhost.h"
#include "testfiles.h"
#include "testregistry.h"

#include "vplat/codes.h"
#include "vplat/com.h"
#include "vplat/directoryservices.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/registry.h"
#include "vplat/remotedesktop.h"
#include "vplat/scm.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QTest>

#include <functional>
#include <memory>

using namespace vplat;

namespace {

// Used by init() to create the unit and the computer in it, and by the join and computer-object
// changes to name the same place.
const QString kOu = QStringLiteral("OU=VDI,DC=corp,DC=example");
// The full spelling of the key for the simulator's side; the changes open the same key as
// SOFTWARE\Probe below the local-machine root.
const QString kAppKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Probe");

}  // namespace

// The stand-ins over a state file that is there and does not read: a change the file did
// not take is answered as a failure, never as done, and the file stays as it was.
class TstUnstoredChanges : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());
    // Set by init() on every row. The log-off change captures this and reads the id when it is
    // called.
    quint32 m_session = 0;

    // Opens a new handle on each call, so the second run of a change does not depend on the handle
    // from the failed first run.
    ServiceHandle openProbe()
    {
        ServiceControl &scm = Host::instance().services();
        return scm.openService(scm.openManager(ScManagerAllAccess), QStringLiteral("Probe"), ServiceAllAccess);
    }

    // A change of the probe's registry key, through a handle opened before.
    static qint64 onProbeKey(const std::function<Win32Error(Registry &, const RegKey &)> &change)
    {
        Registry registry = Host::instance().registry();
        RegKey key;
        const Win32Error opened =
            registry.openKey(RegRoot::LocalMachine, QStringLiteral("SOFTWARE\\Probe"), KeyAllAccess, &key);
        // If the key cannot be opened, that error is the answer and the change is not attempted.
        return qint64(opened != ErrorSuccess ? opened : change(registry, key));
    }

    // Each change as the agent makes it, with the code it answers: the result itself, or
    // the last error of a call that answers false.
    QMap<QString, std::function<qint64()>> changes()
    {
        // The call is an argument and so has finished before lastError() is read. Success maps to
        // 0, the same value the calls that return their result directly give.
        const auto lastErrorOf = [](bool done) { return done ? qint64(0) : qint64(lastError()); };
        return {
            {QStringLiteral("join"),
             [] {
                 return qint64(Host::instance().directory().joinDomain(
                     QStringLiteral("CORP"), kOu, QStringLiteral("CORP\\joiner"), QStringLiteral("pw"),
                     NetSetupJoinDomain | NetSetupAcctCreate));
             }},
            {QStringLiteral("unjoin"),
             [] {
                 return qint64(Host::instance().directory().unjoinDomain(QStringLiteral("CORP\\joiner"),
                                                                         QStringLiteral("pw"), 0));
             }},
            {QStringLiteral("localGroup"),
             [] { return qint64(Host::instance().directory().localGroupAdd(QStringLiteral("Helpdesk"))); }},
            {QStringLiteral("localGroupMember"),
             [] {
                 return qint64(Host::instance().directory().localGroupAddMember(QStringLiteral("Remote Desktop Users"),
                                                                                QStringLiteral("CORP\\joiner")));
             }},
            {QStringLiteral("computerObject"),
             [] {
                 AdsContainer container;
                 const HResult opened = Host::instance().directory().openContainer(
                     QStringLiteral("LDAP://") + kOu, QStringLiteral("CORP\\joiner"), QStringLiteral("pw"), &container);
                 // A failure to open the container counts as the answer too, so the expected code
                 // may come from either of the two calls.
                 if (failed(opened))
                     return qint64(opened);
                 return qint64(container.deleteChild(QStringLiteral("computer"), QStringLiteral("CN=DESK-1")));
             }},
            {QStringLiteral("registryValue"),
             [this] {
                 return onProbeKey([](Registry &registry, const RegKey &key) {
                     // init() stores 1 under this name, so writing 2 really alters the file on the
                     // successful run.
                     return registry.setValue(key, QStringLiteral("Count"), RegValue{RegDword, 2u});
                 });
             }},
            {QStringLiteral("registryValueRemoved"),
             [this] {
                 return onProbeKey(
                     [](Registry &registry, const RegKey &key) { return registry.deleteValue(key, QStringLiteral("Count")); });
             }},
            {QStringLiteral("registryTree"),
             [] {
                 return qint64(Host::instance().registry().deleteTree(RegRoot::LocalMachine,
                                                                      QStringLiteral("SOFTWARE\\Probe")));
             }},
            {QStringLiteral("logoff"),
             [this, lastErrorOf] {
                 RemoteDesktop wts = Host::instance().wts();
                 // The name init() gave this machine, so the server opened is the simulated host
                 // itself.
                 WtsServer server = wts.openServer(QStringLiteral("DESK-1"));
                 return lastErrorOf(wts.logoffSession(server, m_session, false));
             }},
            {QStringLiteral("serviceStart"),
             [this, lastErrorOf] { return lastErrorOf(Host::instance().services().start(openProbe(), {})); }},
            {QStringLiteral("serviceRemoval"),
             [this, lastErrorOf] { return lastErrorOf(Host::instance().services().remove(openProbe())); }},
        };
    }

private Q_SLOTS:
    void init()
    {
        // Fills in both members and comes first, since everything below is written to the host it
        // installs.
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        QVERIFY(m_host.machine().setHostName(QStringLiteral("DESK-1")));
        sim::SimHost::Directory &directory = m_host.directory();
        QVERIFY(directory.addDomain(QStringLiteral("CORP"), QStringLiteral("corp.example")));
        QVERIFY(directory.addAccount(QStringLiteral("CORP"), QStringLiteral("joiner"), QStringLiteral("pw")));
        QVERIFY(directory.addOu(kOu));
        QVERIFY(directory.addComputer(kOu, QStringLiteral("DESK-1")));
        QVERIFY(directory.addLocalGroup(QStringLiteral("Remote Desktop Users")));
        QVERIFY(m_host.registry().setValue(kAppKey, QStringLiteral("Count"), RegValue{RegDword, 1u}));
        // Logs on the account added above; an id of 0 means there was no logon.
        m_session = m_host.sessions().logon(QStringLiteral("CORP"), QStringLiteral("joiner"));
        QVERIFY(m_session != 0);
        ServiceControl &scm = Host::instance().services();
        ServiceConfig probe;
        probe.name = QStringLiteral("Probe");
        probe.binaryPath = QStringLiteral("/bin/true");
        QVERIFY(scm.createService(scm.openManager(ScManagerAllAccess), probe, ServiceAllAccess).isValid());
        // Any non-negative code is accepted, because init() runs for every row on the same thread
        // and nothing here ends COM in between.
        QVERIFY(comInitialize(ComModel::ApartmentThreaded) >= 0);
    }

    void cleanup()
    {
        // The host is replaced before the directory goes, so m_host no longer refers to a root
        // that is being deleted.
        m_host = sim::SimHost::open(QString());
        m_dir.reset();
    }

    void change_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("joined");   // the machine is in the domain first
        QTest::addColumn<qint64>("answer");
        // The names are asked of the classes that own the files, so the fault filter and the path
        // in change() follow them.
        const QString directory = DirectoryServices::fileName();
        const QString registry = Registry::fileName();
        // A directory that did not take a join or its end answers as a domain controller
        // that cannot be reached, which the agent's join tries again.
        QTest::newRow("domain join") << "join" << directory << false << qint64(ErrorNoSuchDomain);
        // The one row that needs a membership first, since there must be one to end.
        QTest::newRow("end of the membership") << "unjoin" << directory << true << qint64(ErrorNoSuchDomain);
        QTest::newRow("local group") << "localGroup" << directory << false << qint64(ErrorIoDevice);
        QTest::newRow("local group's member") << "localGroupMember" << directory << false << qint64(ErrorIoDevice);
        // This change answers with an HRESULT, unlike the other rows, which carry Win32 codes; all
        // are widened to qint64 so that one column holds them.
        QTest::newRow("computer object") << "computerObject" << directory << false << qint64(HrDsServerDown);
        QTest::newRow("registry value") << "registryValue" << registry << false << qint64(ErrorIoDevice);
        QTest::newRow("registry value removed") << "registryValueRemoved" << registry << false
                                                << qint64(ErrorIoDevice);
        QTest::newRow("registry tree") << "registryTree" << registry << false << qint64(ErrorIoDevice);
        QTest::newRow("log-off") << "logoff" << RemoteDesktop::fileName() << false << qint64(ErrorIoDevice);
        QTest::newRow("service start") << "serviceStart" << ServiceControl::databaseFileName() << false
                                       << qint64(ErrorIoDevice);
        QTest::newRow("service removal") << "serviceRemoval" << ServiceControl::databaseFileName() << false
                                         << qint64(ErrorIoDevice);
    }

    void change()
    {
        QFETCH(QString, change);
        QFETCH(QString, file);
        QFETCH(bool, joined);
        QFETCH(qint64, answer);
        // Done before the file's bytes are taken, so the preparation does not count as a change
        // made by the tested call.
        if (joined)
            QVERIFY(m_host.directory().setJoined(QStringLiteral("CORP")));
        const QString path = m_host.root() + QLatin1Char('/') + file;
        const QByteArray before = readFile(path);
        // The file must already have content; comparing two empty results later would prove
        // nothing.
        QVERIFY(!before.isEmpty());
        // The filter on the name limits the fault to the file under test, leaving reads of the
        // other state files alone.
        QVERIFY(m_host.faults().inject(QStringLiteral("stateFiles"), QStringLiteral("read"),
                                       {{QStringLiteral("name"), file}}, ErrorIoDevice, 1000));
        // The name must be a key of changes(): for an unknown one, value() gives an empty
        // function, and calling it throws.
        const qint64 answered = changes().value(change)();
        // Lifted before the checks, so the second run below meets a readable file.
        QVERIFY(m_host.faults().clear());
        QCOMPARE(answered, answer);
        QCOMPARE(readFile(path), before);
        // Only what was stored is journaled: no start was asked for.
        for (const QJsonObject &entry : m_host.journal().entries(QStringLiteral("scm")))
            QVERIFY(entry.value(QStringLiteral("event")).toString() != QLatin1String("startRequested"));
        // The same change goes through once the file reads.
        QCOMPARE(changes().value(change)(), qint64(0));
        // Shows that the change does write to this very file; without it, the unchanged bytes
        // after the failed run could simply mean the row names the wrong file.
        QVERIFY(readFile(path) != before);
    }
};

VELMORA_TEST(TstUnstoredChanges, "unstoredchanges")
#include "tst_unstoredchanges.moc"
