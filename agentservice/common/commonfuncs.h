#pragma once

#include <QList>
#include <QLoggingCategory>
#include <QJsonObject>
#include <QString>
#include <QTime>

#include <functional>

// Category of diagnostic trace lines. Its name holds "Trace", so the logger also hands its
// messages to the diagnostic-trace collector; debug and info messages are off by default.
const QLoggingCategory &o1TraceLoggingCategory();

// The names the agent's publisher signs its scripts and installers with, compared exactly
// by the signer check: "Velmora Inc" and "Velmora Inc.".
QList<QString> getAgentPublisherNames();

// A program of the system folder by its full path ("powershell.exe", "msiexec.exe"): the
// system's programs start from there, never from a folder that comes first in a search
// path.
QString systemProgramPath(const QString &fileName);

// The agent's version text, "3.8.1(2298)", and its build number, "2298".
QString getAgentVersion();
QString getAgentBuildNumber();

// A number from low up to, but not including, high for retry and wait times; fallback
// when no such number exists (high below low) or generation fails. Each call seeds a new
// Mersenne-Twister generator with the milliseconds since local midnight, so two calls in
// the same millisecond agree. The clock is injectable for tests.
unsigned int getRandomNumberBetween(unsigned int low, unsigned int high, unsigned int fallback);
unsigned int getRandomNumberBetween(unsigned int low, unsigned int high, unsigned int fallback,
                                    const std::function<QTime()> &clock);

// Control-server URLs: the base (built in, or the override file's), the API URL (base plus
// the API path; empty until the API path is set) and the log-upload URL, which always uses
// the built-in host. The built-in hosts come from the installation's HostConfig.
void setControlBaseUrl(const QString &url);
void setControlApiUrl(const QString &apiPath);
const QString &getControlUrl();
QString getLogUploadUrl();

// Crash-report service. The application token and the upload key come from the group
// [crashreport] ("appToken", "uploadKey") of "velmora-agent.ini" beside the executable,
// with the built-in values when it has none; the hosts from the installation's HostConfig.
// An upload URL is empty while the file is there and does not give its key: nothing is
// sent under the built-in one in its place.
QString getCrashReportAppId();
QString getCrashReportUploadUrl();
QString getCrashUploadServiceUrl();

// Replaces the file with the status, indented JSON, as the installer and the credential
// test's caller read it; warns when the old file cannot go or the new one cannot be written.
void writeStatusFile(const QString &path, const QJsonObject &status);

// The line opening each part of the log and crash-report uploads' multipart bodies.
inline constexpr char UploadBoundaryLine[] = "--##UPLOADLOG##\r\n";
