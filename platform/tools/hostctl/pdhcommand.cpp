/*
 * Sets the instances of one performance counter from a JSON object, given inline or as @FILE. The
 * text is parsed and converted to a map of instance name to number before setCounter is called, so
 * a wrong shape stops the command with the counters unchanged. An unreadable file or a failed
 * write gives exit code 1, bad JSON gives 2.
 */
#include "hostctlcontext.h"

#include "vplat/sim/simhost.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

int runPdh(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QStringLiteral("pdh set PATH JSON-OBJECT|@FILE");
    if (arguments.size() != 3 || arguments.first() != QLatin1String("set"))
        return context.usageError(usage);
    QByteArray text = arguments.at(2).toUtf8();
    if (text.startsWith('@')) {
        QFile file(QString::fromUtf8(text.mid(1)));
        if (!file.open(QIODevice::ReadOnly)) {
            context.err << "velmora-hostctl: pdh set: cannot read " << file.fileName() << "\n";
            return 1;
        }
        text = file.readAll();
    }
    const QString shape = QStringLiteral("pdh set: the instances must be a JSON object of instance name to number");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return context.usageError(shape);
    QMap<QString, double> instances;
    const QJsonObject object = document.object();
    // One member that is not a number refuses the whole object; a number in quotes, such as "5",
    // is a string and is refused too. An empty object passes and gives an empty map.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!it.value().isDouble())
            return context.usageError(shape);
        instances.insert(it.key(), it.value().toDouble());
    }
    if (!vplat::sim::SimHost::Pdh{context.root}.setCounter(arguments.at(1), instances)) {
        context.err << "velmora-hostctl: pdh set: cannot write the counters of " << context.root << "\n";
        return 1;
    }
    return 0;
}
