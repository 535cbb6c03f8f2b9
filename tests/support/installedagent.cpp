#include "installedagent.h"

#include "channelframe.h"
#include "connectguard.h"
#include "simnetwork.h"
#include "testprocesses.h"
#include "trustedcontrolserver.h"

#include "vplat/host.h"
#include "vplat/childprograms.h"
#include "vplat/files.h"
#include "vplat/hostconfig.h"
#include "vplat/journal.h"
#include "vplat/registry.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/scm.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QStringView>
#include <QTest>
#include <QtDebug>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {

const QString kService = QStringLiteral("Velmora Agent");
// An end of the service after its stop slower than this is logged: a few seconds at the
// tests' scale, where the agent's own stop takes a fraction of one.
constexpr qint64 kSlowServiceEndMs = 5000;
// The poll of the waits below, as QTRY_* takes it.
constexpr int kPollMs = 50;
// Readings of the log folder that may each find it changed before log() gives up on a
// reading that no change came between.
constexpr int kLogReadAttempts = 50;

// Polls until the condition holds or ms have passed, serving events meanwhile: the
// control server runs on this thread. A poll that costs much doubles its pause up to
// longestPollMs.
bool waitFor(const std::function<bool()> &holds, int ms, int longestPollMs = kPollMs)
{
    const QDeadlineTimer deadline(ms);
    int pollMs = kPollMs;
    while (!holds()) {
        if (deadline.hasExpired())
            return holds();
        QTest::qWait(int(qMin<qint64>(pollMs, qMax<qint64>(1, deadline.remainingTime()))));
        pollMs = qMin(pollMs * 2, longestPollMs);
    }
    return true;
}

// The file a path names now; 0 when it names none.
quint64 fileIdentity(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

// Whether the process runs one of the programs, whichever copy of it.
bool runsOneOf(qint64 pid, const QStringList &programs)
{
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!commandLine.open(QIODevice::ReadOnly))
        return false;
    const QByteArray program = commandLine.readAll().split('\0').value(0);
    return programs.contains(QFileInfo(QFile::decodeName(program)).fileName());
}

// The processes that wrote lines of the log: each line's head names its process.
QSet<qint64> logWriters(const QString &log)
{
    static const QString head = QStringLiteral("  (PID: ");
    QSet<qint64> writers;
    for (qsizetype at = log.indexOf(head); at >= 0; at = log.indexOf(head, at)) {
        at += head.size();
        const qsizetype end = log.indexOf(QLatin1Char(')'), at);
        if (end < 0)
            break;
        bool ok = false;
        const qint64 pid = QStringView(log).mid(at, end - at).toLongLong(&ok);
        if (ok)
            writers.insert(pid);
        at = end;
    }
    return writers;
}

}  // namespace

InstalledAgent::~InstalledAgent()
{
    tearDown();
}

