/*
 * Adds, lists or clears the injected faults kept in the state of the host under the context's
 * root. Listing reads the state file directly and prints one compact JSON object a line, while
 * adding and clearing go through vplat::Faults. The arguments of add are checked completely before
 * inject is called, so a usage error leaves the stored faults as they were.
 */
#include "hostctlcontext.h"

#include "vplat/faults.h"
#include "vplat/statefiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

int runFaults(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QStringLiteral("faults add FACILITY OPERATION CODE [COUNT] [--match NAME=VALUE]... | "
                                         "faults list | faults clear");
    if (arguments.isEmpty())
        return context.usageError(usage);
    const QString action = arguments.first();
    vplat::StateFiles state(context.root);

    if (action == QLatin1String("list") && arguments.size() == 1) {
        // A state without a "faults" entry gives an empty array, so nothing is printed and the
        // exit code is still 0.
        const QJsonArray faults = state.read(vplat::Faults::fileName()).value(QStringLiteral("faults")).toArray();
        for (const QJsonValue &fault : faults)
            context.out << QString::fromUtf8(QJsonDocument(fault.toObject()).toJson(QJsonDocument::Compact)) << "\n";
        return 0;
    }
    if (action == QLatin1String("clear") && arguments.size() == 1)
        return vplat::Faults(context.root).clear() ? 0 : 1;
    // Only add is left from here on, and four arguments guarantee that the positions 1 to 3 read
    // below exist.
    if (action != QLatin1String("add") || arguments.size() < 4)
        return context.usageError(usage);

    const QString facility = arguments.at(1);
    const QString operation = arguments.at(2);
    bool ok = false;
    // Decimal, or hexadecimal with 0x as HRESULTs are usually written.
    const qint64 code = arguments.at(3).toLongLong(&ok, 0);
    // Base 0 goes by the prefix: "0x10" gives 16, and a leading zero means octal, so "010" gives
    // 8. The 64-bit type keeps 0x80070005 as the positive number 2147942405.
    if (!ok)
        return context.usageError(QStringLiteral("faults add: CODE %1 is not a number").arg(arguments.at(3)));
    int count = 1;
    QVariantMap match;
    // COUNT is recognised only at position 4, directly after CODE. Once a --match has been read, a
    // bare number is a usage error.
    for (int i = 4; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        if (arg == QLatin1String("--match") && i + 1 < arguments.size()) {
            const QString pair = arguments.at(++i);
            const int eq = pair.indexOf(QLatin1Char('='));
            // Refuses a pair without a sign (-1) and one with an empty name (0). The split is at
            // the first sign, so "A=B=C" gives the name A and the value "B=C"; an empty value is
            // allowed, and a repeated name keeps its last value.
            if (eq <= 0)
                return context.usageError(QStringLiteral("faults add: --match takes NAME=VALUE"));
            match.insert(pair.left(eq), pair.mid(eq + 1));
        } else if (i == 4) {
            count = arg.toInt(&ok);
            if (!ok || count < 1)
                return context.usageError(QStringLiteral("faults add: COUNT %1 is not a positive number").arg(arg));
        } else {
            return context.usageError(usage);
        }
    }
    if (!vplat::Faults(context.root).inject(facility, operation, match, code, count)) {
        context.err << "velmora-hostctl: cannot write the faults of " << context.root << "\n";
        return 1;
    }
    return 0;
}
