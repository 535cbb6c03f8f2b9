#pragma once

class QEventLoop;

// Runs the loop, so the thread keeps serving its events (the service may be told to stop
// meanwhile), until it quits, the bound (in unscaled milliseconds) passes or the application
// is quitting. True when the bound ended it.
bool execWithinBound(QEventLoop &loop, int boundMs);
