#pragma once

#include "devcontrolserver.h"

#include <QString>
#include <QUrl>

#include <memory>

// A local control server whose CA the simulated machine of the installed host trusts
// (LocalMachine\Root), as the agent's HTTPS client needs; null, with the reason in *error,
// when either step failed. A directory, when given, is the folder the server's files come from;
// a certificate host, the one name its certificate holds (else 127.0.0.1 and localhost).
std::unique_ptr<devcontrol::DevControlServer> startTrustedControlServer(const QString &directory = QString(),
                                                                        QString *error = nullptr,
                                                                        const QString &certificateHost = QString());

// "override.ini" beside an installed agent, pointing it at a control server. Its nightly
// maintenance window (distantMaintenanceWindow) keeps the maintenance restart out of tests
// about something else.
bool writeControlOverride(const QString &installDir, const QUrl &baseUrl);

// The group "upgrade" of "override.ini" with an empty window that began a minute ago: the
// next maintenance check falls almost a day ahead, whatever the time of day, so a short
// time scale does not bring it into a test.
QByteArray distantMaintenanceWindow();
