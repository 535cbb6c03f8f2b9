/*
 * Runs the velmora-hostctl program as a child process against host roots in temporary folders,
 * then checks its exit code, its output and the state it leaves behind. That state is mostly read
 * back through the library's own classes, so the tests also show that the tool and the library
 * agree on the files. Exit code 0 means success; 1 and 2 are told apart, with 2 for most usage
 * errors, while the sessions commands answer refusals with 1. Tests that need the process-wide
 * Host install the new machine in this process and restore the earlier configuration through a
 * scope guard.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "testinstall.h"
#include "vplat/certificatestores.h"
#include "vplat/childprograms.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/com.h"
#include "vplat/errors.h"
#include "vplat/wmi.h"
#include "vplat/hostconfig.h"
#include "vplat/journal.h"
#include "vplat/networkfacts.h"
#include "vplat/signaturetrust.h"
#include "vplat/sim/simhost.h"
#include "vplat/statefiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QJsonArray>

#include "vplat/credentialstore.h"
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace vplat;

namespace {

// Result of one run of the tool, with standard output and standard error kept apart so that a test
// can show the error text when the exit code is wrong.
struct Run {
    // Stays -1 when the program did not start, timed out or crashed, so it cannot be mistaken for
    // the codes 0, 1 and 2 that the tests expect.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the tool from the folder of the running test program and waits up to 30 seconds. A run
// that is still going after that is killed when the QProcess is destroyed.
Run hostctl(const QStringList &arguments)
{
    QProcess process;
    // The clean environment keeps VELMORA_* variables of the test run away from the tool, where
    // they could override what the test sets up.
    process.setProcessEnvironment(TestInstall::cleanEnvironment());
    process.start(executableFolder() + QStringLiteral("/velmora-hostctl"), arguments);
    Run run;
    // waitForFinished is also false when the program could not be started, and exitStatus rules
    // out a crash, whose exit code means nothing.
    if (process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    // Read after a failure too, so that whatever the tool printed is still there for the test's
    // message.
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

}  // namespace

class TstHostCtl : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Follows the root from the init command into platform.ini, through HostConfig, and finally
    // into a separate program that has nothing else to find it by.
    void initWritesPlatformIniThatAnInstalledProgramReads()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("host"));
        const QString install = dir.filePath(QStringLiteral("install"));
        // Neither folder exists yet; init has to create both, as the ProgramData check and the
        // copy into the install folder below rely on.
        const Run init = hostctl({QStringLiteral("--root"), root, QStringLiteral("init"), QStringLiteral("--mode"),
                                  QStringLiteral("linux"), QStringLiteral("--install"), install});
        QVERIFY2(init.exitCode == 0, init.err.constData());
        QVERIFY(QFileInfo(root + QStringLiteral("/ProgramData")).isDir());

        // With an empty environment the root can only come from the file. Linux mode without
        // warnings is also what a missing file gives, so the comparison of hostRoot is the one
        // that proves the file was written and read.
        const HostConfig config =
            HostConfig::load(install + QStringLiteral("/platform.ini"), QProcessEnvironment());
        QCOMPARE(config.mode, HostMode::Linux);
        QCOMPARE(config.hostRoot, root);
        QVERIFY(config.warnings.isEmpty());

        // A program of the installation, started without any VELMORA_* variable, finds
        // the host through that file alone.
        const QString program = install + QStringLiteral("/velmora-progstub");
        // The stub has to run from the install folder, since it is the platform.ini beside it that
        // leads to the host.
        QVERIFY(QFile::copy(executableFolder() + QStringLiteral("/velmora-progstub"), program));
        QProcess stub;
        stub.setProcessEnvironment(TestInstall::cleanEnvironment());
        stub.start(program, {QStringLiteral("setup.exe"), QStringLiteral("/quiet")});
        QVERIFY(stub.waitForFinished(30000));
        QCOMPARE(stub.exitCode(), 0);
        // The entry is looked up under the root given to init, so finding exactly one shows that
        // the stub reached this host. Its first argument is recorded as the program's name.
        const QList<QJsonObject> calls = Journal(root).entries(QStringLiteral("progstub"));
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().value(QStringLiteral("program")).toString(), QStringLiteral("setup.exe"));
    }

    // Checks that --with-stubs routes each name in stubbedProgramNames to the stub program through
    // the child programs' state file.
    void initWithStubsMapsEveryProgram()
    {
        QTemporaryDir dir;
        const Run init = hostctl({QStringLiteral("--root"), dir.path(), QStringLiteral("init"), QStringLiteral("--with-stubs")});
        QVERIFY2(init.exitCode == 0, init.err.constData());
        const QJsonObject programs =
            StateFiles(dir.path()).read(ChildPrograms::fileName()).value(QStringLiteral("programs")).toObject();
        const QStringList names = ChildPrograms::stubbedProgramNames();
        for (const QString &name : names) {
            const QJsonObject entry = programs.value(name).toObject();
            // The name goes in as a prefix argument so that the one stub can tell which program it
            // plays: a call of setup.exe becomes velmora-progstub with setup.exe as first
            // argument, the form used in the test above.
            QCOMPARE(entry.value(QStringLiteral("program")).toString(), executableFolder() + QStringLiteral("/velmora-progstub"));
            QCOMPARE(entry.value(QStringLiteral("prefix")).toArray(), QJsonArray{name});
        }
        // Without --mode, init makes a simulated machine.
        QCOMPARE(StateFiles(dir.path()).read(QStringLiteral("platform.json")).value(QStringLiteral("mode")).toString(),
                 QStringLiteral("simulated"));
    }

    // The installation's scripts carry the publisher's signature after init; trust sign
    // signs one file for any name, by the host's test CA or by one outside Root.
    void initAndTrustSignScripts()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("host"));
        const QString scripts = dir.filePath(QStringLiteral("install/VelmoraScripts"));
        // The scripts must exist before init runs, because init signs what it finds in the
        // installation.
        QVERIFY(QDir().mkpath(scripts));
        for (const char *name : {"VLOne.ps1", "VLTwo.ps1"}) {
            QFile file(scripts + QLatin1Char('/') + QLatin1String(name));
            // The text is eight bytes long, so the comparison also catches a short write. The file
            // closes at the end of each pass, before init reads it.
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("echo ok\n") == 8);
        }
        const Run init = hostctl({QStringLiteral("--root"), root, QStringLiteral("init"), QStringLiteral("--install"),
                                  dir.filePath(QStringLiteral("install"))});
        QVERIFY2(init.exitCode == 0, init.err.constData());
        // The same object is asked again after later runs of the tool, so the results below depend
        // on it seeing changes that another process made.
        const SignatureTrust trust(root);
        QString signer;
        for (const char *name : {"VLOne.ps1", "VLTwo.ps1"}) {
            const QString path = scripts + QLatin1Char('/') + QLatin1String(name);
            QCOMPARE(trust.verify(path), HResult(0));
            QVERIFY(trust.signerDisplayName(path, &signer));
            QCOMPARE(signer, QStringLiteral("Velmora Inc"));
        }

        const QString one = scripts + QStringLiteral("/VLOne.ps1");
        // Signing a file that already has a signature replaces the signer; the publisher's name
        // from init must be gone.
        QCOMPARE(hostctl({QStringLiteral("--root"), root, QStringLiteral("trust"), QStringLiteral("sign"), one,
                          QStringLiteral("--signer"), QStringLiteral("Other Corp")})
                     .exitCode,
                 0);
        QCOMPARE(trust.verify(one), HResult(0));
        QVERIFY(trust.signerDisplayName(one, &signer));
        QCOMPARE(signer, QStringLiteral("Other Corp"));
        // The signature itself is still made, but by a CA that is not in Root, so verification
        // must report an untrusted root and not a missing signature.
        QCOMPARE(hostctl({QStringLiteral("--root"), root, QStringLiteral("trust"), QStringLiteral("sign"), one,
                          QStringLiteral("--untrusted")})
                     .exitCode,
                 0);
        QCOMPARE(trust.verify(one), HrCertUntrustedRoot);
        // Signing a file that does not exist is a failed operation and gives 1, not the usage
        // code.
        QCOMPARE(hostctl({QStringLiteral("--root"), root, QStringLiteral("trust"), QStringLiteral("sign"),
                          dir.filePath(QStringLiteral("none.ps1"))})
                     .exitCode,
                 1);
        // Relies on the untrusted signature put on the file above: the verify command reports it
        // with 2.
        QCOMPARE(hostctl({QStringLiteral("--root"), root, QStringLiteral("trust"), QStringLiteral("verify"), one}).exitCode,
                 2);
    }

    // A new simulated machine is a virtual desktop with a network card of its own, not one
    // that shares the empty MAC of a machine without any; a machine of linux mode keeps
    // the real network.
    void initMakesAMachineWithItsOwnNetworkCard()
    {
        TemporaryHostDir dir;
        // Returns the new root, or an empty string when init failed, so the caller can check
        // success with isEmpty().
        const auto init = [&dir](const QString &name, const QString &mode) {
            const QString root = dir.filePath(name);
            const Run run =
                hostctl({QStringLiteral("--root"), root, QStringLiteral("init"), QStringLiteral("--mode"), mode});
            return run.exitCode == 0 ? root : QString();
        };
        // Two machines are made the same way so that their hardware addresses can be compared at
        // the end.
        const QString first = init(QStringLiteral("first"), QStringLiteral("simulated"));
        const QString second = init(QStringLiteral("second"), QStringLiteral("simulated"));
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        // The loop installs each machine as this process's Host; the guard brings the earlier one
        // back even when a check returns early.
        const HostConfig before = Host::instance().config();
        const auto restore = qScopeGuard([&before] { Host::install(before); });

        QStringList macs;
        for (const QString &root : {first, second}) {
            const sim::SimHost host = sim::SimHost::open(root);
            dir.addHostRoot(host.root());
            host.installInThisProcess();
            // NetworkFacts is given no root, so it must be created after installInThisProcess to
            // describe this machine.
            const NetworkFacts network;
            const QList<NetInterface> cards = network.interfaces();
            QCOMPARE(cards.size(), 1);
            const NetInterface &card = cards.first();
            QVERIFY(card.up && card.running && !card.loopback);
            // Locally administered, unicast: the first byte's two low bits are 1 and 0.
            static const QRegularExpression localUnicast(QStringLiteral("^[0-9A-F][26AE](:[0-9A-F]{2}){5}$"));
            // The second hex digit may be 2, 6, A or E, in bits 0010, 0110, 1010 and 1110, each
            // ending in 10. Letters must be upper case, as the pattern has no lower-case range.
            QVERIFY2(localUnicast.match(card.hardwareAddress).hasMatch(), qPrintable(card.hardwareAddress));
            QCOMPARE(card.addresses.size(), 1);
            QVERIFY(card.addresses.first().ip.protocol() == QAbstractSocket::IPv4Protocol);
            int index = 0;
            // The address comes from a range reserved for documentation. The route to it must lead
            // through the machine's only card, so the index has to match that card's.
            QCOMPARE(network.bestInterface(inetAddr(QStringLiteral("203.0.113.9")), &index), ErrorSuccess);
            QCOMPARE(index, card.index);
            QVERIFY(network.isConnected(nullptr));
            macs << card.hardwareAddress;
        }
        // Equal addresses would mean that init gives each machine the same card.
        QVERIFY(macs.first() != macs.last());

        const QString real = init(QStringLiteral("real"), QStringLiteral("linux"));
        QVERIFY(!real.isEmpty());
        // In linux mode init must not write the network facts file at all, since its presence
        // would describe a simulated network.
        QVERIFY(!QFileInfo::exists(real + QLatin1Char('/') + NetworkFacts::fileName()));
    }

    // Entries are appended by this process and printed by the tool, so both must agree on where
    // and how the journal is stored.
    void journalPrintsJsonLines()
    {
        QTemporaryDir dir;
        QCOMPARE(hostctl({QStringLiteral("--root"), dir.path(), QStringLiteral("init")}).exitCode, 0);
        const Journal journal(dir.path());
        QVERIFY(journal.append(QStringLiteral("processes"), {{QStringLiteral("program"), QStringLiteral("shutdown.exe")}}));
        QVERIFY(journal.append(QStringLiteral("processes"), {{QStringLiteral("program"), QStringLiteral("cmd.exe")}}));

        const Run run = hostctl({QStringLiteral("--root"), dir.path(), QStringLiteral("journal"), QStringLiteral("processes")});
        QCOMPARE(run.exitCode, 0);
        // Trimming removes the final newline, which would otherwise add an empty third element to
        // the split.
        const QList<QByteArray> lines = run.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        // The second line must hold the entry appended second: the tool prints in the order of
        // writing.
        QCOMPARE(QJsonDocument::fromJson(lines.at(1)).object().value(QStringLiteral("program")).toString(),
                 QStringLiteral("cmd.exe"));
        // A kind shaped like a path is refused as a usage error.
        QCOMPARE(hostctl({QStringLiteral("--root"), dir.path(), QStringLiteral("journal"), QStringLiteral("../x")}).exitCode, 2);
    }

    // The directory verbs keep secrets off command lines and out of what they print.
    void directoryAndCredentials()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        // Unlike hostctl(), this one feeds standard input, which the keyvault verbs read their
        // secrets from. It collects no standard error, so err stays empty in its results.
        const auto run = [&root](QStringList arguments, const QByteArray &input = {}) {
            QProcess process;
            process.setProcessEnvironment(TestInstall::cleanEnvironment());
            process.start(executableFolder() + QStringLiteral("/velmora-hostctl"),
                          QStringList{QStringLiteral("--root"), root} + arguments);
            process.write(input);
            // Closing the channel gives the tool an end of input; a command that reads to the end
            // would otherwise wait until the timeout.
            process.closeWriteChannel();
            Run result;
            if (process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit)
                result.exitCode = process.exitCode();
            result.out = process.readAllStandardOutput();
            return result;
        };
        QCOMPARE(run({QStringLiteral("init")}).exitCode, 0);
        QCOMPARE(run({"directory", "domain", "add", "CORP", "corp.example"}).exitCode, 0);
        // The same domain a second time is refused with 1 rather than overwritten or silently
        // accepted.
        QCOMPARE(run({"directory", "domain", "add", "CORP", "corp.example"}).exitCode, 1);
        QCOMPARE(run({"directory", "account", "add", "CORP", "joiner", "acct-pw"}).exitCode, 0);
        QCOMPARE(run({"directory", "ou", "add", "OU=VDI,DC=corp,DC=example"}).exitCode, 0);
        // Standard input carries two lines, first the application's key and then the password to
        // store. The get command below needs the first and returns the second.
        QCOMPARE(run({"directory", "keyvault", "add", "kv", "app", "CORP\\joiner"}, "app-key\nvault-pw\n").exitCode, 0);
        const Run shown = run({QStringLiteral("directory"), QStringLiteral("show")});
        QCOMPARE(shown.exitCode, 0);
        QVERIFY(shown.out.contains("OU=VDI,DC=corp,DC=example"));
        // Covers the account's password, the key and the vault's password, each of which was
        // stored by a command above.
        for (const char *secret : {"acct-pw", "app-key", "vault-pw"})
            QVERIFY2(!shown.out.contains(secret), secret);

        const Run got = run({"directory", "keyvault", "get", "kv", "app"}, "app-key\n");
        QCOMPARE(QJsonDocument::fromJson(got.out).array().first().toObject().value("DomainPassword").toString(),
                 QStringLiteral("vault-pw"));
        const Run refused = run({"directory", "keyvault", "get", "kv", "app"}, "other\n");
        QCOMPARE(QJsonDocument::fromJson(refused.out).array().first().toObject().value("Result").toInt(), 0);

        Credential credential;
        credential.targetName = QStringLiteral("{target-1}");
        credential.userName = QStringLiteral("CORP\\joiner");
        // "sec" as UTF-16 little endian with its terminator: three characters and a null of two
        // bytes each, eight bytes in all. The length is given because the constructor would
        // otherwise stop at the first zero byte.
        credential.blob = QByteArray("s\0e\0c\0\0\0", 8);
        QVERIFY(CredentialStore(root).write(credential));
        const Run listed = run({QStringLiteral("credentials"), QStringLiteral("list")});
        QCOMPARE(listed.exitCode, 0);
        // The whole output is compared, so a listing that also printed the blob would fail.
        QCOMPARE(listed.out, QByteArray("1\t{target-1}\tCORP\\joiner\n"));
    }

    // The CA of a local control server becomes trusted only through the machine's root store.
    void certsAddRootFillsTheRootStore()
    {
        QTemporaryDir dir;
        QCOMPARE(hostctl({QStringLiteral("--root"), dir.path(), QStringLiteral("init")}).exitCode, 0);
        const QString pem = dir.filePath(QStringLiteral("ca.pem"));
        QProcess openssl;
        // Makes a self-signed certificate with the openssl program, which must be on the path. The
        // -nodes option leaves the key unencrypted, so there is no prompt for a passphrase to
        // block the run.
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                       QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                       QStringLiteral("-keyout"), dir.filePath(QStringLiteral("ca.key")), QStringLiteral("-out"), pem,
                       QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=Test CA")});
        QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);

        QCOMPARE(hostctl({QStringLiteral("--root"), dir.path(), QStringLiteral("certs"), QStringLiteral("add-root"), pem}).exitCode, 0);
        const QList<QSslCertificate> roots = CertificateStores(dir.path()).rootCertificates();
        // Exactly one root also shows that init left the store empty.
        QCOMPARE(roots.size(), 1);
        QCOMPARE(roots.first().subjectDisplayName(), QStringLiteral("Test CA"));
        const Run list = hostctl({QStringLiteral("--root"), dir.path(), QStringLiteral("certs"), QStringLiteral("list-roots")});
        // The listing identifies a certificate by the SHA-1 of its DER form, in lower-case hex as
        // toHex writes it.
        QVERIFY(list.out.contains(CertificateStores::sha1(roots.first().toDer()).toHex()));

        const Run missing = hostctl({QStringLiteral("--root"), dir.path(), QStringLiteral("certs"), QStringLiteral("add-root"),
                                     dir.filePath(QStringLiteral("none.pem"))});
        QCOMPARE(missing.exitCode, 1);
        QVERIFY(!missing.err.isEmpty());
    }

    // Sets loads through the tool, then installs the same root in this process and reads them back
    // by WMI queries, the way a program on the machine would see them.
    void machineLoadsReachTheWmiClasses()
    {
        TemporaryHostDir dir;
        const QString root = dir.filePath(QStringLiteral("host"));
        QCOMPARE(hostctl({QStringLiteral("--root"), root, QStringLiteral("init")}).exitCode, 0);
        const auto machine = [&root](const QStringList &arguments) {
            return hostctl(QStringList{QStringLiteral("--root"), root, QStringLiteral("machine")} + arguments).exitCode;
        };
        QCOMPARE(machine({QStringLiteral("cpu"), QStringLiteral("1"), QStringLiteral("85")}), 0);
        // 17179869184 bytes are 16 GiB, a value too large for 32 bits. It is read back at the end
        // as the total memory.
        QCOMPARE(machine({QStringLiteral("memory"), QStringLiteral("17179869184"), QStringLiteral("1048575")}), 0);
        // A load above 100, a negative processor index, a total of zero and text in place of a
        // number are usage errors. The total read back below also shows that the refused memory
        // commands did not replace the one set before.
        for (const QStringList &wrong : {QStringList{QStringLiteral("cpu"), QStringLiteral("0"), QStringLiteral("101")},
                                         QStringList{QStringLiteral("cpu"), QStringLiteral("-1"), QStringLiteral("5")},
                                         QStringList{QStringLiteral("memory"), QStringLiteral("0"), QStringLiteral("5")},
                                         QStringList{QStringLiteral("memory"), QStringLiteral("many")}})
            QCOMPARE(machine(wrong), 2);

        const HostConfig before = Host::instance().config();
        const auto restore = qScopeGuard([&before] { Host::install(before); });
        const sim::SimHost host = sim::SimHost::open(root);
        dir.addHostRoot(host.root());
        host.installInThisProcess();
        // COM has to be initialised on this thread before WMI is used.
        QVERIFY(succeeded(comInitialize(ComModel::ApartmentThreaded)));
        WmiServices services;
        QCOMPARE(Host::instance().wmi().connectServer(QStringLiteral("\\\\.\\root\\cimv2"), &services), HrOk);
        WmiObject processor;
        // The object path selects one instance by its key; CPU1 is the processor that index 1 of
        // the cpu command set to 85.
        QCOMPARE(services.getObject(QStringLiteral("Win32_Processor.DeviceID=\"CPU1\""), &processor), HrOk);
        WmiValue load;
        QCOMPARE(processor.get(QStringLiteral("LoadPercentage"), &load), HrOk);
        QCOMPARE(load.data().toInt(), 85);
        WmiEnumerator systems;
        WmiObject system;
        QCOMPARE(services.createInstanceEnum(QStringLiteral("Win32_ComputerSystem"), WbemFlagShallow, &systems), HrOk);
        // The enumerator is asked for the first system only, waiting without a time limit.
        QCOMPARE(systems.next(WbemInfinite, &system), HrOk);
        WmiValue total;
        QCOMPARE(system.get(QStringLiteral("TotalPhysicalMemory"), &total), HrOk);
        // Compared as text because WMI hands out 64-bit integers as strings.
        QCOMPARE(total.data().toString(), QStringLiteral("17179869184"));
    }

    // Help succeeds without a root, while a code that is not a number, an unknown command and an
    // unknown mode each end with 2. HostConfig is more lenient with a mode like "windows" in its
    // file: it warns and keeps the default.
    void usageErrorsAndHelp()
    {
        QTemporaryDir dir;
        const Run help = hostctl({QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        for (const char *command : {"init", "journal KIND", "faults add FACILITY OPERATION CODE [COUNT]", "apply",
                                    "certs add-root FILE"})
            QVERIFY2(help.out.contains(command), command);
        QCOMPARE(hostctl({QStringLiteral("--root"), dir.path(), QStringLiteral("faults"), QStringLiteral("add"),
                          QStringLiteral("wmi"), QStringLiteral("execQuery"), QStringLiteral("oops")}).exitCode, 2);
        QCOMPARE(hostctl({QStringLiteral("--root"), dir.path(), QStringLiteral("frobnicate")}).exitCode, 2);
        QCOMPARE(hostctl({QStringLiteral("--root"), dir.path(), QStringLiteral("init"), QStringLiteral("--mode"),
                          QStringLiteral("windows")}).exitCode, 2);
    }

    // The sessions subcommands edit sessions.json as the agent's own actions would; a
    // bad id or argument fails with a message and leaves the file as it was.
    void sessionsCommands()
    {
        TemporaryHostDir dir;
        const sim::SimHost host = dir.createHost(QStringLiteral("host"));
        QVERIFY(host.isValid());
        const QString root = host.root();
        const auto run = [&root](const QStringList &arguments) {
            return hostctl(QStringList{QStringLiteral("--root"), root, QStringLiteral("sessions")} + arguments);
        };
        // "--ago" counts back from the moment the command runs: the commands' own time,
        // long on a loaded machine, is allowed for by measuring around them.
        const qint64 beforeLogon = QDateTime::currentMSecsSinceEpoch();
        Run logon = run({"logon", "CORP", "alice", "--upn", "alice@corp.example", "--client", "10.0.0.7", "--drives",
                         "--ago", "60"});
        QVERIFY2(logon.exitCode == 0, logon.err.constData());
        // Without --id the tool picks the id itself and prints it: 2, as 0 and 1 belong to the
        // services and console sessions.
        QCOMPARE(logon.out, QByteArray("2\n"));
        QCOMPARE(run({"logon", "CORP", "bob", "--id", "5", "--program", "rdpinit.exe"}).exitCode, 0);
        QCOMPARE(run({"disconnect", "5", "--ago", "30"}).exitCode, 0);
        // Times on both sides of the command bound the last input time that it sets.
        const qint64 beforeIdle = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(run({"idle", "2", "120"}).exitCode, 0);
        const qint64 afterIdle = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(run({"perf", "2", R"({"HandleCount":7})"}).exitCode, 0);
        // The list keeps stored order, not the order of ids: the listener 65536 stands before the
        // sessions added later. The number after RDP-Tcp# counts the logons, so bob has #1
        // although his id is 5.
        QCOMPARE(run({"list"}).out, QByteArray("0 Disconnected Services\n1 Connected Console\n65536 Listen RDP-Tcp\n"
                                               "2 Active RDP-Tcp#0 CORP\\alice\n5 Disconnected RDP-Tcp#1 CORP\\bob\n"));
        // Index 3 is the first session after the three the machine starts with.
        const QJsonObject alice = sim::SimHost::Sessions{root}.list().at(3).toObject();
        const qint64 logonMs = alice.value(QStringLiteral("logonMs")).toInteger();
        // The stored time is the command's own moment less 60 seconds, so both bounds are shifted
        // by 60000 ms. The upper one is taken later than needed, which only widens the window.
        QVERIFY2(logonMs >= beforeLogon - 60000 && logonMs <= afterIdle - 60000, qPrintable(QString::number(logonMs)));
        const qint64 inputMs = alice.value(QStringLiteral("lastInputMs")).toInteger();
        QVERIFY2(inputMs >= beforeIdle - 120000 && inputMs <= afterIdle - 120000, qPrintable(QString::number(inputMs)));
        QCOMPARE(alice.value(QStringLiteral("perf")).toObject().value(QStringLiteral("HandleCount")).toInt(), 7);
        // The logon must also have left a key in the user's registry hive, which is found by the
        // account's SID and names session id 2.
        const QString sid = sim::SimHost::Sessions{root}.sidOf(QStringLiteral("CORP"), QStringLiteral("alice"));
        QVERIFY(sim::SimHost::Registry{root}.keyExists(
            "HKEY_USERS\\" + sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo\\2\\MyComputer\\Namespace"));

        // Several cases depend on the state built above: 5 is already disconnected, 2 is active
        // and so cannot be reconnected or used again as an id, and 1 is the console without a
        // user. The others have an unknown session, verb or option, a missing or extra argument,
        // or a malformed value, such as a JSON array where perf takes an object.
        const QList<QStringList> refused{
            {"disconnect", "9"},         {"logoff", "x"},
            {"logon", "CORP", "carol", "--id", "65536"},
            {"logon", "CORP", "carol", "--id", "2"},
            {"logon", "CORP", "carol", "--client", "not-an-address"},
            {"logon", "CORP", "carol", "--ago"},
            {"logon", "CORP", "carol", "--colour", "red"},
            {"logon", "CORP"},           {"disconnect", "5"},
            {"reconnect", "2"},          {"logoff", "1"},
            {"idle", "2", "-5"},         {"perf", "2", "[1]"},
            {"purge", "9"},              {"disconnect", "2", "--ago", "x"},
            {"reset", "2", "3"},         {"dance", "2"}};
        QFile file(root + QStringLiteral("/sessions.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The bytes are taken after the successful commands and serve as the reference for each
        // refusal.
        const QByteArray content = file.readAll();
        file.close();
        for (const QStringList &arguments : refused) {
            const Run refusal = run(arguments);
            QVERIFY2(refusal.exitCode == 1, qPrintable(arguments.join(QLatin1Char(' '))));
            QVERIFY2(refusal.err.startsWith("velmora-hostctl: "), qPrintable(arguments.join(QLatin1Char(' '))));
            // Opened anew for each case, so the current content is read even if a command replaced
            // the file instead of writing into it.
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(file.readAll() == content, qPrintable(arguments.join(QLatin1Char(' '))));
            file.close();
        }

        QCOMPARE(run({"reset", "5"}).exitCode, 0);
        QCOMPARE(run({"purge", "5"}).exitCode, 0);
        QCOMPARE(run({"logoff", "2"}).exitCode, 0);
        // After logoff the session stays in the list with the state Down, still at index 3.
        // value() gives an empty array for a list that is too short, so the comparison fails
        // instead of reading out of range.
        QCOMPARE(run({"list"}).out.split('\n').value(3), QByteArray("2 Down RDP-Tcp#0 CORP\\alice"));
    }
};

VELMORA_TEST(TstHostCtl, "hostctl")
#include "tst_hostctl.moc"