bool InstalledAgent::setUp(double timeScale, const QJsonObject &network, QString *error)
{
    m_set = true;
    if (!m_install.isValid() || !m_install.install(error))
        return false;
    // No cloud: the metadata hosts keep the simulated machine's default names, which its
    // table does not hold.
    if (!m_install.writePlatformIni(QStringLiteral("simulated"), timeScale,
                                    {{QStringLiteral("platform/leastNetworkBoundMs"),
                                      QString::number(m_leastNetworkBoundMs)},
                                     {QStringLiteral("platform/leastChildProgramBoundMs"),
                                      QString::number(velmora::test::kLeastChildProgramBoundMs)}})) {
        *error = QStringLiteral("cannot write platform.ini");
        return false;
    }
    m_host = vplat::sim::SimHost::create(m_install.hostRoot());
    if (!m_host.isValid()) {
        *error = QStringLiteral("cannot create the simulated host");
        return false;
    }
    m_host.installInThisProcess();
    // As `velmora-hostctl init` leaves it: sysprep has completed.
    if (!m_host.registry().setValue(
            QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State"),
            QStringLiteral("ImageState"), vplat::RegValue{vplat::RegSz, QStringLiteral("IMAGE_STATE_COMPLETE")})) {
        *error = QStringLiteral("cannot write the setup state");
        return false;
    }
    // As `velmora-hostctl init --install DIR --with-stubs` lays out the demo: the product's
    // scripts carry the publisher's signature and Windows programs are the stub.
    if (!m_host.trust().signFolder(m_install.installDir() + QStringLiteral("/VelmoraScripts"),
                                   QStringLiteral("Velmora Inc"))
        || !m_host.programs().mapAllToStub(m_install.program(QStringLiteral("velmora-progstub")))) {
        *error = QStringLiteral("cannot sign the scripts or map the programs");
        return false;
    }
    if (!m_host.apply({{QStringLiteral("network"), network}})) {
        *error = QStringLiteral("cannot write the simulated network");
        return false;
    }
    m_server = startTrustedControlServer();
    if (!m_server || !writeControlOverride(m_install.installDir(), m_server->baseUrl())) {
        *error = QStringLiteral("cannot start a trusted control server");
        return false;
    }
    // The agent closes a channel that hears nothing for 120 s, scaled; below a quarter of
    // real time the server's unscaled 30 s keep-alive would come too late, and the agent
    // would reconnect again and again while requests are on their way.
    if (timeScale < 0.25)
        m_server->setPingInterval(200);
    return true;
}

void InstalledAgent::tearDown(int serviceEndBoundMs)
{
    if (!m_set)
        return;
    m_set = false;
    // A stop that comes while the agent is starting finds it taking no controls yet and
    // does nothing: that agent gets the stop again once it runs. One that a running agent
    // drops must show. Which of the two it was is read after the stop, from what it met:
    // a stop the manager delivered, or a try refused for another reason than a service
    // that takes no controls, reached a running agent. A look at the state before the
    // command could find the agent starting, then the stop reach it running and be lost,
    // and a stop sent again would hide the loss.
    const auto stopsDelivered = [this] {
        int delivered = 0;
        for (const QJsonObject &entry : vplat::Journal(m_host.root()).entries(QStringLiteral("scm"))) {
            if (entry.value(QStringLiteral("event")).toString() == QLatin1String("control")
                && entry.value(QStringLiteral("service")).toString().compare(kService, Qt::CaseInsensitive) == 0
                && entry.value(QStringLiteral("control")).toInteger() == vplat::ServiceControlStop)
                ++delivered;
        }
        return delivered;
    };
    const int deliveredBefore = stopsDelivered();
    const TestInstall::Result stop = agent({QStringLiteral("--stop")});
    QElapsedTimer sinceStop;
    sinceStop.start();
    bool stopReachedItRunning = stopsDelivered() > deliveredBefore;
    for (const QByteArray &line : stop.err.split('\n')) {
        if (line.contains("stopping (") && !line.contains("cannot accept control messages at this time"))
            stopReachedItRunning = true;
    }
    // A service writes its sanitizers' reports as its process ends: killed before, it
    // would leave none. The stop returns after a few seconds at the test's scale whether
    // or not the service stopped.
    const QHash<qint64, QString> lingering = waitForServicesToEnd(serviceEndBoundMs, !stopReachedItRunning);
    if (lingering.isEmpty() && sinceStop.elapsed() > kSlowServiceEndMs)
        qWarning().noquote() << QStringLiteral("The service took %1 ms to end after its stop.").arg(sinceStop.elapsed());
    // Whatever the outcome: a test that tears its agent down once all its functions have
    // run has no way to tell whether one of them failed.
    if (const QString kept = keepLog(); !kept.isEmpty())
        qInfo().noquote() << "The agent's whole log is kept in" << kept;
    agent({QStringLiteral("--uninstall")});
    m_server.reset();
    // The service runner hands the host root to the agent, and the agent's programs
    // inherit it.
    const QList<velmora::test::TestProcess> killed = velmora::test::killProcessesWithEnvironment(
        QByteArrayLiteral("VELMORA_HOST_ROOT"), m_install.hostRoot().toLocal8Bit());
    // A service still running at the bound did not end on its stop, whether the removal
    // ended it or it was killed: a stop that it dropped shows here.
    QStringList failures;
    for (auto it = lingering.cbegin(); it != lingering.cend(); ++it) {
        QString line = QStringLiteral("%1: pid %2 did not end within %3 ms of its stop")
                           .arg(it.value())
                           .arg(it.key())
                           .arg(serviceEndBoundMs);
        for (const velmora::test::TestProcess &process : killed) {
            if (process.pid == it.key())
                line += QStringLiteral(", killed: ") + process.commandLine;
        }
        failures << line;
    }
    for (const velmora::test::TestProcess &process : killed) {
        if (!lingering.contains(process.pid))
            qWarning().noquote() << "Killed a process the agent left running:" << process.pid << process.commandLine;
    }
    // Read once every program of this machine has ended: none can add a line after.
    for (const QString &refused : velmora::test::refusedConnectionsIn(refusedConnectionsLog()))
        failures << QStringLiteral("a program of the simulated machine tried a connection outside this machine, refused: ") + refused;
    if (failures.isEmpty())
        return;
    for (const QString &line : std::as_const(failures)) {
        qWarning().noquote() << line;
        // Where no test function runs, the phase's last test fails on it.
        if (!QTest::currentTestFunction())
            velmora::test::recordKilledForPhase(line);
    }
    // A test that failed already says so.
    if (QTest::currentTestFunction() && !QTest::currentTestFailed())
        QTest::qFail(qPrintable(failures.join(QLatin1Char('\n'))), __FILE__, __LINE__);
}

