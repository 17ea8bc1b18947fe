#!/bin/sh
# Runs a test program in a PID namespace of its own with a /proc of its own, so that the
# process list it reads holds only the processes it started: an observer that another test,
# another build or a user runs on the machine does not change what it finds. Root may make
# the namespace as it is; another user makes it inside a user namespace that maps the user to
# itself. When CTest kills the launcher (a timeout), everything in the namespace ends with it.
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --pid --mount-proc --kill-child -- "$@"
fi
exec unshare --map-current-user --pid --mount-proc --kill-child -- "$@"
