#pragma once

#include <QProcessEnvironment>
#include <QString>

// The environment of the agent's own product scripts (the shipped scripts and the
// deployment's set-up scripts): the agent's environment and the values the control server
// handed out for them. Installers, user processes and other programs keep the agent's
// environment without these.
class ProductScriptEnvironment {
public:
    // "velmora_wvdtoken" of every later product script; an empty token keeps the one set.
    static void setWvdRegistrationToken(const QString &token);
    static QProcessEnvironment environment();
    // Forgets the values (for a new registration in tests).
    static void clear();
};
