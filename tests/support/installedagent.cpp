#include "installedagent.h"

#include "simnetwork.h"
#include "testprocesses.h"
#include "trustedcontrolserver.h"

#include "vplat/host.h"
#include "vplat/childprograms.h"
#include "vplat/files.h"
#include "vplat/hostconfig.h"
#include "vplat/registry.h"
#include "vplat/scm.h"

#include <QDir>
#include <QFile>
#include <QtDebug>

namespace {

const QString kService = QStringLiteral("Velmora Agent");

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
    // No cloud: the metadata collectors meet a closed local port.
    const QString closed = QStringLiteral("127.0.0.1:9");
    if (!m_install.writePlatformIni(QStringLiteral("simulated"), timeScale,
                                    {{QStringLiteral("platform/leastNetworkBoundMs"),
                                      QString::number(velmora::test::kLeastNetworkBoundMs)},
                                     {QStringLiteral("platform/leastChildProgramBoundMs"),
                                      QString::number(velmora::test::kLeastChildProgramBoundMs)},
                                     {QStringLiteral("metadata/aws"), closed},
                                     {QStringLiteral("metadata/azure"), closed},
                                     {QStringLiteral("metadata/gcp"), closed}})) {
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

void InstalledAgent::tearDown()
{
    if (!m_set)
        return;
    m_set = false;
    agent({QStringLiteral("--stop")});
    agent({QStringLiteral("--uninstall")});
    m_server.reset();
    // The service runner hands the host root to the agent, and the agent's programs
    // inherit it.
    const QList<velmora::test::TestProcess> killed = velmora::test::killProcessesWithEnvironment(
        QByteArrayLiteral("VELMORA_HOST_ROOT"), m_install.hostRoot().toLocal8Bit());
    for (const velmora::test::TestProcess &process : killed)
        qWarning().noquote() << "Killed a process the agent left running:" << process.pid << process.commandLine;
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
    return m_install.run(QStringLiteral("velmora-agent"), arguments, 120000);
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

QString InstalledAgent::log() const
{
    QString text;
    const QString dir = m_install.hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent/Log");
    for (const QString &name : QDir(dir).entryList(QDir::Files, QDir::Name)) {
        QFile file(dir + QLatin1Char('/') + name);
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}
