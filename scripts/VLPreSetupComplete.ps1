#!/bin/sh
# Stand-in of the pre-set-up script: the Linux build has no disk or driver to prepare. It
# prints the options it was given and succeeds; "-Operation ResizeOSPartition" alone
# resizes nothing either.
printf 'VLPreSetupComplete options:'
for option in "$@"; do printf ' %s' "$option"; done
printf '\n'
exit 0
