#pragma once

#include <QMetaType>

#include <functional>

// Test rows that carry an action to run; declared once for every test of the area.
Q_DECLARE_METATYPE(std::function<void()>)
