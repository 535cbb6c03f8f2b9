/*
 * Starts the velmora-lookcheck program as a child process on source trees made in temporary
 * folders, and compares its exit status and printed lines with what a case expects. Qt Test pairs
 * a table function ending in _data with the slot of the same name; most tables share six columns
 * and one runner, which writes the tree, runs the program and searches its output for texts that
 * must and must not appear. Two tests go another way: one copies the real source tree and compares
 * runs before and after an edit, the other feeds the program's own printed entries back to it.
 * Nothing is shared between cases but the static helpers, since a case makes its own folder. The
 * line numbers expected are counted by hand from the source texts in the rows, so a line added to
 * such a text moves them.
 */
#include "testpaths.h"
#include "testregistry.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using TreeFiles = QList<QPair<QString, QByteArray>>;
// The alias is more than a shorthand: the full type has a comma in it, which the preprocessor
// would take as a second macro argument here and in QFETCH. The declaration lets a table column
// carry a whole tree as one value.
Q_DECLARE_METATYPE(TreeFiles)

// The check of the list of looks (tests/looks/README.md), run as the unit tests run it, on
// a copy of the real tree and on small trees of its own.
class TstLookCheck : public QObject {
    Q_OBJECT

    struct Run {
        // False when the program did not start, or did not end within the time check() gives it.
        // The exit code means something only when this is true, so the callers test the two
        // together.
        bool finished = false;
        // Stays at -1 unless the program ended normally, so a crash cannot be taken for one of the
        // statuses the tests expect: 0 for agreement, 1 for findings, 2 for a command that cannot
        // be carried out.
        int exitCode = -1;
        QString output;
    };

    // Passes the root, then the path of looks.txt directly below that root, then the case's own
    // arguments. A caller must therefore have put the list at that place first, as tree() and
    // realTree() do. The call blocks until the program ends or is killed, and reports a failure
    // through the returned Run, not through a test macro, so the caller decides what counts as
    // one.
    static Run check(const QString &root, const QStringList &arguments)
    {
        QProcess process;
        // Findings and usage messages are searched in one text, whichever channel they were
        // written to. It also means that the tests comparing the whole output would notice
        // anything extra on standard error.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(velmora::test::buildProgram(QStringLiteral("velmora-lookcheck")),
                      QStringList{root, QDir(root).filePath(QStringLiteral("looks.txt"))} + arguments);
        Run run;
        run.finished = process.waitForFinished(60000);
        // After a timeout the child is killed and waited for once more, so that it does not
        // outlive its QProcess or go on reading a folder that is about to be deleted. The flag
        // keeps its false value although the second wait may succeed.
        if (!run.finished) {
            process.kill();
            process.waitForFinished(10000);
        }
        // A killed or crashed program has no exit code of its own, so -1 stands in for it. A
        // program that failed to start can still show QProcess's initial values here, which is why
        // this number is not enough without the finished flag.
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.output = QString::fromLocal8Bit(process.readAll());
        return run;
    }

    // Makes the missing parent folders, then replaces the content of a file that already exists.
    // The realTree() test relies on the latter to edit its copy and to put the first text back.
    static bool writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        // The steps run left to right and stop at the first failure. A short write counts as a
        // failure, and the flush brings out an error that would otherwise stay in QFile's buffer
        // until the destructor, where no one could see it.
        return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly)
               && file.write(content) == content.size() && file.flush();
    }

    // A file that cannot be opened or read gives the same empty array as an empty file. The
    // callers are built for that: they test the content for emptiness, or look for a line in it
    // and find none.
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = file.readAll();
        return file.error() == QFileDevice::NoError ? bytes : QByteArray();
    }

    // A small tree with the given files (paths relative to root) and the list looks.txt.
    static bool tree(const QString &root, const TreeFiles &files, const QByteArray &list)
    {
        // Stops at the first file that cannot be written and leaves the earlier ones in place; the
        // temporary folder of the caller removes them.
        for (const auto &[name, content] : files) {
            if (!writeFile(root + QLatin1Char('/') + name, content))
                return false;
        }
        // The list is written even when it is empty, so a case with no entries still runs against
        // an existing looks.txt.
        return writeFile(root + QStringLiteral("/looks.txt"), list);
    }

    // The lines of file that the check names as looks not on the list.
    static QList<int> unlistedLines(const QString &output, const QString &file)
    {
        QList<int> lines;
        // The file name is escaped because its dots would otherwise match any character, and the
        // multiline option lets ^ match at the start of each printed line rather than only at the
        // start of the output.
        const QRegularExpression pattern(QStringLiteral("^%1:(\\d+): a look that is not on the list")
                                             .arg(QRegularExpression::escape(file)),
                                         QRegularExpression::MultilineOption);
        // Numbers come in the order printed, and repeats are kept. The expectations are compared
        // as lists, so the check has to print the looks of a file in rising order and name a line
        // with two looks only once.
        for (auto it = pattern.globalMatch(output); it.hasNext();)
            lines.append(it.next().captured(1).toInt());
        return lines;
    }

    // A set drops the order and the repeats, which is what realTree() needs to subtract one run's
    // output from another's. Empty lines are left out so that they cannot show up as a difference.
    static QSet<QString> lines(const QString &output)
    {
        const QStringList all = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return QSet<QString>(all.cbegin(), all.cend());
    }

    // Runs a case of the tables below: the exit status, what the output says and what not.
    static void runCase(const TreeFiles &files, const QByteArray &list, const QStringList &arguments, int exitCode,
                        const QStringList &said, const QStringList &unsaid)
    {
        // The folder lives only for this call and is deleted on return, also when a macro below
        // leaves the function early.
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // The QVERIFY macros leave only the function they stand in. A caller would go on after a
        // failure here, so the call of runCase() is kept as the last statement of
        // runFetchedCase(), and that one is the last of its slots.
        QVERIFY(tree(root.path(), files, list));
        const Run run = check(root.path(), arguments);
        // The whole output is the failure message, so a wrong exit status shows at once what the
        // check found instead.
        QVERIFY2(run.finished && run.exitCode == exitCode, qPrintable(run.output));
        // Texts are searched as plain substrings anywhere in the output. An expected text can thus
        // be just the start of a message, such as "src/a.cpp:6: QFile::rename", while an unwanted
        // one has to be long enough not to turn up inside a message that is right.
        for (const QString &text : said)
            QVERIFY2(run.output.contains(text), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(text, run.output)));
        for (const QString &text : unsaid)
            QVERIFY2(!run.output.contains(text), qPrintable(QStringLiteral("\"%1\" in:\n%2").arg(text, run.output)));
    }

    // Runs the current row of a table made with caseColumns().
    static void runFetchedCase()
    {
        // QFETCH finds a value by the variable's name and checks its type, so the names and types
        // here must stay the same as the columns in caseColumns(). The mismatch shows when the
        // test runs, not when it is compiled.
        QFETCH(TreeFiles, files);
        QFETCH(QByteArray, list);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QStringList, said);
        QFETCH(QStringList, unsaid);
        runCase(files, list, arguments, exitCode, said, unsaid);
    }

    // A row must stream its values in the order of these columns: tree, list, arguments, exit
    // status, texts expected, texts not expected. It has to be called before the first row of a
    // table is made, as the four _data functions that use it do.
    static void caseColumns()
    {
        QTest::addColumn<TreeFiles>("files");
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("said");
        QTest::addColumn<QStringList>("unsaid");
    }

    // The usual start of a command: src is searched as product code. Cases add further options to
    // it with +, for example a second folder given with --tool.
    static QStringList product() { return {QStringLiteral("--product"), QStringLiteral("src")}; }