QHash<qint64, QString> InstalledAgent::serviceProcesses()
{
    // The manager journals each service process it launched, with the runner that waits
    // for it as the writer; a runner may be about to launch one.
    QHash<qint64, QString> launched;
    const QList<QJsonObject> entries = m_host.journal().entries(QStringLiteral("scm"));
    for (const QJsonObject &entry : entries) {
        if (entry.value(QStringLiteral("event")).toString() != QLatin1String("launched"))
            continue;
        const QString service = entry.value(QStringLiteral("service")).toString();
        launched.insert(entry.value(QStringLiteral("processId")).toInteger(), service);
        launched.insert(entry.value(QStringLiteral("pid")).toInteger(), service + QStringLiteral("'s runner"));
    }
    const QStringList runner{vplat::ServiceControl::runnerProgramName()};
    QHash<qint64, QString> running;
    // A process of this machine: a pid of an ended one may be reused.
    const QList<velmora::test::TestProcess> processes = velmora::test::processesWithEnvironment(
        QByteArrayLiteral("VELMORA_HOST_ROOT"), m_install.hostRoot().toLocal8Bit());
    for (const velmora::test::TestProcess &process : processes) {
        if (launched.contains(process.pid))
            running.insert(process.pid, launched.value(process.pid));
        else if (runsOneOf(process.pid, runner))
            running.insert(process.pid, QStringLiteral("a service runner"));
    }
    return running;
}

bool InstalledAgent::controlledServiceState(quint32 *state)
{
    // The control of this process reaches the host installed last, this one's unless a
    // test set up another since.
    if (QDir::cleanPath(vplat::Host::instance().hostRoot()) != QDir::cleanPath(m_install.hostRoot()))
        return false;
    vplat::ServiceStatus status;
    if (!vplat::Host::instance().services().status(kService, &status))
        return false;
    *state = status.currentState;
    return true;
}

QHash<qint64, QString> InstalledAgent::waitForServicesToEnd(int ms, bool stopAgainOnceRunning)
{
    QHash<qint64, QString> running;
    bool stoppedAgain = false;
    const auto ended = [&] {
        running = serviceProcesses();
        if (running.isEmpty())
            return true;
        quint32 state = 0;
        if (stopAgainOnceRunning && !stoppedAgain && controlledServiceState(&state) && state == vplat::ServiceRunning) {
            stoppedAgain = true;
            qWarning() << "The service came to run after its stop: it is stopped again.";
            vplat::ServiceControl &services = vplat::Host::instance().services();
            vplat::ServiceHandle manager = services.openManager(vplat::ScManagerConnect);
            vplat::ServiceStatus status;
            // A stop that does not reach it shows as a service still running at the bound.
            if (!services.control(services.openService(manager, kService, vplat::ServiceStop),
                                  vplat::ServiceControlStop, &status))
                qWarning() << "The stop sent again was refused:" << vplat::lastError();
        }
        return false;
    };
    waitFor(ended, ms, 1000);
    return running;
}

