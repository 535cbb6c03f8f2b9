/*
 * Feeds a JSON policy reply to VMPolicyManager on a harness host and compares the applications
 * that host then publishes with the expected rows. The data-driven tests share one path: seed the
 * machine's list, arm a WMI fault where the row has one, initialise the manager, capture the log,
 * call onReply, then check list, log and used-up faults. The order matters, since a fault armed
 * before the seeding or a capture begun too late would change what is being measured. Two further
 * tests go below the manager, to the allow list's own read, update and delete calls and to the
 * record it hands out.
 */
#include "policyfixture.h"
#include "testregistry.h"

#include "logcapture.h"
#include "o1appsallowedlist.h"

#include "vplat/com.h"

#include <QTest>

using AppRows = QList<QVariantMap>;

namespace {

// "alias|name|path|requiredCommandLine" of an application the policy wrote.
QString written(const QString &alias, const QString &name, const QString &path, const QString &commandLine = {})
{
    // An application without a command line still gets the fourth field, so written("calc",
    // "calc", p) ends in a bar: "calc|calc|p|". The expected text has to match that of
    // publishedApps() down to this last bar.
    return QStringList{alias, name, path, commandLine}.join(QLatin1Char('|'));
}

}  // namespace

// A policy reply on a multi-user host makes the machine's published applications equal to
// its "applications", through WMI, whatever the machine published before.
class TstPublishedApps : public QObject {
    Q_OBJECT

    std::unique_ptr<PolicyHarness> m_harness;

private Q_SLOTS:
    // Qt Test calls this before each data row as well as before each plain test, so a row starts
    // with its own host and sees nothing an earlier row published.
    void init()
    {
        m_harness = std::make_unique<PolicyHarness>();
        QVERIFY(m_harness->isValid());
        // Set by hand and before a test passes the module to its manager, so that the result does
        // not depend on the kind of machine the test runs on.
        m_harness->module().m_multiUserHost = true;
        // The policy thread initialises COM; here the test's thread stands in for it.
        vplat::comInitialize(vplat::ComModel::ApartmentThreaded);
    }
    // Without this reset the old harness would still be alive while init() builds the next one,
    // because the assignment there destroys the old object after the new one exists.
    void cleanup() { m_harness.reset(); }

