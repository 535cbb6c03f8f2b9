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
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// The check of the list of looks (tests/looks/README.md), run as the unit tests run it, on
// a copy of the real tree and on small trees of its own.
class TstLookCheck : public QObject {
    Q_OBJECT

    struct Run {
        bool finished = false;
        int exitCode = -1;
        QString output;
    };

    static Run check(const QString &root, const QString &list, const QStringList &extra = {})
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(velmora::test::buildProgram(QStringLiteral("velmora-lookcheck")), QStringList{root, list} + extra);
        Run run;
        run.finished = process.waitForFinished(60000);
        if (!run.finished) {
            process.kill();
            process.waitForFinished(10000);
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.output = QString::fromLocal8Bit(process.readAll());
        return run;
    }

    static bool writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly)
               && file.write(content) == content.size() && file.flush();
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = file.readAll();
        return file.error() == QFileDevice::NoError ? bytes : QByteArray();
    }

    // The lines of file that the check names as looks not on the list.
    static QList<int> unlistedLines(const QString &output, const QString &file)
    {
        QList<int> lines;
        const QRegularExpression pattern(QStringLiteral("^%1:(\\d+): a look that is not on the list")
                                             .arg(QRegularExpression::escape(file)),
                                         QRegularExpression::MultilineOption);
        for (auto it = pattern.globalMatch(output); it.hasNext();)
            lines.append(it.next().captured(1).toInt());
        return lines;
    }

    // A tree of one folder "src" with the given files, and a list that searches it.
    static bool smallTree(const QString &root, const QList<QPair<QString, QByteArray>> &files, const QByteArray &list)
    {
        for (const auto &[name, content] : files) {
            if (!writeFile(root + QStringLiteral("/src/") + name, content))
                return false;
        }
        return writeFile(root + QStringLiteral("/looks.txt"), "scan: src\n" + list);
    }

