/*
 * Checks the registry calls, the RegistrySettings layer above them and the velmora-hostctl tool
 * against one simulated host. init() builds a new host, installs it in this process and seeds a
 * small key tree that the tests rely on. Many tests write on one side and read on another, through
 * m_host.registry(), Host::instance(), RegistrySettings or the tool in its own process, so a match
 * shows that they share one store. Handles carry their access rights, and a notification has to be
 * armed before the change it should catch.
 */
#include "temporarysimhost.h"
#include "testbounds.h"
#include "testregistry.h"

#include "testinstall.h"
#include "vplat/com.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/computeridentity.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/hostconfig.h"
#include "vplat/registry.h"
#include "vplat/wait.h"
#include "vplat/wmi.h"
#include "vplat/registrysettings.h"
#include "vplat/sim/simhost.h"

#include <QProcess>
#include <QTest>
#include <memory>

using velmora::test::kChildRunBoundMs;

using namespace vplat;

namespace {

// Uses the long root name, while other paths here use HKLM. Both spellings must lead to the same
// keys.
const QString kApp = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App");

// HKLM\SOFTWARE\Vendor\App        Version = "1.0", Count = 7, (default) = "app"
//                     \Plugins\b, \A, \c\Deep
//                     \Empty
// HKU\S-1-5-21-1_Classes\CLSID
void seed(sim::SimHost &host)
{
    // QVERIFY in a helper records the failure and returns from the helper only, not from its
    // caller. init() calls seed() last, so nothing there runs on after a failure.
    QVERIFY(host.registry().setValue(kApp, QStringLiteral("Version"), {RegSz, QStringLiteral("1.0")}));
    QVERIFY(host.registry().setValue(kApp, QStringLiteral("Count"), {RegDword, quint32(7)}));
    // An empty name addresses the key's default value, which RegistrySettings shows as "Default".
    QVERIFY(host.registry().setValue(kApp, QString(), {RegSz, QStringLiteral("app")}));
    // Created in the order b, A, c, so that a sorted listing (A, b, c) differs from creation
    // order. "c\\Deep" also has to create its parent c.
    for (const char *plugin : {"b", "A", "c\\Deep"})
        QVERIFY(host.registry().createKey(kApp + QStringLiteral("\\Plugins\\") + QLatin1String(plugin)));
    QVERIFY(host.registry().createKey(kApp + QStringLiteral("\\Empty")));
    QVERIFY(host.registry().createKey(QStringLiteral("HKU\\S-1-5-21-1_Classes\\CLSID")));
}

// Drops the root part of a path. Callers pass RegRoot::LocalMachine themselves, so this only suits
// paths under that root.
QString subKeyOf(const QString &path)
{
    QString subKey;
    Registry::parsePath(path, nullptr, &subKey);
    return subKey;
}

// A zero timeout looks at the event without waiting. That is enough for changes made in this
// process, but a change from another process needs a wait with a time limit.
bool fired(const Event &event)
{
    return waitForOne(event, 0) == WaitObject0;
}

}  // namespace

