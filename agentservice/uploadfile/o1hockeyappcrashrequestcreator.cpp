#include "uploadfile/o1hockeyappcrashrequestcreator.h"

O1HockeyAppCrashRequestCreator::O1HockeyAppCrashRequestCreator(QObject *parent)
    : QObject(parent)
{
}

O1HockeyAppCrashRequestCreator::~O1HockeyAppCrashRequestCreator() = default;
