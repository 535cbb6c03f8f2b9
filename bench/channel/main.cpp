// The command channel's overhead.
//  1. Answer time: a frame of the server to the agent's answer on loopback (the keep-alive
//     "Ping" and its "Pong"), median, p99 and maximum over many samples.
//  2. Request to acknowledgement: a "TakeSessionAction" request of the server to the empty
//     Response of the virtual-desktop channel manager, through its whole path (address
//     from the control server, dispatch on its own thread, the action posted to a receiver
//     on the main thread, the queued answer), median, p99 and maximum.
//  3. Admission: a "CanTakeConnection" request to the module's answer, through the module's
//     decision on the main thread (remote-desktop settings read, session count) and back.
//  4. Soak: many reconnections (the server closes the channel, the manager's next check
//     connects again) against velmora-devcontrol as its own process; the agent's resident
//     memory after a warm-up and at the end.
// Usage: velmora-bench-channel [samples] [cycles]
#include "channelsoak.h"
#include "devcontrolserver.h"
#include "o1websocket.h"
#include "rdsessions/rdsessionsmanager.h"
#include "vmagentmodule.h"
#include "workflow/vmwebsocketmanager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <vector>

namespace {

// On loopback, its certificate trusted by the simulated host's machine store.
bool startTrustedServer(devcontrol::DevControlServer &server)
{
    server.setPingInterval(0);
    if (!server.start()
        || vplat::Host::instance()
               .certificates()
               .add(vplat::CertificateStores::LocalMachine, QStringLiteral("Root"), server.caCertificate().toDer())
               .isEmpty()) {
        std::fprintf(stderr, "cannot start a trusted server\n");
        return false;
    }
    return true;
}

// "median …, p99 …, max …" in milliseconds.
QByteArray timeFigures(std::vector<qint64> &times)
{
    std::sort(times.begin(), times.end());
    const auto ms = [](qint64 ns) { return double(ns) / 1e6; };
    return QStringLiteral("median %1 ms, p99 %2 ms, max %3 ms")
        .arg(ms(times[times.size() / 2]), 0, 'f', 3)
        .arg(ms(times[size_t(double(times.size()) * 0.99)]), 0, 'f', 3)
        .arg(ms(times.back()), 0, 'f', 3)
        .toUtf8();
}

bool answerTimes(int samples)
{
    QTemporaryDir dir;
    vplat::sim::SimHost host = vplat::sim::SimHost::create(dir.filePath(QStringLiteral("host")));
    host.installInThisProcess();
    devcontrol::DevControlServer server;
    if (!startTrustedServer(server))
        return false;

    // The agent's side on a thread of its own, as the channel manager's is.
    QThread agentThread;
    agentThread.start();
    O1WebSocket *socket = nullptr;
    const QString url = server.channelUrl();
    // Made on that thread: its socket and timer belong to the thread that makes them.
    QObject agentContext;
    agentContext.moveToThread(&agentThread);
    QMetaObject::invokeMethod(&agentContext, [&] { socket = new O1WebSocket; }, Qt::BlockingQueuedConnection);
    QEventLoop opened;
    QObject::connect(&server, &devcontrol::DevControlServer::channelOpened, &opened, [&] { opened.quit(); });
    QMetaObject::invokeMethod(socket, [socket, url] { socket->open(url); }, Qt::QueuedConnection);
    opened.exec();

    const int warmUp = 100;
    std::vector<qint64> times;
    times.reserve(size_t(samples));
    QElapsedTimer clock;
    QEventLoop done;
    int sent = 0;
    QObject::connect(&server, &devcontrol::DevControlServer::frameReceived, &done, [&](int, const QString &text) {
        if (text != QLatin1String("Pong"))
            return;
        const qint64 ns = clock.nsecsElapsed();
        if (sent > warmUp)
            times.push_back(ns);
        if (sent == warmUp + samples) {
            done.quit();
            return;
        }
        ++sent;
        clock.start();
        server.sendChannelText(-1, QStringLiteral("Ping"));
    });
    ++sent;
    clock.start();
    server.sendChannelText(-1, QStringLiteral("Ping"));
    done.exec();

    QMetaObject::invokeMethod(socket, [socket] { delete socket; }, Qt::BlockingQueuedConnection);
    agentThread.quit();
    agentThread.wait();

    std::printf("answer time, Ping -> Pong over wss on loopback, %zu samples: %s\n", times.size(),
                timeFigures(times).constData());
    return true;
}

// The virtual-desktop module as the admission finds it once monitoring runs: with its
// session tracker (no session yet), on a single-user desktop.
class AdmissionModule : public VMAgentModule {
public:
    AdmissionModule()
    {
        m_rdSessionsManager = new RDSessionsManager(this);
        m_rdSessionsManager->initialize();
    }
};

// A request of the server to the agent's Response, many times, through the channel
// manager started as the agent starts it; link() wires the manager to its receivers on
// the main thread, as the agent module is.
bool requestAnswers(int samples, const char *label, const QString &name, const QString &body,
                    const std::function<void(VMWebSocketManager *)> &link)
{
    QTemporaryDir dir;
    vplat::sim::SimHost host = vplat::sim::SimHost::create(dir.filePath(QStringLiteral("host")));
    host.installInThisProcess();
    host.wmi().setInstances(QStringLiteral("root\\cimv2\\TerminalServices"),
                            QStringLiteral("Win32_TerminalServiceSetting"),
                            {QVariantMap{{QStringLiteral("TerminalName"), QStringLiteral("RDP-Tcp")},
                                         {QStringLiteral("AllowTSConnections"), 1},
                                         {QStringLiteral("SessionBrokerDrainMode"), 0}}});
    devcontrol::DevControlServer server;
    if (!startTrustedServer(server))
        return false;
    setControlBaseUrl(server.baseUrl().toString());
    setControlApiUrl(QStringLiteral("api/agent/v1/"));
    qRegisterMetaType<SessionAction>("SessionAction");

    VMWebSocketManager *manager = new VMWebSocketManager;
    manager->initialize(nullptr);
    link(manager);
    QEventLoop opened;
    QTimer openTimeout;
    openTimeout.setSingleShot(true);
    QObject::connect(&openTimeout, &QTimer::timeout, &opened, [&] { opened.exit(1); });
    QObject::connect(&server, &devcontrol::DevControlServer::channelOpened, &opened, [&] { opened.exit(0); });
    openTimeout.start(30000);
    manager->start();
    if (opened.exec() != 0) {
        std::fprintf(stderr, "the channel manager did not connect\n");
        manager->stop();
        delete manager;
        return false;
    }

    const int warmUp = 100;
    std::vector<qint64> times;
    times.reserve(size_t(samples));
    QElapsedTimer clock;
    QEventLoop done;
    int sent = 0;
    QString pendingId;
    const auto sendNext = [&] {
        ++sent;
        pendingId = QStringLiteral("bench-%1").arg(sent);
        const QString frame =
            QStringLiteral("Message-Id:%1\nMessage-Name:%2\nMessage-Type:Request\n\n\n%3").arg(pendingId, name, body);
        clock.start();
        server.sendChannelText(-1, frame);
    };
    QObject::connect(&server, &devcontrol::DevControlServer::frameReceived, &done, [&](int, const QString &text) {
        if (!text.contains(QStringLiteral("Message-Id:") + pendingId + QLatin1Char('\n'))
            || !text.contains(QLatin1String("Message-Type:Response")))
            return;
        const qint64 ns = clock.nsecsElapsed();
        if (sent > warmUp)
            times.push_back(ns);
        if (sent == warmUp + samples) {
            done.quit();
            return;
        }
        sendNext();
    });
    sendNext();
    done.exec();
    // The last actions may still be on their way to the receiver.
    QCoreApplication::processEvents();
    manager->stop();
    delete manager;

    std::printf("%s over wss on loopback, %zu samples: %s\n", label, times.size(), timeFigures(times).constData());
    return true;
}

bool requestAcknowledgements(int samples)
{
    QObject module;
    int actions = 0;
    const bool ran = requestAnswers(
        samples, "request -> acknowledgement, TakeSessionAction", QStringLiteral("TakeSessionAction"),
        QStringLiteral("{\"action\":\"message\",\"message\":\"The session is idle\",\"sessionID\":2,"
                       "\"timeout\":30,\"title\":\"Notice\"}"),
        [&](VMWebSocketManager *manager) {
            QObject::connect(manager, &O1WebSocketManager::takeSessionActionHandler, &module,
                             [&actions](int, const QString &, const QString &, int, SessionAction, bool) { ++actions; });
        });
    if (ran)
        std::printf("  (%d actions received)\n", actions);
    return ran;
}

bool admissionAnswers(int samples)
{
    AdmissionModule module;
    return requestAnswers(samples, "CanTakeConnection -> answer, through the module's decision",
                          QStringLiteral("CanTakeConnection"), QString(), [&module](VMWebSocketManager *manager) {
                              QObject::connect(manager, &VMWebSocketManager::handleCanTakeConnection, &module,
                                               &VMAgentModule::onHandleCanTakeConnection);
                              QObject::connect(&module, &VMAgentModule::sendCanTakeSessionResponse, manager,
                                               &VMWebSocketManager::onSendCanTakeSessionResponse);
                          });
}

bool soak(int cycles)
{
    ChannelSoak soak;
    QString error;
    // Every program of the build lands in one folder; a path built into the bench would make
    // each clone's compile of it a new one for the compiler cache.
    const QString devcontrol = QCoreApplication::applicationDirPath() + QStringLiteral("/velmora-devcontrol");
    if (!soak.setUp(devcontrol, 0.0002, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    if (!soak.start(30000)) {
        std::fprintf(stderr, "no first connection\n");
        return false;
    }
    const int warmUp = qMin(500, cycles / 10);
    QElapsedTimer clock;
    clock.start();
    qint64 before = -1;
    for (int i = 0; i < cycles; ++i) {
        if (i == warmUp)
            before = ChannelSoak::residentKiB();
        if (!soak.cycle(30000)) {
            std::fprintf(stderr, "cycle %d: no reconnection\n", i);
            return false;
        }
    }
    const qint64 after = ChannelSoak::residentKiB();
    std::printf("soak: %d reconnections in %.1f s; agent RSS after %d warm-up cycles %lld KiB, at the end %lld KiB "
                "(%+lld KiB)\n",
                cycles, double(clock.elapsed()) / 1000.0, warmUp, before, after, after - before);
    return true;
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    const QStringList args = app.arguments();
    const int samples = args.size() > 1 ? args.at(1).toInt() : 2000;
    const int cycles = args.size() > 2 ? args.at(2).toInt() : 10000;
    if (!answerTimes(samples))
        return 1;
    if (!requestAcknowledgements(samples))
        return 1;
    if (!admissionAnswers(samples))
        return 1;
    if (cycles > 0 && !soak(cycles))
        return 1;
    return 0;
}
