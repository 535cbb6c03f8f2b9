/*
 * Lets QSettings parse INI text held in memory by way of a temporary file, then copies each key
 * and value into a plain map.
 */
#include "o1inibytes.h"

#include <QDebug>
#include <QDir>
#include <QSettings>
#include <QTemporaryFile>

namespace o1works {

bool parseIniBytes(const QByteArray &bytes, ParsedIni *parsed)
{
    *parsed = ParsedIni();
    // The parser gives nothing for no text: no copy is needed for it.
    if (bytes.isEmpty())
        return true;
    QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/velmora-ini-XXXXXX"));
    // QSettings opens the copy by name, so text still in this object's write buffer would be
    // missed without the flush. A short write counts as a failure.
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush()) {
        qWarning() << "The INI text could not be copied for its parser:" << copy.errorString();
        return false;
    }
    QSettings settings(copy.fileName(), QSettings::IniFormat);
    if (settings.status() == QSettings::AccessError) {
        qWarning() << "The INI text's copy could not be read back by its parser";
        return false;
    }
    parsed->lineNotTaken = settings.status() == QSettings::FormatError;
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys)
        parsed->values.insert(key, settings.value(key));
    return true;
}

}  // namespace o1works
