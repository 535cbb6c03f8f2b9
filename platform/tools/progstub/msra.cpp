#include "vplat/timescale.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTextStream>
#include <QThread>

namespace {

// Remote Assistance stays open while it waits for the helper to connect.
constexpr qint64 kOpenForMs = 60000;

}  // namespace

// Remote Assistance's "/saveasfile <name> <password>": writes the invitation "<name>.msrcincident"
// in the working folder, then stays open for a minute (scaled) as the program does while it
// waits for the helper. The invitation names the user, never the password.
int runMsra(const QStringList &arguments)
{
    if (arguments.size() != 3 || arguments.at(0).compare(QLatin1String("/saveasfile"), Qt::CaseInsensitive) != 0)
        return -1;
    const QString name = arguments.at(1);
    QFile file(QDir::current().filePath(name + QStringLiteral(".msrcincident")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QTextStream(stderr) << "msra: cannot write " << file.fileName() << ": " << file.errorString() << "\n";
        return 1;
    }
    const QString user = QProcessEnvironment::systemEnvironment().value(QStringLiteral("USERNAME"));
    file.write(QStringLiteral("<?xml version=\"1.0\"?><UPLOADINFO TYPE=\"Escalated\"><UPLOADDATA USERNAME=\"%1\" "
                              "RCTICKET=\"65538,1,ra-%2\" RCTICKETENCRYPTED=\"1\"/></UPLOADINFO>")
                   .arg(user, name)
                   .toUtf8());
    file.close();
    QThread::msleep(quint64(vplat::scaledMs(kOpenForMs)));
    return 0;
}
