#!/bin/sh
# The peer road_bench times the whole road against: Debian's darktable-cli,
# installed here for the benchmarks alone (the build and the tests do not
# need it). Never fails: without it road_bench skips the peer's rows and
# says so.
command -v darktable-cli >/dev/null 2>&1 && exit 0
if [ "$(id -u)" -eq 0 ]; then
  as_root=""
else
  as_root="sudo -n"
fi
install_peer() {
  DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y --no-install-recommends darktable >/dev/null 2>&1
}
echo "road_bench: installing darktable for the peer rows"
install_peer || { $as_root apt-get update >/dev/null 2>&1 && install_peer; } ||
  echo "road_bench: darktable could not be installed; the peer rows will be skipped"
exit 0
