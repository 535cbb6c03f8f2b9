// Runs the folder-tree and override readers the way the agent does, from whatever
// installation folder it was copied into, and prints what they found as JSON.
//   log_probe path <log folder>       O1Path::init("\VelmoraAgent")
//   log_probe override <log folder>   both override readers
#include "o1log.h"
#include "util/o1overridesettings.h"
#include "util/o1path.h"
#include "util/vmoverridesettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTextStream>

#include <optional>

namespace {

// An empty optional becomes JSON null, so a reader of the output can tell "no override" from an
// accepted 0, false or empty text.
template <typename T>
QJsonValue optionalValue(const std::optional<T> &value)
{
    return value ? QJsonValue(*value) : QJsonValue();
}

// "ok" carries the result of init(), and the paths are reported whatever it was, so a caller has
// to check "ok" before it relies on them.
QJsonObject runPath()
{
    O1Path *path = O1Path::instance();
    QJsonObject result;
    result.insert(QStringLiteral("ok"), path->init(QStringLiteral("\\VelmoraAgent")));
    result.insert(QStringLiteral("commonDataPath"), path->getCommonDataPath());
    result.insert(QStringLiteral("installLogPath"), path->getO1InstallLogPath());
    result.insert(QStringLiteral("scriptsPath"), path->getScriptsPath());
    return result;
}

// Each setting appears under its plain name as the raw getter gives it, and those with an
// "accepted" getter a second time as the value that counts as an override. The two can differ:
// disconnectOnInactivityTimeout=5 is reported as 5 and accepted as 300.
QJsonObject runOverride()
{
    // One read, as the agent's start makes it, taken by both readers.
    const O1OverrideFile file = O1OverrideFile::read(O1OverrideSettings::overrideFilePath());
    O1OverrideSettings control;
    control.readOverrideFile(file);
    VMOverrideSettings vm;
    vm.readOverrideFile(file);

    QJsonObject result;
    // Tells a file that was read from one that was not; the values alone cannot, as a file may
    // hold nothing but defaults.
    result.insert(QStringLiteral("read"), file.state() == O1OverrideFile::State::Read);
    result.insert(QStringLiteral("url"), control.controlUrl());
    result.insert(QStringLiteral("uploadlogs"), control.uploadLogs());
    result.insert(QStringLiteral("deletelogsafterdays"), control.deleteLogsAfterDays());
    result.insert(QStringLiteral("websocketserver"), control.webSocketServer());
    result.insert(QStringLiteral("starttime"), control.upgradeStartTime());
    result.insert(QStringLiteral("endtime"), control.upgradeEndTime());
    result.insert(QStringLiteral("upgrade"), control.upgrade());
    result.insert(QStringLiteral("acceptedUrl"), optionalValue(control.acceptedControlUrl()));
    result.insert(QStringLiteral("acceptedDeleteLogsAfterDays"), optionalValue(control.acceptedDeleteLogsAfterDays()));

    result.insert(QStringLiteral("sleepAfterDisconnect"), vm.sleepAfterDisconnect());
    result.insert(QStringLiteral("shiftDuration"), vm.shiftDuration());
    result.insert(QStringLiteral("minTimeBetweenShifts"), vm.minTimeBetweenShifts());
    result.insert(QStringLiteral("graceTime"), vm.graceTime());
    result.insert(QStringLiteral("disconnectOnInactivity"), vm.disconnectOnInactivity());
    result.insert(QStringLiteral("disconnectOnInactivityTimeout"), vm.disconnectOnInactivityTimeout());
    result.insert(QStringLiteral("disconnectOnInactivityMessage"), vm.disconnectOnInactivityMessage());
    result.insert(QStringLiteral("inactivityTime"), vm.inactivityTime());
    result.insert(QStringLiteral("acceptedSleepAfterDisconnect"), optionalValue(vm.acceptedSleepAfterDisconnect()));
    result.insert(QStringLiteral("acceptedShiftDuration"), optionalValue(vm.acceptedShiftDuration()));
    result.insert(QStringLiteral("acceptedMinTimeBetweenShifts"), optionalValue(vm.acceptedMinTimeBetweenShifts()));
    result.insert(QStringLiteral("acceptedGraceTime"), optionalValue(vm.acceptedGraceTime()));
    result.insert(QStringLiteral("acceptedDisconnectOnInactivity"), optionalValue(vm.acceptedDisconnectOnInactivity()));
    result.insert(QStringLiteral("acceptedDisconnectOnInactivityTimeout"),
                  optionalValue(vm.acceptedDisconnectOnInactivityTimeout()));
    result.insert(QStringLiteral("acceptedDisconnectOnInactivityMessage"),
                  optionalValue(vm.acceptedDisconnectOnInactivityMessage()));
    result.insert(QStringLiteral("acceptedInactivityTime"), optionalValue(vm.acceptedInactivityTime()));
    return result;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The program name, the command and the log folder make three; anything else ends with 2
    // before a folder or log is created.
    if (args.size() != 3)
        return 2;
    const QString command = args.at(1);

    QDir().mkpath(args.at(2));
    // The log folder doubles as the crash dump folder here, and append is off, so a final log
    // already there is not continued.
    O1Log::instance()->init(args.at(2), QStringLiteral("Velmora.log"), args.at(2), 2097152, 30, false);
    QJsonObject result;
    if (command == QLatin1String("path"))
        result = runPath();
    else if (command == QLatin1String("override"))
        result = runOverride();
    // Deleting the logger drains its queue and renames the live file to "Velmora.log", the name
    // the test opens once the process has ended. It has to come after the command, whose lines
    // belong in the log, and before both returns below.
    delete O1Log::instance();
    // Both commands insert keys unconditionally, so an empty object means an unknown command.
    if (result.isEmpty())
        return 2;

    // Compact output holds no line breaks, which keeps the whole object on one line; the test
    // parses just the last line of the output.
    QTextStream(stdout) << QJsonDocument(result).toJson(QJsonDocument::Compact) << '\n';
    return 0;
}
