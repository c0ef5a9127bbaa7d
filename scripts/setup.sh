#!/usr/bin/env bash
# Prepares a fresh machine for building and testing velder:
#   * Debian packages (as root, when missing): g++, GoogleTest, Boost headers
#     (the ring benchmark compares against boost::lockfree), util-linux (setpriv);
#   * a Python 3.9 virtual environment at $VENV (default .venv) with the build
#     and test dependencies from PyPI.
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV="${VENV:-.venv}"
EXTRAS="${EXTRAS:-test}"

need_apt=()
command -v g++ >/dev/null 2>&1 || need_apt+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
[ -f /usr/include/boost/lockfree/spsc_queue.hpp ] || need_apt+=(libboost-dev)
command -v setpriv >/dev/null 2>&1 || need_apt+=(util-linux)
if [ ${#need_apt[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "setup: installing Debian packages: ${need_apt[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
  else
    echo "setup: please install: ${need_apt[*]} (needs root and apt-get)" >&2
    exit 1
  fi
fi

PY="$(scripts/find-python.sh)"
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2]==(3,9)' 2>/dev/null; then
  echo "setup: creating $VENV with $PY"
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
fi
stamp="$VENV/.velder-deps-$(cat pyproject.toml scripts/setup.sh | cksum | cut -d' ' -f1)-$EXTRAS"
if [ ! -f "$stamp" ]; then
  echo "setup: installing Python build and $EXTRAS dependencies into $VENV"
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" "cmake>=3.21" ninja
  deps="$("$VENV/bin/python" - "$EXTRAS" <<'PY'
import sys, re
extras = sys.argv[1].split(",")
text = open("pyproject.toml").read()
out = []
for extra in extras:
    m = re.search(r'^%s = \[(.*?)\]' % re.escape(extra), text, re.M)
    if m:
        out += re.findall(r'"([^"]+)"', m.group(1))
print(" ".join(out))
PY
)"
  if [ -n "$deps" ]; then "$VENV/bin/python" -m pip install -q $deps; fi
  rm -f "$VENV"/.velder-deps-*
  touch "$stamp"
fi
