#pragma once

#include <QJsonObject>

// Fills the applications of the machine's common Start menu into a request body:
// "applicationCount", "applications" (ordered by name) and "appsHash".
class O1VMAgentUtils {
public:
    O1VMAgentUtils() = delete;

    // For the application-list report and the plain template registration.
    static void populateUpdateAppsList(QJsonObject &json);
    // For the token template registration.
    static void onUpdateAppsList(QJsonObject &json);

private:
    // caller: the public function, whose name the log lines carry.
    static void addStartMenuApps(QJsonObject &json, const char *caller);
};