class TstRegistry : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // Opened here only so that the member has a value; init() assigns the host that the tests use.
    sim::SimHost m_host = sim::SimHost::open(QString());

    // Asks the installed host each time, so after init() it does not keep hold of an earlier
    // test's registry. Handles are not tied to one returned object: a key opened through one call
    // is closed through another.
    Registry registry() const { return Host::instance().registry(); }

    // Opens a key by its full path for tests where opening is not the point. A failure only logs a
    // warning and returns the key as it stands, so the test fails later, at its first checked call
    // on that key. The caller closes the key.
    RegKey open(const QString &path, quint32 access = KeyRead)
    {
        RegRoot root{};
        QString subKey;
        RegKey key;
        // The order matters: openKey() may only run once parsePath() has filled in root and
        // subKey.
        if (!Registry::parsePath(path, &root, &subKey) || registry().openKey(root, subKey, access, &key) != 0)
            qWarning() << "cannot open" << path;
        return key;
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<TemporaryHostDir>();
        QVERIFY(m_dir->isValid());
        m_host = m_dir->createHost();
        QVERIFY(m_host.isValid());
        // Installing has to come before any use of registry() or open(), since both go through
        // Host::instance().
        m_host.installInThisProcess();
        seed(m_host);
    }

    // Each row names one operation and the error code it must return. The name column matters to
    // "query" and "set" only, and the access column is not used by "delete", which works on a path
    // and takes no handle.
    void semantics_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<quint32>("access");
        QTest::addColumn<quint32>("expected");

        QTest::newRow("open missing key") << "open" << "HKLM\\SOFTWARE\\Vendor\\Nope" << "" << KeyRead << ErrorFileNotFound;
        QTest::newRow("open without case") << "open" << "hklm\\software\\VENDOR\\app\\PLUGINS" << "" << KeyRead
                                           << ErrorSuccess;
        QTest::newRow("open a user hive") << "open" << "HKEY_USERS\\S-1-5-21-1_Classes\\clsid" << "" << KeyAllAccess
                                          << ErrorSuccess;
        // The view flag is added to normal read access and must not change which key is found.
        QTest::newRow("open with the 64-bit view flag") << "open" << kApp << "" << (KeyRead | KeyWow64_64Key)
                                                        << ErrorSuccess;
        // Plugins still has A, b and c below it, so a plain delete is refused. Removing a whole
        // branch takes deleteTree().
        QTest::newRow("delete a key with subkeys") << "delete" << kApp + "\\Plugins" << "" << 0u << ErrorAccessDenied;
        QTest::newRow("delete a missing key") << "delete" << kApp + "\\Nope" << "" << 0u << ErrorFileNotFound;
        // Deep has no subkeys and can go. The path is also written in a different case from the
        // seeded one.
        QTest::newRow("delete a leaf key") << "delete" << kApp + "\\plugins\\C\\deep" << "" << 0u << ErrorSuccess;
        // The path names a root with no subkey, which must be refused and not reported as missing.
        QTest::newRow("delete a root") << "delete" << "HKLM" << "" << 0u << ErrorAccessDenied;
        QTest::newRow("query without case") << "query" << kApp << "VERSION" << KeyRead << ErrorSuccess;
        QTest::newRow("query the default value") << "query" << kApp << "" << KeyRead << ErrorSuccess;
        QTest::newRow("query a missing value") << "query" << kApp << "Nope" << KeyRead << ErrorFileNotFound;
        // The key opens with this access; it is the later query that fails. The set, enumerate and
        // notify rows with too little access work the same way.
        QTest::newRow("query without query access") << "query" << kApp << "Version" << KeyEnumerateSubKeys
                                                    << ErrorAccessDenied;
        QTest::newRow("set through a read handle") << "set" << kApp << "Version" << KeyRead << ErrorAccessDenied;
        QTest::newRow("set through a write handle") << "set" << kApp << "Version" << KeyWrite << ErrorSuccess;
        QTest::newRow("enumerate without enumerate access") << "enum" << kApp << "" << KeyQueryValue
                                                            << ErrorAccessDenied;
        QTest::newRow("notify without notify access") << "notify" << kApp << "" << KeyQueryValue
                                                      << ErrorAccessDenied;
    }

    void semantics()
    {
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(quint32, access);
        QFETCH(quint32, expected);

        RegRoot root{};
        QString subKey;
        QVERIFY(Registry::parsePath(path, &root, &subKey));
        Registry reg = registry();
        Win32Error result = ErrorSuccess;
        // These two work directly on a path. The other operations need an open handle first, so
        // they take the second branch.
        if (operation == QLatin1String("open") || operation == QLatin1String("delete")) {
            RegKey key;
            result = operation == QLatin1String("open") ? reg.openKey(root, subKey, access, &key)
                                                        : reg.deleteKey(root, subKey);
            // The key may only be valid after a successful open. In a delete row it is never
            // passed on, so it must stay invalid.
            QCOMPARE(key.isValid(), operation == QLatin1String("open") && result == ErrorSuccess);
        } else {
            RegKey key;
            // Opening must succeed even when the access is too narrow for the operation, or the
            // row would test the wrong call.
            QCOMPARE(reg.openKey(root, subKey, access, &key), ErrorSuccess);
            RegValue value;
            QString child;
            if (operation == QLatin1String("query"))
                result = reg.queryValue(key, name, &value);
            else if (operation == QLatin1String("set"))
                result = reg.setValue(key, name, {RegSz, QStringLiteral("2.0")});
            else if (operation == QLatin1String("enum"))
                result = reg.enumKey(key, 0, &child);
            else
                result = reg.notifyChangeKeyValue(key, false, RegNotifyChangeName, Event::create(true, false), true);
            // Closed before the last error is checked below, so a successful close must leave the
            // last error untouched.
            QCOMPARE(reg.closeKey(key), ErrorSuccess);
        }
        QCOMPARE(result, expected);
        // The last error is compared for failures only; a success says nothing here about its
        // value.
        if (result != ErrorSuccess)
            QCOMPARE(lastError(), expected);
    }

    // Covers three things in turn: the order of enumeration, what a handle does once its key is
    // gone, and whether values come back with type and content intact.
    void enumerationIsSortedWithoutCaseAndKeepsNames()
    {
        Registry reg = registry();
        RegKey plugins = open(kApp + QStringLiteral("\\Plugins"));
        QStringList names;
        QString name;
        quint32 index = 0;
        Win32Error rc = ErrorSuccess;
        // The index rises after each call, so indexes 0, 1 and 2 give A, b and c, and index 3 ends
        // the loop. Keeping rc shows that it ended for lack of items and not through another
        // error.
        while ((rc = reg.enumKey(plugins, index++, &name)) == ErrorSuccess)
            names << name;
        QCOMPARE(rc, ErrorNoMoreItems);
        QCOMPARE(names, (QStringList{QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("c")}));

        // The handle outlives its key: calls on it report the deletion; closing it twice does not work.
        RegKey deep = open(kApp + QStringLiteral("\\Plugins\\c\\Deep"), KeyAllAccess);
        // Removes c together with Deep while Deep is still open, again using a different case in
        // the path.
        QCOMPARE(reg.deleteTree(RegRoot::LocalMachine, subKeyOf(kApp + QStringLiteral("\\Plugins\\C"))), ErrorSuccess);
        // A deleted key has its own error code, so callers can tell it from a bad handle, which
        // the second close below reports.
        QCOMPARE(reg.enumKey(deep, 0, &name), ErrorKeyDeleted);
        QCOMPARE(reg.setValue(deep, QStringLiteral("x"), {RegDword, 1u}), ErrorKeyDeleted);
        QCOMPARE(reg.closeKey(deep), ErrorSuccess);
        QCOMPARE(reg.closeKey(deep), ErrorInvalidHandle);
        QVERIFY(!deep.isValid());

        // Values keep their types through the file.
        RegKey app = open(kApp, KeyAllAccess);
        // The contents are chosen to break a careless store: a 64-bit number too large for a
        // double to hold exactly, a list item with a space, bytes that start with zero (hence the
        // explicit length 3), and a variable reference that must come back unexpanded.
        const QList<RegValue> values{{RegQword, quint64(0x1234567890ABCDEFull)},
                                     {RegMultiSz, QStringList{QStringLiteral("a"), QStringLiteral("b c")}},
                                     {RegBinary, QByteArray("\x00\x01\xFF", 3)},
                                     {RegExpandSz, QStringLiteral("%SystemRoot%\\x")}};
        for (const RegValue &value : values) {
            // The same name is reused for all four, so each write must replace both the type and
            // the data of the one before.
            QCOMPARE(reg.setValue(app, QStringLiteral("v"), value), ErrorSuccess);
            RegValue back;
            QCOMPARE(reg.queryValue(app, QStringLiteral("V"), &back), ErrorSuccess);
            QCOMPARE(back, value);
        }
        QCOMPARE(reg.deleteValue(app, QStringLiteral("v")), ErrorSuccess);
        // The second delete shows that the first one really removed the value.
        QCOMPARE(reg.deleteValue(app, QStringLiteral("v")), ErrorFileNotFound);
        reg.closeKey(app);
    }

    // The fault is tied to one path and one access value. The KeyRead open comes first and must
    // neither match nor use up the fault, which the KeyAllAccess open then still meets.
    void allAccessCanBeDeniedOnOneKey()
    {
        QVERIFY(m_host.faults().inject(QStringLiteral("registry"), QStringLiteral("openKey"),
                                       {{QStringLiteral("path"), kApp}, {QStringLiteral("access"), KeyAllAccess}},
                                       ErrorAccessDenied, 1));
        RegKey key;
        QCOMPARE(registry().openKey(RegRoot::LocalMachine, subKeyOf(kApp), KeyRead, &key), ErrorSuccess);
        registry().closeKey(key);
        QCOMPARE(registry().openKey(RegRoot::LocalMachine, subKeyOf(kApp), KeyAllAccess, &key), ErrorAccessDenied);
        // A failed open must leave the key invalid, so that callers cannot go on with it.
        QVERIFY(!key.isValid());
    }

    void settingsReadAsNativeFormat()
    {
        // 17179869184 is 2 to the power of 34, so cutting it to 32 bits would give 0 and fail the
        // comparison below.
        QVERIFY(m_host.registry().setValue(kApp + QStringLiteral("\\Plugins\\A"), QStringLiteral("Size"),
                                           {RegQword, quint64(17179869184)}));
        QVERIFY(m_host.registry().setValue(kApp + QStringLiteral("\\Plugins\\b"), QStringLiteral("Names"),
                                           {RegMultiSz, QStringList{QStringLiteral("x"), QStringLiteral("y")}}));
        RegistrySettings settings(kApp);
        QCOMPARE(settings.value(QStringLiteral("count")), QVariant(int(7)));
        QCOMPARE(settings.value(QStringLiteral("Count")).toString(), QStringLiteral("7"));
        // Subkeys can be separated by a slash, as here, or by a backslash, as in the next check.
        QCOMPARE(settings.value(QStringLiteral("Plugins/A/Size")), QVariant(qint64(17179869184)));
        QCOMPARE(settings.value(QStringLiteral("Plugins\\b\\Names")).toStringList(),
                 (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
        QCOMPARE(settings.value(QStringLiteral("Default")).toString(), QStringLiteral("app"));
        QVERIFY(!settings.value(QStringLiteral("Missing")).isValid());
        // A missing value yields the caller's fallback, or an invalid QVariant when none is given.
        QCOMPARE(settings.value(QStringLiteral("Missing"), 5).toInt(), 5);
        QVERIFY(settings.contains(QStringLiteral("VERSION")));
        // Plugins exists, but as a key. contains() answers for values only.
        QVERIFY(!settings.contains(QStringLiteral("Plugins")));
        // Asking below a key that does not exist simply gives false.
        QVERIFY(!RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Nope")).contains(QStringLiteral("x")));

        // Values first, sorted without case, then each subkey's subtree.
        QCOMPARE(settings.allKeys(),
                 (QStringList{QStringLiteral("Count"), QStringLiteral("Default"), QStringLiteral("Version"),
                              QStringLiteral("Plugins/A/Size"), QStringLiteral("Plugins/b/Names")}));
        // Empty holds no values, so it is absent from allKeys() above, yet it is listed here as a
        // group.
        QCOMPARE(settings.childGroups(), (QStringList{QStringLiteral("Empty"), QStringLiteral("Plugins")}));

        // Writes create the keys and pick the registry type from the value's type.
        RegistrySettings crash(QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\CrashControl"));
        QVERIFY(crash.setValue(QStringLiteral("CrashDumpEnabled"), 1));
        // 1 << 40 does not fit into 32 bits and must be stored as RegQword, while the int 1 above
        // becomes RegDword. Sub is not seeded, so the write has to create it.
        QVERIFY(crash.setValue(QStringLiteral("Sub/Big"), qint64(1) << 40));
        QVERIFY(crash.setValue(QStringLiteral("Sub/Text"), QStringLiteral("t")));
        const QString path = QStringLiteral("HKLM\\SYSTEM\\CurrentControlSet\\Control\\CrashControl");
        // Read back through the host's own registry, because that shows the stored type and not
        // only the value.
        QCOMPARE(*m_host.registry().value(path, QStringLiteral("CrashDumpEnabled")), (RegValue{RegDword, 1u}));
        QCOMPARE(*m_host.registry().value(path + QStringLiteral("\\Sub"), QStringLiteral("Big")),
                 (RegValue{RegQword, quint64(1) << 40}));
        QCOMPARE(m_host.registry().value(path + QStringLiteral("\\Sub"), QStringLiteral("Text"))->type, RegSz);
    }

    // Each row arms a watch on Plugins, makes one change and says whether the event must fire. The
    // text before the colon selects the kind of change and the rest is the key it applies to.
    void notificationFiresOncePerArming_data()
    {
        QTest::addColumn<quint32>("filter");
        QTest::addColumn<bool>("subtree");
        QTest::addColumn<QString>("change");   // "key:<path>", "value:<path>", "delete:<path>"
        QTest::addColumn<bool>("fires");

        const QString plugins = kApp + QStringLiteral("\\Plugins");
        QTest::newRow("subkey created") << RegNotifyChangeName << false << "key:" + plugins + "\\New" << true;
        QTest::newRow("subkey deleted") << RegNotifyChangeName << false << "delete:" + plugins + "\\b" << true;
        // A\New lies two levels below the watched key, so it counts only with the subtree flag, as
        // the next row shows.
        QTest::newRow("deeper key, no subtree") << RegNotifyChangeName << false << "key:" + plugins + "\\A\\New"
                                                << false;
        QTest::newRow("deeper key, subtree") << RegNotifyChangeName << true << "key:" + plugins + "\\A\\New" << true;
        // The value lies within reach of the watch, so it is the filter alone that keeps the event
        // quiet.
        QTest::newRow("value, name filter") << RegNotifyChangeName << true << "value:" + plugins << false;
        QTest::newRow("value, last-set filter") << RegNotifyChangeLastSet << false << "value:" + plugins << true;
        QTest::newRow("deeper value, subtree") << RegNotifyChangeLastSet << true << "value:" + plugins + "\\A" << true;
        // Losing the watched key itself must also wake the waiter, even without the subtree flag.
        QTest::newRow("watched key deleted") << RegNotifyChangeName << false << "delete:" + plugins << true;
        // Both filters and the subtree flag are set, so only the place of the change, outside
        // Plugins, can keep the event from firing.
        QTest::newRow("key elsewhere") << (RegNotifyChangeName | RegNotifyChangeLastSet) << true
                                       << "key:" + kApp + "\\Empty\\New" << false;
    }

    void notificationFiresOncePerArming()
    {
        QFETCH(quint32, filter);
        QFETCH(bool, subtree);
        QFETCH(QString, change);
        QFETCH(bool, fires);

        Registry reg = registry();
        RegKey key = open(kApp + QStringLiteral("\\Plugins"), KeyRead);
        // Created already signalled, so that the check after arming can see the reset.
        Event event = Event::create(true, true);
        QCOMPARE(reg.notifyChangeKeyValue(key, subtree, filter, event, true), ErrorSuccess);
        QVERIFY2(!fired(event), "arming resets the event");

        // Takes everything after the first colon, so "key:X" gives X.
        const QString target = change.section(QLatin1Char(':'), 1);
        // The suffix makes each repeat a real change: New, New2 and New3 are three different keys,
        // while creating New again would change nothing. Deleting ignores the suffix, since it can
        // happen only once.
        const auto makeChange = [&](const QString &suffix) {
            if (change.startsWith(QLatin1String("key:")))
                QVERIFY(m_host.registry().createKey(target + suffix));
            else if (change.startsWith(QLatin1String("value:")))
                QVERIFY(m_host.registry().setValue(target, QStringLiteral("v") + suffix, {RegDword, 1u}));
            else
                QVERIFY(m_host.registry().deleteTree(target));
        };
        makeChange(QString());
        QCOMPARE(fired(event), fires);
        // A row that must not fire has nothing to re-arm, and a deletion cannot be repeated.
        if (!fires || change.startsWith(QLatin1String("delete:")))
            return;

        // One shot: a second change reaches nobody until the key is armed again.
        QVERIFY(event.reset());
        makeChange(QStringLiteral("2"));
        QVERIFY(!fired(event));
        // The same handle and event can be armed again without reopening the key.
        QCOMPARE(reg.notifyChangeKeyValue(key, subtree, filter, event, true), ErrorSuccess);
        makeChange(QStringLiteral("3"));
        QVERIFY(fired(event));
        reg.closeKey(key);
    }

    // A waiter must not hang when its key is closed, so closing signals the event. After that the
    // watch is over: a new subkey, which the filter would have caught, no longer reaches the
    // event.
    void closingTheKeyEndsItsNotification()
    {
        Registry reg = registry();
        RegKey key = open(kApp);
        Event event = Event::create(true, false);
        QCOMPARE(reg.notifyChangeKeyValue(key, true, RegNotifyChangeName, event, true), ErrorSuccess);
        QCOMPARE(reg.closeKey(key), ErrorSuccess);
        QVERIFY(fired(event));
        QVERIFY(event.reset());
        QVERIFY(m_host.registry().createKey(kApp + QStringLiteral("\\After")));
        QVERIFY(!fired(event));
    }

    void changeByAnotherProcessReachesAWaiter()
    {
        Registry reg = registry();
        // Watched from high up with the subtree flag, so the key created far below it still
        // counts.
        RegKey key = open(QStringLiteral("HKLM\\SOFTWARE"));
        Event event = Event::create(true, false);
        Event goingDown = Event::create(true, false);
        // Armed before the tool starts; otherwise the change could happen before anyone is
        // watching.
        QCOMPARE(reg.notifyChangeKeyValue(key, true, RegNotifyChangeName, event, true), ErrorSuccess);

        QProcess hostctl;
        hostctl.setProcessEnvironment(TestInstall::cleanEnvironment());
        // The --root option points the tool at this test's folder, which is how two processes come
        // to share one registry. With --key and no value the change is a new key, which is what
        // the name filter looks for.
        hostctl.start(executableFolder() + QStringLiteral("/velmora-hostctl"),
                      {QStringLiteral("--root"), m_dir->path(), QStringLiteral("registry"), QStringLiteral("set"),
                       QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto "
                                      "Update\\RebootRequired"),
                       QStringLiteral("--key")});
        QVERIFY2(hostctl.waitForStarted(kChildRunBoundMs), qPrintable(hostctl.errorString()));
        // Waited on together with another event, as the monitors wait.
        QCOMPARE(waitForAny({goingDown, event}, kChildRunBoundMs), WaitObject0 + 1);
        // The event can fire while the tool is still running, so its exit code is read only after
        // it has finished.
        QVERIFY(hostctl.waitForFinished(kChildRunBoundMs));
        QCOMPARE(hostctl.exitCode(), 0);
        QVERIFY(m_host.registry().keyExists(
            QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired")));
        reg.closeKey(key);
    }

    void toolCommandsEditTheHost()
    {
        // Runs the tool on this test's folder and returns its exit code. It returns -1 if the tool
        // does not start, does not finish in time or crashes, which matches none of the expected
        // codes 0, 1 and 2.
        const auto hostctl = [this](const QStringList &arguments, QByteArray *out = nullptr) {
            QProcess process;
            process.setProcessEnvironment(TestInstall::cleanEnvironment());
            process.start(executableFolder() + QStringLiteral("/velmora-hostctl"),
                          QStringList{QStringLiteral("--root"), m_dir->path()} + arguments);
            if (!process.waitForFinished(kChildRunBoundMs) || process.exitStatus() != QProcess::NormalExit)
                return -1;
            if (out)
                *out = process.readAllStandardOutput();
            return process.exitCode();
        };
        QByteArray out;
        QCOMPARE(hostctl({QStringLiteral("registry"), QStringLiteral("set"), kApp, QStringLiteral("Big"),
                          QStringLiteral("--qword"), QStringLiteral("0x10000000000")}),
                 0);
        // 0x10000000000 is 2 to the power of 40. The value written by the tool is read here in the
        // test process, and the listing below prints it in decimal as 1099511627776.
        QCOMPARE(RegistrySettings(kApp).value(QStringLiteral("Big")), QVariant(qint64(1) << 40));
        QCOMPARE(hostctl({QStringLiteral("registry"), QStringLiteral("get"), kApp}, &out), 0);
        // Subkeys come first and end in a backslash, then the values sorted by name, with the
        // default value shown as "Default".
        QCOMPARE(out, QByteArray("Empty\\\nPlugins\\\nBig REG_QWORD 1099511627776\nCount REG_DWORD 7\n"
                                 "Default REG_SZ app\nVersion REG_SZ 1.0\n"));
        // Unlike deleteKey(), the tool's delete removes a key that still has subkeys, along with
        // everything below it.
        QCOMPARE(hostctl({QStringLiteral("registry"), QStringLiteral("delete"), kApp + QStringLiteral("\\Plugins")}), 0);
        QVERIFY(!m_host.registry().keyExists(kApp + QStringLiteral("\\Plugins\\A")));
        // Two kinds of failure have their own codes: 1 for a value that is not there, and 2 below
        // for a root name that cannot be understood.
        QCOMPARE(hostctl({QStringLiteral("registry"), QStringLiteral("get"), kApp, QStringLiteral("Nope")}), 1);
        QCOMPARE(hostctl({QStringLiteral("registry"), QStringLiteral("set"), QStringLiteral("HKXX\\A"),
                          QStringLiteral("--key")}),
                 2);

        QCOMPARE(hostctl({QStringLiteral("machine"), QStringLiteral("name"), QStringLiteral("vm-0042"),
                          QStringLiteral("corp.example")}),
                 0);
        QString netbios;
        QVERIFY(Host::instance().identity().netbiosName(&netbios));
        // The name was set in lower case, but the NetBIOS form comes back in upper case.
        QCOMPARE(netbios, QStringLiteral("VM-0042"));

        // The instances are passed as a JSON array of objects, here with a single one.
        QCOMPARE(hostctl({QStringLiteral("wmi"), QStringLiteral("set"), QStringLiteral("root\\cimv2\\TerminalServices"),
                          QStringLiteral("Win32_TerminalService"),
                          QStringLiteral("[{\"Name\": \"TermService\", \"Started\": true}]")}),
                 0);
        // COM has to be initialised on this thread before the WMI connection is made.
        QVERIFY(succeeded(comInitialize(ComModel::ApartmentThreaded)));
        WmiServices services;
        QCOMPARE(Host::instance().wmi().connectServer(QStringLiteral("root\\cimv2\\TerminalServices"), &services), HrOk);
        WmiObject service;
        // The object path picks the instance whose Name is TermService, so the lookup depends on
        // the data set by the tool above.
        QCOMPARE(services.getObject(QStringLiteral("Win32_TerminalService.Name=\"TermService\""), &service), HrOk);
        WmiValue started;
        QCOMPARE(service.get(QStringLiteral("Started"), &started), HrOk);
        // The JSON true must arrive as a boolean and not as text or a number.
        QCOMPARE(started, WmiValue::fromBool(true));
        // Valid JSON, but an object where the accepted call above passed an array, so it is
        // refused with code 2.
        QCOMPARE(hostctl({QStringLiteral("wmi"), QStringLiteral("set"), QStringLiteral("root\\cimv2"),
                          QStringLiteral("X"), QStringLiteral("{}")}),
                 2);
    }
};

VELMORA_TEST(TstRegistry, "registry")
#include "tst_registry.moc"
