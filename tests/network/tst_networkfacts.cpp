/*
 * Checks the network facts against a simulated machine whose interfaces, routes, connected flag
 * and DNS table are JSON in the host's state file, and in Linux mode against the real machine. A
 * test writes that state through setNetwork, mostly by way of typicalMachine, then calls the
 * functions under test and compares results and log lines. The installed host is shared by the
 * whole process, so a test that switches to Linux mode puts simulated mode back at its end.
 * Look-ups answer through the event loop into a LookupReceiver, with countingLookup in place of
 * the system's resolver.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "logcapture.h"
#include "o1networkfacts.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/lowdelay.h"
#include "vplat/statefiles.h"
#include "vplat/networkfacts.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QtEndian>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <atomic>
#include <optional>

using vplat::NetAddress;
using vplat::NetInterface;

namespace {

NetInterface makeInterface(int index, const QString &name, const QString &mac, bool up, bool loopback,
                           const QStringList &addresses)
{
    NetInterface result;
    result.index = index;
    result.name = name;
    result.humanReadableName = name + QStringLiteral(" adapter");
    result.hardwareAddress = mac;
    result.up = up;
    result.running = up;
    result.loopback = loopback;
    for (const QString &address : addresses) {
        const QString ip = address.section(QLatin1Char('/'), 0, 0);
        result.addresses.append(NetAddress{QHostAddress(ip), address.section(QLatin1Char('/'), 1).toInt()});
    }
    return result;
}

// Builds a finished look-up result without any query. No error is set, so it keeps QHostInfo's
// default of NoError even when the address list is empty.
QHostInfo lookedUp(const QString &name, const QStringList &addresses)
{
    QHostInfo info;
    info.setHostName(name);
    QList<QHostAddress> list;
    for (const QString &address : addresses)
        list << QHostAddress(address);
    info.setAddresses(list);
    return info;
}

// Keeps the answer of a look-up, which comes through the event loop.
class LookupReceiver : public QObject {
    Q_OBJECT

public:
    // Stays unset until the slot runs, which lets a test tell "no answer yet" from an answer
    // without addresses.
    std::optional<QHostInfo> answer;

public Q_SLOTS:
    void take(const QHostInfo &info) { answer = info; }
};

// The system's look-up in its place: counts its calls, and answers every name with
// 192.0.2.7 through the event loop.
std::atomic<int> systemLookups{0};

// The slot's name is ignored and take() is called directly, so the receiver has to be a
// LookupReceiver.
void countingLookup(const QString &name, QObject *receiver, const char *)
{
    ++systemLookups;
    auto *taker = qobject_cast<LookupReceiver *>(receiver);
    // The queued call delivers the answer only after the caller has returned to the event loop.
    // With the receiver as context object, Qt drops the call if the receiver is destroyed first.
    QMetaObject::invokeMethod(
        receiver, [taker, name] { taker->take(lookedUp(name, {"192.0.2.7"})); }, Qt::QueuedConnection);
}

}  // namespace

class TstNetworkFacts : public QObject {
    Q_OBJECT

    TemporaryHostDir m_root;

    // The host root is the same temporary directory for every mode, so state written before a
    // switch is still there for the host installed after it. lookupHost and routeConnection rely
    // on this: they write the table first and choose the mode afterwards.
    void install(vplat::HostMode mode)
    {
        vplat::HostConfig config;
        config.mode = mode;
        config.hostRoot = m_root.path();
        m_root.addHostRoot(config.hostRoot);
        vplat::Host::install(config);
    }

    // The state object is built from nothing instead of being read and amended. A test that needs
    // a "dns" table therefore adds it after this call.
    void setNetwork(const QList<NetInterface> &interfaces, const QJsonArray &routes, const QJsonValue &connected = {})
    {
        QJsonArray list;
        for (const NetInterface &networkInterface : interfaces)
            list.append(vplat::NetworkFacts::toJson(networkInterface));
        QJsonObject state{{QStringLiteral("interfaces"), list}, {QStringLiteral("routes"), routes}};
        if (!connected.isUndefined())
            state.insert(QStringLiteral("connected"), connected);
        QVERIFY(vplat::Host::instance().state().write(vplat::NetworkFacts::fileName(), state));
    }

    // A machine with a loopback adapter, an adapter that is down (listed first) and the
    // active one with two IPv4 addresses and an IPv6 address.
    void typicalMachine()
    {
        setNetwork({makeInterface(1, "lo", "", true, true, {"127.0.0.1/8", "::1/128"}),
                    makeInterface(3, "wlan0", "AA:00:00:00:00:03", false, false, {}),
                    makeInterface(2, "eth0", "52:54:00:12:34:56", true, false,
                                  {"10.0.0.5/24", "fe80::5054:ff:fe12:3456/64", "10.0.1.7/24"})},
                   QJsonArray{QJsonObject{{"destination", "0.0.0.0"}, {"prefixLength", 0}, {"ifIndex", 2}},
                              QJsonObject{{"destination", "192.168.7.0"}, {"prefixLength", 24}, {"ifIndex", 9}}});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        install(vplat::HostMode::Simulated);
    }

    void addresses()
    {
        typicalMachine();
        LogCapture log;
        // The loopback address and the fe80 address are left out, and the two that remain keep the
        // order in which the interface lists them. The log line below is expected once for each of
        // them.
        QCOMPARE(getIPv4Addresses(), (QStringList{"10.0.0.5", "10.0.1.7"}));
        QCOMPARE(log.count(QStringLiteral("IPv4 address is not loopback found, will be added to list")), 2);
        QCOMPARE(getMacAddress(), QStringLiteral("AA:00:00:00:00:03"));   // down, but listed first
    }

    void loopbackOnly()
    {
        setNetwork({makeInterface(1, "lo", "00:00:00:00:00:00", true, true, {"127.0.0.1/8"})}, {});
        QVERIFY(getIPv4Addresses().isEmpty());
        QVERIFY(getMacAddress().isEmpty());
        // Starts at a value other than 0, so the check for 0 shows that isConnected writes the
        // flags even when its answer is no.
        quint32 flags = 7;
        QVERIFY(!vplat::NetworkFacts().isConnected(&flags));
        QCOMPARE(flags, 0u);
        QVERIFY(!isInternetConnected());
    }

    void interfaceForHost_data()
    {
        QTest::addColumn<QStringList>("hostAddresses");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("warning");

        QTest::newRow("default route") << QStringList{"93.184.216.34"} << QStringList{"10.0.0.5", "10.0.1.7"}
                                       << QString();
        QTest::newRow("own subnet") << QStringList{"10.0.0.77"} << QStringList{"10.0.0.5", "10.0.1.7"} << QString();
        // No listed route names the loopback network and the default route would match this
        // address, yet the answer has to be the loopback interface.
        QTest::newRow("loopback") << QStringList{"127.0.0.1"} << QStringList{"127.0.0.1"} << QString();
        // Not an IPv4 text: converts to 255.255.255.255, which the default route takes.
        QTest::newRow("ipv6 first") << QStringList{"2001:db8::1", "10.0.0.9"} << QStringList{"10.0.0.5", "10.0.1.7"}
                                    << QString();
        QTest::newRow("route to missing interface") << QStringList{"192.168.7.10"} << QStringList{}
                                                    << "Cannot resolve the network interface for";
        // A look-up result without addresses still gives the default route's interface.
        QTest::newRow("no addresses") << QStringList{} << QStringList{"10.0.0.5", "10.0.1.7"} << QString();
    }

    void interfaceForHost()
    {
        QFETCH(QStringList, hostAddresses);
        QFETCH(QStringList, expected);
        QFETCH(QString, warning);
        typicalMachine();
        // Capturing starts after the state is written, so the counts below cover the call under
        // test alone.
        LogCapture log;
        QCOMPARE(getInterfaceForHost(lookedUp(QStringLiteral("cs.example"), hostAddresses)), expected);
        if (!warning.isEmpty())
            QCOMPARE(log.count(warning), 1);
        else
            QVERIFY(log.contains(QStringLiteral("Network Interface name")));
        // Two expected addresses mean that eth0 was chosen. Its single fe80 address must then have
        // been passed over exactly once.
        if (expected.size() == 2)
            QCOMPARE(log.count(QStringLiteral("ipV6 address ignored")), 1);
    }

    void noRoute()
    {
        // The adapter is up and has an address, but with an empty route list nothing matches. The
        // message differs from the one for a route whose interface is missing.
        setNetwork({makeInterface(2, "eth0", "52:54:00:12:34:56", true, false, {"10.0.0.5/24"})}, {});
        LogCapture log;
        QVERIFY(getInterfaceForHost(lookedUp(QStringLiteral("cs.example"), {"93.184.216.34"})).isEmpty());
        QCOMPARE(log.count(QStringLiteral("Cannot find the route to")), 1);
    }

    // A null "stated" value means that the state file says nothing about the connection. In the
    // last row the adapter is up and has the default route, so the stated false has to win over
    // what the routes suggest.
    void connectedState_data()
    {
        QTest::addColumn<bool>("up");
        QTest::addColumn<QJsonValue>("stated");
        QTest::addColumn<bool>("connected");
        QTest::newRow("default route over an up adapter") << true << QJsonValue() << true;
        QTest::newRow("adapter down") << false << QJsonValue() << false;
        QTest::newRow("stated off") << true << QJsonValue(false) << false;
    }

    void connectedState()
    {
        QFETCH(bool, up);
        QFETCH(QJsonValue, stated);
        QFETCH(bool, connected);
        // setNetwork leaves the "connected" key out only for an undefined value, so the null of
        // the data rows is turned into Undefined here.
        setNetwork({makeInterface(2, "eth0", "52:54:00:12:34:56", up, false, {"10.0.0.5/24"})},
                   QJsonArray{QJsonObject{{"destination", "0.0.0.0"}, {"prefixLength", 0}, {"ifIndex", 2}}},
                   stated.isNull() ? QJsonValue(QJsonValue::Undefined) : stated);
        LogCapture log;
        QCOMPARE(isInternetConnected(), connected);
        // Counted before the direct isConnected call below, so the one line belongs to
        // isInternetConnected.
        QCOMPARE(log.count(QStringLiteral("Internet state is: ")), 1);
        quint32 flags = 0;
        vplat::NetworkFacts().isConnected(&flags);
        QCOMPARE(flags, connected ? vplat::InternetConnectionLan : 0u);
    }

    void inetAddr()
    {
        QCOMPARE(vplat::inetAddr(QStringLiteral("10.0.0.1")), qToBigEndian(quint32(0x0A000001)));
        QCOMPARE(vplat::inetAddr(QStringLiteral("::1")), 0xFFFFFFFFu);
        QCOMPARE(vplat::inetAddr(QString()), 0xFFFFFFFFu);
    }

    // Linux mode answers from the real machine: the loopback route leads to the loopback
    // interface, and the facts agree with the system's own list.
    void linuxMode()
    {
        install(vplat::HostMode::Linux);
        const QList<NetInterface> interfaces = vplat::NetworkFacts().interfaces();
        QCOMPARE(interfaces.size(), QNetworkInterface::allInterfaces().size());
        QStringList expected;
        for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
            if (!address.isLoopback() && address.protocol() == QAbstractSocket::IPv4Protocol)
                expected << address.toString();
        }
        // String lists compare element by element, so the order of the system's own address list
        // has to be kept too.
        QCOMPARE(getIPv4Addresses(), expected);
        QCOMPARE(getInterfaceForHost(lookedUp(QStringLiteral("localhost"), {"127.0.0.1"})),
                 QStringList{"127.0.0.1"});
        install(vplat::HostMode::Simulated);
    }

    void lookupHost_data()
    {
        QTest::addColumn<bool>("simulated");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("expected");   // empty: not found
        QTest::addColumn<int>("systemLookups");
        // The table's key is "control.example", so this row needs a match that ignores case. The
        // answer must still carry the name as it was asked.
        QTest::newRow("in the table, another case") << true << "Control.Example"
                                                    << QStringList{"10.1.2.3", "10.1.2.4"} << 0;
        // A name listed with an empty array gives the same answer as a name that is not listed:
        // HostNotFound.
        QTest::newRow("in the table without addresses") << true << "gone.example" << QStringList{} << 0;
        QTest::newRow("outside the table") << true << "elsewhere.example" << QStringList{} << 0;
        // An address is its own answer, so it needs neither a table entry nor a system look-up.
        QTest::newRow("an address outside the table") << true << "127.0.0.1" << QStringList{"127.0.0.1"} << 0;
        QTest::newRow("an IPv6 address") << true << "::1" << QStringList{"::1"} << 0;
        QTest::newRow("Linux mode") << false << "elsewhere.example" << QStringList{"192.0.2.7"} << 1;
        QTest::newRow("Linux mode, a name of the table") << false << "control.example" << QStringList{"192.0.2.7"}
                                                         << 1;
        QTest::newRow("Linux mode, an address") << false << "127.0.0.1" << QStringList{"127.0.0.1"} << 0;
    }

    // In simulated mode the table is the machine's DNS and answers for every name: the
    // system's look-up is never asked, and a name outside the table is not found. Linux
    // mode asks the system's look-up. An address needs no query in either mode.
    void lookupHost()
    {
        QFETCH(bool, simulated);
        QFETCH(QString, name);
        QFETCH(QStringList, expected);
        // The row's expected count hides the counter of the same name, which is why the counter is
        // written with a leading :: below.
        QFETCH(int, systemLookups);
        // A failed check returns from the test at once, so the clean-up sits in a guard. Without
        // it, later tests would run with countingLookup or in Linux mode.
        const auto restore = qScopeGuard([this] {
            vplat::NetworkFacts::setSystemLookup(nullptr);
            install(vplat::HostMode::Simulated);
        });
        typicalMachine();
        vplat::StateFiles state = vplat::Host::instance().state();
        // Read, amended and written back, so that the interfaces and routes from typicalMachine
        // stay in the file beside the table.
        QJsonObject network = state.read(vplat::NetworkFacts::fileName());
        network.insert(QStringLiteral("dns"), QJsonObject{{QStringLiteral("control.example"),
                                                           QJsonArray{"10.1.2.3", "10.1.2.4"}},
                                                          {QStringLiteral("gone.example"), QJsonArray{}}});
        QVERIFY(state.write(vplat::NetworkFacts::fileName(), network));
        install(simulated ? vplat::HostMode::Simulated : vplat::HostMode::Linux);
        ::systemLookups = 0;
        vplat::NetworkFacts::setSystemLookup(&countingLookup);

        LookupReceiver receiver;
        vplat::NetworkFacts().lookupHost(name, &receiver, SLOT(take(QHostInfo)));
        // The answer may not arrive inside the call, not even for an address or a table name that
        // needs no query. Callers can rely on lookupHost returning first.
        QVERIFY(!receiver.answer);
        // Runs the event loop until the queued answer has come, for at most 60 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(receiver.answer.has_value(), 60000);
        QStringList addresses;
        for (const QHostAddress &address : receiver.answer->addresses())
            addresses << address.toString();
        QCOMPARE(addresses, expected);
        QCOMPARE(receiver.answer->error(), expected.isEmpty() ? QHostInfo::HostNotFound : QHostInfo::NoError);
        QCOMPARE(receiver.answer->hostName(), name);
        QCOMPARE(::systemLookups.load(), systemLookups);
    }

    void routeConnection_data()
    {
        QTest::addColumn<bool>("simulated");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("outcome");   // "unreachable", "not found" or where it connects
        QTest::addColumn<QString>("peerName");

        QTest::newRow("loopback") << true << "https://127.0.0.1:8443/x" << "https://127.0.0.1:8443/x" << QString();
        QTest::newRow("loopback, another of its addresses")
            << true << "http://127.9.8.7/x" << "http://127.9.8.7/x" << QString();
        QTest::newRow("IPv6 loopback") << true << "https://[::1]:8443/x" << "https://[::1]:8443/x" << QString();
        QTest::newRow("an address the table gives")
            << true << "https://10.1.2.4/x" << "https://10.1.2.4/x" << QString();
        QTest::newRow("the cloud's metadata address") << true << "http://169.254.169.254/latest" << "unreachable"
                                                      << QString();
        QTest::newRow("another address") << true << "https://192.0.2.1/x" << "unreachable" << QString();
        QTest::newRow("an IPv6 address") << true << "https://[2001:db8::1]/x" << "unreachable" << QString();
        QTest::newRow("the unspecified address") << true << "https://0.0.0.0/x" << "unreachable" << QString();
        QTest::newRow("a name of the table") << true << "https://Control.Example:8443/x"
                                             << "https://10.1.2.3:8443/x" << "control.example";
        QTest::newRow("a name outside the table") << true << "https://elsewhere.example/x" << "not found" << QString();
        // In Linux mode the URL comes back unchanged and peerName stays empty, even for a name
        // that the table holds.
        QTest::newRow("Linux mode, an address") << false << "https://192.0.2.1/x" << "https://192.0.2.1/x"
                                                << QString();
        QTest::newRow("Linux mode, a name") << false << "https://control.example/x" << "https://control.example/x"
                                            << QString();
    }

    // The simulated machine reaches its loopback and the addresses its table gives, and
    // nothing else: another address is unreachable before any socket is made. Linux mode
    // leaves every URL to the system.
    void routeConnection()
    {
        QFETCH(bool, simulated);
        QFETCH(QString, url);
        QFETCH(QString, outcome);
        QFETCH(QString, peerName);
        const auto restore = qScopeGuard([this] { install(vplat::HostMode::Simulated); });
        typicalMachine();
        vplat::StateFiles state = vplat::Host::instance().state();
        QJsonObject network = state.read(vplat::NetworkFacts::fileName());
        network.insert(QStringLiteral("dns"), QJsonObject{{QStringLiteral("control.example"),
                                                           QJsonArray{"10.1.2.3", "10.1.2.4"}}});
        QVERIFY(state.write(vplat::NetworkFacts::fileName(), network));
        install(simulated ? vplat::HostMode::Simulated : vplat::HostMode::Linux);

        const vplat::NetworkFacts::ConnectionRoute route = vplat::NetworkFacts().routeConnection(QUrl(url));
        // "Not found" is tested first, so a name without an entry is reported that way whatever
        // its reachable flag says. The URL is looked at only when both flags are set.
        const QString got = !route.found ? QStringLiteral("not found")
                            : !route.reachable ? QStringLiteral("unreachable")
                                               : route.url.toString();
        QCOMPARE(got, outcome);
        QCOMPARE(route.peerName, peerName);
        // Depends on the mode alone: it is also expected to be set for targets that are not found
        // or unreachable.
        QCOMPARE(route.tableOnly, simulated);
    }

    // The low-delay option lands on this process's connections to the port named, and on
    // no other: not one to another port, not a server's end whose own port it is.
    void sendWithoutDelayToPort()
    {
        QTcpServer named;
        QTcpServer other;
        // No port is given, so the system picks a free one for each server and the two differ.
        QVERIFY(named.listen(QHostAddress::LocalHost));
        QVERIFY(other.listen(QHostAddress::LocalHost));
        QTcpSocket toNamed;
        QTcpSocket toOther;
        toNamed.connectToHost(QHostAddress::LocalHost, named.serverPort());
        toOther.connectToHost(QHostAddress::LocalHost, other.serverPort());
        QVERIFY(toNamed.waitForConnected(10000));
        QVERIFY(toOther.waitForConnected(10000));
        // The server takes the connection in only while it waits or runs its event loop, so
        // nextPendingConnection would return null without this. The socket it returns belongs to
        // the server.
        QVERIFY(named.waitForNewConnection(10000));
        QTcpSocket *namedEnd = named.nextPendingConnection();
        QVERIFY(namedEnd);
        const auto lowDelay = [](QTcpSocket &socket) { return socket.socketOption(QAbstractSocket::LowDelayOption); };
        // The option is off to begin with, so the 1 read further down can only come from the call
        // under test.
        QCOMPARE(lowDelay(toNamed), QVariant(0));

        // The result is the number of connections changed. Only toNamed has this port at its far
        // end; for namedEnd it is the local port, so it must not be counted.
        QCOMPARE(vplat::sendWithoutDelayToPort(named.serverPort()), 1);
        QCOMPARE(lowDelay(toNamed), QVariant(1));
        QCOMPARE(lowDelay(toOther), QVariant(0));
        QCOMPARE(lowDelay(*namedEnd), QVariant(0));
        QCOMPARE(vplat::sendWithoutDelayToPort(0), 0);
    }
};

VELMORA_TEST(TstNetworkFacts, "networkfacts")
#include "tst_networkfacts.moc"
