#include "vplat/addresschangewatch.h"

#include "linux/addresschangewatch_linux.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/hostwatcher.h"
#include "vplat/networkfacts.h"

#include <QJsonArray>
#include <QMutex>
#include <QStringList>

#include <mutex>

namespace vplat {

namespace detail {
struct AddressWatchState {};
}  // namespace detail

namespace {

// The IPv4 addresses of a network.json, one text per interface and address, sorted: two
// snapshots differ exactly when an address came, went or changed its prefix.
QStringList simulatedIpv4Addresses(const QJsonObject &network)
{
    QStringList entries;
    const QJsonArray interfaces = network.value(QLatin1String("interfaces")).toArray();
    for (const QJsonValue &value : interfaces) {
        const NetInterface networkInterface = NetworkFacts::fromJson(value.toObject());
        for (const NetAddress &address : networkInterface.addresses) {
            if (address.ip.protocol() == QAbstractSocket::IPv4Protocol) {
                entries.append(QString::number(networkInterface.index) + QLatin1Char('/') + address.ip.toString()
                               + QLatin1Char('/') + QString::number(address.prefixLength));
            }
        }
    }
    entries.sort();
    return entries;
}

// The armed watches of this process. A change sets the event of every armed watch and
// spends the arm, as the system's one-shot notification does.
class AddressWatchHub {
public:
    // Never destroyed: the host's watcher and any thread writing the network state call
    // fire() until the process has ended, the exit's static destructors included.
    static AddressWatchHub &instance()
    {
        static auto *hub = new AddressWatchHub;
        return *hub;
    }

    void arm(const std::shared_ptr<detail::AddressWatchState> &watch, const Event &event)
    {
        // Subscribing takes the watcher's dispatch lock, held while changes are dispatched
        // into this hub: never subscribe while holding the hub's lock.
        if (Host::instance().mode() == HostMode::Simulated) {
            std::call_once(m_simulatedSource, [this] {
                Host::instance().watcher().subscribe(NetworkFacts::fileName(),
                                                     [this](const QJsonObject &before, const QJsonObject &after) {
                                                         if (Host::instance().mode() == HostMode::Simulated
                                                             && simulatedIpv4Addresses(before)
                                                                    != simulatedIpv4Addresses(after))
                                                             fire();
                                                     });
            });
        } else {
            netlinux::startAddressChangeSource([this] {
                if (Host::instance().mode() == HostMode::Linux)
                    fire();
            });
        }
        QMutexLocker locker(&m_lock);
        removeLocked(watch.get());
        m_arms.append(Arm{watch.get(), event});
    }

    void cancel(const detail::AddressWatchState *watch)
    {
        QMutexLocker locker(&m_lock);
        removeLocked(watch);
    }

    int armedCount()
    {
        QMutexLocker locker(&m_lock);
        return int(m_arms.size());
    }

private:
    struct Arm {
        const detail::AddressWatchState *watch = nullptr;
        Event event;
    };

    void removeLocked(const detail::AddressWatchState *watch)
    {
        m_arms.removeIf([watch](const Arm &arm) { return arm.watch == watch; });
    }

    void fire()
    {
        QMutexLocker locker(&m_lock);
        for (Arm &arm : m_arms)
            // An armed event that its caller closed fails the caller's waits at once.
            static_cast<void>(arm.event.set());
        m_arms.clear();
    }

    std::once_flag m_simulatedSource;
    QMutex m_lock;
    QList<Arm> m_arms;
};

}  // namespace

AddressChangeWatch::AddressChangeWatch()
    : m_state(std::make_shared<detail::AddressWatchState>())
{
}

AddressChangeWatch::~AddressChangeWatch()
{
    cancel();
}

AddressChangeWatch::AddressChangeWatch(AddressChangeWatch &&other) noexcept
    : m_state(std::move(other.m_state))
{
}

AddressChangeWatch &AddressChangeWatch::operator=(AddressChangeWatch &&other) noexcept
{
    if (this != &other) {
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

bool AddressChangeWatch::arm(Event event)
{
    if (!m_state || !event.isValid()) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    AddressWatchHub::instance().arm(m_state, event);
    return true;
}

void AddressChangeWatch::cancel()
{
    if (m_state)
        AddressWatchHub::instance().cancel(m_state.get());
}

int AddressChangeWatch::armedCount()
{
    return AddressWatchHub::instance().armedCount();
}

}  // namespace vplat
