/*
 * Answers computer name queries in several formats and records a requested new host name. Queries
 * build a host name and DNS domain from machine.json and the system's own name, then derive the
 * requested form from that pair. A rename writes only a pending entry, which the queries do not
 * read. Each public call first asks for an injected fault, and failures are reported through the
 * last error.
 */
#include "vplat/computeridentity.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/faults.h"
#include "vplat/hostconfig.h"
#include "vplat/statefiles.h"

#include <QJsonObject>
#include <QSysInfo>
#include <QVariantMap>
#include <optional>

namespace vplat {

namespace {

constexpr int kNetBiosLength = 15;

struct Names {
    QString hostName;
    QString dnsDomain;
};

Names currentNames()
{
    Host &host = Host::instance();
    const QJsonObject identity =
        host.state().read(QStringLiteral("machine.json")).value(QLatin1String("identity")).toObject();
    // Kept as a JSON value so that a missing suffix can be told from one set to an empty string.
    const QJsonValue suffix = identity.value(QLatin1String("dnsSuffix"));

    Names names;
    const QString simulatedName = identity.value(QLatin1String("hostName")).toString();
    // The stored host name counts only in simulated mode; if it is empty, the real name is used
    // there too.
    if (host.mode() == HostMode::Simulated && !simulatedName.isEmpty()) {
        names.hostName = simulatedName;
        names.dnsDomain = suffix.toString();
        return names;
    }
    const QString real = QSysInfo::machineHostName();
    const int dot = real.indexOf(QLatin1Char('.'));
    names.hostName = dot < 0 ? real : real.left(dot);
    // A stored suffix wins, even an empty one. Without it, "ws1.corp.example" splits into "ws1"
    // and "corp.example", and a name with no dot has no domain.
    names.dnsDomain = suffix.isString() ? suffix.toString() : dot < 0 ? QString() : real.mid(dot + 1);
    return names;
}

QString netbiosOf(const QString &hostName)
{
    // Cut first, then upper-cased: "engineering-laptop-07" becomes "ENGINEERING-LAP".
    return hostName.left(kNetBiosLength).toUpper();
}

std::optional<qint64> injected(const char *operation, const QVariantMap &arguments = {})
{
    return Host::instance().faults().take(QStringLiteral("identity"), QLatin1String(operation), arguments);
}

// Sets the last error and returns the same code, so the two cannot differ.
Win32Error fail(Win32Error code)
{
    setLastError(code);
    return code;
}

}  // namespace

bool ComputerIdentity::netbiosName(QString *name) const
{
    if (const auto code = injected("computerName")) {
        setLastError(Win32Error(*code));
        return false;
    }
    if (!name) {
        setLastError(ErrorInvalidParameter);
        return false;
    }
    *name = netbiosOf(currentNames().hostName);
    return true;
}

// The size is in characters and goes both ways: capacity on entry, required or written length on
// return. A successful call leaves the last error as it was.
Win32Error ComputerIdentity::computerNameEx(int format, QString *name, quint32 *sizeChars) const
{
    if (const auto code = injected("computerNameEx", {{QStringLiteral("format"), format}}))
        return fail(Win32Error(*code));
    if (!sizeChars)
        return fail(ErrorInvalidParameter);
    const Names names = currentNames();
    QString value;
    switch (format) {
    case ComputerNameNetBios:
    case ComputerNamePhysicalNetBios:
        value = netbiosOf(names.hostName);
        break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
        value = names.hostName;
        break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
        value = names.dnsDomain;
        break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
        value = names.dnsDomain.isEmpty() ? names.hostName : names.hostName + QLatin1Char('.') + names.dnsDomain;
        break;
    default:
        return fail(ErrorInvalidParameter);
    }
    // Room for a terminator is required but not counted on success: "ws1.corp.example" needs 17
    // and reports 16.
    const quint32 needed = quint32(value.size()) + 1;
    // A null name serves as a size query: it gets the needed size and ErrorMoreData whatever
    // capacity was passed.
    if (*sizeChars < needed || !name) {
        *sizeChars = needed;
        return fail(ErrorMoreData);
    }
    *name = value;
    *sizeChars = quint32(value.size());
    return ErrorSuccess;
}

bool ComputerIdentity::setPhysicalDnsHostname(const QString &name)
{
    if (const auto code = injected("setComputerNameEx", {{QStringLiteral("name"), name}})) {
        setLastError(Win32Error(*code));
        return false;
    }
    // Accepts one DNS label of 1 to 63 characters. Dots fail the check below, so a domain cannot
    // be passed along with the host name.
    bool valid = !name.isEmpty() && name.size() <= 63;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        valid = valid
                && ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-');
    }
    if (!valid) {
        setLastError(ErrorInvalidParameter);
        return false;
    }
    const bool written = Host::instance().state().update(QStringLiteral("machine.json"), [&](QJsonObject &machine) {
        // The identity object is a copy, so it must be inserted back; its other entries, such as
        // dnsSuffix, are kept.
        QJsonObject identity = machine.value(QLatin1String("identity")).toObject();
        identity.insert(QStringLiteral("pendingHostName"), name);
        machine.insert(QStringLiteral("identity"), identity);
        return true;
    });
    // Any failed update is reported as ErrorAccessDenied, whatever its cause.
    if (!written)
        setLastError(ErrorAccessDenied);
    return written;
}

}  // namespace vplat