bool InstalledAgent::setUpVM(double timeScale, QString *error, const QString &mac, const QString &address)
{
    if (!setUp(timeScale, simulatedVMNetwork(mac, address), error))
        return false;
    const TestInstall::Result dns = resolveToLoopback(QStringLiteral("control.velmora.example"));
    if (dns.exitCode != 0) {
        *error = dns.describe();
        return false;
    }
    return true;
}

TestInstall::Result InstalledAgent::resolveToLoopback(const QString &hostName)
{
    return m_install.run(QStringLiteral("velmora-hostctl"),
                         {QStringLiteral("--root"), m_install.hostRoot(), QStringLiteral("network"),
                          QStringLiteral("dns"), hostName, QStringLiteral("127.0.0.1")});
}

TestInstall::Result InstalledAgent::agent(const QStringList &arguments)
{
    return m_install.run(QStringLiteral("velmora-agent"), arguments, 120000, environment());
}

QProcessEnvironment InstalledAgent::environment() const
{
    return velmora::test::withConnectGuard(TestInstall::cleanEnvironment(), refusedConnectionsLog());
}

QString InstalledAgent::refusedConnectionsLog() const
{
    return m_install.root() + QStringLiteral("/refused-connections.log");
}

bool InstalledAgent::installAndRegisterWithToken()
{
    return agent({QStringLiteral("--install")}).exitCode == 0
           && agent({QStringLiteral("--start"), QStringLiteral("--vmregister"), QStringLiteral("--authToken"),
                     QStringLiteral("demo-token")})
                      .exitCode
                  == 0;
}

quint32 InstalledAgent::serviceState() const
{
    vplat::ServiceStatus status;
    return vplat::Host::instance().services().status(kService, &status) ? status.currentState : 0;
}

QString InstalledAgent::keepLog() const
{
    const QString text = log();
    if (text.isEmpty())
        return QString();
    const QString phase = qEnvironmentVariable("VTEST_PHASE");
    const QString folder = (phase.isEmpty() ? QDir::currentPath() : phase + QStringLiteral("/Testing"))
                           + QStringLiteral("/agent-logs");
    const QStringList arguments = QCoreApplication::arguments();
    QStringList parts{QFileInfo(QCoreApplication::applicationFilePath()).fileName()};
    // The test's name, when the program was given one (tests/support/testmain.cpp).
    if (arguments.size() > 1 && !arguments.at(1).startsWith(QLatin1Char('-')))
        parts << arguments.at(1);
    if (QTest::currentTestFunction())
        parts << QLatin1String(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        parts << QString::fromUtf8(QTest::currentDataTag());
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_.-]+"));
    const QString name = parts.join(QLatin1Char('-')).replace(unsafe, QStringLiteral("_"));
    if (!QDir().mkpath(folder)) {
        qWarning().noquote() << "Cannot create" << folder << "to keep the agent's log in";
        return QString();
    }
    QFile file(folder + QLatin1Char('/') + name + QStringLiteral(".log"));
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
        || !file.flush()) {
        qWarning().noquote() << "Cannot keep the agent's log in" << file.fileName() << file.errorString();
        return QString();
    }
    return file.fileName();
}

// The bytes of a file from an offset to its end, or its first `length` bytes; false when
// they do not read.
static bool readFrom(QFile &file, qint64 offset, QByteArray *bytes, qint64 length = -1)
{
    if (!file.seek(offset))
        return false;
    *bytes = length < 0 ? file.readAll() : file.read(length);
    return file.error() == QFileDevice::NoError;
}

