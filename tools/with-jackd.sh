#!/bin/sh
# Runs a command beside a private JACK server on the dummy driver (no sound card needed), named so that it never
# meets a server of the user's, and stops the server afterwards. Without jackd the command runs alone (the live
# tests then skip).
if ! command -v jackd >/dev/null 2>&1; then
  exec "$@"
fi
name="vx-test-$$"
# A client has 10 s, not the default half second, to answer the server: on a machine busy with a build a client
# (the DAW's session tool above all) otherwise misses a request and fails to register its ports.
jackd --no-realtime -t 10000 -n "$name" -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
server=$!
JACK_DEFAULT_SERVER="$name"
export JACK_DEFAULT_SERVER
# The tests start once the server answers (jack_wait comes with jackd2).
jack_wait -s "$name" -w -t 30 >/dev/null 2>&1 || echo "the private JACK server did not come up: the live tests will skip" >&2
"$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit $status
