/*
 * Reads a scenario from a JSON file and applies it to the host under the context's root. The file
 * is read and parsed before the host is opened, so a bad scenario is reported first; each failure
 * past the usage check gives exit code 1.
 */
#include "hostctlcontext.h"

#include "vplat/sim/simhost.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringList>

int runApply(HostCtlContext &context, const QStringList &arguments)
{
    if (arguments.size() != 1)
        return context.usageError(QStringLiteral("apply SCENARIO.json"));
    QFile file(arguments.first());
    if (!file.open(QIODevice::ReadOnly)) {
        context.err << "velmora-hostctl: cannot read " << arguments.first() << ": " << file.errorString() << "\n";
        return 1;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // Valid JSON with an array at the top is refused too, because apply takes an object.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        context.err << "velmora-hostctl: " << arguments.first() << " is not a JSON object\n";
        return 1;
    }
    vplat::sim::SimHost host = vplat::sim::SimHost::open(context.root);
    if (!host.isValid()) {
        context.err << "velmora-hostctl: no host at " << context.root << " (run init first)\n";
        return 1;
    }
    return host.apply(doc.object()) ? 0 : 1;
}