// The longest first part of the bytes that ends a line.
static qsizetype wholeLines(const QByteArray &bytes)
{
    return bytes.lastIndexOf('\n') + 1;
}

bool InstalledAgent::readLogFiles(const QString &dir, const QStringList &names, QList<quint64> *identities,
                                  QString *partialLine) const
{
    // A file's first bytes tell one that took the identity of a removed one from it.
    constexpr qint64 kHeadBytes = 64;
    std::vector<std::unique_ptr<QFile>> files;
    QList<qint64> sizes;
    identities->clear();
    partialLine->clear();
    for (const QString &name : names) {
        auto file = std::make_unique<QFile>(dir + QLatin1Char('/') + name);
        struct stat info {};
        if (!file->open(QIODevice::ReadOnly) || ::fstat(file->handle(), &info) != 0)
            return false;
        identities->append(quint64(info.st_ino));
        sizes.append(qint64(info.st_size));
        files.push_back(std::move(file));
    }
    // Only the last file grown since the last reading: its new bytes go onto the text.
    bool grown = m_logDir == dir && !names.isEmpty() && m_logFiles.size() == names.size();
    for (qsizetype i = 0; grown && i < names.size(); ++i) {
        const LogFileTaken &before = m_logFiles.at(i);
        const bool last = i == names.size() - 1;
        QByteArray head;
        grown = before.name == names.at(i) && before.identity == identities->at(i)
                && (last ? sizes.at(i) >= before.taken : sizes.at(i) == before.taken)
                && readFrom(*files.at(size_t(i)), 0, &head, before.head.size()) && head == before.head;
    }
    if (grown) {
        LogFileTaken &last = m_logFiles.last();
        QByteArray bytes;
        if (!readFrom(*files.back(), last.taken, &bytes))
            return false;
        const qsizetype whole = wholeLines(bytes);
        m_logText += QString::fromUtf8(bytes.constData(), whole);
        last.taken += whole;
        *partialLine = QString::fromUtf8(bytes.constData() + whole, bytes.size() - whole);
        return true;
    }
    // Any other change reads every file again. A file before the last counts whole, an
    // unended last line included; the last one's unended line is read again next time.
    m_logDir = dir;
    m_logFiles.clear();
    m_logText.clear();
    QList<LogFileTaken> taken;
    QString text;
    for (qsizetype i = 0; i < names.size(); ++i) {
        QFile &file = *files.at(size_t(i));
        LogFileTaken entry{names.at(i), identities->at(i), 0, {}};
        QByteArray bytes;
        if (!readFrom(file, 0, &bytes))
            return false;
        entry.head = bytes.left(kHeadBytes);
        entry.taken = i == names.size() - 1 ? wholeLines(bytes) : bytes.size();
        text += QString::fromUtf8(bytes.constData(), entry.taken);
        *partialLine = QString::fromUtf8(bytes.constData() + entry.taken, bytes.size() - entry.taken);
        taken.append(entry);
    }
    m_logFiles = taken;
    m_logText = text;
    return true;
}

QString InstalledAgent::log() const
{
    const QString dir = m_install.hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent/Log");
    // A fresh QDir each time: one QDir may keep the listing it made first.
    const auto list = [&dir] { return QDir(dir).entryList(QDir::Files, QDir::Name); };
    // The agent renames its live file when it starts, when it rotates it and when it ends:
    // a name listed may be gone by its opening, and the live name may by then hold a new
    // file while the one it held has moved to a name not listed. A reading counts once a
    // fresh listing shows the same names, each still naming the file that was read.
    QString partialLine;
    for (int attempt = 0; attempt < kLogReadAttempts; ++attempt) {
        const QStringList names = list();
        QList<quint64> read;
        if (!readLogFiles(dir, names, &read, &partialLine)) {
            m_logFiles.clear();
            continue;
        }
        if (list() != names)
            continue;
        bool same = true;
        for (qsizetype i = 0; same && i < names.size(); ++i)
            same = fileIdentity(dir + QLatin1Char('/') + names.at(i)) == read.at(i);
        if (same)
            return partialLine.isEmpty() ? m_logText : m_logText + partialLine;
    }
    qWarning().noquote() << "The agent's log folder changed during each of" << kLogReadAttempts
                         << "readings: the last one may lack lines.";
    return m_logText + partialLine;
}

