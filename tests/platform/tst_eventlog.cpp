/*
 * Tests the simulated event log from both ends: events are written through the simulated host's
 * builder and read back through the layer's own EventLog, as a program would read them. A query
 * goes from XML text to a handle, from the handle to batches of records, and from a record to
 * system values, user values or XML. Before each test, init() installs a new temporary host with
 * the same four events and sets the call counts to zero, and the expected numbers of matches rest
 * on those events. Tests that write, clear or inject faults therefore do not disturb the others.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/eventlog.h"
#include "vplat/host.h"
#include "vplat/statefiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

using namespace vplat;

namespace {

// The base for all fixture times. Events are placed at millisecond offsets from it, so +500 is
// 08:00:00.500 in a query's text.
constexpr qint64 kLogT0 = 1714550400000;   // 2024-05-01T08:00:00Z
const QString kLogAliceSid = QStringLiteral("S-1-5-21-1-2-3-1105");

QString logQueryList(const QString &select, const QString &channel = QStringLiteral("Security"))
{
    // Both values are filled in by one call, so a percent sign in the Select text is not taken for
    // a place marker. The text goes in unescaped: callers write entities such as &amp; themselves,
    // which lets a test send malformed XML too. The odd blanks between the elements must be
    // accepted.
    return QStringLiteral("<QueryList> <Query Path='%1'> <Select>%2</Select>  </Query></QueryList>").arg(channel, select);
}

// The events of a query, newest first.
QList<EvtRecord> logFetchAll(const QString &text, Win32Error *error = nullptr, quint32 flags = 0x201)
{
    // The default flags 0x201 are EvtQueryChannelPath (0x1) together with EvtQueryReverseDirection
    // (0x200).
    EventLog log = Host::instance().eventLog();
    EvtQueryHandle query = log.query(QString(), text, flags);
    // The error has to be read here, before the loop: the last next() call of a good query fails
    // as well and leaves ErrorNoMoreItems behind.
    if (error)
        *error = query.isValid() ? ErrorSuccess : lastError();
    QList<EvtRecord> all;
    QList<EvtRecord> batch;
    // Each successful next() replaces the batch and may return fewer than five records. Only a
    // failing call ends the loop, so three matches take two calls: one that returns them and one
    // that finds nothing more. faultsAndCounts() relies on this number.
    while (query.isValid() && log.next(query, 5, &batch))
        all += batch;
    return all;
}

}  // namespace

// The simulated event log: the query subset the agent sends, the order of its results,
// typed values, its errors, fault points and call counts.
class TstEventLog : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());

private Q_SLOTS:
    // Qt Test runs this before each test function and, for the data-driven ones, before each row.
    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        sim::SimHost::EventLog &log = m_host.eventLog();
        // The ampersand and the apostrophe in these names serve the tests of entity decoding, of
        // quoting in queries and of escaping in the rendered XML.
        EvtRecord odd = log.logon4624(QStringLiteral("a&b"), QStringLiteral("O'Brien"), QStringLiteral("S-1-5-21-9"),
                                      0x2a, 100, 2, kLogT0 + 100);
        // The events are deliberately not in time order: +500, +700, +100, +900. The three logons
        // go to the Security log, the profile event to its own channel, so no Security query can
        // match more than three.
        QVERIFY(log.add({log.logon4624(QStringLiteral("CORP"), QStringLiteral("alice"), kLogAliceSid, 0x1a2b3, 712, 10,
                                       kLogT0 + 500),
                         log.logon4624(QStringLiteral("CORP"), QStringLiteral("bob"), QStringLiteral("S-1-5-21-7"),
                                       0x77, 804, 3, kLogT0 + 700),
                         odd, log.profileEvent(1, kLogAliceSid, kLogT0 + 900)}));
        // The counts belong to the class and not to one EventLog object, so without this they
        // would carry over from the test before.
        EventLog::resetCallCounts();
    }

    // Each row: the Select text against the fixture's Security log; -1 for a query the
    // layer refuses with 15001.
    void subset_data()
    {
        QTest::addColumn<QString>("select");
        QTest::addColumn<int>("matches");
        QTest::newRow("and without blanks")
            << "*[System[(EventID=4624)]]and*[EventData[Data[@Name = 'TargetUserName'] = 'alice']]" << 1;
        QTest::newRow("and with blanks")
            << "*[System[(EventID = '4624')]] and  *[EventData[Data[@Name = 'TargetUserName'] = 'alice']]" << 1;
        QTest::newRow("double quotes") << "*[EventData[Data[@Name = \"TargetUserName\"] = \"alice\"]]" << 1;
        // The logon types are 10 for alice, 3 for bob and 2 for O'Brien, so two of the three
        // match. The row also mixes both kinds of quote in one clause.
        QTest::newRow("any of, both quotes")
            << "*[System[(EventID=4624)]] and *[EventData[Data[@Name = 'LogonType'] and (Data=\"2\" or Data = '10') ]]"
            << 2;
        QTest::newRow("text without case") << "*[EventData[Data[@Name = 'TargetDomainName'] = 'corp']]" << 2;
        // 107187 is 0x1a2b3, alice's logon id. Typed numbers are compared by value, so the decimal
        // and the hex spelling find the same event.
        QTest::newRow("number typed value, decimal literal")
            << "*[EventData[Data[@Name = 'TargetLogonId']and(Data = '107187')]]" << 1;
        QTest::newRow("number typed value, hex literal")
            << "*[EventData[Data[@Name = 'TargetLogonId']and(Data = '0x1A2B3')]]" << 1;
        // The comparison is strict: alice's event at exactly .500 is left out and bob's at .700
        // remains.
        QTest::newRow("time after, 3 digits") << "*[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.500Z']]]" << 1;
        QTest::newRow("time after, same instant in 1 digit")
            << "*[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.5Z']]]" << 1;
        // File times count in steps of 100 ns. One step before .5 lets alice's event in beside
        // bob's, which shows that the bound is not cut to milliseconds.
        QTest::newRow("time after, 100 ns before")
            << "*[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.4999999Z']]]" << 2;
        // Alice's SID stands in the event data of her logon, not in its system user id, so the
        // query is valid but finds nothing.
        QTest::newRow("user id") << "*[System[Security[@UserID='S-1-5-21-1-2-3-1105']]]" << 0;
        QTest::newRow("entities decoded")
            << "*[EventData[Data[@Name = 'TargetDomainName'] = 'a&amp;b']] and *[EventData[Data[@Name = "
               "'TargetUserName'] = \"O'Brien\"]]"
            << 1;
        // From here on the rows must be refused outright. An empty result would look to the caller
        // like a log without such events.
        QTest::newRow("unsupported clause") << "*[System[Level=2]]" << -1;
        QTest::newRow("unsupported operator") << "*[System[(EventID>4624)]]" << -1;
        QTest::newRow("or between clauses")
            << "*[System[(EventID=4624)]] or *[System[(EventID=4625)]]" << -1;
        // A bare ampersand is not well-formed XML, unlike the &amp; of the row above that finds
        // the event.
        QTest::newRow("raw ampersand") << "*[EventData[Data[@Name = 'TargetDomainName'] = 'a&b']]" << -1;
        QTest::newRow("unterminated literal") << "*[EventData[Data[@Name = 'TargetDomainName'] = 'corp]]" << -1;
        QTest::newRow("time in another form")
            << "*[System[TimeCreated[@SystemTime > '2024-05-01 08:00:00']]]" << -1;
        QTest::newRow("empty select") << "" << -1;
    }

    void subset()
    {
        QFETCH(QString, select);
        QFETCH(int, matches);
        Win32Error error = ErrorSuccess;
        const QList<EvtRecord> found = logFetchAll(logQueryList(select), &error);
        // A refused query and one without matches both give an empty list, so the error is what
        // tells them apart.
        if (matches < 0) {
            QCOMPARE(error, ErrorEvtInvalidQuery);
        } else {
            QCOMPARE(error, ErrorSuccess);
            QCOMPARE(found.size(), matches);
        }
    }

    void envelope_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Win32Error>("error");
        const QString select = QStringLiteral("*[System[(EventID=4624)]]");
        // The Select text alone, without the QueryList around it, is refused even though the same
        // text works inside one.
        QTest::newRow("plain XPath") << select << ErrorEvtInvalidQuery;
        QTest::newRow("second query")
            << QStringLiteral("<QueryList><Query Path='Security'><Select>%1</Select></Query>"
                              "<Query Path='System'><Select>%1</Select></Query></QueryList>")
                   .arg(select)
            << ErrorEvtInvalidQuery;
        QTest::newRow("attribute beside Path")
            << QStringLiteral("<QueryList><Query Id='0' Path='Security'><Select>%1</Select></Query></QueryList>").arg(select)
            << ErrorEvtInvalidQuery;
        // The expression itself is acceptable and the entity is never used; the declaration is
        // enough for a refusal.
        QTest::newRow("entity declared")
            << QStringLiteral("<!DOCTYPE q [<!ENTITY x 'y'>]><QueryList><Query Path='Security'><Select>%1</Select>"
                              "</Query></QueryList>")
                   .arg(select)
            << ErrorEvtInvalidQuery;
        QTest::newRow("channel the machine lacks") << logQueryList(select, QStringLiteral("Microsoft-Windows-Nope/Operational"))
                                                   << ErrorEvtChannelNotFound;
        // Channel names are matched without regard to case.
        QTest::newRow("channel in other case") << logQueryList(select, QStringLiteral("security")) << ErrorSuccess;
        // A standard channel exists before its first event, so the query succeeds where an unknown
        // channel gives an error.
        QTest::newRow("standard channel never written") << logQueryList(select, QStringLiteral("Setup")) << ErrorSuccess;
    }

    void envelope()
    {
        QFETCH(QString, text);
        QFETCH(Win32Error, error);
        Win32Error got = 0;
        logFetchAll(text, &got);
        QCOMPARE(got, error);
    }

    void order()
    {
        const QString text = logQueryList(QStringLiteral("*[System[(EventID=4624)]]"));
        EventLog log = Host::instance().eventLog();
        QList<EvtRecord> events;
        EvtQueryHandle newest = log.query(QString(), text, EvtQueryChannelPath | EvtQueryReverseDirection);
        QVERIFY(log.next(newest, 2, &events));
        QCOMPARE(events.size(), 2);
        QCOMPARE(events.at(0).timeCreated, EventLog::fileTimeFromMs(kLogT0 + 700));
        QCOMPARE(events.at(1).timeCreated, EventLog::fileTimeFromMs(kLogT0 + 500));
        // Asking for more than is left still succeeds and returns the rest, here one event. Only
        // the call after that fails, with ErrorNoMoreItems.
        QVERIFY(log.next(newest, 20, &events));
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().timeCreated, EventLog::fileTimeFromMs(kLogT0 + 100));
        QVERIFY(!log.next(newest, 1, &events));
        QCOMPARE(lastError(), ErrorNoMoreItems);

        // Without the reverse flag the events come oldest first. Each handle keeps its own
        // position, so the exhausted one above does not matter.
        EvtQueryHandle oldest = log.query(QString(), text, EvtQueryChannelPath);
        QVERIFY(log.next(oldest, 1, &events));
        QCOMPARE(events.first().timeCreated, EventLog::fileTimeFromMs(kLogT0 + 100));
        // A time bound starts an oldest-first query past it.
        EvtQueryHandle later = log.query(
            QString(), logQueryList(QStringLiteral("*[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.600Z']]]")),
            EvtQueryChannelPath);
        // Of the Security events only bob's at .700 lies past .600. The profile event at .900 is
        // in another channel and is not returned.
        QVERIFY(log.next(later, 5, &events));
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().eventId, 4624u);

        // A count of zero is an invalid argument, not the end of the results: this handle still
        // has two events to give.
        QVERIFY(!log.next(oldest, 0, &events));
        QCOMPARE(lastError(), ErrorInvalidParameter);
        log.close(oldest);
        // A closed handle fails like one that was never opened, even though events were left in
        // it.
        QVERIFY(!log.next(oldest, 1, &events));
        QCOMPARE(lastError(), ErrorInvalidHandle);
        EvtQueryHandle none;
        QVERIFY(!log.next(none, 1, &events));
        QCOMPARE(lastError(), ErrorInvalidHandle);
    }

    // A query reads the log as it was when it was made; the next one sees the changes.
    void followsTheFile()
    {
        const QString text = logQueryList(QStringLiteral("*[EventData[Data[@Name = 'TargetUserName'] = 'carol']]"));
        EventLog log = Host::instance().eventLog();
        EvtQueryHandle before = log.query(QString(), text, 0x201);
        QVERIFY(m_host.eventLog().add(m_host.eventLog().logon4624(QStringLiteral("CORP"), QStringLiteral("carol"),
                                                                  QStringLiteral("S-1-5-21-8"), 1, 2, 2, kLogT0 + 2000)));
        QList<EvtRecord> events;
        // If the handle read the log live, it would find the event that was added after it was
        // made.
        QVERIFY(!log.next(before, 1, &events));
        QCOMPARE(logFetchAll(text).size(), 1);
        // Clearing empties every channel the fixture wrote to; both are checked below.
        QVERIFY(m_host.eventLog().clear());
        QCOMPARE(logFetchAll(text).size(), 0);
        QCOMPARE(logFetchAll(logQueryList(QStringLiteral("*[System[(EventID=1)]]"),
                                    QStringLiteral("Microsoft-Windows-User Profile Service/Operational")))
                     .size(),
                 0);
    }

    void renderings()
    {
        EvtRecord event = m_host.eventLog().unexpectedShutdown6008(kLogT0);
        QVERIFY(m_host.eventLog().add(event));
        const QList<EvtRecord> found = logFetchAll(logQueryList(QStringLiteral("*[System[(EventID=6008)]]"),
                                                          QStringLiteral("System")));
        QCOMPARE(found.size(), 1);
        EventLog log = Host::instance().eventLog();
        QList<EvtValue> system;
        QVERIFY(log.renderSystem(found.first(), &system));
        // The list has a slot for each system property, so the EvtSystem constants can be used as
        // indexes without a size check. A property the event lacks has the type Null in its slot,
        // as the user id does below.
        QCOMPARE(system.size(), EvtSystemPropertyIdEnd);
        QCOMPARE(system.at(EvtSystemEventID).value.toUInt(), 6008u);
        QCOMPARE(system.at(EvtSystemQualifiers).type, EvtVarTypeUInt16);
        QCOMPARE(system.at(EvtSystemQualifiers).value.toUInt(), 0x8000u);
        QCOMPARE(system.at(EvtSystemTimeCreated).type, EvtVarTypeFileTime);
        QCOMPARE(qint64(system.at(EvtSystemTimeCreated).value.toULongLong()), EventLog::fileTimeFromMs(kLogT0));
        QCOMPARE(system.at(EvtSystemUserID).type, EvtVarTypeNull);

        const QList<EvtRecord> alice =
            logFetchAll(logQueryList(QStringLiteral("*[EventData[Data[@Name = 'TargetUserName'] = 'alice']]")));
        QVERIFY(log.renderSystem(alice.first(), &system));
        QCOMPARE(system.at(EvtSystemQualifiers).type, EvtVarTypeNull);
        QCOMPARE(system.at(EvtSystemProcessID).value.toUInt(), 668u);
        QList<EvtValue> user;
        QVERIFY(log.renderUser(alice.first(), &user));
        // User values have no names and are found by their place in the event's data: 4 is the
        // SID, 7 the logon id and 16 the process id given to the builder. Changing the order of
        // the builder's fields breaks these indexes.
        QCOMPARE(user.at(4).type, EvtVarTypeSid);
        QCOMPARE(user.at(4).value.toString(), kLogAliceSid);
        QCOMPARE(user.at(7).type, EvtVarTypeHexInt64);
        QCOMPARE(user.at(7).value.toULongLong(), 0x1a2b3u);
        QCOMPARE(user.at(16).value.toULongLong(), 712u);

        const QList<EvtRecord> odd =
            logFetchAll(logQueryList(QStringLiteral("*[EventData[Data[@Name = 'TargetUserName'] = \"O'Brien\"]]")));
        QString xml;
        QVERIFY(log.renderXml(odd.first(), &xml));
        // The stored text is a&b. Rendering must escape it again, or the XML could not be parsed.
        QVERIFY2(xml.contains(QStringLiteral("<Data Name='TargetDomainName'>a&amp;b</Data>")), qPrintable(xml));
        // The event is 100 ms past the base time, written with seven digits, one for each power of
        // ten down to 100 ns.
        QVERIFY(xml.contains(QStringLiteral("<TimeCreated SystemTime='2024-05-01T08:00:00.1000000Z'/>")));
    }

    void faultsAndCounts()
    {
        // An injected fault is used up by the first call that matches it. Its channel is matched
        // without case: this one says security and the query below says Security.
        QVERIFY(m_host.faults().inject(QStringLiteral("eventlog"), QStringLiteral("query"),
                                       {{QStringLiteral("channel"), QStringLiteral("security")}},
                                       ErrorEvtChannelNotFound));
        QVERIFY(m_host.faults().inject(QStringLiteral("eventlog"), QStringLiteral("renderUser"),
                                       {{QStringLiteral("channel"), QStringLiteral("Security")}}, ErrorInvalidData));
        const QString profile = logQueryList(QStringLiteral("*[System[(EventID=1)]]"),
                                          QStringLiteral("Microsoft-Windows-User Profile Service/Operational"));
        // Matched on the channel: the profile log is not the one that fails.
        QCOMPARE(logFetchAll(profile).size(), 1);
        Win32Error error = 0;
        logFetchAll(logQueryList(QStringLiteral("*[System[(EventID=4624)]]")), &error);
        QCOMPARE(error, ErrorEvtChannelNotFound);
        // The same query as before now succeeds, because the fault was spent on the first try.
        const QList<EvtRecord> found = logFetchAll(logQueryList(QStringLiteral("*[System[(EventID=4624)]]")));
        QCOMPARE(found.size(), 3);
        EventLog log = Host::instance().eventLog();
        QList<EvtValue> values;
        QVERIFY(!log.renderUser(found.first(), &values));
        QCOMPARE(lastError(), ErrorInvalidData);
        QVERIFY(log.renderUser(found.first(), &values));

        // Failed calls count as well: the profile query, the refused one and the good one make
        // three.
        QCOMPARE(EventLog::callCount(QStringLiteral("query")), quint64(3));
        // The profile query takes two next() calls, one for its event and one for the end. The
        // refused query takes none, and the last one takes two for its three events.
        QCOMPARE(EventLog::callCount(QStringLiteral("next")), quint64(4));
        QCOMPARE(EventLog::callCount(QStringLiteral("renderUser")), quint64(2));
        QVERIFY(EventLog::cpuNs() > 0);
    }

    // The file's form, both ways, and the shapes it refuses.
    void records()
    {
        const EvtRecord logon = m_host.eventLog().logon4624(QStringLiteral("CORP"), QStringLiteral("alice"), kLogAliceSid,
                                                            0x1a2b3, 712, 10, kLogT0);
        EvtRecord back;
        QVERIFY(EventLog::recordFromJson(EventLog::recordToJson(logon), QStringLiteral("Security"), &back));
        // Compared as JSON, so that a field lost or changed on the way back would show up as a
        // difference.
        QCOMPARE(EventLog::recordToJson(back), EventLog::recordToJson(logon));
        QCOMPARE(back.data.size(), logon.data.size());

        QString error;
        // In order: no id, an id above the 16-bit limit of 65535, a time that is no date, a number
        // far outside the 64-bit range, an unknown value type, and hex digits that are none.
        const QList<QJsonObject> bad{
            {{"time", "2024-05-01T08:00:00Z"}},
            {{"id", 70000}, {"time", "2024-05-01T08:00:00Z"}},
            {{"id", 1}, {"time", "yesterday"}},
            {{"id", 1}, {"time", 1e300}},
            {{"id", 1}, {"time", "2024-05-01T08:00:00Z"}, {"data", QJsonArray{QJsonObject{{"name", "X"}, {"type", "Blob"}}}}},
            {{"id", 1}, {"time", "2024-05-01T08:00:00Z"},
             {"data", QJsonArray{QJsonObject{{"name", "X"}, {"type", "HexInt64"}, {"value", "0xZZ"}}}}},
        };
        for (const QJsonObject &object : bad)
            QVERIFY2(!EventLog::recordFromJson(object, QStringLiteral("System"), &back, &error),
                     qPrintable(QJsonDocument(object).toJson()));

        qint64 time = 0;
        // Nine digits are more than a file time can hold. The last two are cut off, not rounded:
        // .123456789 becomes .1234567, where rounding would give .1234568.
        QVERIFY(EventLog::parseSystemTime(QStringLiteral("2024-05-01T08:00:00.123456789Z"), &time));
        QCOMPARE(EventLog::systemTimeText(time), QStringLiteral("2024-05-01T08:00:00.1234567Z"));
        QCOMPARE(EventLog::msFromFileTime(time), kLogT0 + 123);
    }
};

VELMORA_TEST(TstEventLog, "eventlog")
#include "tst_eventlog.moc"
