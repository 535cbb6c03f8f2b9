#pragma once

#include <QJsonObject>
#include <QString>

class AgentModule;

// Values that several request bodies send in the same form.

// The multi-user flag as the control server expects it: the text "true" or "false".
QString multiUserText(bool multiUser);

// The machine's facts that both template registrations send.
void insertTemplateMachineFacts(QJsonObject &body, AgentModule *module);

// The cloud self link of a template registration: GCP's template and instance links, or
// AWS's template link, or Azure's resource id, whichever cloud answers first in that order.
void insertTemplateSelfLink(QJsonObject &body, AgentModule *module);

// The cloud self link of a VM registration: GCP's instance link, or AWS's instance link, or
// Azure's resource id, in that order of precedence.
void insertVMSelfLink(QJsonObject &body, AgentModule *module);

// The body that a VM registering with a token and a migrated VM share: the envelope, the
// machine's facts and the template key.
QJsonObject vmWithTokenBody(const QString &apiName, AgentModule *module);