private Q_SLOTS:
    // The real tree and its list, copied: they agree; a new QFile::exists in a product file
    // fails naming the file and its line, and so does an entry whose look was taken out.
    void realTree()
    {
        QTemporaryDir copy;
        QVERIFY(copy.isValid());
        const QString source = velmora::test::sourceDir();
        const QString list = copy.filePath(QStringLiteral("looks.txt"));
        QVERIFY(QFile::copy(source + QStringLiteral("/tests/looks/looks.txt"), list));
        const QList<QByteArray> listLines = readFile(list).split('\n');
        for (const QByteArray &line : listLines) {
            if (!line.startsWith("scan:"))
                continue;
            const QString folder = QString::fromUtf8(line.mid(5).trimmed());
            QVERIFY(QDir().mkpath(QFileInfo(copy.filePath(folder)).path()));
            QProcess cp;
            cp.start(QStringLiteral("cp"), {QStringLiteral("-R"), source + QLatin1Char('/') + folder,
                                            copy.filePath(folder)});
            QVERIFY(cp.waitForFinished(60000) && cp.exitStatus() == QProcess::NormalExit && cp.exitCode() == 0);
        }
        const Run agreed = check(copy.path(), list);
        QVERIFY2(agreed.finished && agreed.exitCode == 0, qPrintable(agreed.output));

        const QString product = QStringLiteral("agentservice/util/o1util.cpp");
        const QByteArray original = readFile(copy.filePath(product));
        QVERIFY(!original.isEmpty() && original.endsWith('\n'));
        const int added = int(original.count('\n')) + 4;
        QVERIFY(writeFile(copy.filePath(product),
                          original + "\nbool lookOfTheTest(const QString &path)\n{\n    return QFile::exists(path);\n}\n"));
        const Run newLook = check(copy.path(), list);
        QVERIFY2(newLook.finished && newLook.exitCode == 1, qPrintable(newLook.output));
        QCOMPARE(unlistedLines(newLook.output, product), QList<int>{added});
        QVERIFY2(newLook.output.contains(QStringLiteral("return QFile::exists(path);")), qPrintable(newLook.output));
        QVERIFY(writeFile(copy.filePath(product), original));

        // The first entry whose line stands once in its file; the line is blanked, so the
        // lines after it keep their numbers.
        int listLine = 0;
        QString path;
        QByteArray text;
        for (int i = 0; i < listLines.size() && path.isEmpty(); ++i) {
            const QByteArray line = listLines[i];
            const qsizetype colon = line.indexOf(": ");
            const qsizetype arrow = line.indexOf(" ==> ");
            if (line.startsWith('#') || line.startsWith("scan:") || colon < 0 || arrow < colon)
                continue;
            const QByteArray candidate = line.mid(colon + 2, arrow - colon - 2);
            const QString candidatePath = QString::fromUtf8(line.left(colon));
            const QList<QByteArray> sourceLines = readFile(copy.filePath(candidatePath)).split('\n');
            if (std::count_if(sourceLines.cbegin(), sourceLines.cend(),
                              [&](const QByteArray &s) { return s.simplified() == candidate; })
                == 1) {
                listLine = i + 1;
                path = candidatePath;
                text = candidate;
            }
        }
        QVERIFY(!path.isEmpty());
        QList<QByteArray> sourceLines = readFile(copy.filePath(path)).split('\n');
        for (QByteArray &line : sourceLines) {
            if (line.simplified() == text)
                line.clear();
        }
        QVERIFY(writeFile(copy.filePath(path), sourceLines.join('\n')));
        const Run stale = check(copy.path(), list);
        QVERIFY2(stale.finished && stale.exitCode == 1, qPrintable(stale.output));
        QVERIFY2(stale.output.contains(QStringLiteral("%1:%2: the entry's look is no longer in %3: %4")
                                           .arg(list)
                                           .arg(listLine)
                                           .arg(path, QString::fromUtf8(text))),
                 qPrintable(stale.output));
    }

    // What counts as a look, as the README lists it: the lines the check names in a.cpp.
    void patterns_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QList<int>>("looks");

        QTest::newRow("work on the path's text") << QByteArray("QString f(const QString &path)\n"
                                                               "{\n"
                                                               "    QFileInfo info(path);\n"
                                                               "    return QFileInfo(path).fileName() + info.absolutePath()\n"
                                                               "        + QDir(path).filePath(QStringLiteral(\"x\"));\n"
                                                               "}\n")
                                                 << QByteArray() << QList<int>{};
        QTest::newRow("comments and texts") << QByteArray("// QFile::exists(path)\n"
                                                          "/* QFileInfo(path).isDir() */\n"
                                                          "const char *text = \"QFile::exists(p)\";\n"
                                                          "const auto raw = R\"x(dir.entryList())x\";\n"
                                                          "#include <QDirIterator>\n")
                                            << QByteArray() << QList<int>{};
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
                                             "    file.open(QIODevice::ReadOnly);\n"
                                             "    if (!file.open(QIODevice::ReadOnly))\n"
                                             "        return {};\n"
                                             "    QTextStream lines(&file);\n"
                                             "    QTextStream text(buffer);\n"
                                             "    use(text.readLine());\n"
                                             "    use(lines.readLine());\n"
                                             "    return file.readAll();\n"
                                             "}\n")
                               << QByteArray() << QList<int>{4, 10, 11};
        QTest::newRow("listings and parses") << QByteArray("void f(const QString &p)\n"
                                                           "{\n"
                                                           "    QDirIterator it(p);\n"
                                                           "    QSettings ini(p, QSettings::IniFormat);\n"
                                                           "    QSettings &same = ini;\n"
                                                           "    auto parsed = std::make_unique<QSettings>(p, QSettings::IniFormat);\n"
                                                           "    use(QSettings::IniFormat, it.next());\n"
                                                           "}\n")
                                             << QByteArray() << QList<int>{3, 4, 6};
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
    }

    void patterns()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, header);
        QFETCH(QList<int>, looks);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QList<QPair<QString, QByteArray>> files{{QStringLiteral("a.cpp"), source}};
        if (!header.isEmpty())
            files.append({QStringLiteral("a.h"), header});
        QVERIFY(smallTree(root.path(), files, QByteArray()));
        const Run run = check(root.path(), root.filePath(QStringLiteral("looks.txt")));
        QVERIFY2(run.finished && run.exitCode == (looks.isEmpty() ? 0 : 1), qPrintable(run.output));
        QCOMPARE(unlistedLines(run.output, QStringLiteral("src/a.cpp")), looks);
        QCOMPARE(unlistedLines(run.output, QStringLiteral("src/a.h")), QList<int>{});
    }

    // How the list's entries meet the looks, on a file with two identical look lines.
    void entries_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");

        const QByteArray entry = "src/a.cpp: use(QFile::exists(p)); ==> kept: the test's\n";
        QTest::newRow("an entry for each identical line") << entry + entry << 0 << QStringLiteral("2 looks in 1 files");
        QTest::newRow("one entry for two identical lines")
            << entry << 1 << QStringLiteral("src/a.cpp:4: a look that is not on the list");
        QTest::newRow("an entry whose look is gone")
            << entry + entry + "src/a.cpp: use(QFile::exists(q)); ==> kept: gone\n" << 1
            << QStringLiteral("looks.txt:4: the entry's look is no longer in src/a.cpp: use(QFile::exists(q));");
        QTest::newRow("an entry without a verdict")
            << entry + "src/a.cpp: use(QFile::exists(p)); ==>\n" << 1
            << QStringLiteral("looks.txt:3: the entry has no verdict");
        QTest::newRow("a line that is no entry") << entry + entry + "src/a.cpp use(QFile::exists(p));\n" << 1
                                                 << QStringLiteral("looks.txt:4: not an entry");
        QTest::newRow("a folder that does not list") << entry + entry + "scan: gone\n" << 2
                                                     << QStringLiteral("A folder to search did not list: gone");
    }

    void entries()
    {
        QFETCH(QByteArray, list);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(smallTree(root.path(),
                          {{QStringLiteral("a.cpp"), "void f(const QString &p)\n{\n    use(QFile::exists(p));\n"
                                                     "    use(QFile::exists(p));\n}\n"}},
                          list));
        const Run run = check(root.path(), root.filePath(QStringLiteral("looks.txt")));
        QVERIFY2(run.finished && run.exitCode == exitCode, qPrintable(run.output));
        QVERIFY2(run.output.contains(said), qPrintable(run.output));
    }

    // --missing prints what differs as entries: the looks with an empty verdict, which
    // pasted with one make the list agree, and the stale entries as they stand.
    void missingPrintsEntriesToPaste()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QByteArray stale = "src/a.cpp: use(QDir(p).exists()); ==> kept: gone";
        QVERIFY(smallTree(root.path(),
                          {{QStringLiteral("a.cpp"), "void f(const QString &p)\n{\n    use(QFile::exists(p));\n"
                                                     "    if (QFileInfo(p).isDir()) {}\n}\n"}},
                          stale + '\n'));
        const QString list = root.filePath(QStringLiteral("looks.txt"));
        const Run missing = check(root.path(), list, {QStringLiteral("--missing")});
        QVERIFY2(missing.finished && missing.exitCode == 1, qPrintable(missing.output));
        QCOMPARE(missing.output, QStringLiteral("# Looks not on the list: add each with its verdict\n"
                                                "src/a.cpp: use(QFile::exists(p)); ==>\n"
                                                "src/a.cpp: if (QFileInfo(p).isDir()) {} ==>\n"
                                                "# Entries whose look is gone: remove them\n")
                                     + QString::fromUtf8(stale) + QLatin1Char('\n'));

        QByteArray pasted = "scan: src\n";
        for (const QString &line : missing.output.split(QLatin1Char('\n'))) {
            if (line.endsWith(QLatin1String("==>")))
                pasted += line.toUtf8() + " kept: the test's\n";
        }
        QVERIFY(writeFile(list, pasted));
        const Run agreed = check(root.path(), list);
        QVERIFY2(agreed.finished && agreed.exitCode == 0, qPrintable(agreed.output));
    }
};

VELMORA_TEST(TstLookCheck, "lookcheck")
#include "tst_lookcheck.moc"
