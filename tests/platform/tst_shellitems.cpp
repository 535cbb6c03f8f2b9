/*
 * Fills a temporary simulated host with start-menu entries and checks what the shell interface
 * reads back. Before each test, init() makes a new directory and host, installs that host in the
 * process and creates two programs for the shortcuts to point at. Entries are added through m_host
 * or written as plain files, while reading goes through Host::instance(), so a host has to be
 * installed before the shell is used. The recursive walk() turns enumerated items into Shortcut
 * rows for the two menu tests; the link and failure tests call the shell directly.
 */
#include "temporarysimhost.h"
#include "testfiles.h"
#include "testregistry.h"

#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/hostconfig.h"
#include "vplat/shellitems.h"
#include "vplat/wmi.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>
#include <memory>

using namespace vplat;

namespace {

// One link as walk() resolved it. The arguments stay empty when the target comes from the
// installer lookup, because only linkTarget() is handed that field.
struct Shortcut {
    QString name;
    QString target;
    QString arguments;
};

// The depth-first walk the Start-menu reader makes: links resolved, folders entered.
void walk(const QString &folder, QList<Shortcut> *shortcuts, QStringList *others)
{
    ShellItems &shell = Host::instance().shell();
    QList<ShellItemInfo> items;
    // A failed comparison returns from this level of the recursion only; the callers go on with
    // whatever was collected so far.
    QCOMPARE(shell.enumerate(folder, &items), HrOk);
    for (const ShellItemInfo &item : std::as_const(items)) {
        // Being a link is tested first, so an item that is both link and folder is resolved and
        // not entered.
        if (item.isLink) {
            Shortcut shortcut{item.displayName, {}, {}};
            QString product;
            QString component;
            // The installer's answer takes precedence and needs both steps: the product and
            // component ids from the link, then the path of that component. If either step fails,
            // the link's own command is used. The result of linkTarget() is not looked at, so a
            // link that resolves to nothing is still appended and shows up in the counts.
            if (!shell.installerShortcutTarget(item.fileSystemPath, &product, &component)
                || !shell.installerComponentPath(product, component, &shortcut.target))
                shell.linkTarget(item.fileSystemPath, &shortcut.target, &shortcut.arguments);
            shortcuts->append(shortcut);
        } else if (item.isFolder) {
            // The same two lists are passed down, so a folder's links land at the folder's place
            // among its siblings. The expected order in startMenuWalk() depends on this.
            walk(item.fileSystemPath, shortcuts, others);
        } else {
            others->append(item.displayName);
        }
    }
}

}  // namespace

