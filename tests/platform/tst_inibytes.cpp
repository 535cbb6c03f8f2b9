/*
 * Feeds INI texts to parseIniBytes and checks the values, the numbers of the lines left out and
 * the lines that repeat a key. A text from which nothing is left out, and which holds no '#', is
 * also written to a file and read with QSettings itself, so the expected values are held against
 * the real parser. The other tests cover the wording of line lists, a parser copy that goes before
 * it is read, and sweepIniCopies, which clears folders that ended processes left. One simulated
 * host serves the whole class, so faults are cleared after each test.
 */
#include "logcapture.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/inibytes.h"
#include "vplat/sim/simhost.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>
#include <QVariantMap>

#include <initializer_list>
#include <memory>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

using namespace vplat;

namespace {

// When the process pid names started, in clock ticks since boot (the 22nd field of its line).
qint64 startTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A process that is gone has no stat file; the -1 fails the check for a start above 0 in
    // sweep().
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The command name stands in parentheses and may itself hold blanks and parentheses, so the
    // split starts two characters after the last ')'. Field 3, the state, becomes index 0, and
    // field 22 index 19.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields.at(19).toLongLong() : -1;
}

// Hidden and System are asked for so that dot files, sockets and broken links are listed too: an
// empty list means that nothing is left in the folder.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

class TstIniBytes : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_hostDir;
    // Declared after m_hostDir, so it is destroyed before it. The value here only lets the member
    // be built; initTestCase() passes both to installTemporarySimHost before the first test.
    sim::SimHost m_host = sim::SimHost::open(QString());

