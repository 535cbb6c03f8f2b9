/*
 * Sets the instances of one WMI class in a namespace from a JSON array, given inline or read from
 * a file. The whole array is parsed and converted before the single write, so bad input leaves the
 * stored classes as they were.
 */
#include "hostctlcontext.h"

#include "vplat/sim/simhost.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

int runWmi(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QStringLiteral("wmi set NAMESPACE CLASS JSON-ARRAY|@FILE");
    if (arguments.size() != 4 || arguments.first() != QLatin1String("set"))
        return context.usageError(usage);
    QByteArray text = arguments.at(3).toUtf8();
    // No JSON array starts with @, so the prefix cannot be mistaken for inline text: "@rows.json"
    // reads rows.json.
    if (text.startsWith('@')) {
        QFile file(QString::fromUtf8(text.mid(1)));
        if (!file.open(QIODevice::ReadOnly)) {
            context.err << "velmora-hostctl: wmi set: cannot read " << file.fileName() << "\n";
            return 1;
        }
        text = file.readAll();
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return context.usageError(QStringLiteral("wmi set: the instances must be a JSON array of objects"));
    QList<QVariantMap> rows;
    const QJsonArray array = document.array();
    // One row that is not an object rejects the whole call. An empty array passes and hands over
    // an empty list.
    for (const QJsonValue &row : array) {
        if (!row.isObject())
            return context.usageError(QStringLiteral("wmi set: the instances must be a JSON array of objects"));
        rows << row.toObject().toVariantMap();
    }
    if (!vplat::sim::SimHost::Wmi{context.root}.setInstances(arguments.at(1), arguments.at(2), rows)) {
        context.err << "velmora-hostctl: wmi set: cannot write the WMI classes of " << context.root << "\n";
        return 1;
    }
    return 0;
}