private Q_SLOTS:
    // The real tree and its list, copied with the folders the unit test names: a new
    // QFile::exists in a product file adds exactly its own failure, naming file, line and
    // function; an entry whose look was taken out adds exactly its own, naming the entry.
    void realTree()
    {
        // The edits below are made only in this copy, so the test leaves the source tree as it
        // was, whether it passes or fails halfway.
        QTemporaryDir copy;
        QVERIFY(copy.isValid());
        const QString source = velmora::test::sourceDir();
        // Hidden entries are asked for as well, since the check walks the tree it is given and the
        // copy should not lack a dotted folder. Only the three names skipped below are left out,
        // and only at the top level.
        const QStringList tops = QDir(source).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        // Shows early that the source folder is the expected one. A wrong path would give an empty
        // or foreign list of entries, and the failure would otherwise come much later and be
        // harder to read.
        QVERIFY(tops.contains(QStringLiteral("agentservice")));
        for (const QString &top : tops) {
            if (top == QLatin1String(".git") || top == QLatin1String("build") || top == QLatin1String("out"))
                continue;
            QProcess cp;
            // The target folder exists already, so cp puts each entry below it under its own name,
            // with what a folder holds. The program is looked up on the PATH, so the test needs a
            // system that has it.
            cp.start(QStringLiteral("cp"), {QStringLiteral("-R"), source + QLatin1Char('/') + top, copy.path()});
            QVERIFY(cp.waitForFinished(60000) && cp.exitStatus() == QProcess::NormalExit && cp.exitCode() == 0);
        }
        const QString list = copy.filePath(QStringLiteral("looks.txt"));
        // The list moves from tests/looks to the root of the copy, where check() expects it.
        // QFile::copy does not replace an existing file, so a looks.txt at the top of the source
        // tree would make this step fail.
        QVERIFY(QFile::copy(source + QStringLiteral("/tests/looks/looks.txt"), list));
        // The macro has to be a string literal with the arguments parted by single spaces. Two
        // spaces in a row would pass an empty argument on, and no argument can itself contain a
        // space.
        const QStringList arguments = QStringLiteral(VELMORA_LOOK_ARGUMENTS).split(QLatin1Char(' '));
        // What the tree and the list say now: the looks/list test holds them to agree.
        const Run before = check(copy.path(), arguments);
        // Status 1 is accepted because this test is about differences only: findings the tree has
        // already are taken off the later runs. Status 2 or a crash would leave nothing to compare
        // with.
        QVERIFY2(before.finished && (before.exitCode == 0 || before.exitCode == 1), qPrintable(before.output));
        // Gives the lines that are in the later output and not in the first. Lines that went away
        // are not seen by it. A finding whose line number moved would count as new, which is why
        // both edits below leave the lines of other code where they are.
        auto added = [&before](const Run &after) { return lines(after.output) - lines(before.output); };

        const QString product = QStringLiteral("agentservice/util/o1util.cpp");
        const QByteArray original = readFile(copy.filePath(product));
        // An empty array means the file could not be read. The closing newline is required because
        // the line number below is worked out from the count of newlines, and the added text must
        // begin on a line of its own.
        QVERIFY(!original.isEmpty() && original.endsWith('\n'));
        const int line = int(original.count('\n')) + 4;
        QVERIFY(writeFile(copy.filePath(product), original
                                                      + "\nvoid lookOfTheTest(const QString &path)\n{\n    if "
                                                        "(QFile::exists(path))\n        qWarning() << path;\n}\n"));
        // The new function is appended at the end, so the looks before it keep their lines and
        // their messages. The set expected below has one member: a second new line in the output
        // would fail the test just as a missing one would.
        const Run newLook = check(copy.path(), arguments);
        QVERIFY2(newLook.finished && newLook.exitCode == 1, qPrintable(newLook.output));
        QCOMPARE(added(newLook),
                 QSet<QString>{QStringLiteral("%1:%2: a look that is not on the list %3: lookOfTheTest: "
                                              "if (QFile::exists(path))")
                                   .arg(product)
                                   .arg(line)
                                   .arg(list)});
        // The original text goes back before the second half, so that the run called stale differs
        // from the first one by the removed look alone.
        QVERIFY(writeFile(copy.filePath(product), original));

        // The first entry of a condition that stands once in its file and opens no block:
        // its line is blanked, so no other look changes its line, its function or its text.
        const QList<QByteArray> listLines = readFile(list).split('\n');
        int listLine = 0;
        QString path;
        QByteArray entry;
        QByteArray text;
        // The loop ends with the first entry that qualifies, because the path is set only then.
        // Which entry it is depends on the list as it stands, so the test does not need changing
        // when entries come and go.
        for (int i = 0; i < listLines.size() && path.isEmpty(); ++i) {
            const QByteArray candidate = listLines[i];
            // An entry reads FILE: FUNCTION: TEXT ==> VERDICT. In "src/a.cpp: f: if (x) ==> kept:
            // y" the first separator is at 9, the second at 12 and the arrow at 20. The space in
            // the separator matters: a qualified name such as A::f holds colons but is not cut by
            // it.
            const qsizetype first = candidate.indexOf(": ");
            const qsizetype second = candidate.indexOf(": ", first + 2);
            const qsizetype arrow = candidate.indexOf(" ==> ");
            // Lines that are comments or have another form are passed over. The last test covers
            // two cases at once: a line without an arrow gives -1, and in a helper line the second
            // separator may belong to the reason after the arrow.
            if (candidate.startsWith('#') || first < 0 || second < 0 || arrow < second)
                continue;
            // Takes what lies between the second separator and the arrow. In the example above
            // that is 6 characters from position 14, which is "if (x)".
            const QByteArray candidateText = candidate.mid(second + 2, arrow - second - 2);
            // Equal counts of parentheses mean that the condition ends on its line, and the
            // absence of braces means that blanking it leaves the block structure alone. Were a
            // brace lost, the check might place later looks in another function and report them
            // too.
            if (!candidateText.startsWith("if (") || candidateText.count('(') != candidateText.count(')')
                || candidateText.contains('{') || candidateText.contains('}'))
                continue;
            const QString candidatePath = QString::fromUtf8(candidate.left(first));
            const QList<QByteArray> sourceLines = readFile(copy.filePath(candidatePath)).split('\n');
            // The source line is compared with its white space collapsed, since the entry has no
            // indentation. Exactly one match is asked for: with two, blanking would take out more
            // than one look. A file that could not be read has no match, so its entry is passed
            // over.
            if (std::count_if(sourceLines.cbegin(), sourceLines.cend(),
                              [&](const QByteArray &s) { return s.simplified() == candidateText; })
                == 1) {
                listLine = i + 1;
                path = candidatePath;
                // Keeps the entry without its verdict, which is the form in which the check's
                // message repeats it.
                entry = candidate.left(arrow);
                text = candidateText;
            }
        }
        // If no entry qualifies the test fails here, rather than going on with nothing removed and
        // proving nothing.
        QVERIFY(!path.isEmpty());
        QList<QByteArray> sourceLines = readFile(copy.filePath(path)).split('\n');
        // The line is emptied, not taken out, so the lines after it keep their numbers and their
        // findings stay word for word the same as in the first run.
        for (QByteArray &sourceLine : sourceLines) {
            if (sourceLine.simplified() == text)
                sourceLine.clear();
        }
        QVERIFY(writeFile(copy.filePath(path), sourceLines.join('\n')));
        const Run stale = check(copy.path(), arguments);
        QVERIFY2(stale.finished && stale.exitCode == 1, qPrintable(stale.output));
        // One line is expected, without the remark on where else the same text stands that the
        // entries() cases show. None can appear, because the text was chosen to stand once in its
        // file.
        QCOMPARE(added(stale), QSet<QString>{QStringLiteral("%1:%2: the entry's look is no longer in %3")
                                                 .arg(list)
                                                 .arg(listLine)
                                                 .arg(QString::fromUtf8(entry))});
    }

    // What counts as a look, as the README lists it: the lines the check names in a.cpp of
    // a tool's folder (where the calls banned in the product's code are looks as well).
    void patterns_data()
    {
        // This table has columns of its own: a source, a header that may be empty, and the numbers
        // of the lines to be named in the source. An empty list of numbers means that the check
        // must be content.
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QList<int>>("looks");

        // Making a QFileInfo or a QDir, and cutting or joining path texts with them, asks the disk
        // nothing that the check counts. This row guards against the plain mention of a type being
        // taken for a look.
        QTest::newRow("work on the path's text") << QByteArray("QString f(const QString &path)\n"
                                                               "{\n"
                                                               "    QFileInfo info(path);\n"
                                                               "    return QFileInfo(path).fileName() + info.absolutePath()\n"
                                                               "        + QDir(path).filePath(QStringLiteral(\"x\"));\n"
                                                               "}\n")
                                                 << QByteArray() << QList<int>{};
        // The names of looks stand in both kinds of comment, in a string, in a raw string with its
        // own delimiter and in an include. A scanner that ended the raw string at an ordinary
        // quote rule would read its content as code.
        QTest::newRow("comments and texts") << QByteArray("// QFile::exists(path)\n"
                                                          "/* QFileInfo(path).isDir() */\n"
                                                          "const char *text = \"QFile::exists(p)\";\n"
                                                          "const auto raw = R\"x(dir.entryList())x\";\n"
                                                          "#include <QDirIterator>\n")
                                            << QByteArray() << QList<int>{};
        // One statement over three lines gives three findings, each at the line of its own call
        // rather than at the start of the statement.
        QTest::newRow("statics and temporaries") << QByteArray("bool f(const QString &p)\n"
                                                               "{\n"
                                                               "    return QFile::exists(p)\n"
                                                               "        || QFileInfo(p).size() > 0\n"
                                                               "        || QDir(p).exists();\n"
                                                               "}\n")
                                                 << QByteArray() << QList<int>{3, 4, 5};
        QTest::newRow("a variable within its scope") << QByteArray("void f(const QString &p)\n"
                                                                   "{\n"
                                                                   "    QFileInfo info(p);\n"
                                                                   "    if (info.size() > 0) {}\n"
                                                                   "}\n"
                                                                   "void g(Other &info)\n"
                                                                   "{\n"
                                                                   "    info.size();\n"
                                                                   "}\n")
                                                     << QByteArray() << QList<int>{4};
        QTest::newRow("a member declared in the header")
            << QByteArray("#include \"a.h\"\nqint64 A::f() const { return m_log.size(); }\n")
            << QByteArray("class A {\n    QFile m_log;\n};\n") << QList<int>{2};
        QTest::newRow("a chain across lines") << QByteArray("void f(const QString &folder)\n"
                                                            "{\n"
                                                            "    const QFileInfoList found = QDir(folder)\n"
                                                            "        .entryInfoList();\n"
                                                            "    for (const QFileInfo &entry : found)\n"
                                                            "        use(entry.permissions());\n"
                                                            "    use(found.first().size(), found[0].fileName());\n"
                                                            "    use(found[1].size());\n"
                                                            "}\n")
                                              << QByteArray() << QList<int>{4, 6, 7, 8};
        QTest::newRow("reads") << QByteArray("QByteArray f(const QString &p, QByteArray *buffer)\n"
                                             "{\n"
                                             "    QFile file(p);\n"
                                             "    file.open(QIODevice::WriteOnly);\n"
                                             "    QTextStream lines(&file);\n"
                                             "    QTextStream text(buffer);\n"
                                             "    use(text.readLine());\n"
                                             "    use(lines.readLine());\n"
                                             "    return file.readAll();\n"
                                             "}\n")
                               << QByteArray() << QList<int>{4, 8, 9};
        QTest::newRow("an open whose answer decides") << QByteArray("bool f(const QString &p, QIODevice::OpenMode mode)\n"
                                                                    "{\n"
                                                                    "    QFile file(p);\n"
                                                                    "    QFile log(p);\n"
                                                                    "    if (!log.open(QIODevice::WriteOnly | QIODevice::Append))\n"
                                                                    "        return false;\n"
                                                                    "    if (!file.open(QIODevice::ReadOnly))\n"
                                                                    "        return false;\n"
                                                                    "    QTemporaryFile copy;\n"
                                                                    "    return copy.open() && file.open(mode);\n"
                                                                    "}\n")
                                                      << QByteArray() << QList<int>{7, 10};
        // With a QDirIterator or a QSettings on a path the making of the object is the look, also
        // through make_unique. A reference to an existing one, the mere name of a format and the
        // later next() add nothing.
        QTest::newRow("listings and parses") << QByteArray("void f(const QString &p)\n"
                                                           "{\n"
                                                           "    QDirIterator it(p);\n"
                                                           "    QSettings ini(p, QSettings::IniFormat);\n"
                                                           "    QSettings &same = ini;\n"
                                                           "    auto parsed = std::make_unique<QSettings>(p, QSettings::IniFormat);\n"
                                                           "    use(QSettings::IniFormat, it.next());\n"
                                                           "}\n")
                                             << QByteArray() << QList<int>{3, 4, 6};
        QTest::newRow("made in an initialiser list") << QByteArray("#include \"a.h\"\n"
                                                                   "A::A(const QString &path)\n"
                                                                   "    : m_settings(path, QSettings::IniFormat),\n"
                                                                   "      m_listing{path},\n"
                                                                   "      m_own()\n"
                                                                   "{\n"
                                                                   "}\n")
                                                     << QByteArray("class A {\n    QSettings m_settings;\n"
                                                                   "    QDirIterator m_listing;\n    QSettings m_own;\n};\n")
                                                     << QList<int>{3, 4};
        // A tool's folder is searched in this table, so these four calls are plain looks that an
        // entry could cover. The same renames and the removal in a product folder are findings no
        // entry can settle, which bans() shows.
        QTest::newRow("the calls that hide a look") << QByteArray("void f(const QString &a, const QString &b)\n"
                                                                  "{\n"
                                                                  "    QFile file(a);\n"
                                                                  "    QFile::rename(a, b);\n"
                                                                  "    file.rename(b);\n"
                                                                  "    QDir(a).removeRecursively();\n"
                                                                  "    QFile::copy(a, b);\n"
                                                                  "}\n")
                                                    << QByteArray() << QList<int>{4, 5, 6, 7};
        QTest::newRow("the system's calls") << QByteArray("bool stat(const char *path);\n"
                                                          "int f(const char *p, int fd, char *buffer)\n"
                                                          "{\n"
                                                          "    struct stat st {};\n"
                                                          "    if (::stat(p, &st) != 0 || lstat(p, &st) != 0)\n"
                                                          "        return -1;\n"
                                                          "    ::read(fd, buffer, 1);\n"
                                                          "    const ssize_t n = ::read(fd, buffer, 1);\n"
                                                          "    use(object.stat(), Class::stat(p), n);\n"
                                                          "    return access(p, 0) + int(std::filesystem::exists(p));\n"
                                                          "}\n")
                                            << QByteArray() << QList<int>{5, 7, 10};
        QTest::newRow("the system's opens and streams") << QByteArray("int open(const QString &passphrase);\n"
                                                                      "int f(const char *p, Vault &vault)\n"
                                                                      "{\n"
                                                                      "    int fd = ::open(p, O_RDONLY | O_CLOEXEC);\n"
                                                                      "    const int made = ::open(p, O_WRONLY | O_CREAT | O_EXCL, 0600);\n"
                                                                      "    const int dir = openat(fd, p, O_RDONLY | O_DIRECTORY);\n"
                                                                      "    use(open(QStringLiteral(\"pin\")), vault.open(p));\n"
                                                                      "    FILE *in = fopen(p, \"rb\");\n"
                                                                      "    FILE *out = fopen(p, \"w\");\n"
                                                                      "    std::ifstream stream(p);\n"
                                                                      "    return fd + made + dir;\n"
                                                                      "}\n")
                                                        << QByteArray() << QList<int>{4, 6, 8, 10};
        QTest::newRow("attributes, 64-bit looks and volumes")
            << QByteArray("qint64 f(const char *p, const QString &path)\n"
                          "{\n"
                          "    struct stat64 st {};\n"
                          "    char value[8];\n"
                          "    if (::stat64(p, &st) != 0 || lstat64(p, &st) != 0)\n"
                          "        return -1;\n"
                          "    use(getxattr(p, \"user.x\", value, sizeof value));\n"
                          "    QStorageInfo volume(path);\n"
                          "    use(QStorageInfo::mountedVolumes(), QStorageInfo().isValid());\n"
                          "    return volume.bytesAvailable();\n"
                          "}\n")
            << QByteArray() << QList<int>{5, 7, 8, 9};
        QTest::newRow("std::filesystem by another name") << QByteArray("namespace stdfs = std::filesystem;\n"
                                                                       "bool f(const stdfs::path &p)\n"
                                                                       "{\n"
                                                                       "    return stdfs::exists(p) || stdfs::is_directory(p);\n"
                                                                       "}\n"
                                                                       "bool g(const std::string &p, int status)\n"
                                                                       "{\n"
                                                                       "    using namespace std::filesystem;\n"
                                                                       "    return is_regular_file(p) && status > 0;\n"
                                                                       "}\n")
                                                         << QByteArray() << QList<int>{4, 9};
        QTest::newRow("an element of a list the text does not name") << QByteArray("void f(const QString &p)\n"
                                                                                    "{\n"
                                                                                    "    for (const auto &entry : QDir(p).entryInfoList())\n"
                                                                                    "        use(entry.size());\n"
                                                                                    "    const auto files = QDir(p).entryInfoList();\n"
                                                                                    "    for (const auto &file : files)\n"
                                                                                    "        use(file.fileName(), file.isWritable());\n"
                                                                                    "    for (const auto &name : QDir(p).entryList())\n"
                                                                                    "        use(name.size());\n"
                                                                                    "    auto first = files.first();\n"
                                                                                    "    use(first.permissions());\n"
                                                                                    "}\n")
                                                                      << QByteArray() << QList<int>{3, 4, 5, 7, 8, 11};
    }

    void patterns()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, header);
        QFETCH(QList<int>, looks);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // The names are fixed because the header's row includes "a.h" and the expectations below
        // ask for findings in these two files by name.
        TreeFiles files{{QStringLiteral("src/a.cpp"), source}};
        if (!header.isEmpty())
            files.append({QStringLiteral("src/a.h"), header});
        // The list is empty, so whatever the check takes for a look is reported as not listed. The
        // reported lines are then the full answer to what it recognises.
        QVERIFY(tree(root.path(), files, QByteArray()));
        const Run run = check(root.path(), {QStringLiteral("--tool"), QStringLiteral("src")});
        // The status is tied to the expectation: 0 when no look is expected and 1 otherwise.
        // Without this a check that failed to run over the file could pass the rows that expect
        // nothing.
        QVERIFY2(run.finished && run.exitCode == (looks.isEmpty() ? 0 : 1), qPrintable(run.output));
        QCOMPARE(unlistedLines(run.output, QStringLiteral("src/a.cpp")), looks);
        // A header only supplies types here. A finding in it would mean that a declaration was
        // taken for a look.
        QCOMPARE(unlistedLines(run.output, QStringLiteral("src/a.h")), QList<int>{});
    }

    // The calls that hide a look fail in the product's code, each naming its file, its line
    // and the call to use; a copy passes where its entry says why it cannot replace a file.
    void bans_data()
    {
        caseColumns();
        // The additional option names one function, as FILE:FUNCTION, in which a QSettings on a
        // path is allowed. It is passed to nearly the whole table, so the other rows also show
        // that it does not loosen the ban elsewhere.
        const QStringList arguments =
            product() + QStringList{QStringLiteral("--ini-parser"), QStringLiteral("src/ini.cpp:Ini::parse")};
        const QString move = QStringLiteral("use vplat::Files move without replace (no QFile::rename)");
        QTest::newRow("QFile::rename in either form")
            << TreeFiles{{QStringLiteral("src/a.cpp"), "#include \"a.h\"\n"
                                                   "bool A::f(const QString &a, const QString &b)\n"
                                                   "{\n"
                                                   "    QFile file(a);\n"
                                                   "    return QFile::rename(a, b)\n"
                                                   "        && file.rename(b)\n"
                                                   "        && m_log->rename(b) && QDir().rename(a, b);\n"
                                                   "}\n"},
                     {QStringLiteral("src/a.h"), "class A {\n    std::unique_ptr<QFile> m_log;\n};\n"}}
            << QByteArray() << arguments << 1
            << QStringList{QStringLiteral("src/a.cpp:5: QFile::rename is banned"), QStringLiteral("src/a.cpp:6: QFile::rename"),
                           QStringLiteral("src/a.cpp:7: QFile::rename"), move}
            << QStringList{QStringLiteral("not on the list")};
        QTest::newRow("QDir::removeRecursively on any receiver")
            << TreeFiles{{QStringLiteral("src/a.cpp"), "void f(const QString &a, Paths *paths)\n"
                                                   "{\n"
                                                   "    QDir(a).removeRecursively();\n"
                                                   "    paths->dataFolder().removeRecursively();\n"
                                                   "}\n"}}
            << QByteArray() << arguments << 1
            << QStringList{QStringLiteral("src/a.cpp:3: QDir::removeRecursively is banned"),
                           QStringLiteral("src/a.cpp:4: QDir::removeRecursively is banned"),
                           QStringLiteral("use vplat::Files tree removal (no QDir::removeRecursively): "
                                          "paths->dataFolder().removeRecursively();")}
            << QStringList{QStringLiteral("not on the list")};
        QTest::newRow("QSettings on a path, also in an initialiser list")
            << TreeFiles{{QStringLiteral("src/a.cpp"), "#include \"a.h\"\n"
                                                   "A::A(const QString &path)\n"
                                                   "    : m_settings(path, QSettings::IniFormat)\n"
                                                   "{\n"
                                                   "    QSettings ini(path, QSettings::IniFormat);\n"
                                                   "    QSettings own;\n"
                                                   "}\n"},
                     {QStringLiteral("src/a.h"), "class A {\n    QSettings m_settings;\n};\n"}}
            << QByteArray() << arguments << 1
            << QStringList{QStringLiteral("src/a.cpp:3: QSettings on a path is banned"),
                           QStringLiteral("src/a.cpp:5: QSettings on a path is banned"),
                           QStringLiteral("use the INI parse helper (src/ini.cpp:Ini::parse)")}
            << QStringList{QStringLiteral("src/a.cpp:6"), QStringLiteral("not on the list")};
        const QByteArray parser = "bool Ini::parse(const QString &copy)\n"
                                  "{\n"
                                  "    QSettings settings(copy, QSettings::IniFormat);\n"
                                  "    return settings.status() == QSettings::NoError;\n"
                                  "}\n";
        // The exempt function's QSettings becomes an ordinary look: still in need of an entry, but
        // no longer banned. The count expected also shows that looks.txt is not itself counted
        // among the files.
        QTest::newRow("QSettings in the INI parse helper is a look")
            << TreeFiles{{QStringLiteral("src/ini.cpp"), parser}}
            << QByteArray("src/ini.cpp: Ini::parse: QSettings settings(copy, QSettings::IniFormat); ==> asked: the test's\n")
            << arguments << 0 << QStringList{QStringLiteral("1 looks in 1 files")} << QStringList();
        QTest::newRow("QSettings in another function of the helper's file")
            << TreeFiles{{QStringLiteral("src/ini.cpp"), parser + "void Ini::other(const QString &path)\n"
                                                              "{\n"
                                                              "    QSettings settings(path, QSettings::IniFormat);\n"
                                                              "}\n"}}
            << QByteArray("src/ini.cpp: Ini::parse: QSettings settings(copy, QSettings::IniFormat); ==> asked: the test's\n")
            << arguments << 1 << QStringList{QStringLiteral("src/ini.cpp:8: QSettings on a path is banned")}
            << QStringList{QStringLiteral("src/ini.cpp:3")};
        // The next three rows use this one tree and change only the list, so the difference in
        // their results comes from the entry alone.
        const TreeFiles copy{{QStringLiteral("src/a.cpp"), "void f(const QString &a, const QString &b)\n"
                                                       "{\n"
                                                       "    QFile::copy(a, b);\n"
                                                       "}\n"}};
        // A copy is not banned outright, it is an unlisted look, but the message already says what
        // kind of verdict it will need.
        QTest::newRow("a copy without an entry")
            << copy << QByteArray() << arguments << 1
            << QStringList{QStringLiteral("src/a.cpp:3: a look that is not on the list"),
                           QStringLiteral("(a QFile::copy: an entry whose verdict says why it cannot replace a file")}
            << QStringList();
        // The entry matches its look, yet the verdict has to begin with "cannot replace:" for a
        // copy. The message names both ends, the line in the list and the line in the source.
        QTest::newRow("a copy whose entry does not say why it cannot replace")
            << copy << QByteArray("src/a.cpp: f: QFile::copy(a, b); ==> kept: the test's\n") << arguments << 1
            << QStringList{QStringLiteral("looks.txt:1: the entry of a QFile::copy at src/a.cpp:3 does not say why it "
                                          "cannot replace a file (cannot replace: ...)")}
            << QStringList();
        // Only the first words of the verdict differ from the row before, and the status goes from
        // 1 to 0.
        QTest::newRow("a copy whose entry says why it cannot replace")
            << copy << QByteArray("src/a.cpp: f: QFile::copy(a, b); ==> cannot replace: the test's\n") << arguments
            << 0 << QStringList{QStringLiteral("1 looks in 1 files, each on the list; no banned call")} << QStringList();
        // The small file in src is there because product() names that folder, and a folder that
        // cannot be listed ends the check with status 2, as a row of entries_data() shows.
        QTest::newRow("the calls are looks in a tool's folder")
            << TreeFiles{{QStringLiteral("tool/a.cpp"), "void f(const QString &a, const QString &b)\n"
                                                    "{\n"
                                                    "    QFile::rename(a, b);\n"
                                                    "}\n"},
                     {QStringLiteral("src/b.cpp"), "int b;\n"}}
            << QByteArray("tool/a.cpp: f: QFile::rename(a, b); ==> kept: the test's\n")
            << product() + QStringList{QStringLiteral("--tool"), QStringLiteral("tool")} << 0 << QStringList()
            << QStringList{QStringLiteral("is banned")};
    }

    void bans()
    {
        runFetchedCase();
    }

    // A rename, a copy, a tree's removal or a look by another name than the one the
    // patterns knew: in the product's code each fails, naming its file and line.
    void otherNames_data()
    {
        caseColumns();
        const auto oneFunction = [](const QByteArray &body) {
            const QByteArray head = "void f(const char *a, const char *b, const QString &p, const QString &q)\n{\n";
            return TreeFiles{{QStringLiteral("src/a.cpp"), head + body + "}\n"}};
        };
        // Gives a list with one text rather than the text itself, so a row with two findings can
        // join two calls with +. The call's name must be given as the check prints it, which is
        // not always how the source spells it.
        const auto banned = [](int line, const QString &call) {
            return QStringList{QStringLiteral("src/a.cpp:%1: %2 is banned in the product's code").arg(line).arg(call)};
        };
        // For calls that are looks in product code but not banned. The exit status is 1 for both
        // kinds, so only this text tells them apart.
        const auto look = [](int line) {
            return QStringList{QStringLiteral("src/a.cpp:%1: a look that is not on the list").arg(line)};
        };
        const QStringList none;
        const struct {
            const char *name;
            QByteArray body;
            QStringList said;
        } calls[] = {
            {"std::rename", "    use(std::rename(a, b));\n", banned(3, QStringLiteral("std::rename"))},
            {"::rename", "    use(::rename(a, b));\n", banned(3, QStringLiteral("::rename"))},
            {"renameat", "    use(renameat(AT_FDCWD, a, AT_FDCWD, b));\n", banned(3, QStringLiteral("renameat"))},
            {"renameat2", "    use(renameat2(AT_FDCWD, a, AT_FDCWD, b, 0));\n", banned(3, QStringLiteral("renameat2"))},
            {"std::filesystem::rename", "    std::filesystem::rename(a, b);\n",
             banned(3, QStringLiteral("std::filesystem::rename"))},
            {"copy_file with overwrite_existing",
             "    std::filesystem::copy_file(a, b,\n        std::filesystem::copy_options::overwrite_existing);\n",
             banned(4, QStringLiteral("std::filesystem::copy_options::overwrite_existing"))},
            {"std::filesystem::copy", "    namespace fs = std::filesystem;\n    fs::copy(a, b);\n",
             banned(4, QStringLiteral("std::filesystem::copy"))},
            {"remove_all", "    std::filesystem::remove_all(a);\n",
             banned(3, QStringLiteral("std::filesystem::remove_all"))},
            {"the platform's replacing move", "    use(vplat::Host::instance().files().moveFileReplacing(p, q));\n",
             banned(3, QStringLiteral("vplat::Files::moveFileReplacing"))},
            {"std::fopen", "    FILE *in = std::fopen(a, \"rb\");\n", look(3)},
            {"std::freopen", "    use(std::freopen(a, \"r\", stdin));\n", look(3)},
            {"an emplaced QSettings", "    std::optional<QSettings> s;\n    s.emplace(p, QSettings::IniFormat);\n",
             banned(3, QStringLiteral("QSettings on a path")) + banned(4, QStringLiteral("QSettings on a path"))},
            {"a QSettings copy-list-initialised", "    QSettings s = {p, QSettings::IniFormat};\n",
             banned(3, QStringLiteral("QSettings on a path"))},
            {"a QSettings made from a braced argument", "    load({p, QSettings::IniFormat});\n",
             banned(3, QStringLiteral("QSettings on a path"))},
            {"&QFile::rename",
             "    const auto move = static_cast<bool (*)(const QString &, const QString &)>(&QFile::rename);\n",
             banned(3, QStringLiteral("QFile::rename"))},
            {"QFile::rename through qOverload",
             "    QFile file(p);\n    std::bind(qOverload<const QString &>(&QFile::rename), &file, q)();\n",
             banned(4, QStringLiteral("QFile::rename"))},
            {"QDir::current().rename", "    QDir::current().rename(p, q);\n",
             banned(3, QStringLiteral("QFile::rename"))},
        };
        // One row is made for each member of the array, named after the call, so a failure shows
        // which spelling was missed.
        for (const auto &call : calls)
            QTest::newRow(call.name) << oneFunction(call.body) << QByteArray() << product() << 1 << call.said << none;

        QTest::newRow("a macro that names QFile::rename without (")
            << TreeFiles{{QStringLiteral("src/a.cpp"),
                          "#define MOVE QFile::rename\n"
                          "bool f(const QString &a, const QString &b) { return MOVE(a, b); }\n"}}
            << QByteArray() << product() << 1 << banned(1, QStringLiteral("QFile::rename")) << none;
        QTest::newRow("a class derived from QFile and its rename")
            << TreeFiles{{QStringLiteral("src/logfile.h"), "class LogFile final : public QFile {\n"
                                                           "public:\n"
                                                           "    using QFile::QFile;\n"
                                                           "};\n"},
                         {QStringLiteral("src/a.cpp"), "#include \"logfile.h\"\n"
                                                       "void f(const QString &a, const QString &b)\n"
                                                       "{\n"
                                                       "    LogFile log(a);\n"
                                                       "    log.rename(b);\n"
                                                       "    LogFile::rename(a, b);\n"
                                                       "}\n"}}
            << QByteArray() << product() << 1
            << banned(5, QStringLiteral("QFile::rename")) + banned(6, QStringLiteral("QFile::rename")) << none;
        // Neither of the two files that use m_log is named like the header that declares it, so
        // the member's type has to be found by the class and not by a matching file name. The
        // second use is itself in a header.
        QTest::newRow("a member used in another source and another header of its class")
            << TreeFiles{{QStringLiteral("src/agentmodule.h"), "class AgentModule {\n"
                                                               "    bool setAside(const QString &to);\n"
                                                               "    bool keep(const QString &to);\n"
                                                               "    QFile m_log;\n"
                                                               "};\n"},
                         {QStringLiteral("src/agentmodule_settings.cpp"),
                          "#include \"agentmodule.h\"\n"
                          "bool AgentModule::setAside(const QString &to)\n"
                          "{\n"
                          "    return m_log.rename(to);\n"
                          "}\n"},
                         {QStringLiteral("src/agentmodule_inline.h"),
                          "#include \"agentmodule.h\"\n"
                          "inline bool AgentModule::keep(const QString &to)\n"
                          "{\n"
                          "    return m_log.rename(to);\n"
                          "}\n"}}
            << QByteArray() << product() << 1
            << QStringList{QStringLiteral("src/agentmodule_settings.cpp:4: QFile::rename is banned"),
                           QStringLiteral("src/agentmodule_inline.h:4: QFile::rename is banned")}
            << none;
        const QByteArray rename = "void f(const QString &a, const QString &b)\n{\n    QFile::rename(a, b);\n}\n";
        QTest::newRow(".inl") << TreeFiles{{QStringLiteral("src/a.inl"), rename}} << QByteArray() << product() << 1
                              << QStringList{QStringLiteral("src/a.inl:3: QFile::rename is banned")} << none;
        QTest::newRow(".tcc") << TreeFiles{{QStringLiteral("src/a.tcc"), rename}} << QByteArray() << product() << 1
                              << QStringList{QStringLiteral("src/a.tcc:3: QFile::rename is banned")} << none;
        // The ending of moves.txt does not say that it holds code; the configure_file line in
        // CMakeLists.txt, which turns it into a .cpp, does. The template config.h.in is expected
        // to be searched as well, though nothing in this tree configures it.
        QTest::newRow("a configure_file template")
            << TreeFiles{{QStringLiteral("src/config.h.in"), rename},
                         {QStringLiteral("src/moves.txt"), rename},
                         {QStringLiteral("src/CMakeLists.txt"),
                          "configure_file(moves.txt ${CMAKE_CURRENT_BINARY_DIR}/moves.cpp @ONLY)\n"}}
            << QByteArray() << product() << 1
            << QStringList{QStringLiteral("src/config.h.in:3: QFile::rename is banned"),
                           QStringLiteral("src/moves.txt:3: QFile::rename is banned")}
            << none;
        // A product's target compiles files of the tests', the tools' and the build's folders;
        // what only the tests' own targets compile stays theirs.
        QTest::newRow("a file of tests/, cmake/, bench/ or fuzz/ that a product target compiles")
            << TreeFiles{{QStringLiteral("CMakeLists.txt"), "include(cmake/Sanitizers.cmake)\nadd_subdirectory(src)\n"},
                         {QStringLiteral("cmake/Sanitizers.cmake"),
                          "# every program links it\n"
                          "add_library(report OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer/report.cpp)\n"
                          "link_libraries(\"$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:report>\")\n"},
                         {QStringLiteral("cmake/sanitizer/report.cpp"), rename},
                         {QStringLiteral("src/CMakeLists.txt"),
                          "add_executable(agent main.cpp\n"
                          "    \"${PROJECT_SOURCE_DIR}/bench/fast.cpp\" $<$<CONFIG:Debug>:../fuzz/entry.cpp>)\n"},
                         {QStringLiteral("src/main.cpp"), "int main() { return 0; }\n"},
                         {QStringLiteral("bench/fast.cpp"), rename},
                         {QStringLiteral("fuzz/entry.cpp"), rename},
                         {QStringLiteral("tests/CMakeLists.txt"), "target_sources(agent PRIVATE support/probe.cpp)\n"
                                                                  "add_executable(test_a tst_a.cpp)\n"},
                         {QStringLiteral("tests/support/probe.cpp"), rename},
                         {QStringLiteral("tests/tst_a.cpp"), rename}}
            << QByteArray() << product() << 1
            << QStringList{QStringLiteral("cmake/sanitizer/report.cpp:3: QFile::rename is banned"),
                           QStringLiteral("bench/fast.cpp:3: QFile::rename is banned"),
                           QStringLiteral("fuzz/entry.cpp:3: QFile::rename is banned"),
                           QStringLiteral("tests/support/probe.cpp:3: QFile::rename is banned")}
            << QStringList{QStringLiteral("tests/tst_a.cpp")};
        // The compiler joins the two lines into QFile::rename, but a search line by line sees
        // neither half as that name. The check is expected to refuse the splice itself, at the
        // line with the backslash.
        QTest::newRow("a name split by a line splice")
            << TreeFiles{{QStringLiteral("src/a.cpp"), "bool f(const QString &a, const QString &b)\n"
                                                       "{\n"
                                                       "    return QFile::ren\\\n"
                                                       "ame(a, b);\n"
                                                       "}\n"}}
            << QByteArray() << product() << 1 << QStringList{QStringLiteral("src/a.cpp:3: a line splice is banned")}
            << none;
        const TreeFiles wrapper{{QStringLiteral("src/a.cpp"),
                                 "bool there(const QString &p) { return QFile::exists(p); }\n"
                                 "void clear(const QString &p)\n"
                                 "{\n"
                                 "    if (!there(p))\n"
                                 "        removeEverything();\n"
                                 "}\n"}};
        // The entry repeats the source line in full, since the function's signature, body and look
        // stand on one line.
        const QByteArray wrapped =
            "src/a.cpp: there: bool there(const QString &p) { return QFile::exists(p); } ==> kept: "
            "the test's\n";
        // The look has its entry, and still the status is 1. Without that, callers could act on
        // the answer under the wrapper's name, and none of their calls would need a verdict.
        QTest::newRow("a new one-line wrapper of a listed look")
            << wrapper << wrapped << product() << 1
            << QStringList{QStringLiteral("src/a.cpp:1: there answers a look to its callers, its body one return: name "
                                          "it in the list as a helper (helper: there ==> WHY)")}
            << none;
        QTest::newRow("a wrapper named as a helper: each call is a look")
            << wrapper << "helper: there ==> a failed look answers false, as a missing file does\n" + wrapped
            << product() << 1 << QStringList{QStringLiteral("src/a.cpp:4: a look that is not on the list")}
            << QStringList{QStringLiteral("answers a look to its callers")};
    }

    void otherNames()
    {
        runFetchedCase();
    }

    // The platform's own moves and copies are its calls that never replace at work: there the
    // system's renames are looks with their verdicts, while Qt's replacing calls stay banned.
    // Elsewhere, names that are no such call pass.
    void ownNames_data()
    {
        caseColumns();
        const TreeFiles platform{
            {QStringLiteral("src/plat/files.cpp"),
             "bool Files::moveWithoutReplacing(const char *from, const char *to)\n"
             "{\n"
             "    const bool moved = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;\n"
             "    return moved;\n"
             "}\n"
             "bool Files::moveFileReplacing(const char *from, const char *to)\n"
             "{\n"
             "    const bool moved = ::rename(from, to) == 0;\n"
             "    return moved || QFile::rename(from, to);\n"
             "}\n"}};
        // The folder given with --platform lies inside the product folder, so its own rule has to
        // win over the general one for the files below it.
        const QStringList arguments = product() + QStringList{QStringLiteral("--platform"), QStringLiteral("src/plat")};
        QTest::newRow("the platform's renames are looks")
            << platform << QByteArray() << arguments << 1
            << QStringList{QStringLiteral("src/plat/files.cpp:3: a look that is not on the list"),
                           QStringLiteral("src/plat/files.cpp:8: a look that is not on the list"),
                           QStringLiteral("src/plat/files.cpp:9: QFile::rename is banned")}
            << QStringList{QStringLiteral(": ::renameat2 is banned"), QStringLiteral(": ::rename is banned")};
        QTest::newRow("the platform's renames with their entries")
            << platform
            << QByteArray(
                   "src/plat/files.cpp: Files::moveWithoutReplacing: const bool moved = ::renameat2(AT_FDCWD, from, "
                   "AT_FDCWD, to, RENAME_NOREPLACE) == 0; ==> cannot replace: the test's\n"
                   "src/plat/files.cpp: Files::moveFileReplacing: const bool moved = ::rename(from, to) == 0; ==> "
                   "asked: the test's\n")
            << arguments << 1 << QStringList{QStringLiteral("src/plat/files.cpp:9: QFile::rename is banned")}
            << QStringList{QStringLiteral("not on the list")};
        // A member function, a callable parameter and a vector share their names with the calls in
        // question, std::copy is the algorithm on a range, and the QSettings are a pointer without
        // a path and an enum value. The status 0 and the count of 0 looks in 2 files show that
        // both files were searched.
        QTest::newRow("names that are no such call")
            << TreeFiles{{QStringLiteral("src/a.h"), "class Named {\n"
                                                     "    bool rename(const QString &to);\n"
                                                     "    std::unique_ptr<QSettings> m_settings;\n"
                                                     "};\n"},
                         {QStringLiteral("src/a.cpp"),
                          "#include \"a.h\"\n"
                          "bool Named::rename(const QString &to) { return to.isEmpty(); }\n"
                          "QString f(const std::function<bool(const QString &)> &rename, const QString &p, Named &n)\n"
                          "{\n"
                          "    std::vector<int> copy(4);\n"
                          "    std::copy(copy.begin(), copy.end(), copy.begin());\n"
                          "    use(QSettings::NoError, n.rename(p), copy.size());\n"
                          "    return rename(p) ? p : QString();\n"
                          "}\n"}}
            << QByteArray() << product() << 0 << QStringList{QStringLiteral("0 looks in 2 files")} << QStringList();
    }

    void ownNames()
    {
        runFetchedCase();
    }

    // How the list's entries meet the looks, on a function with two identical looks.
    void entries_data()
    {
        caseColumns();
        const TreeFiles files{{QStringLiteral("src/a.cpp"), "void f(const QString &p)\n"
                                                        "{\n"
                                                        "    use(QFile::exists(p));\n"
                                                        "    use(QFile::exists(p)); // again\n"
                                                        "}\n"}};
        // Most rows below start from this good entry and add one fault to it, so the message
        // expected comes from the fault and not from an unlisted look.
        const QByteArray entry = "src/a.cpp: f: use(QFile::exists(p)); ==> kept: the test's\n";
        // Entries are matched by file, function and text, not by line, so one covers both
        // statements while the count is still 2.
        QTest::newRow("one entry for identical looks in one function")
            << files << entry << product() << 0 << QStringList{QStringLiteral("2 looks in 1 files")} << QStringList();
        // Spaces differ around the separators and inside the expression, and the entry still
        // matches. A change of formatting alone therefore does not make an entry stale.
        QTest::newRow("white space does not count")
            << files << QByteArray("src/a.cpp:  f :  use( QFile::exists ( p ) ) ; ==> kept: the test's\n") << product()
            << 0 << QStringList() << QStringList();
        QTest::newRow("an entry listed twice")
            << files << entry + entry << product() << 1
            << QStringList{QStringLiteral("looks.txt:2: the entry is listed twice (first at ")} << QStringList();
        // The mismatch shows from both sides: two looks without an entry, and one entry without
        // its look. The message on the entry adds where the text does stand, which helps in moving
        // the verdict to the right function.
        QTest::newRow("an entry of another function")
            << files << QByteArray("src/a.cpp: g: use(QFile::exists(p)); ==> kept: g's\n") << product() << 1
            << QStringList{QStringLiteral("src/a.cpp:3: a look that is not on the list"),
                           QStringLiteral("src/a.cpp:4: a look that is not on the list"),
                           QStringLiteral("looks.txt:1: the entry's look is no longer in src/a.cpp: g: "
                                          "use(QFile::exists(p)); (the same text stands at src/a.cpp:3 in f, "
                                          "src/a.cpp:4 in f)")}
            << QStringList();
        // The arrow is there with nothing after it, which is the form that --missing prints.
        // Pasting those lines without writing a verdict is thus not enough.
        QTest::newRow("an entry without a verdict")
            << files << QByteArray("src/a.cpp: f: use(QFile::exists(p)); ==>\n") << product() << 1
            << QStringList{QStringLiteral("looks.txt:1: the entry has no verdict")} << QStringList();
        // The line has a file and a text but no arrow. It is reported, not skipped, so a mistyped
        // entry cannot drop out of the list unseen.
        QTest::newRow("a line that is no entry")
            << files << entry + "src/a.cpp: use(QFile::exists(p)); kept\n" << product() << 1
            << QStringList{QStringLiteral("looks.txt:2: not an entry")} << QStringList();
        // What is searched is set by the command alone, and a line in the list that tries to add
        // to it is refused.
        QTest::newRow("a folder named by the list")
            << files << entry + "scan: src\n" << product() << 1
            << QStringList{QStringLiteral("looks.txt:2: the folders to search are the check's command's")}
            << QStringList();
        // A helper line needs words after its arrow just as an entry does.
        QTest::newRow("a helper without a reason")
            << files << entry + "helper: A::read ==>\n" << product() << 1
            << QStringList{QStringLiteral("looks.txt:2: the helper has no reason")} << QStringList();
        // Status 2 sets a command that cannot be carried out apart from findings. A folder that is
        // missing must not pass as one without looks.
        QTest::newRow("a folder that does not list")
            << files << entry << product() + QStringList{QStringLiteral("--tool"), QStringLiteral("gone")} << 2
            << QStringList{QStringLiteral("A folder to search did not list: gone")} << QStringList();
        // Without any folder there would be nothing to find, so the check answers with its usage
        // and status 2 instead of agreement.
        QTest::newRow("no folder named") << files << entry << QStringList() << 2
                                         << QStringList{QStringLiteral("usage: velmora-lookcheck")} << QStringList();
    }

    void entries()
    {
        runFetchedCase();
    }

    // The ways a look could pass by the list: each is named with its file and line.
    void passingBy_data()
    {
        caseColumns();
        // Opens and reads a file and hands the content back through a pointer, so a caller learns
        // of a failed look only by the returned bool. Two of its lines are looks, the open and the
        // readAll.
        const QByteArray helper = "bool readJson(const QString &path, QByteArray *bytes)\n"
                                  "{\n"
                                  "    QFile file(path);\n"
                                  "    if (!file.open(QIODevice::ReadOnly))\n"
                                  "        return false;\n"
                                  "    *bytes = file.readAll();\n"
                                  "    return true;\n"
                                  "}\n";
        // The helper is listed as Util::readJson, while the entries name its function readJson, as
        // the definition in src/util.cpp has it. Both entries are needed for the looks inside, so
        // the rows below turn on the call in src/b.cpp.
        const QByteArray helperList = "helper: Util::readJson ==> a file that does not read answers false\n"
                                      "src/util.cpp: readJson: if (!file.open(QIODevice::ReadOnly)) ==> asked: the test's\n"
                                      "src/util.cpp: readJson: *bytes = file.readAll(); ==> asked: the test's\n";
        const TreeFiles helperFiles{{QStringLiteral("src/util.cpp"), helper},
                                {QStringLiteral("src/util.h"), "bool readJson(const QString &path, QByteArray *bytes);\n"},
                                {QStringLiteral("src/b.cpp"), "#include \"util.h\"\n"
                                                              "void Reader::load()\n"
                                                              "{\n"
                                                              "    QByteArray bytes;\n"
                                                              "    if (Util::readJson(m_path, &bytes))\n"
                                                              "        use(bytes);\n"
                                                              "}\n"}};
        QTest::newRow("a listed helper called from another file")
            << helperFiles << helperList << product() << 1
            << QStringList{QStringLiteral("src/b.cpp:5: a look that is not on the list"),
                           QStringLiteral("Reader::load: if (Util::readJson(m_path, &bytes)) (a call of the listed "
                                          "helper Util::readJson)")}
            << QStringList{QStringLiteral("src/util.cpp:"), QStringLiteral("src/util.h:")};
        // The three looks are the two inside the helper and the one call, in the source, the
        // header and the caller's file. The row differs from the one before by a single entry.
        QTest::newRow("a listed helper's call with its entry")
            << helperFiles
            << helperList + "src/b.cpp: Reader::load: if (Util::readJson(m_path, &bytes)) ==> kept: the test's\n"
            << product() << 0 << QStringList{QStringLiteral("3 looks in 3 files")} << QStringList();
        // A helper line that matches no function any more is a finding, like a stale entry, so the
        // list cannot keep names that protect nothing.
        QTest::newRow("a listed helper that is gone")
            << TreeFiles{{QStringLiteral("src/a.cpp"), "int a;\n"}}
            << QByteArray("helper: Util::readJson ==> a file that does not read answers false\n") << product() << 1
            << QStringList{QStringLiteral("looks.txt:1: the helper Util::readJson is no longer in the searched sources")}
            << QStringList();
        QTest::newRow("a look moved to another function")
            << TreeFiles{{QStringLiteral("src/a.cpp"), "void f(const QString &p)\n"
                                                   "{\n"
                                                   "}\n"
                                                   "void g(const QString &p)\n"
                                                   "{\n"
                                                   "    use(QFile::exists(p));\n"
                                                   "}\n"}}
            << QByteArray("src/a.cpp: f: use(QFile::exists(p)); ==> kept: f's\n") << product() << 1
            << QStringList{QStringLiteral("src/a.cpp:6: a look that is not on the list"),
                           QStringLiteral("looks.txt:1: the entry's look is no longer in src/a.cpp: f: use(QFile::exists(p)); "
                                          "(the same text stands at src/a.cpp:6 in g)")}
            << QStringList();
        const QByteArray isDir = "{\n"
                                 "    if (!QFileInfo(folder).isDir()) {\n"
                                 "        return false;\n"
                                 "    }\n"
                                 "    return true;\n"
                                 "}\n";
        QTest::newRow("an identical look added above listed ones")
            << TreeFiles{{QStringLiteral("src/a.cpp"), "bool Files::added(const QString &folder)\n" + isDir
                                                       + "bool Files::first(const QString &folder)\n" + isDir
                                                       + "bool Files::second(const QString &folder) const\n" + isDir}}
            << QByteArray("src/a.cpp: Files::first: if (!QFileInfo(folder).isDir()) { ==> kept: first's\n"
                          "src/a.cpp: Files::second: if (!QFileInfo(folder).isDir()) { ==> asked: second's\n")
            << product() << 1
            << QStringList{QStringLiteral("src/a.cpp:3: a look that is not on the list")}
            << QStringList{QStringLiteral("src/a.cpp:10"), QStringLiteral("src/a.cpp:17"), QStringLiteral("no longer")};
        // Has one file in a folder no command names, and others in folders that are left out by
        // their name or by a CMakeCache.txt in them. The cache in work/asan matters: that folder's
        // name does not say that it is a build folder.
        const TreeFiles outside{{QStringLiteral("src/a.cpp"), "int a;\n"},
                            {QStringLiteral("other/b.cpp"), "int b;\n"},
                            {QStringLiteral("tests/t.cpp"), "int t;\n"},
                            {QStringLiteral("bench/b.cpp"), "int b;\n"},
                            {QStringLiteral("fuzz/f.cpp"), "int f;\n"},
                            {QStringLiteral("cmake/c.cpp"), "int c;\n"},
                            {QStringLiteral(".git/c.cpp"), "int c;\n"},
                            {QStringLiteral("build/default/CMakeCache.txt"), "\n"},
                            {QStringLiteral("build/default/gen.cpp"), "int g;\n"},
                            {QStringLiteral("work/asan/CMakeCache.txt"), "\n"},
                            {QStringLiteral("work/asan/gen.cpp"), "int g;\n"}};
        // These files must stay unmentioned in both rows below. The colon at the end ties the text
        // to a message about that file.
        const QStringList exempt{QStringLiteral("tests/t.cpp:"), QStringLiteral("bench/b.cpp:"),
                                 QStringLiteral("fuzz/f.cpp:"), QStringLiteral("cmake/c.cpp:"),
                                 QStringLiteral(".git/c.cpp:"), QStringLiteral("build/default/gen.cpp:"),
                                 QStringLiteral("work/asan/gen.cpp:")};
        // A source file outside the named folders is a finding in itself, whatever it contains, so
        // a new top folder cannot go unsearched unnoticed.
        QTest::newRow("a file in a new top folder")
            << outside << QByteArray() << product() << 1
            << QStringList{QStringLiteral("other/b.cpp:1: a C or C++ file outside the folders the check searches (src)")}
            << exempt;
        // The same tree passes once the command names the folder, which shows that other/b.cpp was
        // the only thing wrong with it.
        QTest::newRow("a file in a folder the command names") << outside << QByteArray()
                                                              << product() + QStringList{QStringLiteral("--tool"), QStringLiteral("other")}
                                                              << 0 << QStringList() << exempt;
        // The file lies below both named folders, and the deeper one decides: as a tool's code its
        // removeRecursively() is an unlisted look and not a banned call.
        QTest::newRow("a file in a new folder below a named one")
            << TreeFiles{{QStringLiteral("src/a.cpp"), "int a;\n"},
                     {QStringLiteral("src/tools/b.cpp"), "void f(const QString &a) { QDir(a).removeRecursively(); }\n"}}
            << QByteArray() << QStringList{QStringLiteral("--product"), QStringLiteral("src"), QStringLiteral("--tool"),
                                           QStringLiteral("src/tools")}
            << 1 << QStringList{QStringLiteral("src/tools/b.cpp:1: a look that is not on the list")}
            << QStringList{QStringLiteral("is banned")};
    }

    void passingBy()
    {
        runFetchedCase();
    }

    // --missing prints what differs as entries, each after where it stands: the looks with
    // an empty verdict (identical ones of a function once), which pasted with one make the
    // list agree, and the stale entries as they stand.
    void missingPrintsEntriesToPaste()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // Kept without its newline because it is used twice: written to the list with one added,
        // and again in the expected output. Its text has no look in the source, so it is stale
        // from the start.
        const QByteArray stale = "src/a.cpp: f: use(QDir(p).exists()); ==> kept: gone";
        QVERIFY(tree(root.path(),
                     {{QStringLiteral("src/a.cpp"), "void f(const QString &p)\n{\n    use(QFile::exists(p));\n"
                                                    "    if (QFileInfo(p).isDir()) {}\n    use(QFile::exists(p));\n}\n"}},
                     stale + '\n'));
        const QString list = root.filePath(QStringLiteral("looks.txt"));
        const Run missing = check(root.path(), product() + QStringList{QStringLiteral("--missing")});
        QVERIFY2(missing.finished && missing.exitCode == 1, qPrintable(missing.output));
        QCOMPARE(missing.output, QStringLiteral("# Looks not on the list: add each with its verdict\n"
                                                "# src/a.cpp:3 src/a.cpp:5\n"
                                                "src/a.cpp: f: use(QFile::exists(p)); ==>\n"
                                                "# src/a.cpp:4\n"
                                                "src/a.cpp: f: if (QFileInfo(p).isDir()) {} ==>\n"
                                                "# Entries whose look is gone: remove them, or carry the verdict over\n"
                                                "# %1:1\n")
                                     .arg(list)
                                     + QString::fromUtf8(stale) + QLatin1Char('\n'));

        // Only entries with an empty verdict end in the arrow. The comment lines and the stale
        // entry do not, so they are dropped here, just as someone pasting the output by hand would
        // do.
        QByteArray pasted;
        for (const QString &line : missing.output.split(QLatin1Char('\n'))) {
            if (line.endsWith(QLatin1String("==>")))
                pasted += line.toUtf8() + " kept: the test's\n";
        }
        // Replaces the list instead of adding to it, which takes the stale entry out. Left in, it
        // would still be reported and the next run could not end with 0.
        QVERIFY(writeFile(list, pasted));
        const Run agreed = check(root.path(), product());
        QVERIFY2(agreed.finished && agreed.exitCode == 0, qPrintable(agreed.output));
        // When the list agrees this option prints nothing at all, unlike an ordinary run, which
        // ends with a count of looks. The output can therefore be pasted or tested for emptiness
        // as it is.
        const Run nothing = check(root.path(), product() + QStringList{QStringLiteral("--missing")});
        QVERIFY2(nothing.finished && nothing.exitCode == 0 && nothing.output.isEmpty(), qPrintable(nothing.output));
    }
};

// The class with Q_OBJECT is declared in a source file and not in a header, so its generated
// meta-object code has to be included after it. Without the .moc line below, the slots could not
// be found and the program would not link.
VELMORA_TEST(TstLookCheck, "lookcheck")
#include "tst_lookcheck.moc"
