#!/bin/sh
# Stand-in of the power-schemes script: the Linux build has no power schemes to keep. It
# records its start and then waits, as the script does, until the agent stops it.
echo "power schemes: nothing to apply on this platform"
exec sleep infinity
