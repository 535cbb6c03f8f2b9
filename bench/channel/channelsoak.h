#pragma once

// Reconnections of the agent's channel manager against velmora-devcontrol as a process of
// its own: each cycle the server closes the channel (admin/close) and the manager's check
// brings it back, run as soon as the manager's socket sees the close rather than at the
// check timer's next turn, so that a cycle lasts one reconnection and no timer check cuts
// one short that a loaded machine makes slowly. Shared by the benchmark and the sanitizer
// test.

#include "common/commonfuncs.h"
#include "o1websocket.h"
#include "workflow/o1websocketmanager.h"

#include "vplat/certificatestores.h"
#include "vplat/host.h"
#include "vplat/statefiles.h"
#include "vplat/sim/simhost.h"
#include "vplat/timescale.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

// The manager whose check follows each close of its connection at once, and which counts
// its connections.
class SoakManager : public O1WebSocketManager {
public:
    // Connections made so far, counted on the manager's thread as each is announced.
    std::atomic<int> connections{0};

    SoakManager()
    {
        // On the manager's thread, where the connection is announced. The manager drops
        // every link from its socket before it opens the socket again, so one link stands
        // per connection.
        QObject::connect(this, &O1WebSocketManager::webSocketConnected, this, [this] {
            connections.fetch_add(1);
            QObject::connect(m_socket, &O1WebSocket::o1WSDisconnected, this, [this] {
                QMetaObject::invokeMethod(this, &O1WebSocketManager::onCheckConnectionValidity, Qt::QueuedConnection);
            });
        });
    }
};

class ChannelSoak {
public:
    // The agent's resident memory, in KiB.
    static qint64 residentKiB()
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }

    ~ChannelSoak()
    {
        if (m_manager) {
            m_manager->stop();
            delete m_manager;
        }
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(10000);
        }
    }

    // A simulated host trusting a fresh server's CA; the manager's timers at that scale.
    bool setUp(const QString &devcontrolProgram, double timeScale, QString *error)
    {
        if (!m_dir.isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        m_host = vplat::sim::SimHost::create(m_dir.filePath(QStringLiteral("host")));
        if (!m_host.isValid()) {
            *error = QStringLiteral("cannot create the simulated host");
            return false;
        }
        m_host.installInThisProcess();
        vplat::setTimeScale(timeScale);
        const QString serverDir = m_dir.filePath(QStringLiteral("devcontrol"));
        // The keep-alive outpaces the agent's time-scaled liveness time.
        const int pingMs = qMax(1, int(120000 * timeScale / 4));
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start(devcontrolProgram, {QStringLiteral("--dir"), serverDir, QStringLiteral("--ping-interval-ms"),
                                           QString::number(pingMs)});
        QFile urlFile(serverDir + QStringLiteral("/url"));
        QElapsedTimer waited;
        waited.start();
        while (!urlFile.exists() && waited.elapsed() < 20000)
            QThread::msleep(20);
        QFile ca(serverDir + QStringLiteral("/ca.pem"));
        if (!urlFile.open(QIODevice::ReadOnly) || !ca.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("velmora-devcontrol did not start");
            return false;
        }
        m_base = QUrl(QString::fromUtf8(urlFile.readAll()));
        const QSslCertificate caCertificate(ca.readAll());
        if (vplat::Host::instance()
                .certificates()
                .add(vplat::CertificateStores::LocalMachine, QStringLiteral("Root"), caCertificate.toDer())
                .isEmpty()) {
            *error = QStringLiteral("cannot trust the server's CA");
            return false;
        }
        m_admin.setStrictTransportSecurityEnabled(false);
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.addCaCertificate(caCertificate);
        setControlBaseUrl(m_base.toString());
        setControlApiUrl(QStringLiteral("api/agent/v1/"));
        m_manager = new SoakManager;
        m_manager->initialize(nullptr);
        // Only a wake-up: the count says whether the awaited connection came. A connection
        // of an earlier cycle, announced late, ends no later one.
        QObject::connect(
            m_manager, &O1WebSocketManager::webSocketConnected, &m_loop,
            [this] {
                if (m_manager->connections.load() >= m_awaited)
                    m_loop.exit(0);
            },
            Qt::QueuedConnection);
        return true;
    }

    // Starts the manager and waits for its first connection.
    bool start(int timeoutMs)
    {
        m_manager->start();
        return waitForConnection(1, timeoutMs);
    }

    // One cycle: the server closes the channel, the manager connects again.
    bool cycle(int timeoutMs)
    {
        const int next = m_manager->connections.load() + 1;
        QNetworkRequest request(m_base.resolved(QUrl(QStringLiteral("admin/close"))));
        request.setSslConfiguration(m_tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply *reply = m_admin.post(request, QByteArrayLiteral("{}"));
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        return waitForConnection(next, timeoutMs);
    }

private:
    // Until the manager has made its count-th connection.
    bool waitForConnection(int count, int timeoutMs)
    {
        m_awaited = count;
        if (m_manager->connections.load() >= count)
            return true;
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &m_loop, [this] { m_loop.exit(1); });
        timeout.start(timeoutMs);
        return m_loop.exec() == 0;
    }

    QTemporaryDir m_dir;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    QProcess m_server;
    QUrl m_base;
    QSslConfiguration m_tls;
    QNetworkAccessManager m_admin;
    QEventLoop m_loop;
    SoakManager *m_manager = nullptr;
    int m_awaited = 0;
};
