#include "vplat/computeridentity.h"
#include "vplat/host.h"
#include "vplat/perfcounters.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTextStream>

// PowerShell's Get-Counter "<path>" piped to Select Path,CookedValue and ConvertTo-Json,
// answered from pdh.json: one sample per instance, its path as Windows writes it (machine
// prefix, lower case), an array, or a single object for one sample as ConvertTo-Json
// gives it; nothing for no sample.
int runGetCounter(const QStringList &arguments)
{
    static const QRegularExpression command(QStringLiteral(R"(Get-Counter\s+["']([^"']+)["'])"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = command.match(arguments.join(QLatin1Char(' ')));
    if (!match.hasMatch())
        return -1;
    const QString path = match.captured(1);
    QTextStream out(stdout);
    QTextStream err(stderr);
    QList<vplat::PdhItem> items;
    if (!vplat::Host::instance().pdh().currentItems(path, &items)) {
        err << "Get-Counter : The specified object was not found on the computer.\n";
        return 1;
    }
    static const QRegularExpression parts(QStringLiteral(R"(^\\([^\\(]+)(?:\(.*\))?\\([^\\]+)$)"));
    const QRegularExpressionMatch named = parts.match(path.trimmed());
    QString machine;
    if (!vplat::Host::instance().identity().netbiosName(&machine))
        machine = QStringLiteral("localhost");
    QJsonArray samples;
    for (const vplat::PdhItem &item : std::as_const(items)) {
        const QString samplePath = QStringLiteral("\\\\%1\\%2(%3)\\%4")
                                       .arg(machine, named.captured(1), item.instanceName, named.captured(2))
                                       .toLower();
        samples.append(QJsonObject{{QStringLiteral("Path"), samplePath}, {QStringLiteral("CookedValue"), item.value}});
    }
    if (samples.isEmpty())
        return 0;
    const QJsonDocument document =
        samples.size() == 1 ? QJsonDocument(samples.first().toObject()) : QJsonDocument(samples);
    out << QString::fromUtf8(document.toJson(QJsonDocument::Indented));
    return 0;
}
