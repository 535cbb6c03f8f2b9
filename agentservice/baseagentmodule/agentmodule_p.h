#pragma once

// Constants and helpers shared by the source files of AgentModule; not part of its
// interface.

#include <QMap>
#include <QString>

namespace {

// Lifecycle and uploads.
constexpr int LogUploadIntervalMs = 21600000;
constexpr int LogUploadPostponeMs = 1800000;

// Registration states that the store keeps.
constexpr int DanglingThreshold = 2;
constexpr int DanglingDeletedByControl = 3;
constexpr int DanglingAuthenticationFailure = 4;
constexpr int DanglingMaximum = 4;

// Actions.
constexpr int WatchDogWaitMs = 60000;
constexpr int AzureADLeaveWaitMs = 10000;
const QString kWatchDogScript = QStringLiteral("VLWatchDog.ps1");

// Registration.
constexpr int RegistrationRetryBaseMs = 30000;
constexpr int CloseAfterTemplateRegistrationMs = 5000;
constexpr int VaultPinBytes = 15;
// Installer results of a template run and of an unregistration, as the installer reads
// them from "installstatus.txt".
constexpr int InstallerResultTemplateStored = 1;
constexpr int InstallerResultAuthenticationFailed = 2;
constexpr int InstallerResultTemplateFailed = 3;
constexpr int InstallerResultTemplateNotAllowed = 4;
constexpr int InstallerResultNetworkError = 6;
constexpr int InstallerResultUnregistered = 7;
constexpr int InstallerResultControlError = 8;
const QString kControlErrorNotAllowed = QStringLiteral("107");
const QString kUnknownAgent = QStringLiteral("UNKNOWN_AGENT");

// Service endpoints and the data-collection channel.
constexpr int DataCollectionRetryMs = 300000;
const QString kDiagnosticTrace = QStringLiteral("diagnosticTrace");
constexpr quint32 DiagnosticTraceFlushMs = 10800000;
const QString kGenericData = QStringLiteral("genericData");
const QString kPerfData = QStringLiteral("perfData");
const QString kVersionSegment = QStringLiteral("/v1/");

// The start-up script.
const QString kStartUpScript = QStringLiteral("VLStartUp.ps1");
constexpr int StartUpScriptTimeoutMs = 600000;
constexpr qint64 StartUpScriptLogLimit = 0x200000;

// VM-information updates.
constexpr int HostLookupRetryMs = 30000;
constexpr int UpdateInfoRetryMs = 60000;

// Resource monitoring: a batch of five samples every 150000 ms.
constexpr quint32 ResourceReportIntervalMs = 150000;
constexpr quint32 ResourceSamplesPerReport = 5;

}  // namespace