private Q_SLOTS:
    void initTestCase()
    {
        // Its fault points take the parser's copy away.
        QVERIFY(installTemporarySimHost(m_hostDir, m_host));
    }

    // QtTest calls this after each data row as well as each function, so a fault that was injected
    // but not used up does not reach the next one.
    void cleanup() { QVERIFY(m_host.faults().clear()); }

    void values_data()
    {
        // QtTest matches these names and types with the QFETCH calls in values() only at run time,
        // so a change here needs the same change there.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QList<int>>("notTaken");     // the numbers of the lines not taken
        QTest::addColumn<QList<int>>("givenAgain");   // the lines that give their group's key again
        const auto v = [](std::initializer_list<std::pair<const char *, QVariant>> pairs) {
            QVariantMap map;
            for (const auto &[key, value] : pairs)
                map.insert(QLatin1String(key), value);
            return map;
        };
        const QVariantMap sk = v({{"s/k", "v"}});

        // Good forms, taken without a word, their values as QSettings reads them.
        QTest::newRow("groups, a key without one, a list, [General]")
            << QByteArray("top=1\n[s]\nk=v\nlist=a,b\n[t]\nq=\"a, b\"\n[General]\ng=2\n")
            << v({{"top", "1"}, {"s/k", "v"}, {"s/list", QStringList{"a", "b"}}, {"t/q", "a, b"}, {"g", "2"}})
            << QList<int>() << QList<int>();
        QTest::newRow("last line without its line break") << QByteArray("[s]\nk=v") << sk << QList<int>()
                                                           << QList<int>();
        // The three bytes of the UTF-8 mark must not count as part of the group's line. The lone
        // CR ends a line as CRLF does, so q is a key of its own and no part of k's value.
        QTest::newRow("a byte-order mark, CRLF and a lone CR")
            << QByteArray("\xef\xbb\xbf[s]\r\nk=v\rq=x\r\n") << v({{"s/k", "v"}, {"s/q", "x"}}) << QList<int>()
            << QList<int>();
        // The quote and the backslash in the second comment neither open a value nor join the next
        // line. The '#' keeps this row out of the comparison with QSettings in values().
        QTest::newRow("comments, blank lines and blanks around the parts")
            << QByteArray("; one\n# two \"\\\n\n  [s]  \n k = v \n\t\n") << sk << QList<int>() << QList<int>();
        QTest::newRow("a comment after a group's ] and after a value, with a quote and a backslash")
            << QByteArray("[s] ; the \"first\nk=v ; it's \"so \\\nq=x\n") << v({{"s/k", "v"}, {"s/q", "x"}})
            << QList<int>() << QList<int>();
        // The text for p is C:\\dir\x41\" and its value C:\dirA": the doubled backslash gives one,
        // \x41 the letter A, and \" a plain quote that opens nothing. Within quotes the blanks,
        // ';' and '=' belong to the value, and a key with nothing after its '=' is taken as empty.
        QTest::newRow("quotes and escapes the parser knows")
            << QByteArray("[s]\nk=\" a;b=c \"\np=C:\\\\dir\\x41\\\"\ne=\n") << v({{"s/k", " a;b=c "},
                                                                                {"s/p", "C:\\dirA\""},
                                                                                {"s/e", ""}})
            << QList<int>() << QList<int>();

        // The parser would join the next line to the value: the line is named, and the
        // next one stands on its own.
        QTest::newRow("a backslash at the end, LF") << QByteArray("[s]\npath=/srv/host\\\nmode=x\n")
                                                    << v({{"s/mode", "x"}}) << QList<int>{2} << QList<int>();
        QTest::newRow("a backslash at the end, CRLF") << QByteArray("[s]\r\npath=/srv/host\\\r\nmode=x\r\n")
                                                      << v({{"s/mode", "x"}}) << QList<int>{2} << QList<int>();
        // Joined to b's value, [t] would be lost as a group and c would come out under s.
        QTest::newRow("a backslash at the end before a group")
            << QByteArray("[s]\na=1\nb=2\\\n[t]\nc=3\n") << v({{"s/a", "1"}, {"t/c", "3"}}) << QList<int>{3}
            << QList<int>();
        QTest::newRow("a backslash at the text's end") << QByteArray("[s]\na=1\nk=v\\") << v({{"s/a", "1"}})
                                                       << QList<int>{3} << QList<int>();
        // \d is no escape and \x has no hex digit after it. The values would lose characters
        // without a word, so both lines are named instead.
        QTest::newRow("a backslash the parser drops") << QByteArray("[s]\nk=C:\\dir\nq=\\x\n") << QVariantMap()
                                                      << QList<int>{2, 3} << QList<int>();
        // A group's line that is not taken takes the keys under it along: with their group in
        // doubt, k would otherwise come out under a wrong name.
        QTest::newRow("a continued group's line") << QByteArray("[s]\\\nk=v\n") << QVariantMap() << QList<int>{1, 2}
                                                  << QList<int>();

        // The parser would hold every line up to the next quote in the value.
        QTest::newRow("a quote over lines, an even count")
            << QByteArray("[s]\na=it\"s\nb=1\nc=2\"x\n") << v({{"s/b", "1"}}) << QList<int>{2, 4} << QList<int>();
        QTest::newRow("a quoted value over lines, one of them like a group's")
            << QByteArray("[s]\nk=\"a\n[t] b\"\nq=x\n") << QVariantMap() << QList<int>{2, 3, 4} << QList<int>();
        QTest::newRow("the last value's quote left open") << QByteArray("[s]\na=1\nk=\"v") << v({{"s/a", "1"}})
                                                          << QList<int>{3} << QList<int>();
        // The open quote is in the second element, so a look at the start of the value would not
        // find it.
        QTest::newRow("a list's last element left open") << QByteArray("[s]\na=1\nk=@x, \"abc")
                                                         << v({{"s/a", "1"}}) << QList<int>{3} << QList<int>();
        QTest::newRow("a quote in a group's line")
            << QByteArray("[s]\na=1\n[t\"x]\nk=v\n[u]\nq=x\n") << v({{"s/a", "1"}, {"u/q", "x"}})
            << QList<int>{3, 4} << QList<int>();

        // Names QSettings lists but gives back under another, or none.
        QTest::newRow("an empty group") << QByteArray("[]\nk=v\n") << QVariantMap() << QList<int>{1, 2}
                                        << QList<int>();
        QTest::newRow("a group with a / first") << QByteArray("[/s]\nk=v\n") << QVariantMap() << QList<int>{1, 2}
                                                << QList<int>();
        QTest::newRow("a group with a / last") << QByteArray("[s/]\nk=v\n") << QVariantMap() << QList<int>{1, 2}
                                               << QList<int>();
        // QSettings reads a backslash in an INI key as a slash, so this name would begin with one.
        QTest::newRow("a key with a \\ first") << QByteArray("[s]\n\\k=v\nq=x\n") << v({{"s/q", "x"}})
                                               << QList<int>{2} << QList<int>();
        QTest::newRow("a key with a / last") << QByteArray("[s]\nk/=v\nq=x\n") << v({{"s/q", "x"}}) << QList<int>{2}
                                             << QList<int>();
        QTest::newRow("only =v") << QByteArray("[s]\n=v\nq=x\n") << v({{"s/q", "x"}}) << QList<int>{2}
                                 << QList<int>();
        // %41 stands for the letter A in the keys of an INI file, so QSettings would list kA, a
        // name the text does not show.
        QTest::newRow("a key the parser decodes") << QByteArray("[s]\nk%41=v\n") << QVariantMap() << QList<int>{2}
                                                  << QList<int>();

        // Lines the parser cuts short or drops.
        QTest::newRow("a group's name without its ]") << QByteArray("[s]\nk=v\n[t\nq=x\n[u]\nr=1\n")
                                                      << v({{"s/k", "v"}, {"u/r", "1"}}) << QList<int>{3, 4}
                                                      << QList<int>();
        QTest::newRow("a key after a group's ]") << QByteArray("[s] k=v\n[t]\nq=x\n") << v({{"t/q", "x"}})
                                                 << QList<int>{1} << QList<int>();
        QTest::newRow("a line without =") << QByteArray("[s]\na=1\nk: v\n[t]\nq=x\n")
                                          << v({{"s/a", "1"}, {"t/q", "x"}}) << QList<int>{3} << QList<int>();
        // An '=' within quotes does not part a key from its value, so this line has no key at all.
        QTest::newRow("a key whose = is quoted") << QByteArray("[s]\n\"k=v\"\na=1\n") << v({{"s/a", "1"}})
                                                 << QList<int>{2} << QList<int>();
        // Nine code units make the 18 bytes; the length is given because the zero bytes would end
        // a C string early. Read as bytes on a little-endian machine, a zero byte follows the last
        // LF, which makes the third line.
        QTest::newRow("UTF-16 text") << QByteArray(reinterpret_cast<const char *>(u"\xfeff[s]\nk=v\n"), 18)
                                     << QVariantMap() << QList<int>{1, 2, 3} << QList<int>();

        // Taken, the last one standing, and named.
        QTest::newRow("a key given twice in a group, over two of its lines")
            << QByteArray("[s]\nk=1\n[t]\nk=2\n[s]\nk=3\ntop=1\n[General]\ntop=2\n")
            << v({{"s/k", "3"}, {"t/k", "2"}, {"s/top", "1"}, {"top", "2"}}) << QList<int>() << QList<int>{6};
    }

    // Every line is taken or named with its number; the values are those QSettings gives
    // for the lines taken, and never the parse's own ending.
    void values()
    {
        QFETCH(QByteArray, text);
        QFETCH(QVariantMap, values);
        QFETCH(QList<int>, notTaken);
        QFETCH(QList<int>, givenAgain);
        LogCapture log;
        ParsedIni parsed;
        // Lines left out are no failure: the parse answers true for every row here, and false
        // means a text that was not read, as in copyThatGoes().
        QVERIFY2(parseIniBytes(text, &parsed), qPrintable(log.allText()));
        QCOMPARE(parsed.values, values);
        QCOMPARE(parsed.linesNotTaken, notTaken);
        QList<int> lines;
        for (const IniKeyGivenAgain &given : std::as_const(parsed.keysGivenAgain))
            lines.append(given.line);
        QCOMPARE(lines, givenAgain);
        // A text of the good forms alone reads as QSettings reads a file of it.
        if (notTaken.isEmpty() && !text.contains('#')) {
            QTemporaryDir dir;
            const QString path = dir.filePath(QStringLiteral("file.ini"));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
            // QFile may still hold the text in its buffer, and QSettings opens the path by itself,
            // so the file is closed first.
            file.close();
            const QSettings settings(path, QSettings::IniFormat);
            QVariantMap read;
            // allKeys() puts the group and a slash before a key and gives those of [General] bare,
            // the same form as in parsed.values: s/k, but g.
            const QStringList keys = settings.allKeys();
            for (const QString &key : keys)
                read.insert(key, settings.value(key));
            QCOMPARE(parsed.values, read);
        }
    }

    void warningText()
    {
        QCOMPARE(iniLinesText({7}), QStringLiteral("line 7"));
        QCOMPARE(iniLinesText({2, 4, 9}), QStringLiteral("lines 2, 4 and 9"));
        // Of twelve lines the first ten are written out and the other two only counted.
        QCOMPARE(iniLinesText({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
                 QStringLiteral("lines 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more"));
        QCOMPARE(iniKeysGivenAgainText({{6, QStringLiteral("s/k")}, {9, QStringLiteral("q")}}),
                 QStringLiteral("s/k (line 6) and q (line 9)"));
    }

    // A copy that goes before the parser reads it is read by QSettings as an empty file: the
    // text is unread, never empty. No copy stays in the temporary folder either way.
    void copyThatGoes()
    {
        QTemporaryDir temporary;
        // The folder above is made before TMPDIR changes, so it lies in the usual place and not
        // within itself.
        const QByteArray previous = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temporary.path()));
        // A failing QVERIFY returns from the function at once, so the variable is put back by a
        // guard, not by a last statement.
        const auto restore = qScopeGuard([&previous] { qputenv("TMPDIR", previous); });

        const QByteArray text("[secrets]\nkey=from file\n");
        // The first parse uses the fault up: the second one below succeeds with no clear() in
        // between.
        QVERIFY(m_host.faults().inject(QStringLiteral("files"), QStringLiteral("parseIniCopy"), {}, 0));
        LogCapture log;
        ParsedIni parsed;
        QVERIFY(!parseIniBytes(text, &parsed));
        QVERIFY(parsed.values.isEmpty());
        QVERIFY2(log.contains(QStringLiteral("not read to its end")), qPrintable(log.allText()));
        QVERIFY(entriesOf(temporary.path()).isEmpty());

        QVERIFY(parseIniBytes(text, &parsed));
        QCOMPARE(parsed.values, (QVariantMap{{QStringLiteral("secrets/key"), QStringLiteral("from file")}}));
        QVERIFY(entriesOf(temporary.path()).isEmpty());
    }

    void sweep_data()
    {
        // The kind picks the setup in sweep(); one without a branch of its own there, such as
        // "live", keeps this process's pid and start time.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("stays");
        QTest::newRow("its process ended") << "ended" << false;
        QTest::newRow("its pid is another process's now") << "pid reused" << false;
        // It may be parsing right now.
        QTest::newRow("a live process's") << "live" << true;
        QTest::newRow("another account's") << "other account" << true;
        QTest::newRow("a link") << "link" << true;
    }

    // A copy a killed process left goes at the next process's start; nothing another
    // process may be using, nothing of another account and nothing behind a link does.
    void sweep()
    {
        QFETCH(QString, kind);
        QFETCH(bool, stays);
        if (kind == QLatin1String("other account") && ::geteuid() != 0)
            QSKIP("giving a folder to another account needs root");
        const qint64 self = QCoreApplication::applicationPid();
        qint64 pid = self;
        qint64 start = startTicks(self);
        QVERIFY(start > 0);
        if (kind == QLatin1String("ended")) {
            QProcess ended;
            ended.start(QStringLiteral("true"), {});
            QVERIFY(ended.waitForStarted());
            // Taken while QProcess still knows it: processId() is 0 once the process has finished.
            pid = ended.processId();
            // This also reaps the child; as a zombie it would still have its entry in /proc.
            QVERIFY(ended.waitForFinished());
        } else if (kind == QLatin1String("pid reused")) {
            // One tick off, say 5001 for 5000: the pid is alive, but the process that has it is
            // not the one the name tells of.
            start += 1;
        }
        QTemporaryDir temporary;
        QTemporaryDir elsewhere;
        // The name carries what tells the owner: pid 4711 started at tick 90210 gives
        // velmora-ini-4711-90210-a1B2c3. It must keep the form the sweep looks for, or the rows
        // that expect a removal fail.
        const QString name = QStringLiteral("velmora-ini-%1-%2-a1B2c3").arg(pid).arg(start);
        const QString folder = temporary.filePath(name);
        // For the link the real folder lies outside the swept one, which holds only the link to
        // it.
        const QString made = kind == QLatin1String("link") ? elsewhere.filePath(QStringLiteral("target")) : folder;
        QVERIFY(QDir().mkdir(made));
        QFile copy(made + QStringLiteral("/copy-0.ini"));
        // With a file inside, the folder can't go by a plain rmdir: its content has to be removed
        // first.
        QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write("[secrets]\nkey=x\n") > 0);
        copy.close();
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(made, folder));
        if (kind == QLatin1String("other account"))
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);

        sweepIniCopies(temporary.path());
        QCOMPARE(QFileInfo::exists(folder), stays);
        // Looked up by its real path, so the link's row also shows that the file behind the link
        // was kept.
        QVERIFY(QFile::exists(made + QStringLiteral("/copy-0.ini")) == stays);
    }
};

// The class is declared in a .cpp with Q_OBJECT, so its moc output has to be included here, after
// the class.
VELMORA_TEST(TstIniBytes, "inibytes")
#include "tst_inibytes.moc"
