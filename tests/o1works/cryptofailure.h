#pragma once

#include <QString>

#include <functional>

// Runs a call of the crypto library that must fail and returns the message of its failure
// (the last one logged; with the source part when asked), or "<no failure>".
QString failureOf(const std::function<void()> &call, bool withSource = false);