class TstShellItems : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // Only an initial value: init() assigns the host of the new directory before each test
    // function and data row.
    sim::SimHost m_host = sim::SimHost::open(QString());
    QString m_bin;

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<TemporaryHostDir>();
        QVERIFY(m_dir->isValid());
        m_host = m_dir->createHost();
        // Host::instance() answers from the installed host, so this has to come before the tests
        // ask it for the shell.
        m_host.installInThisProcess();
        m_bin = m_dir->filePath(QStringLiteral("bin"));
        QVERIFY(writeExecutable(m_bin + QStringLiteral("/editor"), "#!/bin/sh\n"));
        QVERIFY(writeExecutable(m_bin + QStringLiteral("/my calc"), "#!/bin/sh\n"));
    }

    void startMenuWalk()
    {
        sim::SimHost::StartMenu &menu = m_host.startMenu();
        // An empty answer from addShortcut() means failure. The %F must not reach the result: the
        // expected arguments are just --new-window.
        QVERIFY(!menu.addShortcut(QStringLiteral("Programs/Editor.desktop"), QStringLiteral("Text Editor"),
                                  m_bin + QStringLiteral("/editor --new-window %F"))
                     .isEmpty());
        // The quotes keep the blank inside the program's path; without them the command would
        // split into ".../my" and "calc".
        QVERIFY(!menu.addShortcut(QStringLiteral("Programs/Tools/calc.desktop"), QStringLiteral("Calculator"),
                                  QLatin1Char('"') + m_bin + QStringLiteral("/my calc\""))
                     .isEmpty());
        // Shares its display name with the entry under Programs, and both must be kept. The
        // program is a bare name to be searched for, %% has to become one %, and the argument with
        // blanks keeps its quotes.
        QVERIFY(!menu.addShortcut(QStringLiteral("Accessories/Editor.desktop"), QStringLiteral("Text Editor"),
                                  QStringLiteral("sh -c \"echo %%done\""))
                     .isEmpty());
        QVERIFY(!menu.addShortcut(QStringLiteral("Office.desktop"), QStringLiteral("Office"),
                                  QStringLiteral("/nowhere/office"),
                                  {{QStringLiteral("X-Velmora-MsiProduct"), QStringLiteral("{PRODUCT-1}")},
                                   {QStringLiteral("X-Velmora-MsiComponent"), QStringLiteral("{COMPONENT-1}")}})
                     .isEmpty());
        // The ids differ in case from those in the shortcut, so the Office row resolves to the
        // editor only if the lookup ignores case. Otherwise its target would be /nowhere/office.
        QVERIFY(m_host.wmi().addInstallerComponent(QStringLiteral("{product-1}"), QStringLiteral("{component-1}"),
                                                   m_bin + QStringLiteral("/editor")));
        // A link of type Link has its URL as the target. The \s in the name is an escaped blank,
        // giving "Vendor Site", and the Name in the second group must not replace the first.
        QVERIFY(writeFile(m_dir->filePath(QStringLiteral("StartMenu/Programs/Web.desktop")),
                          "[Desktop Entry]\nType=Link\nName=Vendor\\sSite\nURL=https://example.com/\n"
                          "[Desktop Action x]\nName=Ignored\n"));
        QVERIFY(writeFile(m_dir->filePath(QStringLiteral("StartMenu/desktop.ini")), "x"));
        // A dot file must appear in neither list; the exact checks of both lists below cover that.
        QVERIFY(writeFile(m_dir->filePath(QStringLiteral("StartMenu/.hidden.desktop")), "[Desktop Entry]\nName=H\n"));

        QString folder;
        QCOMPARE(Host::instance().shell().commonStartMenu(&folder), HrOk);
        QCOMPARE(folder, m_dir->filePath(QStringLiteral("StartMenu")));
        QList<Shortcut> shortcuts;
        QStringList others;
        walk(folder, &shortcuts, &others);

        // Sorted by file name without case at every level: Accessories, desktop.ini,
        // Office.desktop, Programs (Editor, Tools/calc, Web).
        QCOMPARE(others, QStringList{QStringLiteral("desktop.ini")});
        // Checked before the loop, since at() must not be called with an index past the end.
        QCOMPARE(shortcuts.size(), 5);
        const QList<QStringList> expected{
            {QStringLiteral("Text Editor"), QStandardPaths::findExecutable(QStringLiteral("sh")),
             QStringLiteral("-c \"echo %done\"")},
            {QStringLiteral("Office"), m_bin + QStringLiteral("/editor"), QString()},
            {QStringLiteral("Text Editor"), m_bin + QStringLiteral("/editor"), QStringLiteral("--new-window")},
            {QStringLiteral("Calculator"), m_bin + QStringLiteral("/my calc"), QString()},
            {QStringLiteral("Vendor Site"), QStringLiteral("https://example.com/"), QString()},
        };
        for (int i = 0; i < expected.size(); ++i) {
            const Shortcut &s = shortcuts.at(i);
            // The outer parentheses keep the commas of the braced list from being read as separate
            // macro arguments.
            QCOMPARE((QStringList{s.name, s.target, s.arguments}), expected.at(i));
        }
        // What the reader keeps: executable targets only.
        QVERIFY(QFileInfo(shortcuts.at(3).target).isExecutable());
        QVERIFY(!QFileInfo(shortcuts.at(4).target).isExecutable());
    }

    void linkTargets_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<qint32>("hr");

        // Answered whenever there are no arguments to report, even if a program was found: the "no
        // arguments" row expects this code together with a filled target.
        const qint32 notFound = hresultFromWin32(ErrorNotFound);
        QTest::newRow("arguments") << QByteArray("Exec=/opt/a/run --x  y") << "/opt/a/run" << "--x y" << HrOk;
        QTest::newRow("field codes dropped") << QByteArray("Exec=/opt/a/run %U --flag %i") << "/opt/a/run" << "--flag"
                                             << HrOk;
        QTest::newRow("no arguments") << QByteArray("Exec=/opt/a/run %f") << "/opt/a/run" << "" << notFound;
        // The argument with a blank gets its quotes back, while "q\"t" is unescaped to q"t and
        // comes back bare.
        QTest::newRow("quoted argument keeps its blank") << QByteArray("Exec=/opt/a/run \"a b\" \"q\\\"t\"")
                                                         << "/opt/a/run" << "\"a b\" q\"t" << HrOk;
        QTest::newRow("no program") << QByteArray("Name=x") << "" << "" << notFound;
        QTest::newRow("unknown program stays as it is") << QByteArray("Exec=no-such-program-velmora -v")
                                                        << "no-such-program-velmora" << "-v" << HrOk;
    }

    void linkTargets()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QString, target);
        QFETCH(QString, arguments);
        QFETCH(qint32, hr);
        const QString path = m_dir->filePath(QStringLiteral("link.desktop"));
        QVERIFY(writeFile(path, "# comment\n[Desktop Entry]\n" + entry + "\n"));
        // No row expects "unset", so an output that the call leaves unwritten shows as a mismatch.
        QString gotTarget = QStringLiteral("unset");
        QString gotArguments = QStringLiteral("unset");
        QCOMPARE(Host::instance().shell().linkTarget(path, &gotTarget, &gotArguments), hr);
        QCOMPARE(gotTarget, target);
        QCOMPARE(gotArguments, arguments);
    }

    void failures()
    {
        ShellItems &shell = Host::instance().shell();
        QString target = QStringLiteral("unset");
        QString arguments;
        QCOMPARE(shell.linkTarget(m_dir->filePath(QStringLiteral("missing.desktop")), &target, &arguments),
                 hresultFromWin32(ErrorFileNotFound));
        // A missing file leaves the output alone, unlike a link without a program, which empties
        // it.
        QCOMPARE(target, QStringLiteral("unset"));
        QList<ShellItemInfo> items;
        QCOMPARE(shell.enumerate(m_dir->filePath(QStringLiteral("missing")), &items), HrFail);

        QVERIFY(m_host.faults().inject(QStringLiteral("shell"), QStringLiteral("commonStartMenu"), {}, HrAccessDenied));
        QString folder;
        QCOMPARE(shell.commonStartMenu(&folder), HrAccessDenied);
        QVERIFY(QDir(m_dir->filePath(QStringLiteral("StartMenu"))).removeRecursively());
        // The injected failure was spent on the call before, so this answer comes from the removed
        // folder itself.
        QCOMPARE(shell.commonStartMenu(&folder), hresultFromWin32(ErrorFileNotFound));
        QVERIFY(folder.isEmpty());
    }

    void linuxModeWalksTheXdgApplications()
    {
        sim::SimHost linuxHost = m_dir->createHost(QStringLiteral("linux"), HostMode::Linux);
        // Takes the place of the host from init(), so the shell calls below, including those in
        // walk(), read this one.
        linuxHost.installInThisProcess();
        const QString share = m_dir->filePath(QStringLiteral("share"));
        QVERIFY(writeFile(share + QStringLiteral("/applications/editor.desktop"),
                          "[Desktop Entry]\nName=Editor\nExec=" + (m_bin + QStringLiteral("/editor %F")).toUtf8() + "\n"));
        const QByteArray saved = qgetenv("XDG_DATA_DIRS");
        // The first entry of the search path is a folder this test never creates; the lookup has
        // to pass over it and settle on the second.
        qputenv("XDG_DATA_DIRS", (m_dir->filePath(QStringLiteral("empty")) + QLatin1Char(':') + share).toUtf8());
        QString folder;
        const HResult hr = Host::instance().shell().commonStartMenu(&folder);
        // The variable belongs to the whole process, so it is restored before the first comparison
        // that could return early. A null value means it was not set at all, which differs from
        // being set to nothing.
        if (saved.isNull())
            qunsetenv("XDG_DATA_DIRS");
        else
            qputenv("XDG_DATA_DIRS", saved);
        QCOMPARE(hr, HrOk);
        QCOMPARE(folder, share + QStringLiteral("/applications"));
        QList<Shortcut> shortcuts;
        QStringList others;
        walk(folder, &shortcuts, &others);
        QCOMPARE(shortcuts.size(), 1);
        QCOMPARE(shortcuts.first().name, QStringLiteral("Editor"));
        QCOMPARE(shortcuts.first().target, m_bin + QStringLiteral("/editor"));
    }
};

VELMORA_TEST(TstShellItems, "shellitems")
#include "tst_shellitems.moc"