bool InstalledAgent::waitForLog(const QString &text, int ms, qsizetype times) const
{
    qsizetype seen = 0;
    if (waitFor([&] { return (seen = log().count(text)) >= times; }, ms))
        return true;
    qWarning().noquote() << QStringLiteral("The agent's log holds \"%1\" %2 times after %3 ms, not %4.")
                                .arg(text)
                                .arg(seen)
                                .arg(ms)
                                .arg(times);
    return false;
}

bool InstalledAgent::waitForLogWritersToEnd(int ms) const
{
    return waitForWritersToEnd(ms, true);
}

bool InstalledAgent::waitForAgentsToEnd(int ms) const
{
    return waitForWritersToEnd(ms, false);
}

bool InstalledAgent::waitForWritersToEnd(int ms, bool needLine) const
{
    // Besides the processes that wrote lines, an agent that has written none yet, or a
    // service runner that may start one, would still add to the log. Only this machine's
    // processes count: a process id of an ended writer may be reused.
    const QStringList writing{QStringLiteral("velmora-agent"), vplat::ServiceControl::runnerProgramName()};
    bool anyLine = false;
    QList<velmora::test::TestProcess> running;
    const auto ended = [&] {
        const QSet<qint64> writers = logWriters(log());
        anyLine = !writers.isEmpty();
        running.clear();
        const QList<velmora::test::TestProcess> processes = velmora::test::processesWithEnvironment(
            QByteArrayLiteral("VELMORA_HOST_ROOT"), m_install.hostRoot().toLocal8Bit());
        for (const velmora::test::TestProcess &process : processes) {
            if (writers.contains(process.pid) || runsOneOf(process.pid, writing))
                running.append(process);
        }
        return (anyLine || !needLine) && running.isEmpty();
    };
    // Each look reads the whole log and every process's environment.
    if (waitFor(ended, ms, 1000))
        return true;
    if (needLine && !anyLine)
        qWarning().noquote() << "The agent's log holds no line after" << ms << "ms: it shows no writer to wait for.";
    for (const velmora::test::TestProcess &process : std::as_const(running))
        qWarning().noquote() << "After" << ms << "ms, a process that writes to the agent's log still runs:"
                             << process.pid << process.commandLine;
    // Who started what since: a start asked for, a process that ended without its stopped
    // report and the restart its runner gave it.
    if (!running.isEmpty()) {
        for (const QJsonObject &entry : vplat::Journal(m_host.root()).entries(QStringLiteral("scm")))
            qWarning().noquote() << "The service manager's journal:"
                                 << QJsonDocument(entry).toJson(QJsonDocument::Compact);
        qWarning().noquote() << "The agent's log ends:" << log().right(6000);
    }
    return false;
}

bool InstalledAgent::waitForChannelReady(int ms)
{
    const auto ready = [this] {
        int newest = -1;
        bool announced = false;
        for (const QJsonObject &entry : m_server->journal()) {
            const QString method = entry.value(QStringLiteral("method")).toString();
            const int channel = entry.value(QStringLiteral("channel")).toInt(-1);
            if (method == QLatin1String("WS-OPEN")) {
                newest = channel;
                announced = false;
            } else if (channel != newest) {
                continue;
            } else if (method == QLatin1String("WS-CLOSE")) {
                newest = -1;
                announced = false;
            } else if (method == QLatin1String("WS-RECV")
                       && devcontrol::ChannelFrame::parse(entry.value(QStringLiteral("frame")).toString()).messageName()
                              == QLatin1String("Ready")) {
                announced = true;
            }
        }
        return announced;
    };
    if (m_server && waitFor(ready, ms))
        return true;
    qWarning().noquote() << "The server's journal shows no open channel with the agent's Ready within" << ms << "ms.";
    return false;
}
