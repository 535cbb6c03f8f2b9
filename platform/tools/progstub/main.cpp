#include "progstubbuiltin.h"

#include "vplat/childprograms.h"
#include "vplat/hostconfig.h"
#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/statefiles.h"
#include "vplat/progstubrule.h"
#include "vplat/timescale.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTextStream>
#include <QThread>

#include <cstdio>
#include <optional>

// velmora-progstub NAME [ARGUMENTS...]: stands in for the Windows program NAME. It records
// the invocation in the journal "progstub", answers by the first rule of programs.json
// for NAME whose pattern matches the arguments, else by a built-in behaviour, else
// succeeds silently.
namespace {

bool runEdits(const QString &root, const QList<QStringList> &edits, QTextStream &err)
{
    const QString hostctl = vplat::executableFolder() + QStringLiteral("/velmora-hostctl");
    for (const QStringList &edit : edits) {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tool.start(hostctl, QStringList{QStringLiteral("--root"), root} + edit);
        if (!tool.waitForFinished(-1) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
            err << "velmora-progstub: host edit failed: " << edit.join(QLatin1Char(' ')) << "\n";
            return false;
        }
    }
    return true;
}

bool writeAll(FILE *stream, const QByteArray &bytes)
{
    return bytes.isEmpty() || (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) == size_t(bytes.size())
                               && std::fflush(stream) == 0);
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty()) {
        err << "usage: velmora-progstub NAME [ARGUMENTS...]\n";
        return 2;
    }
    const QString name = arguments.takeFirst();

    vplat::Host &host = vplat::Host::instance();
    // The process that started the stand-in made the root; a root gone meanwhile (its test
    // has ended) stays gone rather than coming back to hold this journal.
    if (!host.hostRoot().isEmpty() && !QFileInfo(host.hostRoot()).isDir()) {
        err << "velmora-progstub: the host root " << host.hostRoot() << " is gone\n";
        return 1;
    }
    QString problem;
    if (!host.checkReady(&problem)) {
        err << "velmora-progstub: " << problem << "\n";
        return 1;
    }
    // The first rule whose pattern matches, read before the first write: its hold plays a
    // program slow to start.
    const QString key = vplat::ChildPrograms::normalName(name);
    const QJsonArray rules = host.state()
                                 .read(vplat::ChildPrograms::fileName())
                                 .value(QStringLiteral("rules"))
                                 .toObject()
                                 .value(key)
                                 .toArray();
    const QString joined = arguments.join(QLatin1Char(' '));
    std::optional<vplat::ProgStubRule> matched;
    for (const QJsonValue &value : rules) {
        const vplat::ProgStubRule rule = vplat::ProgStubRule::fromJson(value.toObject());
        const QRegularExpression pattern(rule.match);
        if (!pattern.isValid()) {
            err << "velmora-progstub: rule pattern " << rule.match << " is invalid: " << pattern.errorString() << "\n";
            continue;
        }
        if (pattern.match(joined).hasMatch()) {
            matched = rule;
            break;
        }
    }
    if (matched && matched->holdMs > 0)
        QThread::msleep(quint64(vplat::scaledMs(qint64(matched->holdMs))));
    // Only the tests read the journal; appendLine warns of an entry it could not add.
    static_cast<void>(host.journal().append(
        QStringLiteral("progstub"), QJsonObject{{QStringLiteral("program"), name},
                                                {QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
                                                {QStringLiteral("folder"), QDir::currentPath()}}));

    if (matched) {
        if (matched->delayMs > 0)
            QThread::msleep(quint64(vplat::scaledMs(qint64(matched->delayMs))));
        if (!runEdits(host.hostRoot(), matched->edits, err))
            return 1;
        const bool written = writeAll(stdout, matched->stdoutText) && writeAll(stderr, matched->stderrText);
        return written ? matched->exitCode : 1;
    }

    for (const ProgStubBuiltin &builtin : ProgStubBuiltin::all()) {
        if (builtin.program == key) {
            const int rc = builtin.run(arguments);
            if (rc >= 0)
                return rc;
        }
    }
    return 0;
}
