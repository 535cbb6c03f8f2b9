/*
 * Fills a simulated start menu with shortcuts and checks what O1ShellUtil::getStartMenuApps() adds
 * to a map keyed by display name, what it leaves out and what it logs. init() gives each test a
 * new host and a programs folder for the targets. A test then creates target files, shortcuts and
 * faults, starts a LogCapture where it checks the log, and calls the function. The return value
 * tells whether the shell could be used, not whether anything was found.
 */
#include "temporarysimhost.h"
#include "testfiles.h"
#include "testregistry.h"

#include "logcapture.h"
#include "o1shellutil.h"
#include "vplat/codes.h"
#include "vplat/com.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <thread>

using namespace vplat;

namespace {

using Apps = QMap<QString, O1ShellUtil::ShortcutInfo>;

// The fields as one text, so a mismatch shows all three.
QString describe(const O1ShellUtil::ShortcutInfo &info)
{
    // A shortcut without arguments ends in a bar, as in "Existing|/x|", so empty arguments stay
    // visible in the comparison.
    return info.name + QLatin1Char('|') + info.targetPath + QLatin1Char('|') + info.targetParams;
}

}  // namespace

class TstStartMenuApps : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());
    QString m_bin;

private Q_SLOTS:
    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        // Has to follow the host's installation, which sets m_dir for this test.
        m_bin = m_dir->filePath(QStringLiteral("programs"));
        QVERIFY(QDir().mkpath(m_bin));
    }

    // Only shortcuts to an executable file that exists make it into the list.
    void appsOfTheStartMenu()
    {
        const QString editor = m_bin + QStringLiteral("/editor");
        const QString calc = m_bin + QStringLiteral("/calc");
        const QString first = m_bin + QStringLiteral("/first");
        const QString second = m_bin + QStringLiteral("/second");
        const QString installed = m_bin + QStringLiteral("/installed-app");
        const QString readme = m_bin + QStringLiteral("/readme.txt");
        for (const QString &program : {editor, calc, first, second, installed})
            QVERIFY(writeExecutable(program, "#!/bin/sh\n"));
        // Same content as the programs, but written without writeExecutable(), so the content
        // cannot be what keeps it out of the list.
        QVERIFY(writeFile(readme, "#!/bin/sh\n"));

        sim::SimHost::StartMenu &menu = m_host.startMenu();
        // %U is a desktop entry placeholder for URLs, not an argument. The expected entry below
        // has only "--new-window".
        QVERIFY(!menu.addShortcut(QStringLiteral("Editor.desktop"), QStringLiteral("Editor"),
                                  editor + QStringLiteral(" --new-window %U"))
                     .isEmpty());
        QVERIFY(!menu.addShortcut(QStringLiteral("Accessories/Calc.desktop"), QStringLiteral("Calculator"), calc)
                     .isEmpty());
        // Nothing creates this target. The next three shortcuts fail in other ways: a plain file,
        // a folder, and a link with a URL but no command.
        QVERIFY(!menu.addShortcut(QStringLiteral("Ghost.desktop"), QStringLiteral("Ghost"),
                                  m_bin + QStringLiteral("/uninstalled"))
                     .isEmpty());
        QVERIFY(!menu.addShortcut(QStringLiteral("Readme.desktop"), QStringLiteral("Readme"), readme).isEmpty());
        QVERIFY(!menu.addShortcut(QStringLiteral("Programs.desktop"), QStringLiteral("Programs"), m_bin).isEmpty());
        QVERIFY(!menu.addShortcut(QStringLiteral("Web.desktop"), QStringLiteral("Intranet"), QString(),
                                  {{QStringLiteral("URL"), QStringLiteral("https://intranet.example/")}})
                     .isEmpty());
        // Same display name twice: the walk visits "A" before "B".
        QVERIFY(!menu.addShortcut(QStringLiteral("A/Tool.desktop"), QStringLiteral("Tool"), first).isEmpty());
        // The map holds one entry for a name, so the later visit replaces the earlier one and
        // "Tool" ends up with the second path.
        QVERIFY(!menu.addShortcut(QStringLiteral("B/Tool.desktop"), QStringLiteral("Tool"), second).isEmpty());
        // Advertised installer shortcut: the installed component, whatever the link says.
        const QString product = QStringLiteral("{6F7E1A3C-1111-4C2B-9D3E-000000000001}");
        const QString component = QStringLiteral("{6F7E1A3C-2222-4C2B-9D3E-000000000002}");
        // Ties the two ids to the installed path. The link below carries the same ids but names
        // calc with an argument, so the expected "Installed App|<installed>|" shows that neither
        // came from the link.
        QVERIFY(m_host.wmi().addInstallerComponent(product, component, installed));
        QVERIFY(!menu.addShortcut(QStringLiteral("Suite/Installed.desktop"), QStringLiteral("Installed App"),
                                  calc + QStringLiteral(" --ignored"),
                                  {{QStringLiteral("X-Velmora-MsiProduct"), product},
                                   {QStringLiteral("X-Velmora-MsiComponent"), component}})
                     .isEmpty());
        // Put straight into the folder, not through addShortcut(): an item that is no shortcut
        // must not stop the walk or show up in the list.
        QVERIFY(writeFile(m_host.root() + QStringLiteral("/StartMenu/notes.txt"), "#!/bin/sh\n"));

        Apps apps;
        // The function adds to the caller's map. This entry must survive, and its path is not
        // checked against the disk.
        apps.insert(QStringLiteral("Existing"), {QStringLiteral("Existing"), QStringLiteral("/x"), {}});
        LogCapture log;
        QVERIFY(O1ShellUtil::getStartMenuApps(apps));

        QStringList got;
        // QMap iterates in key order, so the expected list has to be sorted by name.
        for (auto it = apps.cbegin(); it != apps.cend(); ++it) {
            QCOMPARE(it.value().name, it.key());
            got << describe(it.value());
        }
        const QStringList expected{
            QStringLiteral("Calculator|%1|").arg(calc),
            QStringLiteral("Editor|%1|--new-window").arg(editor),
            QStringLiteral("Existing|/x|"),
            QStringLiteral("Installed App|%1|").arg(installed),
            QStringLiteral("Tool|%1|").arg(second),
        };
        QCOMPARE(got, expected);

        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Invalid item in start menu folder ignored")));
        // This name appears in the failure line provoked by the next test. Links without
        // arguments, such as Calc, must read as empty and not as an error.
        QVERIFY(!log.contains(QStringLiteral("PKEY_Link_Arguments")));
        // Five items stay out of the list: Ghost, Readme, Programs, Intranet and notes.txt. With
        // four of these lines, one of the five is turned away by another route.
        QCOMPARE(log.count(QStringLiteral("Path NOT added to list of shortcuts")), 4);
        // One more than the four new map entries, because both "Tool" shortcuts are accepted
        // before the second replaces the first.
        QCOMPARE(log.count(QStringLiteral("Executable path added to list of shortcuts")), 5);
    }

    // An advertised shortcut names its product and component before its path is asked
    // for; an item whose attributes cannot be read is skipped; arguments that cannot be
    // read leave the shortcut with none.
    void itemsTheShellCannotFullyRead()
    {
        const QString calc = m_bin + QStringLiteral("/calc");
        QVERIFY(writeExecutable(calc, "#!/bin/sh\n"));
        sim::SimHost::StartMenu &menu = m_host.startMenu();
        const QString product = QStringLiteral("{6F7E1A3C-1111-4C2B-9D3E-000000000001}");
        // Not passed to addInstallerComponent() in this test, so the lookup finds no path and the
        // link's own target and "--x" are used.
        const QString component = QStringLiteral("{6F7E1A3C-2222-4C2B-9D3E-000000000003}");
        // Advertised, but the installer does not know the component: an ordinary link then.
        QVERIFY(!menu.addShortcut(QStringLiteral("Unknown.desktop"), QStringLiteral("Unknown"),
                                  calc + QStringLiteral(" --x"),
                                  {{QStringLiteral("X-Velmora-MsiProduct"), product},
                                   {QStringLiteral("X-Velmora-MsiComponent"), component}})
                     .isEmpty());
        // addShortcut() returns the text that identifies the item, empty on failure. The faults
        // below use it as a filter, so each hits one shortcut and leaves the others readable.
        const QString hidden = menu.addShortcut(QStringLiteral("Hidden.desktop"), QStringLiteral("Hidden"), calc);
        const QString noArguments =
            menu.addShortcut(QStringLiteral("Args.desktop"), QStringLiteral("Args"), calc + QStringLiteral(" --y"));
        QVERIFY(!hidden.isEmpty() && !noArguments.isEmpty());
        QVERIFY(m_host.faults().inject(QStringLiteral("shell"), QStringLiteral("attributes"),
                                       {{QStringLiteral("item"), hidden}}, HrFail));
        QVERIFY(m_host.faults().inject(QStringLiteral("shell"), QStringLiteral("linkArguments"),
                                       {{QStringLiteral("link"), noArguments}}, HrFail));

        Apps apps;
        LogCapture log;
        QVERIFY(O1ShellUtil::getStartMenuApps(apps));
        QCOMPARE(describe(apps.value(QStringLiteral("Unknown"))), QStringLiteral("Unknown|%1|--x").arg(calc));
        QCOMPARE(describe(apps.value(QStringLiteral("Args"))), QStringLiteral("Args|%1|").arg(calc));
        QVERIFY(!apps.contains(QStringLiteral("Hidden")));
        // Matches the two shortcuts that reach the list; the skipped Hidden item adds no line.
        QCOMPARE(log.count(QStringLiteral("Windows installer creation succeeded")), 2);
        // The quotes and double spaces belong to the match: QDebug writes a QString in quotes and
        // puts a space between items.
        QVERIFY(log.hasLine(QStringLiteral("Input for component path : Product :  \"%1\"  Component:  \"%2\"")
                                .arg(product, component)));
        QVERIFY(!log.contains(QStringLiteral("Found MSI link target path")));
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Failed to get attributes")));
        // The code is logged as a signed decimal. A failing HRESULT has its top bit set, so
        // without the cast the number would not match.
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Operation  Getting PKEY_Link_Arguments failed  Failed hr  %1 ]")
                                              .arg(qint32(HrFail))));
    }

    // Nothing to list is a success with an empty map, not a failure.
    void emptyStartMenu()
    {
        Apps apps;
        QVERIFY(O1ShellUtil::getStartMenuApps(apps));
        QVERIFY(apps.isEmpty());
    }

    void missingStartMenu()
    {
        // Even without the folder the result is true and the map is kept, so callers learn of it
        // only from the log.
        QVERIFY(QDir(m_host.root() + QStringLiteral("/StartMenu")).removeRecursively());
        Apps apps;
        apps.insert(QStringLiteral("Existing"), {QStringLiteral("Existing"), QStringLiteral("/x"), {}});
        LogCapture log;
        QVERIFY(O1ShellUtil::getStartMenuApps(apps));
        QCOMPARE(apps.size(), 1);
        QVERIFY(log.contains(QStringLiteral("Failed to get start menu path. Error code: ")));
        QVERIFY(log.hasLine(QtDebugMsg, QStringLiteral("Done getting start menu items")));
    }

    // A thread that chose the multi-threaded model cannot use the shell's apartment objects.
    void otherComModel()
    {
        // Needs a real /bin/sh on the machine running the test, since targets that do not exist
        // are left out.
        QVERIFY(!m_host.startMenu().addShortcut(QStringLiteral("Sh.desktop"), QStringLiteral("Shell"),
                                                QStringLiteral("/bin/sh")).isEmpty());
        Apps apps;
        // Starts as true, so the false expected below must come from the worker.
        bool result = true;
        // Created before the thread starts, as it has to catch the worker's lines too.
        LogCapture log;
        // The COM model belongs to a thread, so the choice is made on a new one and the test's own
        // thread keeps its model. The worker writes apps and result by reference; join() must come
        // before they are read.
        std::thread worker([&] {
            comInitialize(ComModel::MultiThreaded);
            result = O1ShellUtil::getStartMenuApps(apps);
        });
        worker.join();
        QVERIFY(!result);
        QVERIFY(apps.isEmpty());
        QVERIFY(log.contains(QStringLiteral("Failed to initialize COM. Error: ")));

        // The calling thread's own model is what counts.
        QVERIFY(O1ShellUtil::getStartMenuApps(apps));
        QCOMPARE(apps.value(QStringLiteral("Shell")).targetPath, QStringLiteral("/bin/sh"));
    }
};

VELMORA_TEST(TstStartMenuApps, "startmenuapps")
#include "tst_startmenuapps.moc"