    void synchronise_data()
    {
        QTest::addColumn<AppRows>("machine");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QVariantMap>("fault");   // facility, operation, match, code, count
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("logged");

        // An empty map stands for no fault: synchronise() then injects nothing and skips the check
        // for pending faults.
        const QVariantMap none;
        // A reply without the member and a reply with an empty array end in the same empty list;
        // the two rows differ in the log line they ask for.
        QTest::newRow("no applications member empties the list")
            << AppRows{publishedApp("calc"), publishedApp("paint")} << QByteArray(R"({"other":1})") << none
            << QStringList() << "No apps in the published app list";
        QTest::newRow("empty array empties the list")
            << AppRows{publishedApp("calc")} << QByteArray(R"({"applications":[]})") << none << QStringList()
            << "is NOT in the allowed app list";
        // The base name ends at the first dot, so "report.viewer.exe" gives "report" and not
        // "report.viewer". An empty string and a null both count as absent and are filled in from
        // the path.
        QTest::newRow("alias and name from the path's base name")
            << AppRows{} << QByteArray(R"({"applications":[{"appPath":"C:\\Tools\\report.viewer.exe","appName":"","appAlias":null}]})")
            << none << QStringList{written("report", "report", "C:\\Tools\\report.viewer.exe")}
            << "Empty app alias in the published app list";
        // Of three elements one is left: the first has a name but neither alias nor path, and the
        // 7 is no object. The last one lacks a name and gets "ok", which its alias and its path's
        // base name would both give.
        QTest::newRow("element without alias and path is dropped")
            << AppRows{} << QByteArray(R"({"applications":[{"appName":"x"},7,{"appAlias":"ok","appPath":"C:\\ok.exe","appParameter":"-q"}]})")
            << none << QStringList{written("ok", "ok", "C:\\ok.exe", "-q")} << "Empty app path in the published app list";
        QTest::newRow("later duplicate alias wins")
            << AppRows{} << QByteArray(R"({"applications":[{"appAlias":"dup","appName":"first","appPath":"C:\\1.exe"},{"appAlias":"dup","appName":"second","appPath":"C:\\2.exe"}]})")
            << none << QStringList{written("dup", "second", "C:\\2.exe")} << "Adding app to allowed apps:  ";
        // Aliases are compared with their case: "Report" is not found among the policy's aliases,
        // and the single row left carries the policy's spelling "report".
        QTest::newRow("alias differing in case is replaced")
            << AppRows{publishedApp("Report")} << QByteArray(R"({"applications":[{"appAlias":"report","appName":"Report","appPath":"C:\\r.exe"}]})")
            << none << QStringList{written("report", "Report", "C:\\r.exe")} << "is NOT in the allowed app list";
        QTest::newRow("unchanged entry is still rewritten")
            << AppRows{publishedApp("calc")} << QByteArray(R"({"applications":[{"appAlias":"calc","appName":"calc","appPath":"C:\\Apps\\calc.exe"}]})")
            << none << QStringList{written("calc", "calc", "C:\\Apps\\calc.exe")}
            << "App successfully updated in local alllow list";
        // The entries "a" and "b" are the pieces on either side of the special character. An alias
        // cut short at the quote or the backslash would address one of them, so the row has them
        // in the list and expects both to be gone.
        QTest::newRow("aliases holding a quote or a backslash address only themselves")
            << AppRows{publishedApp(R"(a"b)"), publishedApp(R"(a\b)"), publishedApp("a"), publishedApp("b")}
            << QByteArray(R"({"applications":[{"appAlias":"a\"b","appName":"Quote","appPath":"C:\\q.exe"},{"appAlias":"a\\b","appName":"Slash","appPath":"C:\\s.exe"}]})")
            << none << QStringList{written(R"(a"b)", "Quote", "C:\\q.exe"), written(R"(a\b)", "Slash", "C:\\s.exe")}
            << "App successfully updated in local alllow list";
        // The first two answers time out and the third delivers "stale". It can be removed only if
        // the reader went on asking, as an entry that was not read stays, which the next row
        // shows.
        QTest::newRow("a timed-out Next is asked again")
            << AppRows{publishedApp("stale")} << QByteArray(R"({"applications":[]})")
            << QVariantMap{{"facility", "wmi"}, {"operation", "next"}, {"code", 0x40004}, {"count", 2}} << QStringList()
            << "is NOT in the allowed app list";
        QVariantMap unread = publishedApp("unread");
        // This entry survives the reply untouched, yet the loop at the end of synchronise() checks
        // it too. It therefore has to hold the value 2 from the start.
        unread.insert(QStringLiteral("CommandLineSetting"), 2);
        // The count equals the limit named in the log line. With 100 timed-out answers in a row
        // the read ends, the fault is used up exactly, and the entry that was not seen is not
        // deleted.
        QTest::newRow("a provider that only times out ends the read, unread entries stay")
            << AppRows{unread} << QByteArray(R"({"applications":[]})")
            << QVariantMap{{"facility", "wmi"}, {"operation", "next"}, {"code", 0x40004}, {"count", 100}}
            << QStringList{written("unread", "unread", "C:\\Apps\\unread.exe")}
            << "WMI enumeration of Win32_TSPublishedApplication ended after 100 timed-out answers in a row";
        QTest::newRow("non-ASCII alias matches")
            << AppRows{publishedApp(QStringLiteral("Büro-Überblick"))}
            << QStringLiteral(R"({"applications":[{"appAlias":"Büro-Überblick","appName":"Büro","appPath":"C:\\b.exe"}]})").toUtf8()
            << none << QStringList{written(QStringLiteral("Büro-Überblick"), QStringLiteral("Büro"), "C:\\b.exe")}
            << "is already in the allowed app list";
        // The property in the fault narrows it to the put of Name. The expected list is empty, so
        // an application whose name could not be set leaves no partly filled entry behind.
        QTest::newRow("a failing Name put stops the write")
            << AppRows{} << QByteArray(R"({"applications":[{"appAlias":"new","appName":"New","appPath":"C:\\n.exe"}]})")
            << QVariantMap{{"facility", "wmi"}, {"operation", "put"}, {"property", "Name"}, {"code", int(vplat::HrWbemFailed)}, {"count", 1}}
            << QStringList() << "PROP_NAME failed.";
    }
    void synchronise()
    {
        QFETCH(AppRows, machine);
        QFETCH(QByteArray, reply);
        QFETCH(QVariantMap, fault);
        QFETCH(QStringList, expected);
        QFETCH(QString, logged);
        QVERIFY(m_harness->setPublishedApps(machine));
        if (!fault.isEmpty()) {
            QVariantMap match;
            // The rows that fail "next" name no property and keep an empty match; the property is
            // passed on just for the row that has one.
            if (fault.contains("property"))
                match.insert(QStringLiteral("property"), fault.value("property"));
            // Armed after the machine's list is in place, so the count is spent by the calls that
            // follow and not by the seeding.
            QVERIFY(m_harness->host().host().faults().inject(fault.value("facility").toString(),
                                                             fault.value("operation").toString(), match,
                                                             fault.value("code").toLongLong(), fault.value("count").toInt()));
        }
        VMPolicyManager manager;
        QVERIFY(manager.initialize(&m_harness->module()));
        LogCapture log;
        // The list is compared as soon as this returns, with no event loop in between, so the
        // synchronisation has to be complete by then.
        manager.onReply(reply);
        QCOMPARE(m_harness->publishedApps(), expected);
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        // A row with a fault must have used up its whole count. Otherwise it could pass without
        // having met the failure it is about.
        if (!fault.isEmpty())
            QCOMPARE(m_harness->host().host().faults().pending(), 0);
        // Whatever was written is published as the policy wants it run.
        for (const QVariantMap &row : m_harness->host().host().wmi().instances(kPublishedAppsNamespace,
                                                                                 "Win32_TSPublishedApplication")) {
            // Compared as text, which holds whether the store keeps a number or a string. For a
            // row that expects an empty list the loop has nothing to check.
            QCOMPARE(row.value("CommandLineSetting").toString(), QStringLiteral("2"));
            QCOMPARE(row.value("ShowInPortal").toBool(), false);
        }
    }

    void allowListFailures_data()
    {
        QTest::addColumn<QString>("operation");   // the WMI call that fails
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("logged");
        // Without a connection nothing is added either: "new" is missing from the expected list.
        // In the next row the connection holds, so "new" is added beside "calc".
        QTest::newRow("no WMI connection: the machine's list stays")
            << "connectServer" << QStringList{written("calc", "calc", "C:\\Apps\\calc.exe")}
            << "Failed to initialize the allow list manager";
        QTest::newRow("list not read: nothing removed, the policy's added")
            << "execQuery"
            << QStringList{written("calc", "calc", "C:\\Apps\\calc.exe"), written("new", "New", "C:\\n.exe")}
            << "Failed to get existing allowed apps from WMI";
    }

    // A list the agent cannot reach or read is never emptied on a guess.
    void allowListFailures()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, expected);
        QFETCH(QString, logged);
        QVERIFY(m_harness->setPublishedApps({publishedApp("calc")}));
        // The count of one fails a single call. In the connection row a second attempt would
        // succeed and "new" would appear in the list.
        QVERIFY(m_harness->host().host().faults().inject(QStringLiteral("wmi"), operation, {},
                                                         qint64(vplat::HrWbemFailed), 1));
        VMPolicyManager manager;
        QVERIFY(manager.initialize(&m_harness->module()));
        LogCapture log;
        manager.onReply(QByteArray(R"({"applications":[{"appAlias":"new","appName":"New","appPath":"C:\\n.exe"}]})"));
        QCOMPARE(m_harness->host().host().faults().pending(), 0);
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        QCOMPARE(m_harness->publishedApps(), expected);
    }

    // The machine list is keyed by alias: two applications sharing a name are both seen.
    void sharedNamesAreBothRead()
    {
        QVERIFY(m_harness->setPublishedApps({publishedApp("one", "Same"), publishedApp("two", "Same")}));
        O1AppsAllowedList list;
        QVERIFY(list.initialize());
        QMap<QString, RDSAllowedAppInfo> apps;
        QVERIFY(list.getAllAllowedApps(apps));
        // QMap returns its keys sorted, so the comparison does not depend on the order in which
        // WMI delivers the entries.
        QCOMPARE(apps.keys(), (QStringList{"one", "two"}));
        QCOMPARE(apps.value("two").name, QStringLiteral("Same"));
        QCOMPARE(apps.value("one").commandLine, QStringLiteral("0"));
        // An unknown alias is a failure for both calls: the update does not create the entry it
        // cannot find.
        QVERIFY(!list.updateAllowedAppByAlias("missing", "n", "p", "c"));
        QVERIFY(!list.deleteAllowedAppByAlias("missing"));
    }

    // A copy of a record is a value of its own: no parent, the four texts.
    void recordCopies()
    {
        // Declared before its children on purpose: locals are destroyed in reverse order, so both
        // records leave the parent first. Were the parent destroyed earlier, it would delete
        // objects that live on the stack.
        QObject parent;
        RDSAllowedAppInfo original(&parent);
        original.alias = "a";
        original.name = "n";
        original.path = "p";
        original.commandLine = "c";
        const RDSAllowedAppInfo copy(original);
        QCOMPARE(copy.parent(), nullptr);
        RDSAllowedAppInfo assigned(&parent);
        // Assignment carries over the four texts and leaves the QObject side alone, so the target
        // keeps its own parent and object name.
        assigned.setObjectName("kept");
        assigned = copy;
        QCOMPARE(assigned.parent(), &parent);
        QCOMPARE(assigned.objectName(), QStringLiteral("kept"));
        QCOMPARE(QStringList({assigned.alias, assigned.name, assigned.path, assigned.commandLine}),
                 (QStringList{"a", "n", "p", "c"}));
    }
};

VELMORA_TEST(TstPublishedApps, "publishedapps")
#include "tst_publishedapps.moc"
